// Start at login as an XDG autostart entry: $XDG_CONFIG_HOME/autostart/<name>.desktop
// (by default ~/.config/autostart/). The entry runs `executable` with `args`; it counts
// as enabled when the file exists and is not marked Hidden=true.
//
// Thread contract: any thread, but not concurrently on one entry; each call reads or
// writes one small file.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace quillmar::shell {

class XdgAutostart : public Autostart {
 public:
  XdgAutostart(std::string name, std::filesystem::path executable, std::vector<std::string> args);

  std::expected<bool, std::string> is_enabled() override;
  std::expected<void, std::string> enable() override;
  std::expected<void, std::string> disable() override;

  // Where the entry lives, resolved at each call from the environment.
  std::expected<std::filesystem::path, std::string> entry_path() const;

 private:
  std::string name_;
  std::filesystem::path executable_;
  std::vector<std::string> args_;
};

// The entry's text.
std::string autostart_entry(const std::string& name, const std::filesystem::path& executable,
                            const std::vector<std::string>& args);

// One argument of an Exec line, quoted and escaped as the Desktop Entry rules ask
// (both the Exec quoting and the string-value escape for backslashes).
std::string exec_argument(const std::string& arg);

}  // namespace quillmar::shell
