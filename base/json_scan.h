// The scan for the end of a plain run in a JSON string: the one place with vector code in
// the JSON reader and writer. Pure: safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace quillmar::json {

// The index of the first '"', '\\' or control byte (below 0x20) at or after i;
// text.size() when there is none. Strings carry whole documents in base64, so long runs
// are skipped with the widest vectors this CPU has.
std::size_t find_special(std::string_view text, std::size_t i);

namespace detail {

// Each scan, exposed so tests can check every one this CPU has. kPortable is SSE2 on
// x86-64 (eight bytes a step elsewhere); kAvx2 adds wide skipping of long runs. AVX2 is
// on every common desktop CPU and alone meets the agent's decoding target, so wider
// vectors, rare on desktops, are not used.
enum class Scan { kPortable, kAvx2 };

bool scan_available(Scan scan);

// find_special with the chosen scan; precondition: scan_available(scan).
std::size_t find_special_with(Scan scan, std::string_view text, std::size_t i);

}  // namespace detail

}  // namespace quillmar::json
