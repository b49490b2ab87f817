#include "print/device_label.h"

#include <cups/cups.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "base/base64.h"
#include "base/unique_fd.h"
#include "print/label_image.h"
#include "print/print_error.h"
#include "print/printer_details.h"
#include "print/render.h"

namespace quillmar::print {
namespace {

// Points of a size in hundredths of millimetres.
double points(int hundredths_of_mm) { return hundredths_of_mm * 72.0 / 2540.0; }

// The queue's PPD, fetched from the scheduler, says copies are the driver's. False for a
// queue without a PPD (raw, or one the scheduler cannot give).
bool driver_leaves_copies(const std::string& queue) {
  // The scheduler serves each queue's PPD at /printers/<queue>.ppd; it goes to a file in
  // memory.
  const UniqueFd file(::memfd_create("quillmar-ppd", MFD_CLOEXEC));
  if (!file) return false;
  const std::string resource = "/printers/" + queue + ".ppd";
  if (cupsGetFd(CUPS_HTTP_DEFAULT, resource.c_str(), file.get()) != HTTP_STATUS_OK) return false;
  std::string text;
  char buffer[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(file.get(), buffer, sizeof buffer, at);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  return ppd_leaves_copies_to_driver(text);
}

// One of the printer's sizes by its PWG name, or else by the size a PWG name, a CUPS
// keyword or a PPD's name for it (w288h432) gives.
const MediaSize* find_media(const PrinterStatus& printer, const std::string& name) {
  auto found = std::ranges::find(printer.media_sizes, name, &MediaSize::media);
  if (found != printer.media_sizes.end()) return &*found;
  int width = 0, height = 0;
  double w_pt = 0, h_pt = 0;
  char rest = 0;
  if (std::sscanf(name.c_str(), "w%lfh%lf%c", &w_pt, &h_pt, &rest) >= 2) {
    // A PPD's own name: its size in points ("w288h432", "w167h288.1").
    width = static_cast<int>(w_pt * 2540 / 72 + 0.5);
    height = static_cast<int>(h_pt * 2540 / 72 + 0.5);
  } else {
    pwg_media_t* pwg = pwgMediaForPWG(name.c_str());
    if (pwg == nullptr) pwg = pwgMediaForLegacy(name.c_str());
    if (pwg == nullptr) pwg = pwgMediaForPPD(name.c_str());
    if (pwg == nullptr) return nullptr;
    width = pwg->width;
    height = pwg->length;
  }
  // PPD sizes are in whole points: a few hundredths of a millimetre either way.
  auto near = [](int a, int b) { return a >= b - 20 && a <= b + 20; };
  for (const MediaSize& size : printer.media_sizes) {
    if (near(size.width, width) && near(size.height, height)) return &size;
  }
  for (const MediaSize& size : printer.media_sizes) {
    if (near(size.width, height) && near(size.height, width)) return &size;
  }
  return nullptr;
}

// The media to render onto: the one asked for, else the queue's default.
const MediaSize* media_for(const PrinterStatus& printer, const JobOptions& options) {
  return find_media(printer, options.media ? *options.media : printer.media);
}

}  // namespace

std::string encode_base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t o = 0, i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out[o++] = kAlphabet[v >> 18];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
  }
  if (i < bytes.size()) {
    const unsigned v = (in[i] << 16) | (i + 1 < bytes.size() ? in[i + 1] << 8 : 0);
    out[o++] = kAlphabet[v >> 18];
    out[o++] = kAlphabet[(v >> 12) & 63];
    if (i + 1 < bytes.size()) out[o] = kAlphabet[(v >> 6) & 63];
  }
  return out;
}

bool ppd_leaves_copies_to_driver(std::string_view ppd) {
  for (std::size_t at = ppd.find("*cupsManualCopies:"); at != std::string_view::npos;
       at = ppd.find("*cupsManualCopies:", at + 1)) {
    if (at != 0 && ppd[at - 1] != '\n' && ppd[at - 1] != '\r') continue;
    std::string_view value = ppd.substr(at + 18);
    value = value.substr(0, value.find_first_of("\r\n"));
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    return value.starts_with("False");
  }
  return false;
}

namespace {

// The size and resolution the PNG is drawn at, among the printer's (and only the media
// asked for, when one is).
std::optional<DotsFit> png_fit(const PngInfo& info, const PrinterStatus& printer,
                               const JobOptions& options) {
  std::optional<std::string_view> wanted;
  if (options.media) {
    const MediaSize* media = find_media(printer, *options.media);
    if (media == nullptr) return std::nullopt;
    wanted = media->media;
  }
  return fit_to_dots(info, printer.media_sizes, printer.resolution_supported, wanted);
}

}  // namespace

std::optional<Fitted> fit_png(std::string_view png, const PrinterStatus& printer,
                              const JobOptions& options) {
  const auto info = read_png_info(png);
  if (!info) return std::nullopt;
  const auto fit = png_fit(*info, printer, options);
  if (!fit) return std::nullopt;
  const double width = points(fit->size.width), height = points(fit->size.height);
  auto pdf = fit->turned ? png_page_pdf(png, *info, height, width)
                         : png_page_pdf(png, *info, width, height);
  if (!pdf) return std::nullopt;  // pixels this module cannot carry: as it came
  Fitted out{std::move(*pdf), options};
  if (!out.options.media) out.options.media = fit->size.media;
  if (!out.options.scaling) out.options.scaling = Scaling::kNone;
  return out;
}

std::expected<std::optional<DeviceDocument>, std::string> fit_for_device(
    const PrintDestination& destination, const Document& document, const JobOptions& options) {
  if (document.raw) return std::nullopt;
  bool png = document.extension == "png";
  const bool render = document.extension == "pdf" && options.render == Render::kDevice;
  const bool copies = options.copies.value_or(1) > 1 && destination.scheduler_queue;
  if (!png && !render && !copies) return std::nullopt;

  std::optional<std::string> pdf;
  JobOptions out = options;
  std::optional<PrinterStatus> printer;
  if (png) {
    // Its size first, from its beginning alone: a PNG that fits no label of the queue is
    // never held decoded.
    constexpr std::size_t kHead = 64 * 1024 / 3 * 4;
    auto head = base64::decode(document.data_base64.substr(0, kHead));
    if (!head) return std::unexpected(print_error(PrintFault::kInvalidPayload, head.error()));
    const auto info = read_png_info(*head);
    if (info) printer = printer_detail_of(destination);
    png = info && png_fit(*info, *printer, options).has_value();
  }
  if (png || render) {
    auto bytes = base64::decode(document.data_base64);
    if (!bytes) return std::unexpected(print_error(PrintFault::kInvalidPayload, bytes.error()));
    if (!printer) printer = printer_detail_of(destination);
    if (png) {
      if (auto fitted = fit_png(*bytes, *printer, options)) {
        pdf = std::move(fitted->pdf);
        out = std::move(fitted->options);
      }
    } else {
      const MediaSize* media = media_for(*printer, options);
      std::optional<Resolution> resolution = printer->resolution;
      if (!resolution && !printer->resolution_supported.empty()) {
        resolution = printer->resolution_supported.front();
      }
      if (media == nullptr || !resolution || resolution->x <= 0 || resolution->y <= 0) {
        return std::unexpected(print_error(PrintFault::kNoDotsKnown, destination.name));
      }
      auto pages = render_pages(*bytes, *resolution, dots(media->width, resolution->x),
                                dots(media->height, resolution->y));
      if (!pages) return std::unexpected(std::move(pages.error()));
      pdf = bitmap_pages_pdf(*pages, points(media->width), points(media->height));
      if (!out.media) out.media = media->media;
      if (!out.scaling) out.scaling = Scaling::kNone;
    }
  }
  if (copies && driver_leaves_copies(destination.queue_name)) {
    out.documents = out.copies;
    out.copies.reset();
  }
  if (!pdf && out == options) return std::nullopt;
  if (!pdf) return DeviceDocument{std::nullopt, std::move(out)};
  return DeviceDocument{encode_base64(*pdf), std::move(out)};
}

}  // namespace quillmar::print
