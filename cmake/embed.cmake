# Turns a binary file into a C++ source that returns its bytes:
#   cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DNAME=<function> -P embed.cmake
# The function is quillmar::config::embedded::<NAME>() -> std::span<const std::uint8_t>.
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT} by cmake/embed.cmake; do not edit.
#include <cstdint>
#include <span>

namespace quillmar::config::embedded {
namespace {
const std::uint8_t kBytes[] = {
${bytes}
};
}  // namespace
std::span<const std::uint8_t> ${NAME}() { return kBytes; }
}  // namespace quillmar::config::embedded
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
