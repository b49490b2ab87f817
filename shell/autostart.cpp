#include "shell/autostart.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "base/diag.h"
#include "base/file.h"
#include "base/os_error.h"

namespace quillmar::shell {

namespace {

std::string trim(std::string_view s) {
  // '\r' counts as space, so lines of a file with CRLF endings still match.
  auto not_space = [](char c) { return c != ' ' && c != '\t' && c != '\r'; };
  while (!s.empty() && !not_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && !not_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Hidden=true inside the [Desktop Entry] group.
bool marked_hidden(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  bool in_entry = false;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (t.empty() || t.front() == '#') continue;
    if (t.front() == '[') {
      // Any other group header clears the flag, so a Hidden key in a later group has no effect.
      in_entry = t == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    // Splits at the first '='. Spaces around it are trimmed, so "Hidden = true" counts as well;
    // the comparison is case-sensitive.
    auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    if (trim(std::string_view(t).substr(0, eq)) == "Hidden" &&
        trim(std::string_view(t).substr(eq + 1)) == "true") {
      return true;
    }
  }
  return false;
}

}  // namespace

// Two layers of escaping apply, and a reader undoes them in reverse: a$b is written as "a\\$b",
// the string value turns that into "a\$b", and the Exec unquoting gives a$b back. One backslash
// becomes four for the same reason.
std::string exec_argument(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    switch (c) {
      case '"':
      case '`':
      case '$':
        out += "\\\\";  // the Exec escape, itself escaped for the string value
        out += c;
        break;
      case '\\':
        out += "\\\\\\\\";  // escaped for the Exec quoting, then for the string value
        break;
      // A single percent sign would start an Exec field code such as %f.
      case '%':
        out += "%%";
        break;
      // A raw newline would end the Exec line in the middle of the argument.
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

std::string autostart_entry(const std::string& name, const std::filesystem::path& executable,
                            const std::vector<std::string>& args) {
  // The executable is quoted like the arguments, so a path with spaces stays one word.
  std::string exec = exec_argument(executable.string());
  for (const auto& arg : args) exec.append(" ").append(exec_argument(arg));
  // Appended piece by piece: g++ 12 at -O3 misreports a literal + string chain (-Wrestrict).
  std::string entry = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
  entry.append("Name=").append(name).append("\n");
  entry.append("Comment=").append(name).append(" startup script\n");
  entry.append("Exec=").append(exec).append("\n");
  entry.append("StartupNotify=false\nTerminal=false\n");
  return entry;
}

XdgAutostart::XdgAutostart(std::string name, std::filesystem::path executable,
                           std::vector<std::string> args)
    : name_(std::move(name)), executable_(std::move(executable)), args_(std::move(args)) {}

std::expected<std::filesystem::path, std::string> XdgAutostart::entry_path() const {
  std::filesystem::path config;
  // A relative or empty XDG_CONFIG_HOME is ignored and the home directory is tried instead.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
    config = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    config = std::filesystem::path(home) / ".config";
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
    config = std::filesystem::path(pw->pw_dir) / ".config";
  } else {
    return std::unexpected("unable to resolve the home directory");
  }
  return config / "autostart" / (name_ + ".desktop");
}

std::expected<bool, std::string> XdgAutostart::is_enabled() {
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  auto text = file::read_all(*path);
  if (!text) {
    // A missing file is the normal disabled state; other read failures are errors, not a "no".
    if (text.error() == std::errc::no_such_file_or_directory) return false;
    return std::unexpected("unable to read " + diag::quote(path->string()) + ": " +
                           os_error_text(text.error()));
  }
  return !marked_hidden(*text);
}

std::expected<void, std::string> XdgAutostart::enable() {
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  if (auto ec = file::create_dirs(path->parent_path(), 0755)) {
    return std::unexpected("unable to create " + diag::quote(path->parent_path().string()) + ": " +
                           os_error_text(ec));
  }
  if (auto ec = file::replace_atomically(*path, autostart_entry(name_, executable_, args_))) {
    return std::unexpected("unable to write " + diag::quote(path->string()) + ": " +
                           os_error_text(ec));
  }
  return {};
}

std::expected<void, std::string> XdgAutostart::disable() {
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  // An entry that is already gone counts as disabled, so a repeated call succeeds.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return std::unexpected("unable to remove " + diag::quote(path->string()) + ": " +
                           os_error_text(errno));
  }
  return {};
}

}  // namespace quillmar::shell
