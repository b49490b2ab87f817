// Labels as images at the printer's own dots: what a PNG says of its size and resolution,
// which of a queue's media sizes and resolutions it is drawn at, and a one-page PDF that
// carries such an image (or a bitmap the agent rendered) on a page of exactly that media,
// so that the queue's filters place each pixel on one dot instead of scaling the picture
// to the driver's printable area.
//
// Pure and safe from any thread. A PNG's pixels are never decoded: its compressed rows
// become the PDF image's, read with PNG's own predictors, and its transparency is laid on
// the white page by the PDF itself (a colour-key mask for a transparent colour, a palette
// blended with white, or, for alpha, a colour space whose function blends each sample).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "print/printer_details.h"

namespace quillmar::print {

// What a PNG's header and chunks before its pixels say.
struct PngInfo {
  int width = 0;
  int height = 0;
  int bit_depth = 0;
  int color_type = 0;  // 0 grey, 2 RGB, 3 palette, 4 grey and alpha, 6 RGB and alpha
  bool interlaced = false;
  bool transparency = false;            // a tRNS chunk
  std::optional<Resolution> density{};  // pHYs in dots per metre, as dots per inch
};

// The header of a PNG; nothing when the bytes are not a PNG this module reads. The bytes
// may be its beginning only, up to its first IDAT chunk.
std::optional<PngInfo> read_png_info(std::string_view png);

// A media size and resolution a picture is drawn at.
struct DotsFit {
  MediaSize size;
  Resolution resolution;
  bool turned = false;  // drawn landscape: width and height of the media exchanged
};

// The media size at a resolution, in dots (rounded to the nearest).
int dots(int hundredths_of_mm, int dpi);

// The first of the sizes and resolutions the PNG is drawn at, dot for dot (each side within
// one dot). With a pHYs density, only that resolution counts. Only the wanted media, when
// one is asked for.
std::optional<DotsFit> fit_to_dots(const PngInfo& png, const std::vector<MediaSize>& sizes,
                                   const std::vector<Resolution>& resolutions,
                                   std::optional<std::string_view> wanted_media);

// A 1-bit picture, rows top first, each row whole bytes, the leftmost dot in the high bit;
// a set bit is a black dot.
struct Bitmap {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bits;
  int stride() const { return (width + 7) / 8; }
  bool black(int x, int y) const {
    return (bits[static_cast<std::size_t>(y) * stride() + x / 8] >> (7 - x % 8)) & 1;
  }
};

// A page of width x height points holding the picture stretched over all of it.
// "unreadable PNG" texts when the PNG's pixels cannot be read.
std::expected<std::string, std::string> png_page_pdf(std::string_view png, const PngInfo& info,
                                                     double width_pt, double height_pt);
// A page like that for each bitmap, in order.
std::string bitmap_pages_pdf(const std::vector<Bitmap>& bitmaps, double width_pt, double height_pt);

}  // namespace quillmar::print
