// A print document on its way through dispatch: the payload as the web app sent it, already
// accepted by base64::validate, and decoded only a piece at a time into the files that
// carry it to CUPS or `lp`, so that it is never in memory whole. Pure and safe from any
// thread, apart from the descriptor a caller hands in.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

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

// Decodes the document into a new private file in temp_dir(): prefix and a random suffix,
// mode 0600, created exclusively. Its full path, or the OS error text; a file that could
// not be written whole is removed.
std::expected<std::string, std::string> write_private_file(std::string_view prefix,
                                                           const Document& document);

}  // namespace quillmar::print
