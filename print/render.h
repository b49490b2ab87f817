// Rendering a PDF for a label printer, with poppler's C++ interface: each page at the
// printer's resolution onto a bitmap of exactly its media size in dots, 1 bit a dot.
//
// A dot is black when the page covers at least half of it (poppler's anti-aliased coverage
// cut at half): for the edges of bars and text that is the pixel-centre rule, so a bar
// designed as a whole number of dots prints as exactly that many, where the queue's own
// rasteriser paints every dot a shape touches and widens each bar by about one. The result
// carries no grey: nothing is dithered.
//
// A page is drawn at its own size, centred on the media (a page larger than the media is
// cut to it), and turned a quarter counter-clockwise when it is landscape on portrait media
// or the other way round, as print-scaling "none" places a page.
//
// poppler is not linked into the program: the work is done by the module
// libquillmar_render.so (render_module.h), loaded at the first call and kept; when it cannot
// be loaded every call fails with that reason (said once on the diagnostics too).
//
// Blocks for the rendering (milliseconds a label); run it on the blocking pool. Safe from
// several threads at once: each call has its own document and renderer. Memory: one page
// as 8-bit grey at the resolution, and the bitmaps (1 bit a dot).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "print/label_image.h"
#include "print/printer_details.h"

namespace quillmar::print {

// Each page of the PDF as a width x height bitmap at the resolution. The error is the text
// for the web app: the PDF cannot be read, or which page cannot be rendered and why.
std::expected<std::vector<Bitmap>, std::string> render_pages(std::string_view pdf,
                                                             Resolution resolution, int width,
                                                             int height);

}  // namespace quillmar::print
