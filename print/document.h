// A print document on its way through dispatch: the payload as the web app sent it, already
// accepted by base64::validate, and decoded only a piece at a time into the files that
// carry it to CUPS or `lp`, so that it is never in memory whole. Pure and safe from any
// thread, apart from the descriptor a caller hands in.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/base64.h"
#include "base/unique_fd.h"

namespace quillmar::print {

struct Document {
  std::string_view data_base64;  // canonical base64, validated
  std::string_view extension;    // of a file that carries it: "pdf" or "png"; empty when raw
  // In the printer's own language (ZPL, ESC/POS...): CUPS passes it on unchanged.
  bool raw = false;
};

// One decoded piece: whole base64 groups and whole pages, and small enough to stay in the
// cache between decoding it and writing it out.
inline constexpr std::size_t kPieceSize = 192 * 1024;

// The document's size once decoded.
std::size_t decoded_size(const Document& document);

// Decodes the document in order, handing each piece to sink, a callable taking a
// std::string_view and returning std::expected<void, int> (an errno). Stops at the first
// failure of sink.
template <typename Sink>
std::expected<void, int> decode_in_pieces(const Document& document, Sink&& sink) {
  auto piece = std::make_unique_for_overwrite<char[]>(kPieceSize);
  base64::Decoder decoder(document.data_base64);
  while (!decoder.done()) {
    auto n = decoder.next(std::span<char>(piece.get(), kPieceSize));
    // Cannot fail after validation; were it to, no half document may reach a printer.
    if (!n) return std::unexpected(EINVAL);
    if (auto sunk = sink(std::string_view(piece.get(), *n)); !sunk) return sunk;
  }
  return {};
}

// Writes the decoded document to fd and closes it, so that a failing close (the last
// writes lost) counts too; errno on failure.
std::expected<void, int> write_decoded(UniqueFd fd, const Document& document);

// A new empty private file in temp_dir(): prefix and a random suffix, mode 0600, created
// exclusively. Its descriptor and full path, or the OS error text.
std::expected<std::pair<UniqueFd, std::string>, std::string> create_private_file(
    std::string_view prefix);

// Decodes the document into a new private file (create_private_file). Its full path, or
// the OS error text; a file that could not be written whole is removed.
std::expected<std::string, std::string> write_private_file(std::string_view prefix,
                                                           const Document& document);

// The document on its one road through dispatch: decoded at most once, into the private
// submission file that CUPS is given and that the fallback, when CUPS refuses the job,
// takes over under its own name for `lp`. A document fed to CUPS through a FIFO leaves no
// file behind, and the fallback decodes it again.
//
// One request's own, used on its thread; the file it still holds is removed when it goes.
class PreparedDocument {
 public:
  explicit PreparedDocument(const Document& document) : document_(document) {}
  PreparedDocument(const PreparedDocument&) = delete;
  PreparedDocument& operator=(const PreparedDocument&) = delete;
  ~PreparedDocument() { remove_file(); }

  const Document& document() const { return document_; }

  // The decoded document in a private file named prefix and a random suffix, written on
  // the first call that succeeds; later calls give the same file. The OS error text when
  // it could not be written whole (nothing is kept then).
  std::expected<std::string, std::string> file(std::string_view prefix);

  // Renames the file, when there is one, to path (replacing what is there: the caller's
  // own placeholder), which is then the caller's to remove. False when there is no file or
  // it could not be renamed; the file stays this document's.
  bool move_file_to(const std::string& path);

  // Removes the file now, when there is one.
  void remove_file();

 private:
  Document document_;
  std::optional<std::string> path_;  // the decoded file while it is ours
};

}  // namespace quillmar::print
