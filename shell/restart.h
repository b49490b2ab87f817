// Starting the program again in place of the running process.
#pragma once

#include <filesystem>
#include <string>

namespace quillmar::shell {

// Replaces the process image with `executable` (argv is just its path; the environment
// is kept). Every descriptor above standard error is marked close-on-exec first, so the
// listening socket, the single-instance lock and any open file stay out of the new
// program even where they were opened without O_CLOEXEC.
// Returns only when exec failed, with the OS error text. Safe from any thread; the
// other threads vanish with the old image.
std::string replace_process(const std::filesystem::path& executable);

}  // namespace quillmar::shell
