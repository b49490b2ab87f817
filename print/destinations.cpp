#include "print/destinations.h"

#include <cups/cups.h>
#include <cups/file.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <set>
#include <utility>

#include "base/ascii.h"
#include "base/utf8.h"

namespace quillmar::print {
namespace {

std::string text_of(const char* value) { return value ? utf8::lossy(value) : std::string(); }

// A libcups destination array, freed with it.
struct DestArray {
  int count = 0;
  cups_dest_t* dests = nullptr;
  DestArray() = default;
  DestArray(const DestArray&) = delete;
  DestArray& operator=(const DestArray&) = delete;
  ~DestArray() { cupsFreeDests(count, dests); }
};

// cupsRemoveDest, freeing the array once it is empty: cupsFreeDests ignores an array of
// no destinations, and cupsAddDest starts a new one then, so it would be lost.
int remove_dest(const char* name, const char* instance, int count, cups_dest_t** dests) {
  count = cupsRemoveDest(name, instance, count, dests);
  if (count == 0) {
    std::free(*dests);
    *dests = nullptr;
  }
  return count;
}

// Collects what cupsEnumDests reports, as cupsGetDests's own callback does.
int collect(void* array, unsigned flags, cups_dest_t* dest) {
  auto* out = static_cast<DestArray*>(array);
  if (flags & CUPS_DEST_FLAGS_REMOVED) {
    out->count = remove_dest(dest->name, dest->instance, out->count, &out->dests);
  } else {
    out->count = cupsCopyDest(dest, out->count, &out->dests);
  }
  return 1;
}

// Whether this thread's scheduler is on this machine, judged as cupsGetDests judges its
// connection: a Unix socket or a loopback address. Only such a one gets discovered
// printers merged in.
bool scheduler_is_local() {
  thread_local std::string server;
  thread_local bool local = true;
  const char* name = cupsServer();
  if (name == nullptr) return true;
  if (server == name) return local;
  server = name;
  const std::string port = std::to_string(ippPort());
  http_addrlist_t* addresses = httpAddrGetList(name, AF_UNSPEC, port.c_str());
  // Unresolvable: libcups could not connect either, and there are no queues to list.
  local = addresses == nullptr || httpAddrLocalhost(&addresses->addr) != 0;
  httpAddrFreeList(addresses);
  return local;
}

// Reads one lpoptions file into saved as libcups does: "Dest" and "Default" lines name
// "name[/instance]" and its options; a "Default" line makes its destination the default
// unless the environment names one. An instance of a destination not seen before ends
// the file, as it does for libcups.
void read_lpoptions(const std::string& file, bool user_default_set, int& count,
                    cups_dest_t*& dests) {
  cups_file_t* fp = cupsFileOpen(file.c_str(), "r");
  if (fp == nullptr) return;
  char line[8192];
  char* rest = nullptr;
  int line_number = 0;
  while (cupsFileGetConf(fp, line, sizeof line, &rest, &line_number) != nullptr) {
    const bool is_default = ascii::iequal(line, "default");
    if ((!is_default && !ascii::iequal(line, "dest")) || rest == nullptr) continue;
    char* name = rest;
    while (*rest != '\0' && !std::isspace(static_cast<unsigned char>(*rest)) && *rest != '/')
      ++rest;
    char* instance = nullptr;
    if (*rest == '/') {
      *rest++ = '\0';
      instance = rest;
      while (*rest != '\0' && !std::isspace(static_cast<unsigned char>(*rest))) ++rest;
    }
    if (*rest != '\0') *rest++ = '\0';
    count = cupsAddDest(name, instance, count, &dests);
    cups_dest_t* dest = cupsGetDest(name, instance, count, dests);
    if (dest == nullptr) break;
    dest->num_options = cupsParseOptions(rest, dest->num_options, &dest->options);
    if (!user_default_set && is_default) {
      for (int i = 0; i < count; ++i) dests[i].is_default = 0;
      dest->is_default = 1;
    }
  }
  cupsFileClose(fp);
}

std::optional<std::string> user_default_from_environment() {
  const char* name = ::getenv("LPDEST");
  if (name == nullptr) {
    name = ::getenv("PRINTER");
    if (name != nullptr && std::string_view(name) == "lp") name = nullptr;
  }
  if (name == nullptr) return std::nullopt;
  return std::string(name);
}

std::string home_directory() {
  if (const char* home = ::getenv("HOME")) return home;
  if (const passwd* pw = ::getpwuid(::getuid())) return pw->pw_dir;
  return {};
}

// The dnssd:// device URI of a queue as libcups reads it when it lists the queue: the
// queue name of its service, the service name, and whether it names IPPS.
struct DnssdQueue {
  std::string service_name;
  bool ipps = false;
};

// Whether the scheduler made this queue for a printer found by DNS-SD: a dnssd:// device,
// or a temporary queue (libcups asks for one, with the printer's resolved URI, at the first
// job to a printer it found).
bool made_for_dnssd(const cups_dest_t& dest) {
  const char* uri = cupsGetOption("device-uri", dest.num_options, dest.options);
  if (uri != nullptr && std::string_view(uri).substr(0, 8) == "dnssd://") return true;
  const char* temporary = cupsGetOption("printer-is-temporary", dest.num_options, dest.options);
  return temporary != nullptr && std::string_view(temporary) == "true";
}

std::optional<std::pair<std::string, DnssdQueue>> dnssd_queue(const cups_dest_t& dest) {
  if (dest.instance != nullptr) return std::nullopt;
  const char* uri = cupsGetOption("device-uri", dest.num_options, dest.options);
  if (uri == nullptr || std::string_view(uri).substr(0, 8) != "dnssd://") return std::nullopt;
  char scheme[32], userpass[32], host[256], resource[256];
  int port = 0;
  if (httpSeparateURI(HTTP_URI_CODING_ALL, uri, scheme, sizeof scheme, userpass, sizeof userpass,
                      host, sizeof host, &port, resource, sizeof resource) < HTTP_URI_STATUS_OK) {
    return std::nullopt;
  }
  // "Service Name._ipp._tcp.local": the service name, its type and its domain.
  std::string_view full(host);
  const auto type_at = full.find("._ipp");
  if (type_at == std::string_view::npos) return std::nullopt;
  std::string_view type = full.substr(type_at + 1);
  const auto domain_at = type.find("._tcp.");
  if (domain_at == std::string_view::npos) return std::nullopt;
  type = type.substr(0, domain_at + 5);
  std::string service(full.substr(0, type_at));
  return std::pair{queue_name_for_service(service),
                   DnssdQueue{service, ascii::iequal(type, "_ipps._tcp")}};
}

// The lpoptions files libcups reads, in its order: the system's, then the user's.
std::vector<std::string> lpoptions_files() {
  const char* root = ::getenv("CUPS_SERVERROOT");
  std::vector<std::string> files = {std::string(root ? root : "/etc/cups") + "/lpoptions"};
  if (std::string home = home_directory(); !home.empty())
    files.push_back(home + "/.cups/lpoptions");
  return files;
}

DestinationInputs::FileStamp stamp_of(std::string path) {
  DestinationInputs::FileStamp out;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    out.exists = true;
    out.device = st.st_dev;
    out.inode = st.st_ino;
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.modified_ns = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
    out.changed_ns = st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec;
  }
  out.path = std::move(path);
  return out;
}

}  // namespace

PrintDestination destination_from_cups(const cups_dest_s& dest) {
  PrintDestination out;
  const char* info = cupsGetOption("printer-info", dest.num_options, dest.options);
  out.name = std::string(utf8::trim_white_space(text_of(info)));
  out.queue_name = text_of(dest.name);
  out.is_default = dest.is_default == 1;
  return out;
}

bool found_by_dnssd(const PrintDestination& destination) {
  return !destination.scheduler_queue || destination.made_for_dnssd;
}

void set_apart_lookalikes(std::vector<PrintDestination>& destinations) {
  std::set<std::string, std::less<>> local_names;
  for (const PrintDestination& d : destinations) {
    if (found_by_dnssd(d)) continue;
    local_names.insert(d.name);
    local_names.insert(d.queue_name);
  }
  for (PrintDestination& d : destinations) {
    if (found_by_dnssd(d) && local_names.contains(d.name)) d.name += kNetworkSuffix;
  }
}

std::optional<PrintDestination> select_by_name(const std::vector<PrintDestination>& destinations,
                                               std::string_view name) {
  for (const bool network : {false, true}) {
    for (const PrintDestination& d : destinations) {
      if (found_by_dnssd(d) == network && (d.name == name || d.queue_name == name)) return d;
    }
  }
  return std::nullopt;
}

SavedDestinations SavedDestinations::read() {
  return read(user_default_from_environment(), lpoptions_files());
}

SavedDestinations SavedDestinations::read(std::optional<std::string> user_default,
                                          const std::vector<std::string>& files) {
  SavedDestinations saved;
  for (const std::string& file : files) {
    read_lpoptions(file, user_default.has_value(), saved.count_, saved.dests_);
  }
  if (user_default) {
    saved.default_name_ = std::move(*user_default);
  } else if (const cups_dest_t* dest = cupsGetDest(nullptr, nullptr, saved.count_, saved.dests_)) {
    saved.default_name_ = dest->name;
    if (dest->instance != nullptr) saved.default_name_ += std::string("/") + dest->instance;
  }
  return saved;
}

SavedDestinations::SavedDestinations(SavedDestinations&& other) noexcept
    : count_(std::exchange(other.count_, 0)),
      dests_(std::exchange(other.dests_, nullptr)),
      default_name_(std::move(other.default_name_)) {}

SavedDestinations::~SavedDestinations() { cupsFreeDests(count_, dests_); }

const cups_dest_s* SavedDestinations::find(const std::string& name) const {
  return cupsGetDest(name.c_str(), nullptr, count_, dests_);
}

int merge_discovered(const std::vector<DiscoveredPrinter>& discovered,
                     const SavedDestinations& saved, int count, cups_dest_s** dests) {
  if (discovered.empty()) return count;
  // The default's name: saved, else the queue the scheduler's default made the default.
  std::string default_name = saved.default_name();
  if (default_name.empty()) {
    for (int i = 0; i < count; ++i) {
      if ((*dests)[i].is_default && (*dests)[i].instance == nullptr) {
        default_name = (*dests)[i].name;
        break;
      }
    }
  }
  const bool default_has_instance = default_name.find('/') != std::string::npos;

  // Queues made for a DNS-SD printer stand for it; the first of a name counts.
  std::map<std::string, DnssdQueue> dnssd_queues;
  for (int i = 0; i < count; ++i) {
    if (auto queue = dnssd_queue((*dests)[i])) dnssd_queues.insert(std::move(*queue));
  }

  for (const DiscoveredPrinter& printer : discovered) {
    std::string info = printer.service_name;
    if (auto queue = dnssd_queues.find(printer.queue_name); queue != dnssd_queues.end()) {
      // libcups's browse drops such a queue only to list the printer over IPPS instead.
      if (!printer.ipps || queue->second.ipps) continue;
      count = remove_dest(printer.queue_name.c_str(), nullptr, count, dests);
      info = queue->second.service_name;
    } else if (const cups_dest_t* own =
                   cupsGetDest(printer.queue_name.c_str(), nullptr, count, *dests);
               own != nullptr && !made_for_dnssd(*own)) {
      // A local queue keeps its name and description; the printer cannot be told apart
      // from it by queue name, so it is left out.
      continue;
    }
    if (printer.txt != DiscoveredPrinter::Txt::kListed) continue;
    cups_dest_t dest{};
    dest.name = const_cast<char*>(printer.queue_name.c_str());
    dest.num_options = cupsAddOption("printer-info", info.c_str(), 0, &dest.options);
    if (const cups_dest_t* user = saved.find(printer.queue_name)) {
      for (int j = 0; j < user->num_options; ++j) {
        dest.num_options = cupsAddOption(user->options[j].name, user->options[j].value,
                                         dest.num_options, &dest.options);
      }
    }
    dest.is_default = !default_has_instance && ascii::iequal(printer.queue_name, default_name);
    count = cupsCopyDest(&dest, count, dests);
    cupsFreeOptions(dest.num_options, dest.options);
  }
  return count;
}

std::vector<PrintDestination> list_destinations() {
  const bool local = scheduler_is_local();
  DestArray queues;
  // No time for a browse: only the scheduler's queues, with the user's options and default
  // applied as cupsGetDests applies them. A remote scheduler is asked, as by cupsGetDests,
  // for the queues that are not its own discoveries.
  cupsEnumDests(CUPS_DEST_FLAGS_NONE, 0, nullptr, 0, local ? 0 : CUPS_PRINTER_DISCOVERED, collect,
                &queues);
  // The queues whose device is a printer DNS-SD found, which count as found by DNS-SD.
  std::set<std::string> made_for_dnssd_names;
  for (int i = 0; i < queues.count; ++i) {
    if (made_for_dnssd(queues.dests[i])) made_for_dnssd_names.insert(queues.dests[i].name);
  }
  // The scheduler's queue names, once discovered printers are merged in among them.
  std::optional<std::set<std::string>> own;
  if (local) {
    auto discovered = discovered_printers();
    if (!discovered.empty()) {
      own.emplace();
      for (int i = 0; i < queues.count; ++i) own->insert(queues.dests[i].name);
      queues.count =
          merge_discovered(discovered, SavedDestinations::read(), queues.count, &queues.dests);
    }
  }
  std::vector<PrintDestination> out;
  out.reserve(static_cast<std::size_t>(queues.count));
  for (int i = 0; i < queues.count; ++i) {
    out.push_back(destination_from_cups(queues.dests[i]));
    // A printer that replaced a queue of its name is printed to through that queue.
    out.back().scheduler_queue = !own || own->contains(queues.dests[i].name);
    out.back().made_for_dnssd = made_for_dnssd_names.contains(queues.dests[i].name);
  }
  set_apart_lookalikes(out);
  return out;
}

DestinationInputs destination_inputs() {
  DestinationInputs out;
  if (const char* server = cupsServer()) out.server = server;
  out.environment_default = user_default_from_environment();
  for (std::string& file : lpoptions_files()) out.lpoptions.push_back(stamp_of(std::move(file)));
  if (scheduler_is_local()) out.discovered = discovered_printers();
  return out;
}

std::optional<std::string> queue_description(const std::string& queue) {
  char uri[HTTP_MAX_URI];
  if (httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(),
                       "/printers/%s", queue.c_str()) < HTTP_URI_STATUS_OK) {
    return std::nullopt;
  }
  ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  static const char* const kWanted[] = {"printer-info"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 1, nullptr,
                kWanted);
  ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
  if (response == nullptr) return std::nullopt;
  std::optional<std::string> out;
  if (ippGetStatusCode(response) <= IPP_STATUS_OK_EVENTS_COMPLETE) {
    ipp_attribute_t* info = ippFindAttribute(response, "printer-info", IPP_TAG_ZERO);
    out = std::string(
        utf8::trim_white_space(text_of(info ? ippGetString(info, 0, nullptr) : nullptr)));
  }
  ippDelete(response);
  return out;
}

std::optional<std::string> scheduler_default_queue() {
  ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_DEFAULT);
  static const char* const kWanted[] = {"printer-name"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 1, nullptr,
                kWanted);
  ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
  if (response == nullptr) return std::nullopt;
  std::optional<std::string> out;
  if (ippGetStatusCode(response) <= IPP_STATUS_OK_EVENTS_COMPLETE) {
    ipp_attribute_t* name = ippFindAttribute(response, "printer-name", IPP_TAG_NAME);
    const char* text = name ? ippGetString(name, 0, nullptr) : nullptr;
    if (text != nullptr) out = text_of(text);
  } else if (ippGetStatusCode(response) == IPP_STATUS_ERROR_NOT_FOUND) {
    out = std::string();
  }
  ippDelete(response);
  return out;
}

std::vector<std::string> list_printer_names() {
  std::vector<std::string> names;
  for (PrintDestination& d : list_destinations()) names.push_back(std::move(d.name));
  return names;
}

std::optional<PrintDestination> find_printer_by_name(std::string_view name) {
  return select_by_name(list_destinations(), name);
}

std::optional<PrintDestination> default_printer() {
  for (PrintDestination& d : list_destinations()) {
    if (d.is_default) return std::move(d);
  }
  return std::nullopt;
}

}  // namespace quillmar::print
