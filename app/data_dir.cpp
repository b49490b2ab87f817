/*
 * Builds the path of the per-user data folder from the environment, with the account database as
 * the last source for the home directory; it creates nothing on disk.
 */
#include "app/data_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace quillmar::app {

namespace {

std::string home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  // An unset or empty HOME ends up here; the result stays empty when this gives no directory
  // either.
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

}  // namespace

std::expected<std::filesystem::path, std::string> resolve_data_dir(const std::string& identifier) {
  // The XDG rules ignore relative values.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    return std::filesystem::path(xdg) / identifier;
  }
  std::string home = home_dir();
  if (home.empty()) return std::unexpected("unable to resolve the home directory");
  return std::filesystem::path(home) / ".local" / "share" / identifier;
}

}  // namespace quillmar::app
