/*
 * Decodes a base64 print document into private temporary files and tracks who has to remove them.
 * PreparedDocument::file goes through write_private_file, which creates the file and has
 * write_decoded fill and close it. path_ is set just while the file belongs to the
 * PreparedDocument; move_file_to clears it to pass the file on.
 */
#include "print/document.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "base/os_error.h"
#include "print/temp_dir.h"

namespace quillmar::print {

std::size_t decoded_size(const Document& document) {
  const std::string_view data = document.data_base64;
  std::size_t padding = 0;
  // Four characters carry three bytes, less one for each '=': "QUI=" gives 4 / 4 * 3 - 1 = 2, an
  // empty payload 0.
  if (data.ends_with('=')) padding = data.ends_with("==") ? 2 : 1;
  return data.size() / 4 * 3 - padding;
}

std::expected<void, int> write_decoded(UniqueFd fd, const Document& document) {
  auto written = decode_in_pieces(document, [&](std::string_view data) -> std::expected<void, int> {
    if (const int err = file::write_all(fd.get(), data)) return std::unexpected(err);
    return {};
  });
  const int closed = fd.close();
  // The first failure is the one reported; a close error counts only when the writing went well.
  if (written && closed != 0) return std::unexpected(closed);
  return written;
}

std::expected<std::pair<UniqueFd, std::string>, std::string> create_private_file(
    std::string_view prefix) {
  std::string path = temp_dir() + "/" + std::string(prefix) + "XXXXXX";
  // mkostemp replaces the X's in path's own buffer, so path then names the new file.
  UniqueFd fd(::mkostemp(path.data(), O_CLOEXEC));
  if (!fd) return std::unexpected(os_error_text(errno));
  return std::pair{std::move(fd), std::move(path)};
}

std::expected<std::string, std::string> write_private_file(std::string_view prefix,
                                                           const Document& document) {
  auto created = create_private_file(prefix);
  if (!created) return std::unexpected(std::move(created.error()));
  auto& [fd, path] = *created;
  if (auto written = write_decoded(std::move(fd), document); !written) {
    ::unlink(path.c_str());
    return std::unexpected(os_error_text(written.error()));
  }
  return std::move(path);
}

std::expected<std::string, std::string> PreparedDocument::file(std::string_view prefix) {
  if (path_) return *path_;
  auto path = write_private_file(prefix, document_);
  if (path) path_ = *path;
  return path;
}

bool PreparedDocument::move_file_to(const std::string& path) {
  if (!path_ || ::rename(path_->c_str(), path.c_str()) != 0) return false;
  // Cleared without unlinking, so that remove_file in the destructor leaves the renamed file
  // alone.
  path_.reset();
  return true;
}

void PreparedDocument::remove_file() {
  if (path_) ::unlink(path_->c_str());
  path_.reset();
}

}  // namespace quillmar::print
