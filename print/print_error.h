// Every text the print layer gives the web app, each written once (print_error.cpp): why a
// document was not printed. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace quillmar::print {

enum class PrintFault {
  kUnsupportedFormat,  // detail: the format asked for
  kInvalidPayload,     // detail: the base64 reader's text
  kPrinterNotFound,    // detail: the printer's name
  kNoDefaultPrinter,
  kDriverRefused,    // CUPS did not take the job
  kLpNotInvoked,     // detail: the OS error text
  kLpExited,         // detail: exit_status_text (lp.h)
  kBothFailed,       // detail: the driver's text; second: the fallback's
  kNotRecorded,      // a "once" job the job file could not hold; detail: the OS error text
  kPdfNotRead,       // render "device": detail: why
  kPageNotRendered,  // render "device": detail: the page number; second: why
  kNoDotsKnown,      // render "device": detail: the printer's name
  kNoRenderer,       // render "device": detail: why the renderer's module is not loaded
};

// The fault's text with its details in place; a detail that repeats the request (the
// format, the printer's name) at most 128 bytes of it (utf8::clip).
std::string print_error(PrintFault fault, std::string_view detail = {},
                        std::string_view second = {});

}  // namespace quillmar::print
