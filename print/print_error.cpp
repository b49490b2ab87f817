/*
 * Builds the text of a print fault by joining fixed fragments with up to two details. One switch
 * picks the fragments and one function joins them, so a change of wording touches the switch
 * alone. No state is kept between calls.
 */
#include "print/print_error.h"

#include "base/utf8.h"

namespace quillmar::print {

namespace {

// The text around the details: before + detail + between + second + after.
struct Text {
  std::string_view before;
  std::string_view between = {};
  std::string_view after = {};
};

// The views returned point at string literals, so they stay valid after the call. A value outside
// the enumerators falls through to empty fragments, and the result is then just the details.
Text text_of(PrintFault fault) {
  switch (fault) {
    case PrintFault::kUnsupportedFormat:
      return {"unsupported format '", "", "' (expected one of [\"png\", \"pdf\"])"};
    case PrintFault::kInvalidPayload:
      return {"invalid base64 payload: "};
    case PrintFault::kPrinterNotFound:
      return {"printer not found: "};
    case PrintFault::kNoDefaultPrinter:
      return {"no default printer configured on this system"};
    case PrintFault::kDriverRefused:
      return {"cupsPrintFile"};
    case PrintFault::kLpNotInvoked:
      return {"failed to invoke OS print verb (lp): "};
    case PrintFault::kLpExited:
      return {"lp exited with status "};
    case PrintFault::kBothFailed:
      return {"print failed via printer driver (", "); OS print-verb fallback also failed (", ")"};
    case PrintFault::kNotRecorded:
      return {"could not record the job in the data folder, so it was not printed: "};
    case PrintFault::kPdfNotRead:
      return {"cannot render the PDF for the printer: "};
    case PrintFault::kPageNotRendered:
      return {"cannot render page ", " of the PDF for the printer: "};
    case PrintFault::kNoDotsKnown:
      // There is no second detail here, so the tail sits in the third fragment and the middle one
      // stays empty.
      return {"cannot render for printer ", "", ": it does not tell its resolution and media size"};
    case PrintFault::kNoRenderer:
      return {"cannot render the PDF for the printer: the renderer is not available: "};
  }
  return {};
}

// The most of a request's own text (a printer's name, a format) an error repeats.
constexpr std::size_t kQuotedLimit = 128;

}  // namespace

std::string print_error(PrintFault fault, std::string_view detail, std::string_view second) {
  const Text t = text_of(fault);
  // Declared outside the branch because detail is pointed at its bytes, which must last until the
  // appends below.
  std::string clipped;
  if (fault == PrintFault::kPrinterNotFound || fault == PrintFault::kUnsupportedFormat) {
    clipped = utf8::clip(detail, kQuotedLimit);
    detail = clipped;
  }
  std::string out;
  // Summed after the clipping, so the reserve fits the text really appended.
  out.reserve(t.before.size() + detail.size() + t.between.size() + second.size() + t.after.size());
  out.append(t.before).append(detail).append(t.between).append(second).append(t.after);
  return out;
}

}  // namespace quillmar::print
