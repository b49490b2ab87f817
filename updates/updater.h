// The self-updater: asks the feed whether a newer version is offered, downloads it,
// verifies its Minisign signature and replaces the app bundle with it.
//
// Thread contract: an Updater is immutable after create() and may be shared between
// threads. check() and download_and_install() block on the network and the disk (each
// request bounded by the limits below): call them on the update thread
// (Runtime::background), never on a network worker or the blocking pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updates/error.h"
#include "updates/http.h"
#include "updates/manifest.h"
#include "updates/package.h"
#include "updates/update_log.h"

namespace quillmar::updates {

struct UpdaterOptions {
  std::vector<std::string> endpoints;  // feed URLs, each https; tried in order
  std::string pubkey;                  // base64 of the whole Minisign .pub file
  std::string current_version;         // the running version, e.g. "0.2.2"
  std::string target = "linux";
  std::string arch;  // "x86_64", "aarch64", ...: the build's machine
  std::string bundle_type = "app";
  // The folder holding bin/quillmar_agent; empty: derived from /proc/self/exe.
  std::filesystem::path bundle_dir;
  // The bundle's marker must name this identifier (kBundleMarker).
  std::string identifier;
  // Trust only the CAs of this PEM file instead of the system store: the build setting
  // QUILLMAR_UPDATE_CA_FILE (a feed behind a private CA), or a test's CA. Empty by default.
  std::filesystem::path ca_file;
  // Bounds of every request (tests shorten them) and the size caps of the two bodies.
  std::chrono::milliseconds connect_timeout = kConnectTimeout;
  std::chrono::seconds low_speed_time = kLowSpeedTime;
  std::chrono::seconds transfer_time = kTransferTime;  // each request, start to end
  std::size_t max_manifest_bytes = kMaxManifestBytes;
  std::size_t max_package_bytes = kMaxPackageBytes;
  // The time for update-log lines and the rollbacks' stamps; empty: the system clock.
  Clock clock;
  // A version rolled back lately is installed all the same ("Check for updates" from the
  // tray; updates/rollbacks.h).
  bool retry_rolled_back = false;
};

// The running machine as the feed names it: "x86_64", "aarch64", "i686", "armv7", ...
std::string_view build_arch();

struct Update {
  Version version;  // as the manifest names it, "v0.2.3" read as 0.2.3
  std::string download_url;
  std::string signature;
  std::optional<std::string> notes;
  std::optional<std::int64_t> pub_date;
};

// Replaces {{current_version}}, {{target}}, {{arch}} and {{bundle_type}} in an endpoint,
// also in their percent-encoded spelling (%7B%7Btarget%7D%7D). The version has control
// characters, non-ASCII bytes and "+" percent-encoded.
std::string fill_placeholders(std::string_view endpoint, std::string_view current_version,
                              std::string_view target, std::string_view arch,
                              std::string_view bundle_type);

class Updater {
 public:
  // Fails with "Updater does not have any endpoints set." or, for an endpoint that is not
  // https, "The configured updater endpoint must use a secure protocol like `https`.";
  // also when the running version cannot be read.
  static std::expected<Updater, Error> create(UpdaterOptions options);

  // No update (nullopt) when the feed answers 204 or offers nothing newer; an error for a
  // failed request, a status outside 200-299, a bad manifest or no entry for this
  // platform (looked up as "<target>-<arch>-<bundle_type>", then "<target>-<arch>").
  std::expected<std::optional<Update>, Error> check() const;

  // Downloads the package, verifies its signature with the built-in key, checks that the
  // signed trusted comment names the offered version and this platform's package
  // (check_signed_release) and unpacks it beside the bundle (Installer::prepare), when
  // that carries this identifier's marker. Returns the new version's folder; nothing is
  // left when any step fails.
  std::expected<std::filesystem::path, Error> download_and_prepare(const Update& update,
                                                                   Installer& installer) const;
  const UpdaterOptions& options() const { return options_; }

  // The platform keys tried, in order.
  std::vector<std::string> platform_keys() const;
  // The bundle folder (empty when the running program is not inside one).
  const std::filesystem::path& bundle_dir() const { return options_.bundle_dir; }

 private:
  explicit Updater(UpdaterOptions options, Version current)
      : options_(std::move(options)), current_(std::move(current)) {}

  UpdaterOptions options_;
  Version current_;
};

}  // namespace quillmar::updates
