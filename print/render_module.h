// The contract of the PDF renderer's loadable module: its file, the name of its entry and
// the entry's type. render_pages (render.h) loads the module through it at its first call;
// print/poppler/ implements it, so that the agent's program maps poppler and the libraries
// under it (fonts, colour, image codecs) only once a label is rendered "device".
//
// The module needs nothing from the agent: it is built with the agent's headers and the
// same compiler, and is only ever used with the executable it was built with (both live in
// the same bundle), which the version in its entry checks.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "print/label_image.h"
#include "print/printer_details.h"

namespace quillmar::print {

// Why the module rendered nothing: page 0 when the PDF cannot be read, else the page (from 1)
// that cannot be rendered; why is poppler's text or the module's own.
struct RenderFault {
  int page = 0;
  std::string why;
};

}  // namespace quillmar::print

extern "C" {

struct QuillmarRender {
  const char* version;  // the agent version the module was built with
  // render_pages' work (render.h), the fault still to be worded for the web app.
  std::expected<std::vector<quillmar::print::Bitmap>, quillmar::print::RenderFault> (*render_pages)(
      std::string_view pdf, quillmar::print::Resolution resolution, int width, int height);
};

// The module's entry: `extern "C" const QuillmarRender quillmar_render`.
}

inline constexpr char kQuillmarRenderModule[] = "libquillmar_render.so";
inline constexpr char kQuillmarRenderEntry[] = "quillmar_render";
