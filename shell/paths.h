// Per-user places of the shell: the data folder, the runtime folder, this executable.
// Pure lookups: they read the environment and the file system and create nothing
// (runtime_dir excepted, see there). Safe from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillmar::shell {

// $XDG_DATA_HOME/<identifier>, by default ~/.local/share/<identifier>. It holds the
// pairing file and the update log.
std::expected<std::filesystem::path, std::string> data_dir(const std::string& identifier);

// $XDG_RUNTIME_DIR; when that is unset, "<identifier>-runtime" in the user's own cache
// folder ($XDG_CACHE_HOME, by default ~/.cache), where no other user can make it first:
// created with mode 0700 if missing, and refused unless it is a folder of this user with
// mode 0700.
std::expected<std::filesystem::path, std::string> runtime_dir(const std::string& identifier);

// The canonical path of the running executable.
std::expected<std::filesystem::path, std::string> current_executable();

// An installed bundle is a symbolic link "<name>" naming one of the folders
// ".<name>.ver-XXXXXX" beside it; an update points the link at a new such folder.
inline constexpr char kVersionTag[] = ".ver-";
// "<name>" for a folder named ".<name>.ver-XXXXXX", else nothing.
std::optional<std::string> bundle_link_name(std::string_view version_folder);

// The path this program is started by: the canonical executable, or, when that lies in a
// version folder beside a bundle link, the same executable through the link, which
// outlives the version folder (start at login, the restart after an update).
std::expected<std::filesystem::path, std::string> launch_executable();

}  // namespace quillmar::shell
