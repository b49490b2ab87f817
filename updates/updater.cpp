#include "updates/updater.h"

#include <cstdlib>
#include <system_error>

#include "build_settings.h"
#include "updates/http.h"
#include "updates/minisign.h"

namespace quillmar::updates {

namespace fs = std::filesystem;

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string percent_encode_version(std::string_view version) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : version) {
    if (c < 0x20 || c >= 0x7F || c == '+') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool is_https(std::string_view url) {
  size_t sep = url.find("://");
  if (sep != 5) return false;
  for (size_t i = 0; i < 5; ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "https"[i]) return false;
  }
  return true;
}

// The bundle of an executable at <bundle>/bin/quillmar_agent; empty for any other place.
fs::path bundle_of(const fs::path& executable) {
  const fs::path bin = executable.parent_path();
  if (executable.filename() != fs::path(kBundleExecutable).filename() || bin.filename() != "bin") {
    return {};
  }
  return bin.parent_path();
}

// Folders that hold far more than our bundle: replacing one of them would be a disaster
// (an executable installed as /usr/bin/quillmar_agent or ~/.local/bin/quillmar_agent).
bool is_shared_prefix(const fs::path& dir) {
  std::vector<fs::path> shared = {"/", "/usr", "/usr/local", "/opt"};
  if (const char* home = std::getenv("HOME"); home && *home) {
    shared.emplace_back(home);
    shared.emplace_back(fs::path(home) / ".local");
  }
  for (const fs::path& p : shared) {
    if (dir.lexically_normal() == p.lexically_normal()) return true;
  }
  return false;
}

HttpOptions http_options(const UpdaterOptions& options, std::size_t max_body) {
  return HttpOptions{"quillmar-agent-updater/" + options.current_version, options.ca_file,
                     HttpLimits{options.connect_timeout, options.low_speed_time, max_body}};
}

bool is_success(long status) { return status >= 200 && status <= 299; }

}  // namespace

std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
#error "unsupported architecture for the updater"
#endif
}

UpdaterOptions build_updater_options() {
  UpdaterOptions options;
  options.endpoints = {build::kUpdateEndpoint};
  options.pubkey = build::kUpdatePubkey;
  options.current_version = build::kVersion;
  options.arch = std::string(build_arch());
  options.ca_file = build::kUpdateCaFile;
  return options;
}

std::string fill_placeholders(std::string_view endpoint, std::string_view current_version,
                              std::string_view target, std::string_view arch,
                              std::string_view bundle_type) {
  const std::string version = percent_encode_version(current_version);
  std::string url(endpoint);
  // A URL parser may already have encoded the braces in the path.
  replace_all(url, "%7B%7Bcurrent_version%7D%7D", version);
  replace_all(url, "%7B%7Btarget%7D%7D", target);
  replace_all(url, "%7B%7Barch%7D%7D", arch);
  replace_all(url, "%7B%7Bbundle_type%7D%7D", bundle_type);
  replace_all(url, "{{current_version}}", version);
  replace_all(url, "{{target}}", target);
  replace_all(url, "{{arch}}", arch);
  replace_all(url, "{{bundle_type}}", bundle_type);
  return url;
}

std::expected<Updater, Error> Updater::create(UpdaterOptions options) {
  if (options.endpoints.empty()) return std::unexpected(error(Fault::kNoEndpoints));
  for (const std::string& endpoint : options.endpoints) {
    if (!is_https(endpoint)) return std::unexpected(error(Fault::kInsecureEndpoint));
  }
  auto current = parse_version(options.current_version);
  if (!current) return std::unexpected(Error{current.error()});
  if (options.bundle_dir.empty()) {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) options.bundle_dir = bundle_of(exe);
  } else {
    options.bundle_dir = options.bundle_dir.lexically_normal();
    if (!options.bundle_dir.has_filename()) options.bundle_dir = options.bundle_dir.parent_path();
  }
  if (!options.bundle_dir.empty() && is_shared_prefix(options.bundle_dir))
    options.bundle_dir.clear();
  return Updater(std::move(options), std::move(*current));
}

std::vector<std::string> Updater::platform_keys() const {
  const std::string base = options_.target + "-" + options_.arch;
  return {base + "-" + options_.bundle_type, base};
}

std::expected<std::optional<Update>, Error> Updater::check() const {
  const HttpOptions http = http_options(options_, options_.max_manifest_bytes);
  std::optional<Error> last_error;
  std::optional<Manifest> release;
  for (const std::string& endpoint : options_.endpoints) {
    const std::string url = fill_placeholders(endpoint, current_.to_string(), options_.target,
                                              options_.arch, options_.bundle_type);
    auto response = http_get(url, "application/json", http);
    if (!response) {
      last_error = response.error();
      continue;
    }
    if (!is_success(response->status)) continue;  // try the next endpoint
    if (response->status == 204) return std::nullopt;
    auto manifest = read_manifest(response->body);
    if (!manifest) {
      last_error = manifest.error();
      continue;
    }
    last_error.reset();
    release = std::move(*manifest);
    break;
  }
  if (last_error) return std::unexpected(*last_error);
  if (!release) return std::unexpected(error(Fault::kReleaseNotFound));

  // A manifest without this platform fails even when it offers nothing newer.
  auto entry = select_platform(*release, platform_keys());
  if (!entry) return std::unexpected(entry.error());
  if (release->version <= current_) return std::nullopt;
  return Update{release->version.to_string(), std::move(entry->url), std::move(entry->signature),
                std::move(release->notes), release->pub_date};
}

std::expected<void, Error> Updater::download_and_install(const Update& update) const {
  auto response = http_get(update.download_url, "application/octet-stream",
                           http_options(options_, options_.max_package_bytes));
  if (!response) return std::unexpected(response.error());
  if (!is_success(response->status)) return std::unexpected(download_status(response->status));

  const std::span<const std::uint8_t> package(
      reinterpret_cast<const std::uint8_t*>(response->body.data()), response->body.size());
  if (auto verified = minisign::verify_base64(package, update.signature, options_.pubkey);
      !verified) {
    return verified;
  }
  if (options_.bundle_dir.empty()) {
    return std::unexpected(error(Fault::kNotInBundle));
  }
  return installer().install(package, options_.bundle_dir, options_.identifier);
}

}  // namespace quillmar::updates
