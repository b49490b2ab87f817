#include "print/destinations_dnssd.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/defs.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "base/diag.h"

namespace quillmar::print {
namespace {

using Clock = std::chrono::steady_clock;

// The time cupsGetDests gives its browse; the longest a caller waits for a fresh browse.
constexpr auto kFirstAnswers = std::chrono::milliseconds(250);

constexpr const char* kIpp = "_ipp._tcp";
constexpr const char* kIpps = "_ipps._tcp";

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Whether a pdl value names a format libcups accepts: a comma-separated list whose items
// start with application/pdf, image/pwg-raster or image/urf, matched without case.
bool pdl_is_usable(std::string_view value) {
  static constexpr std::string_view kFormats[] = {"application/pdf", "image/pwg-raster",
                                                  "image/urf"};
  while (true) {
    for (std::string_view format : kFormats) {
      if (value.size() >= format.size() && ascii_iequal(value.substr(0, format.size()), format) &&
          (value.size() == format.size() || value[format.size()] == ',')) {
        return true;
      }
    }
    const auto comma = value.find(',');
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
    if (value.empty()) return false;
  }
}

// One service instance as avahi reports it; a printer is gone when its last one is.
using ServiceKey = std::tuple<AvahiIfIndex, AvahiProtocol, std::string, std::string, std::string>;

struct Device {
  DiscoveredPrinter printer;
  std::set<ServiceKey> services;
  std::string full_name;  // whose TXT record is read
  AvahiRecordBrowser* txt_browser = nullptr;
};

// The background browse. Avahi calls back on its own thread holding the threaded poll's
// lock; other threads take that lock before touching any avahi object, and never while
// holding mutex_.
class Browse {
 public:
  static Browse& instance() {
    // Never destroyed: the browse lasts as long as the process.
    static Browse* browse = new Browse();
    return *browse;
  }

  std::vector<DiscoveredPrinter> snapshot() {
    retry_without_bus();
    std::unique_lock lock(mutex_);
    if (settling_) {
      settled_.wait_until(lock, started_ + kFirstAnswers, [&] { return !settling_; });
      settling_ = false;
    }
    std::vector<DiscoveredPrinter> out;
    out.reserve(devices_.size());
    for (const auto& [name, device] : devices_) out.push_back(device.printer);
    return out;
  }

 private:
  Browse() {
    poll_ = avahi_threaded_poll_new();
    if (poll_ == nullptr) {
      diag::line("printer discovery unavailable: avahi threaded poll could not be created");
      return;
    }
    connect();
    if (avahi_threaded_poll_start(poll_) < 0) {
      diag::line("printer discovery unavailable: its thread could not be started");
      if (client_ != nullptr) avahi_client_free(client_);
      client_ = nullptr;
      avahi_threaded_poll_free(poll_);
      poll_ = nullptr;
    }
  }

  // Creates the client; called before the poll thread runs or with its lock held. With
  // NO_FAIL a missing avahi-daemon is waited for; only a missing system bus fails here.
  void connect() {
    int error = 0;
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL, &Browse::on_client,
                               this, &error);
    without_bus_ = client_ == nullptr;
  }

  // A system bus that was missing may have appeared since: try again (a failed connect to
  // a missing socket costs microseconds).
  void retry_without_bus() {
    if (poll_ == nullptr || !without_bus_.load(std::memory_order_relaxed)) return;
    avahi_threaded_poll_lock(poll_);
    if (client_ == nullptr) connect();
    avahi_threaded_poll_unlock(poll_);
  }

  static void on_client(AvahiClient* client, AvahiClientState state, void* self) {
    static_cast<Browse*>(self)->client_changed(client, state);
  }

  void client_changed(AvahiClient* client, AvahiClientState state) {
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
      case AVAHI_CLIENT_S_REGISTERING:
      case AVAHI_CLIENT_S_COLLISION:
        if (ipp_ == nullptr && ipps_ == nullptr) start_browsers(client);
        break;
      case AVAHI_CLIENT_CONNECTING:
        // avahi-daemon is not (or no longer) there: nothing is discovered until it is.
        stop_browsers();
        break;
      case AVAHI_CLIENT_FAILURE:
        stop_browsers();
        if (avahi_client_errno(client) == AVAHI_ERR_DISCONNECTED) {
          // The system bus went away. Called from this client's own callback, which may
          // run inside avahi_client_new itself: free it only once it has been stored.
          if (client_ == client) {
            avahi_client_free(client);
            client_ = nullptr;
            connect();
          }
        }
        break;
    }
  }

  void start_browsers(AvahiClient* client) {
    {
      std::lock_guard lock(mutex_);
      devices_.clear();
      pending_browsers_ = 2;
      started_ = Clock::now();
      settling_ = true;
    }
    ipp_ = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, kIpp, nullptr,
                                     AvahiLookupFlags(0), &Browse::on_service, this);
    ipps_ = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, kIpps, nullptr,
                                      AvahiLookupFlags(0), &Browse::on_service, this);
    if (ipp_ == nullptr || ipps_ == nullptr) {
      diag::line(std::string("printer discovery: browsing failed: ") +
                 avahi_strerror(avahi_client_errno(client)));
      std::lock_guard lock(mutex_);
      pending_browsers_ = (ipp_ != nullptr) + (ipps_ != nullptr);
      update_settled();
    }
  }

  void stop_browsers() {
    if (ipp_ != nullptr) avahi_service_browser_free(ipp_);
    if (ipps_ != nullptr) avahi_service_browser_free(ipps_);
    ipp_ = ipps_ = nullptr;
    std::lock_guard lock(mutex_);
    for (auto& [name, device] : devices_) {
      if (device.txt_browser != nullptr) avahi_record_browser_free(device.txt_browser);
    }
    devices_.clear();
    pending_browsers_ = 0;
    update_settled();
  }

  static void on_service(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                         AvahiBrowserEvent event, const char* name, const char* type,
                         const char* domain, AvahiLookupResultFlags, void* self) {
    auto* browse = static_cast<Browse*>(self);
    switch (event) {
      case AVAHI_BROWSER_NEW:
        browse->service_added({interface, protocol, name, type, domain});
        break;
      case AVAHI_BROWSER_REMOVE:
        browse->service_removed({interface, protocol, name, type, domain});
        break;
      case AVAHI_BROWSER_ALL_FOR_NOW:
      case AVAHI_BROWSER_FAILURE: {
        std::lock_guard lock(browse->mutex_);
        if (browse->pending_browsers_ > 0) --browse->pending_browsers_;
        browse->update_settled();
        break;
      }
      case AVAHI_BROWSER_CACHE_EXHAUSTED:
        break;
    }
  }

  void service_added(const ServiceKey& key) {
    const auto& [interface, protocol, name, type, domain] = key;
    std::string queue = queue_name_for_service(name);
    std::lock_guard lock(mutex_);
    auto [it, is_new] = devices_.try_emplace(queue);
    Device& device = it->second;
    device.services.insert(key);
    const bool now_ipps = type == kIpps && !device.printer.ipps;
    if (is_new) {
      device.printer.queue_name = queue;
      device.printer.service_name = name;
    }
    device.printer.ipps = device.printer.ipps || type == kIpps;
    // The TXT record is read from the first service, or from the _ipps one as libcups
    // does once it has seen it.
    if (!is_new && !now_ipps) return;
    char full_name[AVAHI_DOMAIN_NAME_MAX];
    if (avahi_service_name_join(full_name, sizeof full_name, name.c_str(), type.c_str(),
                                domain.c_str()) < 0) {
      return;
    }
    device.full_name = full_name;
    if (device.txt_browser != nullptr) avahi_record_browser_free(device.txt_browser);
    device.txt_browser = avahi_record_browser_new(
        client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, full_name, AVAHI_DNS_CLASS_IN,
        AVAHI_DNS_TYPE_TXT, AvahiLookupFlags(0), &Browse::on_txt, this);
    if (device.txt_browser == nullptr) device.printer.txt = DiscoveredPrinter::Txt::kIncompatible;
    update_settled();
  }

  void service_removed(const ServiceKey& key) {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(queue_name_for_service(std::get<2>(key)));
    if (it == devices_.end()) return;
    it->second.services.erase(key);
    if (!it->second.services.empty()) return;
    if (it->second.txt_browser != nullptr) avahi_record_browser_free(it->second.txt_browser);
    devices_.erase(it);
    update_settled();
  }

  static void on_txt(AvahiRecordBrowser* browser, AvahiIfIndex, AvahiProtocol,
                     AvahiBrowserEvent event, const char*, std::uint16_t, std::uint16_t,
                     const void* data, std::size_t size, AvahiLookupResultFlags, void* self) {
    auto* browse = static_cast<Browse*>(self);
    std::lock_guard lock(browse->mutex_);
    for (auto& [name, device] : browse->devices_) {
      if (device.txt_browser != browser) continue;
      if (event == AVAHI_BROWSER_NEW) {
        // A changed record arrives as a new one (and the old one's removal): keep the last.
        device.printer.txt =
            txt_lists_printer({static_cast<const std::uint8_t*>(data), size})
                ? DiscoveredPrinter::Txt::kListed
                : DiscoveredPrinter::Txt::kIncompatible;
      } else if (event == AVAHI_BROWSER_FAILURE &&
                 device.printer.txt == DiscoveredPrinter::Txt::kPending) {
        device.printer.txt = DiscoveredPrinter::Txt::kIncompatible;
      }
      break;
    }
    browse->update_settled();
  }

  // Whether the first answers are in: both browsers have listed what the daemon knows,
  // and every printer's TXT record has been read. Caller holds mutex_.
  void update_settled() {
    if (!settling_) return;
    bool done = pending_browsers_ == 0;
    for (const auto& [name, device] : devices_) {
      done = done && device.printer.txt != DiscoveredPrinter::Txt::kPending;
    }
    if (!done) return;
    settling_ = false;
    settled_.notify_all();
  }

  AvahiThreadedPoll* poll_ = nullptr;
  // Owned by the poll thread once it runs (or by whoever holds the poll's lock).
  AvahiClient* client_ = nullptr;
  AvahiServiceBrowser* ipp_ = nullptr;
  AvahiServiceBrowser* ipps_ = nullptr;
  // Set when the last client could not be created (no system bus), so that callers try
  // again; read without the poll's lock.
  std::atomic<bool> without_bus_ = false;

  std::mutex mutex_;
  std::condition_variable settled_;
  std::map<std::string, Device> devices_;  // guarded by mutex_; by queue name
  int pending_browsers_ = 0;               // guarded by mutex_
  bool settling_ = false;                  // guarded by mutex_
  Clock::time_point started_;              // guarded by mutex_
};

}  // namespace

std::string queue_name_for_service(std::string_view service_name) {
  constexpr std::size_t kMax = 127;
  std::string name;
  for (char c : service_name) {
    if (name.size() >= kMax) break;
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum) {
      name += c;
    } else if (name.empty() || name.back() != '_') {
      name += '_';
    }
  }
  return name;
}

bool txt_lists_printer(std::span<const std::uint8_t> record) {
  bool listed = true;
  while (!record.empty()) {
    const std::size_t length = record[0];
    if (length == 0 || length + 1 > record.size()) break;
    std::string_view entry(reinterpret_cast<const char*>(record.data() + 1), length);
    record = record.subspan(length + 1);
    const auto equals = entry.find('=');
    if (equals == std::string_view::npos) continue;
    // Keys and values are read as C strings: a NUL byte ends them.
    std::string_view key = entry.substr(0, equals);
    std::string_view value = entry.substr(equals + 1);
    key = key.substr(0, key.find('\0'));
    value = value.substr(0, value.find('\0'));
    if (ascii_iequal(key, "pdl") && !pdl_is_usable(value)) listed = false;
  }
  return listed;
}

void start_printer_discovery() { (void)Browse::instance(); }

std::vector<DiscoveredPrinter> discovered_printers() { return Browse::instance().snapshot(); }

}  // namespace quillmar::print
