// The memory a 300 dpi 4x6 in label costs the agent's process when rendered for the printer
// ("render": "device"): the high-water mark of its resident set after one rendering, less the
// mark before it (a process that has already done its other work: idle).
//   render_memory  → render_peak_kib=N
#include <cstdio>
#include <cstring>
#include <string>

#include "print/label_image.h"
#include "print/render.h"
#include "support/label_printers.h"

namespace {

long high_water_kib() {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, status)) {
    if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::atol(line + 6);
  }
  std::fclose(status);
  return kib;
}

}  // namespace

int main() {
  using namespace quillmar;
  const std::string pdf = test_support::label_pdf({.width = 288,
                                                   .height = 432,
                                                   .inset = 12,
                                                   .border = 2,
                                                   .mark = 12,
                                                   .text = "QM31-LABEL-1042",
                                                   .module = 1.4,
                                                   .bar_x = 30,
                                                   .bar_y = 150,
                                                   .bar_height = 90});
  const long before = high_water_kib();
  auto pages =
      print::render_pages(pdf, {300, 300}, print::dots(10160, 300), print::dots(15240, 300));
  if (!pages) {
    std::fprintf(stderr, "render_memory: %s\n", pages.error().c_str());
    return 1;
  }
  const std::string out = print::bitmap_pages_pdf(*pages, 288, 432);
  std::printf("render_peak_kib=%ld pdf_bytes=%zu\n", high_water_kib() - before, out.size());
  return 0;
}
