/*
 * Ties a package to one version and one platform through the text its signature covers. The check
 * takes the version from the comment and compares it with the offered and the running one, then
 * compares the file name with the one the caller built. The first mismatch ends it with an error
 * that says what differed.
 */
#include "updates/signed_release.h"

#include <optional>

#include "base/diag.h"

namespace quillmar::updates {

namespace {

// The value of the first "key:..." token; nullopt when there is none.
std::optional<std::string_view> field(std::string_view comment, std::string_view key) {
  constexpr std::string_view kBlanks = " \t";
  for (size_t at = comment.find_first_not_of(kBlanks); at != std::string_view::npos;) {
    size_t end = comment.find_first_of(kBlanks, at);
    std::string_view token = comment.substr(at, end == std::string_view::npos ? end : end - at);
    // The colon must follow the key directly, so "versions:1" does not answer for "version", while
    // "version:" gives an empty value. The result is a view into the comment and lives no longer
    // than it.
    if (token.size() > key.size() && token.starts_with(key) && token[key.size()] == ':') {
      return token.substr(key.size() + 1);
    }
    if (end == std::string_view::npos) break;
    at = comment.find_first_not_of(kBlanks, end);
  }
  return std::nullopt;
}

Error refused(std::string_view why) {
  return Error{"The signature does not name this package: " + std::string(why)};
}

}  // namespace

std::string package_name(std::string_view version, std::string_view target, std::string_view arch) {
  std::string name = "quillmar-agent-";
  name.append(version).append("-").append(target).append("-").append(arch).append(".tar.gz");
  return name;
}

std::expected<void, Error> check_signed_release(std::string_view trusted_comment,
                                                const Version& offered, const Version& running,
                                                std::string_view expected_file) {
  auto version_text = field(trusted_comment, "version");
  if (!version_text) return std::unexpected(refused("no version in its trusted comment"));
  auto version = parse_version(*version_text);
  // A version that cannot be parsed is refused here too, so the lines below may dereference it.
  if (!version || *version != offered) {
    return std::unexpected(refused("its version " + diag::quote(*version_text) +
                                   " is not the offered " + offered.to_string()));
  }
  // The signed version equals the offered one by now, so this also refuses a genuine but older
  // release: offered 0.2.1 fails while 0.2.2 runs.
  if (!(*version > running)) {
    return std::unexpected(refused("its version " + version->to_string() +
                                   " is not newer than the running " + running.to_string()));
  }
  auto file = field(trusted_comment, "file");
  if (!file) return std::unexpected(refused("no file in its trusted comment"));
  if (*file != expected_file) {
    return std::unexpected(
        refused("its file " + diag::quote(*file) + " is not " + diag::quote(expected_file)));
  }
  return {};
}

}  // namespace quillmar::updates
