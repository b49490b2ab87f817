// What the agent's road for label printers costs a request: a 4x6 in barcode label
// rendered at a Zebra's 203 dpi and at 300 dpi ("render": "device": poppler, the threshold
// to whole dots and the PDF page that carries the bitmap), and a 300 dpi 4x6 in PNG
// carried in a PDF page of its media (grey: its rows as they are; RGBA, as a canvas exports
// it: flattened onto white and compressed again).
#include <benchmark/benchmark.h>

#include <string>

#include "print/device_label.h"
#include "print/label_image.h"
#include "print/printer_details.h"
#include "print/render.h"
#include "support/label_printers.h"

namespace {

using namespace quillmar;

const test_support::LabelDesign kDesign = {.width = 288,
                                           .height = 432,
                                           .inset = 12,
                                           .border = 2,
                                           .mark = 12,
                                           .text = "QM31-LABEL-1042",
                                           .module = 1.4,
                                           .bar_x = 30,
                                           .bar_y = 150,
                                           .bar_height = 90};

void RenderLabel(benchmark::State& state) {
  const int dpi = static_cast<int>(state.range(0));
  const std::string pdf = test_support::label_pdf(kDesign);
  const int width = print::dots(10160, dpi), height = print::dots(15240, dpi);
  for (auto _ : state) {
    auto pages = print::render_pages(pdf, {dpi, dpi}, width, height);
    if (!pages) {
      state.SkipWithError(pages.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(print::bitmap_pages_pdf(*pages, 288, 432));
  }
}
BENCHMARK(RenderLabel)->Arg(203)->Arg(300)->Unit(benchmark::kMillisecond);

print::PrinterStatus printer_300() {
  print::PrinterStatus printer;
  printer.resolution = print::Resolution{300, 300};
  printer.resolution_supported = {{203, 203}, {300, 300}};
  printer.media_sizes = {{"na_index-4x6_4x6in", 10160, 15240, print::Margins{}}};
  return printer;
}

void RewrapPng(benchmark::State& state) {
  const test_support::Dots dots = test_support::label_dots(kDesign, 300);
  std::string png = test_support::png_of(dots, 300);
  const print::PrinterStatus printer = printer_300();
  for (auto _ : state) {
    auto fitted = print::fit_png(png, printer, {});
    if (!fitted) {
      state.SkipWithError("the PNG fits no size");
      break;
    }
    benchmark::DoNotOptimize(fitted->pdf);
  }
  state.SetLabel(std::to_string(png.size() / 1024) + " KiB grey PNG");
}
BENCHMARK(RewrapPng)->Unit(benchmark::kMillisecond);

// The same label as a canvas exports it: RGBA, every pixel opaque.
void RewrapPngWithAlpha(benchmark::State& state) {
  const test_support::Dots dots = test_support::label_dots(kDesign, 300);
  const std::string png = test_support::rgba_png_of(dots);
  const print::PrinterStatus printer = printer_300();
  for (auto _ : state) {
    auto fitted = print::fit_png(png, printer, {});
    if (!fitted) {
      state.SkipWithError("the PNG fits no size");
      break;
    }
    benchmark::DoNotOptimize(fitted->pdf);
  }
  state.SetLabel(std::to_string(png.size() / 1024) + " KiB RGBA PNG");
}
BENCHMARK(RewrapPngWithAlpha)->Unit(benchmark::kMillisecond);

}  // namespace
