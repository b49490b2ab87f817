// Replacing the agent's process with another executable, as a restart after an update does.
#pragma once

#include <filesystem>
#include <string>

namespace quillmar::shell {

// Marks every descriptor above 2 close-on-exec (the instance lock and the sockets must
// not outlive this image) and replaces this process with executable, without arguments.
// Returns only when that fails, with the reason.
std::string replace_this_process(const std::filesystem::path& executable);

// The restart at the end of the agent's loop: replace_this_process, and when that fails
// the line "failed to restart: {reason}"; then returns.
void restart_into(const std::filesystem::path& executable);

}  // namespace quillmar::shell
