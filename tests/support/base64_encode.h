// Standard padded base64 encoding, for tests that build print payloads.
#pragma once

#include <string>
#include <string_view>

namespace quillmar::test_support {

std::string encode_base64(std::string_view bytes);

}  // namespace quillmar::test_support
