#include "server/print_options.h"

#include <algorithm>

namespace quillmar::server {
namespace {

bool media_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace

std::expected<print::JobOptions, std::string> read_print_options(const protocol::Print& request) {
  print::JobOptions options;
  if (request.copies) {
    auto n = request.copies->as_integer();
    if (!n || *n < 1 || *n > 999) return std::unexpected(kInvalidCopies);
    options.copies = static_cast<int>(*n);
  }
  if (request.media) {
    if (!request.media->is_string()) return std::unexpected(kInvalidMedia);
    const std::string_view media = request.media->as_string();
    if (media.empty() || media.size() > 64 || !std::ranges::all_of(media, media_character)) {
      return std::unexpected(kInvalidMedia);
    }
    options.media = std::string(media);
  }
  return options;
}

std::expected<bool, std::string> read_once(const std::optional<json::Value>& once) {
  if (!once) return false;
  auto value = once->as_bool();
  if (!value) return std::unexpected(kInvalidOnce);
  return *value;
}

}  // namespace quillmar::server
