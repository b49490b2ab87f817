// The PDF renderer module (print/render_module.h): render_pages' work, with poppler.
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "print/render_module.h"

namespace quillmar::print {
namespace {

// What poppler reported while this thread rendered: its messages would otherwise go to
// standard error, and a page it complained of is not printed.
thread_local std::string* reported = nullptr;

void on_poppler_error(const std::string& message, void*) {
  if (reported != nullptr && reported->empty()) *reported = message;
}

// Catches poppler's messages on this thread for as long as it lives.
class Reports {
 public:
  Reports() {
    static std::once_flag installed;
    std::call_once(installed, [] { poppler::set_debug_error_function(on_poppler_error, nullptr); });
    reported = &first_;
  }
  ~Reports() { reported = nullptr; }
  Reports(const Reports&) = delete;
  Reports& operator=(const Reports&) = delete;

  // The first message since the last call, and forgets it.
  std::string take() { return std::exchange(first_, {}); }

 private:
  std::string first_;
};

// The grey image onto the width x height bitmap: centred, turned when asked, a dot black
// below half grey.
Bitmap threshold(const poppler::image& image, bool turn, int width, int height) {
  Bitmap out{width, height, {}};
  out.bits.assign(static_cast<std::size_t>(out.stride()) * height, 0);
  const int source_w = image.width(), source_h = image.height();
  const int placed_w = turn ? source_h : source_w, placed_h = turn ? source_w : source_h;
  const int left = (width - placed_w) / 2, top = (height - placed_h) / 2;
  const char* data = image.const_data();
  const std::size_t row = static_cast<std::size_t>(image.bytes_per_row());
  for (int y = std::max(0, top); y < std::min(height, top + placed_h); ++y) {
    std::uint8_t* line = out.bits.data() + static_cast<std::size_t>(y) * out.stride();
    for (int x = std::max(0, left); x < std::min(width, left + placed_w); ++x) {
      const int px = x - left, py = y - top;
      // Turned counter-clockwise: the page's top-left corner comes to the bottom left.
      const int sx = turn ? source_w - 1 - py : px;
      const int sy = turn ? px : py;
      const auto grey = static_cast<unsigned char>(data[static_cast<std::size_t>(sy) * row + sx]);
      if (grey < 128) line[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
    }
  }
  return out;
}

std::unexpected<RenderFault> page_fault(int page, std::string why) {
  return std::unexpected(RenderFault{page, std::move(why)});
}

std::unexpected<RenderFault> not_read(std::string why) {
  return std::unexpected(RenderFault{0, std::move(why)});
}

std::expected<std::vector<Bitmap>, RenderFault> render_pages(std::string_view pdf,
                                                             Resolution resolution, int width,
                                                             int height) {
  if (pdf.size() > static_cast<std::size_t>(INT_MAX)) {
    return not_read("too large");
  }
  try {
    Reports reports;
    // The bytes stay the caller's; poppler reads them in place.
    std::unique_ptr<poppler::document> document(
        poppler::document::load_from_raw_data(pdf.data(), static_cast<int>(pdf.size())));
    if (!document) {
      std::string why = reports.take();
      return not_read(why.empty() ? "not a PDF" : why);
    }
    if (document->is_locked()) {
      return not_read("it is encrypted");
    }
    const int pages = document->pages();
    if (pages < 1) return not_read("it has no pages");
    (void)reports.take();  // what loading reported and survived, such as a rebuilt table

    poppler::page_renderer renderer;
    // Coverage, which the threshold turns into whole dots; the page is never printed grey.
    renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
    renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
    renderer.set_render_hint(poppler::page_renderer::text_hinting, false);
    renderer.set_image_format(poppler::image::format_gray8);
    const bool media_landscape = width > height;

    std::vector<Bitmap> out;
    for (int i = 0; i < pages; ++i) {
      std::unique_ptr<poppler::page> page(document->create_page(i));
      if (!page) return page_fault(i + 1, "it cannot be read");
      const poppler::image image = renderer.render_page(page.get(), resolution.x, resolution.y);
      if (std::string why = reports.take(); !why.empty()) return page_fault(i + 1, why);
      if (!image.is_valid() || image.format() != poppler::image::format_gray8) {
        return page_fault(i + 1, "poppler gave no image");
      }
      const bool page_landscape = image.width() > image.height();
      const bool turn =
          image.width() != image.height() && page_landscape != media_landscape && width != height;
      out.push_back(threshold(image, turn, width, height));
    }
    return out;
  } catch (const std::bad_alloc&) {
    return not_read("out of memory");
  } catch (const std::exception& e) {
    return not_read(e.what());
  }
}

}  // namespace
}  // namespace quillmar::print

extern "C" {
__attribute__((visibility("default"))) extern const QuillmarRender quillmar_render;
const QuillmarRender quillmar_render{QUILLMAR_MODULE_VERSION, quillmar::print::render_pages};
}
