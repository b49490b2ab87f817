// Operating-system error texts in the form "Permission denied (os error 13)".
#pragma once

#include <string>
#include <system_error>

namespace quillmar {

std::string os_error_text(int errnum);
inline std::string os_error_text(const std::error_code& ec) { return os_error_text(ec.value()); }

}  // namespace quillmar
