// Label printers as tests see them: what three real drivers send a printer, decoded back
// to dots, and the labels to send them.
//
//   - CUPS's ZPL driver (rastertolabel, drv:///sample.drv/zebra.ppd): a ~DG graphic in hex
//     with ZPL's compression, recalled by ^XG in a format per label (^PQ copies).
//   - printer-driver-dymo (raster2dymolw): LabelWriter lines (ESC B dot tab, ESC D bytes
//     per line, SYN raw or ETB run-length lines, ESC f skipped lines, ESC E form feed).
//   - printer-driver-ptouch (rastertoptch) for the Brother QL: raster lines ("g", "Z"),
//     a page ending in a form feed or control-Z.
//
// Each decoder gives the labels in the printer's own frame (the lines it feeds, the dots of
// its head); where that frame sits on the page is the driver's, and the tests find it with
// a job of known dots. Pure apart from zbar_decode.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::test_support {

// One dot a byte: 1 black.
struct Dots {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> black;
  bool at(int x, int y) const {
    return x >= 0 && y >= 0 && x < width && y < height && black[y * width + x] != 0;
  }
  void set(int x, int y) {
    if (x >= 0 && y >= 0 && x < width && y < height) black[y * width + x] = 1;
  }
  static Dots blank(int w, int h) { return {w, h, std::vector<std::uint8_t>(w * h, 0)}; }
};

// Box of the black dots; all -1 when there are none.
struct Box {
  int left = -1, top = -1, right = -1, bottom = -1;
};
Box black_box(const Dots& dots);

enum class Driver { kZpl, kDymo, kBrotherQl };

// The labels a job printed, in order (a ZPL label printed n times by ^PQ counts n times).
std::expected<std::vector<Dots>, std::string> decode_job(Driver driver, std::string_view bytes);

// Code 128 (set B) of text: bar and space widths in modules, bar first, stop included.
std::vector<int> code128_widths(std::string_view text);

// Widths of the black and white runs along row y from x0 to x1, starting at the first black.
std::vector<int> runs_along(const Dots& dots, int y, int x0, int x1);

// A one-page PDF of width x height points drawing, in points from the top-left corner:
// a border of `border` points inset by `inset`, a filled square of `mark` points at the
// top-left inside the border (the asymmetric mark), and a Code 128 barcode of text with
// modules of `module` points at (bar_x, bar_y), bar_height tall.
struct LabelDesign {
  double width = 0, height = 0;
  double inset = 0, border = 0;
  double mark = 0;
  std::string text;
  double module = 0, bar_x = 0, bar_y = 0, bar_height = 0;
};
std::string label_pdf(const LabelDesign& design);
// The same label drawn dot for dot at dpi (points rounded to dots), as a grey PNG.
Dots label_dots(const LabelDesign& design, int dpi);
// A PNG of the dots (8-bit grey), dpi in its pHYs when given: for zbarimg, the pictures in
// docs/ and labels drawn dot for dot.
std::string png_of(const Dots& dots, int dpi = 0);
// The same as RGBA, every pixel opaque, as a canvas exports it.
std::string rgba_png_of(const Dots& dots);
// A one-page PDF of width x height points holding the dots as a 1-bit image over all of it.
std::string dots_pdf(const Dots& dots, double width_pt, double height_pt);
// ZPL that prints the dots as one label, as a ^GF field with ZPL's compression.
std::string zpl_of(const Dots& dots);

// What zbarimg reads in the picture: its text lines ("CODE-128:..."), or why not.
std::expected<std::string, std::string> zbar_decode(const Dots& dots);

}  // namespace quillmar::test_support
