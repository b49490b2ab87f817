#include "shell/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "base/diag.h"
#include "base/os_error.h"

namespace quillmar::shell {

namespace {

std::string home_dir() {
  // An empty HOME counts as unset, and the password database is asked instead.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

// The XDG rules ignore relative values.
const char* absolute_env(const char* name) {
  const char* value = std::getenv(name);
  return value && *value == '/' ? value : nullptr;
}

}  // namespace

std::expected<std::filesystem::path, std::string> data_dir(const std::string& identifier) {
  if (const char* xdg = absolute_env("XDG_DATA_HOME"))
    return std::filesystem::path(xdg) / identifier;
  std::string home = home_dir();
  if (home.empty()) return std::unexpected("unable to resolve the home directory");
  return std::filesystem::path(home) / ".local" / "share" / identifier;
}

std::expected<std::filesystem::path, std::string> runtime_dir(const std::string& identifier) {
  // The session's own folder is returned as it is, without the identifier and without the checks
  // below.
  if (const char* xdg = absolute_env("XDG_RUNTIME_DIR")) return std::filesystem::path(xdg);
  std::filesystem::path cache;
  if (const char* xdg = absolute_env("XDG_CACHE_HOME")) {
    cache = xdg;
  } else {
    std::string home = home_dir();
    if (home.empty()) return std::unexpected("unable to resolve the home directory");
    cache = std::filesystem::path(home) / ".cache";
  }
  std::filesystem::path dir = cache / (identifier + "-runtime");
  // The parent comes first because mkdir makes one level only. EEXIST passes for anything of that
  // name, even a file, so the result is inspected afterwards.
  for (const std::filesystem::path& folder : {cache, dir}) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected("unable to create " + diag::quote(folder.string()) + ": " +
                             os_error_text(errno));
    }
  }
  // Use it only if it is a real folder of ours that nobody else can enter.
  struct stat st {};
  // lstat does not follow a symbolic link, so a link in the folder's place fails the S_ISDIR test.
  if (::lstat(dir.c_str(), &st) != 0) {
    return std::unexpected("unable to inspect " + diag::quote(dir.string()) + ": " +
                           os_error_text(errno));
  }
  // The mask covers the setuid, setgid and sticky bits too: a mode of 02700 is refused as well as
  // 0750.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 07777) != 0700) {
    return std::unexpected(diag::quote(dir.string()) + " is not a private folder of this user");
  }
  return dir;
}

std::expected<std::filesystem::path, std::string> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return std::unexpected("unable to resolve the running executable: " + os_error_text(ec));
  return path;
}

std::optional<std::string> bundle_link_name(std::string_view folder) {
  // sizeof counts the terminating zero, hence the minus one: kTag is 5. The shortest accepted name
  // has 13 characters: a dot, one character of name, the tag and the suffix.
  constexpr std::size_t kTag = sizeof kVersionTag - 1, kSuffix = 6;
  if (folder.size() < 2 + kTag + kSuffix || !folder.starts_with('.')) return std::nullopt;
  // Counted from the end, so the name itself may contain the tag. ".agent.ver-a1B2c3" has 17
  // characters, tag_at is 6, and the result is "agent".
  const std::size_t tag_at = folder.size() - kSuffix - kTag;
  if (folder.substr(tag_at, kTag) != kVersionTag) return std::nullopt;
  for (char c : folder.substr(tag_at + kTag)) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return std::string(folder.substr(1, tag_at - 1));
}

std::expected<std::filesystem::path, std::string> launch_executable() {
  auto exe = current_executable();
  if (!exe) return exe;
  const std::filesystem::path bin = exe->parent_path();
  const std::filesystem::path folder = bin.parent_path();
  const auto name = bundle_link_name(folder.filename().string());
  if (bin.filename() != "bin" || !name) return exe;
  // Only a link of that name that names such a folder beside it, as installs make it.
  const std::filesystem::path link = folder.parent_path() / *name;
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::read_symlink(link, ec);
  // The target must be a bare folder name. It may be another version than the running one, as
  // after an update.
  if (ec || target.has_parent_path() || bundle_link_name(target.string()) != *name) return exe;
  // Left unresolved on purpose: resolving it would lead back into a version folder.
  return link / "bin" / exe->filename();
}

}  // namespace quillmar::shell
