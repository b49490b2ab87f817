// A document made fit for a label printer before CUPS takes it, where the queue's filters
// and driver would otherwise lose dots or labels; every other document goes as it came.
//
//   - A PNG whose pixels are one of the queue's media sizes at one of its resolutions (or
//     at the resolution its pHYs names) goes as a PDF page of that media with the image
//     over all of it: the filters then place each pixel on one dot, where a PNG itself is
//     scaled to the driver's printable area and dithered. A PNG that fits no size goes as
//     it is.
//   - A PDF asked for with render "device" is rendered here (render.h) at the queue's
//     resolution onto its media, 1 bit a dot, and goes as such a page for each of its pages.
//   - Copies on a queue whose PPD leaves them to the driver (cupsManualCopies False), whose
//     driver may not make them: the job carries the document that many times instead.
//
// The media the document was fitted to is asked for by name, and print-scaling "none",
// unless the request asked otherwise.
//
// Blocks on the scheduler (one request for the queue's sizes, one for its PPD when copies
// are asked for) and on rendering; run it on the blocking pool. Safe from several threads.
// Memory: a PNG's first 64 KiB, to read its size; only a PNG that fits a label, or a PDF to
// render, is decoded whole, and held with the PDF made of it beside the payload.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "print/destinations.h"
#include "print/document.h"
#include "print/job.h"

namespace quillmar::print {

// The document as it now goes: its payload (base64, like a request's; nothing: as it came,
// as a PDF otherwise) and its options.
struct DeviceDocument {
  std::optional<std::string> data_base64;
  JobOptions options;
};

// Nothing when the document goes as it came. The error is the text for the web app (a PDF
// that render "device" cannot render, or a printer that does not tell its dots).
std::expected<std::optional<DeviceDocument>, std::string> fit_for_device(
    const PrintDestination& destination, const Document& document, const JobOptions& options);

// Pure parts, exposed for tests and benchmarks.

// The PDF that carries a PNG drawn at a queue's dots, and the options for it; nothing when
// the PNG fits none of the sizes.
struct Fitted {
  std::string pdf;
  JobOptions options;
};
std::optional<Fitted> fit_png(std::string_view png, const struct PrinterStatus& printer,
                              const JobOptions& options);

// A PPD's text says copies are the driver's: "*cupsManualCopies: False".
bool ppd_leaves_copies_to_driver(std::string_view ppd);

// Standard base64 with padding.
std::string encode_base64(std::string_view bytes);

}  // namespace quillmar::print
