#include "print/render.h"

#include <mutex>

#include "base/diag.h"
#include "base/modules.h"
#include "print/print_error.h"
#include "print/render_module.h"

namespace quillmar::print {
namespace {

// The renderer, loaded at the first render and kept for the life of the process; or why it
// could not be. Written once, under the load's once_flag.
const QuillmarRender* renderer = nullptr;
std::string load_failure;

// Found as the desktop modules are (base/modules.h), with their version check.
std::expected<const QuillmarRender*, std::string> load() {
  auto symbol = load_module(kQuillmarRenderModule, kQuillmarRenderEntry);
  if (!symbol) return std::unexpected(std::move(symbol.error()));
  const auto* entry = static_cast<const QuillmarRender*>(*symbol);
  if (std::string_view(entry->version) != QUILLMAR_MODULE_VERSION) {
    return std::unexpected(
        wrong_module_version(kQuillmarRenderModule, entry->version, QUILLMAR_MODULE_VERSION));
  }
  return entry;
}

}  // namespace

std::expected<std::vector<Bitmap>, std::string> render_pages(std::string_view pdf,
                                                             Resolution resolution, int width,
                                                             int height) {
  static std::once_flag loaded;
  std::call_once(loaded, [] {
    auto entry = load();
    if (entry) {
      renderer = *entry;
    } else {
      load_failure = std::move(entry.error());
      diag::line("cannot load the PDF renderer: " + load_failure);
    }
  });
  if (renderer == nullptr)
    return std::unexpected(print_error(PrintFault::kNoRenderer, load_failure));
  auto pages = renderer->render_pages(pdf, resolution, width, height);
  if (pages) return std::move(*pages);
  if (pages.error().page == 0) {
    return std::unexpected(print_error(PrintFault::kPdfNotRead, pages.error().why));
  }
  return std::unexpected(print_error(PrintFault::kPageNotRendered,
                                     std::to_string(pages.error().page), pages.error().why));
}

}  // namespace quillmar::print
