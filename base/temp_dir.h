// The system temporary folder: $TMPDIR when it names an absolute path, otherwise /tmp. A
// relative TMPDIR would name a folder under whatever working folder the agent was started
// in, so it is not taken. Read afresh at each call, so a change of TMPDIR takes effect at
// once. Safe from any thread as long as nobody changes the environment at the same time.
#pragma once

#include <string>

namespace quillmar {

std::string temp_dir();

}  // namespace quillmar
