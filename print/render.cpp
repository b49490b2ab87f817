#include "print/render.h"

#include <dlfcn.h>

#include <filesystem>
#include <mutex>
#include <system_error>

#include "base/diag.h"
#include "print/print_error.h"
#include "print/render_module.h"

namespace quillmar::print {
namespace {

// The renderer, loaded at the first render and kept for the life of the process; or why it
// could not be. Written once, under the load's once_flag.
const QuillmarRender* renderer = nullptr;
std::string load_failure;

std::string dl_error() {
  const char* text = ::dlerror();
  return text ? text : "unknown error";
}

// As the desktop modules are found: <exe folder>/../lib/quillmar-agent in an installed
// bundle, then the executable's own folder in a build tree.
std::expected<const QuillmarRender*, std::string> load() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("cannot find the program: " + ec.message());
  const std::filesystem::path dirs[] = {exe.parent_path().parent_path() / "lib" / "quillmar-agent",
                                        exe.parent_path()};
  for (const auto& dir : dirs) {
    const auto path = dir / kQuillmarRenderModule;
    if (!std::filesystem::exists(path, ec)) continue;
    // Every symbol bound now, so that a module that does not fit fails here.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return std::unexpected(dl_error());
    ::dlerror();
    const auto* entry = static_cast<const QuillmarRender*>(::dlsym(handle, kQuillmarRenderEntry));
    if (!entry) return std::unexpected(dl_error());
    if (std::string_view(entry->version) != QUILLMAR_MODULE_VERSION) {
      return std::unexpected(std::string(kQuillmarRenderModule) + " is of version " +
                             entry->version + ", not " + QUILLMAR_MODULE_VERSION);
    }
    return entry;
  }
  return std::unexpected(std::string(kQuillmarRenderModule) + " is not in " +
                         diag::quote(dirs[0].string()) + " or " + diag::quote(dirs[1].string()));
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
