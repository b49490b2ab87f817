#include "print/destinations_dnssd.h"

#include <dbus/dbus.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "base/ascii.h"
#include "base/diag.h"

namespace quillmar::print {
namespace {

using Clock = std::chrono::steady_clock;

// The time cupsGetDests gives its browse; the longest a caller waits for a fresh browse.
constexpr auto kFirstAnswers = std::chrono::milliseconds(250);
// The longest a call to avahi-daemon may take.
constexpr int kCallTimeoutMs = 5000;

constexpr const char* kIpp = "_ipp._tcp";
constexpr const char* kIpps = "_ipps._tcp";

// avahi-daemon's D-Bus interface.
constexpr const char* kAvahi = "org.freedesktop.Avahi";
constexpr const char* kAvahiServer = "org.freedesktop.Avahi.Server";
constexpr const char* kServiceBrowser = "org.freedesktop.Avahi.ServiceBrowser";
constexpr const char* kRecordBrowser = "org.freedesktop.Avahi.RecordBrowser";
constexpr dbus_int32_t kAnyInterface = -1;  // AVAHI_IF_UNSPEC
constexpr dbus_int32_t kAnyProtocol = -1;   // AVAHI_PROTO_UNSPEC
constexpr dbus_uint16_t kClassIn = 1;
constexpr dbus_uint16_t kTypeTxt = 16;

// Whether a pdl value names a format libcups accepts: a comma-separated list whose items
// start with application/pdf, image/pwg-raster or image/urf, matched without case.
bool pdl_is_usable(std::string_view value) {
  static constexpr std::string_view kFormats[] = {"application/pdf", "image/pwg-raster",
                                                  "image/urf"};
  while (true) {
    for (std::string_view format : kFormats) {
      if (value.size() >= format.size() && ascii::iequal(value.substr(0, format.size()), format) &&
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

// The service name joined with its type and domain as avahi writes DNS names
// (avahi_service_name_join): '.' and '\\' escaped with a backslash, every byte but ASCII
// letters, digits, '-' and '_' as a backslash and three decimal digits.
std::string full_service_name(std::string_view name, std::string_view type,
                              std::string_view domain) {
  std::string out;
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_';
    if (plain) {
      out += c;
    } else if (c == '.' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += '\\';
      out += static_cast<char>('0' + byte / 100);
      out += static_cast<char>('0' + byte / 10 % 10);
      out += static_cast<char>('0' + byte % 10);
    }
  }
  out.append(".").append(type).append(".").append(domain);
  return out;
}

// One service instance as avahi reports it; a printer is gone when its last one is.
using ServiceKey = std::tuple<dbus_int32_t, dbus_int32_t, std::string, std::string, std::string>;

struct Device {
  DiscoveredPrinter printer;
  std::set<ServiceKey> services;
  std::string txt_browser;  // avahi's object path of the TXT record browser
};

// A D-Bus message, unreferenced with its owner.
struct Message {
  DBusMessage* m;
  explicit Message(DBusMessage* message) : m(message) {}
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  ~Message() {
    if (m != nullptr) dbus_message_unref(m);
  }
};

// The background browse: a private connection to the system bus and a thread that sleeps
// in it until a message comes. It subscribes only to avahi-daemon's coming and going and
// to the signals of its own browsers, so other traffic on the bus never wakes it.
class Browse {
 public:
  static Browse& instance() {
    // Never destroyed: the browse lasts as long as the process.
    static Browse* browse = new Browse();
    return *browse;
  }

  // Connects and starts the thread unless it runs. Without a system bus this fails in
  // microseconds, and the next call tries again.
  void ensure_started() {
    if (running_.load(std::memory_order_acquire)) return;
    std::lock_guard start(start_mutex_);
    if (running_.load(std::memory_order_relaxed)) return;
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* connection = dbus_bus_get_private(DBUS_BUS_SYSTEM, &error);
    dbus_error_free(&error);
    if (connection == nullptr) return;
    dbus_connection_set_exit_on_disconnect(connection, FALSE);
    {
      std::lock_guard lock(mutex_);
      devices_.clear();
      started_ = Clock::now();
      settling_ = true;
    }
    running_.store(true, std::memory_order_release);
    try {
      std::thread([this, connection] { run(connection); }).detach();
    } catch (const std::system_error&) {
      diag::line("printer discovery unavailable: its thread could not be started");
      dbus_connection_close(connection);
      dbus_connection_unref(connection);
      settle_now();
      running_.store(false, std::memory_order_release);
    }
  }

  std::vector<DiscoveredPrinter> snapshot() {
    ensure_started();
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
  Browse() { dbus_threads_init_default(); }

  // The browse thread: everything below runs on it alone, apart from the shared state
  // guarded by mutex_.
  void run(DBusConnection* connection) {
    connection_ = connection;
    const std::string me = dbus_bus_get_unique_name(connection);
    dbus_connection_add_filter(connection, &Browse::on_message, this, nullptr);
    for (const std::string& rule : {
             std::string("type='signal',sender='org.freedesktop.DBus',"
                         "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='") +
                 kAvahi + "'",
             "type='signal',interface='" + std::string(kServiceBrowser) + "',destination='" + me +
                 "'",
             "type='signal',interface='" + std::string(kRecordBrowser) + "',destination='" + me +
                 "'",
         }) {
      dbus_bus_add_match(connection, rule.c_str(), nullptr);
    }
    if (auto owner = avahi_owner()) {
      avahi_ = *owner;
      start_browsers();
    } else {
      settle_now();
    }
    while (dbus_connection_read_write_dispatch(connection, -1)) {
    }
    // The bus went away: nothing is discovered until a caller connects again.
    forget_browsers();
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
    connection_ = nullptr;
    running_.store(false, std::memory_order_release);
  }

  std::optional<std::string> avahi_owner() {
    Message call(dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "GetNameOwner"));
    const char* name = kAvahi;
    dbus_message_append_args(call.m, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
    Message reply(
        dbus_connection_send_with_reply_and_block(connection_, call.m, kCallTimeoutMs, nullptr));
    const char* owner = nullptr;
    if (reply.m == nullptr ||
        !dbus_message_get_args(reply.m, nullptr, DBUS_TYPE_STRING, &owner, DBUS_TYPE_INVALID)) {
      return std::nullopt;
    }
    return std::string(owner);
  }

  // Asks avahi-daemon for a browser; its object path, or "" when that failed.
  std::string new_browser(Message& call) {
    Message reply(
        dbus_connection_send_with_reply_and_block(connection_, call.m, kCallTimeoutMs, nullptr));
    const char* path = nullptr;
    if (reply.m == nullptr ||
        !dbus_message_get_args(reply.m, nullptr, DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INVALID)) {
      return {};
    }
    return path;
  }

  std::string new_service_browser(const char* type) {
    Message call(dbus_message_new_method_call(kAvahi, "/", kAvahiServer, "ServiceBrowserNew"));
    const char* domain = "";
    dbus_uint32_t flags = 0;
    dbus_message_append_args(call.m, DBUS_TYPE_INT32, &kAnyInterface, DBUS_TYPE_INT32,
                             &kAnyProtocol, DBUS_TYPE_STRING, &type, DBUS_TYPE_STRING, &domain,
                             DBUS_TYPE_UINT32, &flags, DBUS_TYPE_INVALID);
    return new_browser(call);
  }

  std::string new_txt_browser(const std::string& full_name) {
    Message call(dbus_message_new_method_call(kAvahi, "/", kAvahiServer, "RecordBrowserNew"));
    const char* name = full_name.c_str();
    dbus_uint32_t flags = 0;
    dbus_message_append_args(call.m, DBUS_TYPE_INT32, &kAnyInterface, DBUS_TYPE_INT32,
                             &kAnyProtocol, DBUS_TYPE_STRING, &name, DBUS_TYPE_UINT16, &kClassIn,
                             DBUS_TYPE_UINT16, &kTypeTxt, DBUS_TYPE_UINT32, &flags,
                             DBUS_TYPE_INVALID);
    return new_browser(call);
  }

  void free_browser(const std::string& path, const char* interface) {
    if (path.empty() || connection_ == nullptr) return;
    Message call(dbus_message_new_method_call(kAvahi, path.c_str(), interface, "Free"));
    dbus_message_set_no_reply(call.m, TRUE);
    dbus_connection_send(connection_, call.m, nullptr);
  }

  void start_browsers() {
    {
      std::lock_guard lock(mutex_);
      devices_.clear();
      pending_browsers_ = 2;
      started_ = Clock::now();
      settling_ = true;
    }
    txt_browsers_.clear();
    // Signals that arrive meanwhile wait in the connection until these paths are known.
    ipp_ = new_service_browser(kIpp);
    ipps_ = new_service_browser(kIpps);
    if (ipp_.empty() || ipps_.empty()) {
      diag::line("printer discovery: avahi-daemon refused to browse");
      std::lock_guard lock(mutex_);
      pending_browsers_ = !ipp_.empty() + !ipps_.empty();
      update_settled();
    }
  }

  // avahi-daemon has gone, and its browsers with it.
  void forget_browsers() {
    ipp_.clear();
    ipps_.clear();
    txt_browsers_.clear();
    std::lock_guard lock(mutex_);
    devices_.clear();
    pending_browsers_ = 0;
    update_settled();
  }

  static DBusHandlerResult on_message(DBusConnection*, DBusMessage* message, void* self) {
    if (dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_SIGNAL) {
      static_cast<Browse*>(self)->signal(message);
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }

  void signal(DBusMessage* message) {
    const char* sender = dbus_message_get_sender(message);
    const char* path = dbus_message_get_path(message);
    if (sender == nullptr || path == nullptr) return;
    if (dbus_message_is_signal(message, "org.freedesktop.DBus", "NameOwnerChanged")) {
      const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
      if (std::string_view(sender) != "org.freedesktop.DBus" ||
          !dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING,
                                 &old_owner, DBUS_TYPE_STRING, &new_owner, DBUS_TYPE_INVALID) ||
          std::string_view(name) != kAvahi) {
        return;
      }
      forget_browsers();
      avahi_ = new_owner;
      if (!avahi_.empty()) start_browsers();
      return;
    }
    // Only avahi-daemon speaks for its browsers.
    if (avahi_.empty() || avahi_ != sender) return;
    const char* interface = dbus_message_get_interface(message);
    const char* member = dbus_message_get_member(message);
    if (interface == nullptr || member == nullptr) return;
    const std::string_view event(member);
    if (std::string_view(interface) == kServiceBrowser && (path == ipp_ || path == ipps_)) {
      service_event(message, event);
    } else if (std::string_view(interface) == kRecordBrowser) {
      if (auto it = txt_browsers_.find(path); it != txt_browsers_.end()) {
        txt_event(message, event, it->second);
      }
    }
  }

  void service_event(DBusMessage* message, std::string_view event) {
    if (event == "AllForNow" || event == "Failure") {
      std::lock_guard lock(mutex_);
      if (pending_browsers_ > 0) --pending_browsers_;
      update_settled();
      return;
    }
    if (event != "ItemNew" && event != "ItemRemove") return;
    dbus_int32_t interface = 0, protocol = 0;
    const char *name = nullptr, *type = nullptr, *domain = nullptr;
    dbus_uint32_t flags = 0;
    if (!dbus_message_get_args(message, nullptr, DBUS_TYPE_INT32, &interface, DBUS_TYPE_INT32,
                               &protocol, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &type,
                               DBUS_TYPE_STRING, &domain, DBUS_TYPE_UINT32, &flags,
                               DBUS_TYPE_INVALID)) {
      return;
    }
    ServiceKey key{interface, protocol, name, type, domain};
    if (event == "ItemNew") {
      service_added(key);
    } else {
      service_removed(key);
    }
  }

  void service_added(const ServiceKey& key) {
    const auto& [interface, protocol, name, type, domain] = key;
    const std::string queue = queue_name_for_service(name);
    std::string old_txt_browser;
    {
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
      old_txt_browser = std::exchange(device.txt_browser, {});
    }
    if (!old_txt_browser.empty()) {
      txt_browsers_.erase(old_txt_browser);
      free_browser(old_txt_browser, kRecordBrowser);
    }
    const std::string path = new_txt_browser(full_service_name(name, type, domain));
    std::lock_guard lock(mutex_);
    auto it = devices_.find(queue);
    if (it == devices_.end()) return;
    if (path.empty()) {
      it->second.printer.txt = DiscoveredPrinter::Txt::kIncompatible;
    } else {
      it->second.txt_browser = path;
      txt_browsers_[path] = queue;
    }
    update_settled();
  }

  void service_removed(const ServiceKey& key) {
    std::string txt_browser;
    {
      std::lock_guard lock(mutex_);
      auto it = devices_.find(queue_name_for_service(std::get<2>(key)));
      if (it == devices_.end()) return;
      it->second.services.erase(key);
      if (!it->second.services.empty()) return;
      txt_browser = it->second.txt_browser;
      devices_.erase(it);
      update_settled();
    }
    txt_browsers_.erase(txt_browser);
    free_browser(txt_browser, kRecordBrowser);
  }

  void txt_event(DBusMessage* message, std::string_view event, const std::string& queue) {
    std::optional<DiscoveredPrinter::Txt> txt;
    if (event == "ItemNew") {
      DBusMessageIter args;
      if (!dbus_message_iter_init(message, &args)) return;
      // interface, protocol, name, class, type, then the record's bytes
      for (int skip = 0; skip < 5; ++skip) {
        if (!dbus_message_iter_next(&args)) return;
      }
      if (dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_ARRAY ||
          dbus_message_iter_get_element_type(&args) != DBUS_TYPE_BYTE) {
        return;
      }
      DBusMessageIter bytes;
      dbus_message_iter_recurse(&args, &bytes);
      const std::uint8_t* data = nullptr;
      int size = 0;
      dbus_message_iter_get_fixed_array(&bytes, &data, &size);
      // A changed record arrives as a new one (and the old one's removal): keep the last.
      txt = txt_lists_printer({data, static_cast<std::size_t>(size)})
                ? DiscoveredPrinter::Txt::kListed
                : DiscoveredPrinter::Txt::kIncompatible;
    } else if (event == "Failure") {
      txt = DiscoveredPrinter::Txt::kIncompatible;
    }
    if (!txt) return;
    std::lock_guard lock(mutex_);
    auto it = devices_.find(queue);
    if (it == devices_.end()) return;
    if (event == "ItemNew" || it->second.printer.txt == DiscoveredPrinter::Txt::kPending) {
      it->second.printer.txt = *txt;
    }
    update_settled();
  }

  void settle_now() {
    std::lock_guard lock(mutex_);
    pending_browsers_ = 0;
    settling_ = false;
    settled_.notify_all();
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

  std::mutex start_mutex_;             // one connection attempt at a time
  std::atomic<bool> running_ = false;  // a browse thread owns a connection

  // The browse thread's own.
  DBusConnection* connection_ = nullptr;
  std::string avahi_;       // avahi-daemon's unique bus name; empty while it is not there
  std::string ipp_, ipps_;  // object paths of the service browsers
  std::map<std::string, std::string> txt_browsers_;  // record browser path -> queue name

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
    if (ascii::iequal(key, "pdl") && !pdl_is_usable(value)) listed = false;
  }
  return listed;
}

void start_printer_discovery() { Browse::instance().ensure_started(); }

std::vector<DiscoveredPrinter> discovered_printers() { return Browse::instance().snapshot(); }

}  // namespace quillmar::print
