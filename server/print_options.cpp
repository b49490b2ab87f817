/*
 * Turns the optional values of a Print or PrintRaw request into checked settings, or into the
 * error text for the reply. A key that is absent leaves its field at the default of JobOptions,
 * while one that is present but unusable ends the reading at once, so the caller gets the first
 * fault only. Keywords are looked up in the tables of the print layer, and texts come from
 * request_error().
 */
#include "server/print_options.h"

#include <algorithm>
#include <cstddef>
#include <optional>

#include "server/request_error.h"

namespace quillmar::server {
namespace {

// Plain ranges rather than isalnum, so the locale has no say. "na_letter_8.5x11in" passes;
// "a4,sides=two" fails at the comma.
bool media_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// The value whose keyword the option names; nothing for any other JSON value.
template <typename T, std::size_t N>
std::optional<T> keyword_value(const json::Value& option, const print::Keyword<T> (&table)[N]) {
  if (!option.is_string()) return std::nullopt;
  for (const auto& k : table) {
    if (option.as_string() == k.name) return k.value;
  }
  return std::nullopt;
}

}  // namespace

std::expected<print::JobOptions, std::string> read_print_options(const protocol::Print& request) {
  print::JobOptions options;
  if (request.copies) {
    auto n = request.copies->as_integer();
    // The range is checked before the cast below, which a number such as 5000000000 would not
    // survive.
    if (!n || *n < 1 || *n > 999)
      return std::unexpected(request_error(RequestFault::kInvalidCopies));
    options.copies = static_cast<int>(*n);
  }
  if (request.media) {
    if (!request.media->is_string()) {
      return std::unexpected(request_error(RequestFault::kInvalidMedia));
    }
    const std::string_view media = request.media->as_string();
    // The empty name needs its own test: all_of is true for an empty range.
    if (media.empty() || media.size() > 64 || !std::ranges::all_of(media, media_character)) {
      return std::unexpected(request_error(RequestFault::kInvalidMedia));
    }
    options.media = std::string(media);
  }
  if (request.scaling) {
    options.scaling = keyword_value(*request.scaling, print::kScalings);
    // An empty result can only mean a bad value here, since the key was present.
    if (!options.scaling) return std::unexpected(request_error(RequestFault::kInvalidScaling));
  }
  if (request.orientation) {
    options.orientation = keyword_value(*request.orientation, print::kOrientations);
    if (!options.orientation)
      return std::unexpected(request_error(RequestFault::kInvalidOrientation));
  }
  if (request.render) {
    options.render = keyword_value(*request.render, print::kRenders);
    if (!options.render) return std::unexpected(request_error(RequestFault::kInvalidRender));
  }
  return options;
}

std::expected<bool, std::string> read_once(const std::optional<json::Value>& once) {
  if (!once) return false;
  auto value = once->as_bool();
  if (!value) return std::unexpected(request_error(RequestFault::kInvalidOnce));
  return *value;
}

}  // namespace quillmar::server
