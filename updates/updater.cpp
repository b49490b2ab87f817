/*
 * Finds a newer release in a feed, fetches its package and hands it to the installer once its
 * signature and signed name have been checked. An updater exists only through its factory, which
 * validates the endpoints and settles the bundle folder, so later steps rely on both. The check
 * walks the endpoints in order and turns the first readable manifest into an offer. The download
 * step takes that offer, stores the package in a nameless temporary file, maps it, and verifies
 * and unpacks those same mapped bytes.
 */
#include "updates/updater.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "base/ascii.h"
#include "base/os_error.h"
#include "base/temp_dir.h"
#include "base/unique_fd.h"
#include "shell/paths.h"
#include "updates/http.h"
#include "updates/minisign.h"
#include "updates/signed_release.h"

namespace quillmar::updates {

namespace fs = std::filesystem;

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains the pattern is not
  // expanded again. The pattern must not be empty, or the loop would not end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string percent_encode_version(std::string_view version) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : version) {
    // "+" is encoded because many servers read it as a space in a query: "0.2.3+b5" becomes
    // "0.2.3%2Bb5".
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
  constexpr std::string_view kScheme = "https://";
  return url.size() >= kScheme.size() && ascii::iequal(url.substr(0, kScheme.size()), kScheme);
}

// The bundle of an executable at <bundle>/bin/quillmar_agent (for one in a version
// folder, the bundle link); empty for any other place.
fs::path bundle_of(const fs::path& executable) {
  const fs::path bin = executable.parent_path();
  // For /opt/quillmar/bin/quillmar_agent the result is /opt/quillmar. For /usr/bin/quillmar_agent
  // it is /usr, which create() then discards as a shared prefix.
  if (executable.filename() != fs::path(kBundleExecutable).filename() || bin.filename() != "bin") {
    return {};
  }
  return bin.parent_path();
}

// Folders that hold far more than our bundle: replacing one of them would be a disaster
// (an executable installed as /usr/bin/quillmar_agent or ~/.local/bin/quillmar_agent).
bool is_shared_prefix(const fs::path& dir) {
  std::vector<fs::path> shared = {"/", "/usr", "/usr/local", "/opt"};
  // An empty HOME is skipped, since it would add an empty path and a relative ".local" to the
  // list.
  if (const char* home = std::getenv("HOME"); home && *home) {
    shared.emplace_back(home);
    shared.emplace_back(fs::path(home) / ".local");
  }
  for (const fs::path& p : shared) {
    // Only the folder itself matches, not what lies below it: /opt is refused, /opt/quillmar is
    // not. Paths are compared as text, without following links.
    if (dir.lexically_normal() == p.lexically_normal()) return true;
  }
  return false;
}

// Both requests share the timeouts and the CA file; only the body limit differs, one for the
// manifest and one for the package.
HttpOptions http_options(const UpdaterOptions& options, std::size_t max_body) {
  return HttpOptions{
      "quillmar-agent-updater/" + options.current_version, options.ca_file,
      HttpLimits{options.connect_timeout, options.low_speed_time, max_body, options.transfer_time}};
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// A package on its way in: a file in the temporary folder that has no name, so nobody else
// can open it and it goes when this object does, and once complete its bytes mapped
// read-only, the very bytes checked and unpacked. Keeps a large package out of memory.
class DownloadFile {
 public:
  static std::expected<DownloadFile, Error> create() {
    const std::string dir = temp_dir();
    UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    // These errors mean that the file system or kernel does not support O_TMPFILE. Others, such as
    // a missing folder or a full disk, are reported below without a second attempt.
    if (!fd && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
      // A file system without unnamed files: a private name, removed at once.
      std::string name = dir + "/quillmar-update-XXXXXX";
      fd.reset(::mkostemp(name.data(), O_CLOEXEC));
      // The open descriptor keeps the file alive without its name, and the kernel frees it when
      // the descriptor closes, even after a kill.
      if (fd) ::unlink(name.c_str());
    }
    if (!fd) return std::unexpected(Error{"cannot store the download: " + os_error_text(errno)});
    return DownloadFile(std::move(fd));
  }

  DownloadFile(DownloadFile&& other) noexcept
      : fd_(std::move(other.fd_)),
        data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)) {}
  DownloadFile& operator=(DownloadFile&&) = delete;
  ~DownloadFile() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }

  int fd() const { return fd_.get(); }

  // The whole file, mapped once the download is complete.
  std::expected<std::span<const std::uint8_t>, Error> bytes() {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) {
      return std::unexpected(Error{"cannot read the download: " + os_error_text(errno)});
    }
    // mmap refuses a length of zero, so an empty download becomes an empty span, left for the
    // signature check to judge.
    if (st.st_size == 0) return std::span<const std::uint8_t>();
    size_ = static_cast<std::size_t>(st.st_size);
    // The mapping starts at offset 0 whatever the descriptor's position, so no rewind is needed
    // after writing.
    void* data = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_.get(), 0);
    if (data == MAP_FAILED) {
      size_ = 0;
      return std::unexpected(Error{"cannot read the download: " + os_error_text(errno)});
    }
    data_ = data;
    return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data_), size_);
  }

 private:
  explicit DownloadFile(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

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

std::string fill_placeholders(std::string_view endpoint, std::string_view current_version,
                              std::string_view target, std::string_view arch,
                              std::string_view bundle_type) {
  // Only the version is encoded; the other values go in as they are. With target "linux" and arch
  // "x86_64", "/{{target}}/{{arch}}" becomes "/linux/x86_64".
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
    // A failed lookup or an unexpected location leaves the folder empty. That is no error here:
    // such an updater can still check, but download_and_prepare() refuses to unpack.
    if (auto exe = shell::launch_executable()) options.bundle_dir = bundle_of(*exe);
  } else {
    options.bundle_dir = options.bundle_dir.lexically_normal();
    // Drops a trailing slash, so that "/usr/" becomes "/usr" and the comparison with the shared
    // prefixes recognises it.
    if (!options.bundle_dir.has_filename()) options.bundle_dir = options.bundle_dir.parent_path();
  }
  if (!options.bundle_dir.empty() && is_shared_prefix(options.bundle_dir))
    options.bundle_dir.clear();
  return Updater(std::move(options), std::move(*current));
}

std::vector<std::string> Updater::platform_keys() const {
  const std::string base = options_.target + "-" + options_.arch;
  // The more specific key comes first: "linux-x86_64-app", then "linux-x86_64".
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
    // A bad status records no error of its own, but an earlier endpoint's error stays. If every
    // endpoint answers 404, the result is kReleaseNotFound.
    if (!is_success(response->status)) continue;  // try the next endpoint
    // 204 lies within the success range and has no manifest to parse, so it must be handled before
    // the body is read. It ends the search even if an earlier endpoint failed.
    if (response->status == 204) return std::nullopt;
    auto manifest = read_manifest(response->body);
    if (!manifest) {
      last_error = manifest.error();
      continue;
    }
    // A readable manifest makes the failures of earlier endpoints irrelevant; left set, the error
    // would be returned instead of the release.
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
  return Update{std::move(release->version), std::move(entry->url), std::move(entry->signature),
                std::move(release->notes), release->pub_date};
}

std::expected<fs::path, Error> Updater::download_and_prepare(const Update& update,
                                                             Installer& installer) const {
  // The file must outlive the call to prepare(), because the package span points into its mapping.
  auto file = DownloadFile::create();
  if (!file) return std::unexpected(file.error());
  auto response = http_get_to_file(update.download_url, "application/octet-stream",
                                   http_options(options_, options_.max_package_bytes), file->fd());
  if (!response) return std::unexpected(response.error());
  if (!is_success(response->status)) return std::unexpected(download_status(response->status));

  auto bytes = file->bytes();
  if (!bytes) return std::unexpected(bytes.error());
  const std::span<const std::uint8_t> package = *bytes;
  // The trusted comment is used only after this verification, as the name and version checks below
  // rest on it.
  auto comment = minisign::verified_trusted_comment(package, update.signature, options_.pubkey);
  if (!comment) return std::unexpected(comment.error());
  if (auto named = check_signed_release(
          *comment, update.version, current_,
          package_name(update.version.to_string(), options_.target, options_.arch));
      !named) {
    return std::unexpected(named.error());
  }
  if (options_.bundle_dir.empty()) {
    return std::unexpected(error(Fault::kNotInBundle));
  }
  return installer.prepare(package, options_.bundle_dir, options_.identifier);
}

}  // namespace quillmar::updates
