/*
 * Converts between JSON text and a PersistedPairing, treating an absent member as an error, not a
 * default. Reading looks at the first character, hands the open object to read_members(), then
 * closes the object and requires the text to end there. A fault among the members is held until
 * the closing brace has been tried, and only then returned with a position.
 */
#include "pairing/persisted_pairing.h"

#include <optional>
#include <utility>

namespace quillmar::pairing {
namespace {

constexpr std::string_view kExpectedRecord = "struct PersistedPairing";
constexpr std::string_view kCode = "code";
constexpr std::string_view kPaired = "paired";

std::unexpected<json::Error> fail(json::Error e) { return std::unexpected(std::move(e)); }

// The members, in the order they come; the reader stands after the opening brace.
std::expected<PersistedPairing, json::Error> read_members(json::Reader& reader) {
  std::optional<std::string> code;
  std::optional<bool> paired;
  for (;;) {
    auto key = reader.next_key();
    if (!key) return fail(std::move(key.error()));
    if (!*key) break;
    const json::Text& name = **key;
    // Tested before the value is read, so {"code":"1","code":"2"} fails at its second key instead
    // of letting the last value win. Unknown names may repeat, since nothing records them.
    if ((name == kCode && code) || (name == kPaired && paired)) {
      return fail({json::duplicate_field(name), std::nullopt});
    }
    if (auto c = reader.colon(); !c) return fail(std::move(c.error()));
    if (name == kCode) {
      auto s = reader.string("a string");
      if (!s) return fail(std::move(s.error()));
      code = s->str();
    } else if (name == kPaired) {
      auto b = reader.boolean("a boolean");
      if (!b) return fail(std::move(b.error()));
      paired = *b;
    } else if (auto skipped = reader.skip_value(); !skipped) {
      return fail(std::move(skipped.error()));
    }
  }
  // Members come in any order, so absence is known only once the object has ended. An empty object
  // reports the code first.
  if (!code) return fail({json::missing_field(kCode), std::nullopt});
  if (!paired) return fail({json::missing_field(kPaired), std::nullopt});
  // The code is any string here: "abc" reads as well as "123456", and is_pairing_code() is the
  // separate test for six digits.
  return PersistedPairing{std::move(*code), *paired};
}

}  // namespace

std::expected<PersistedPairing, json::Error> read_persisted_pairing(std::string_view text) {
  json::Reader reader(text);
  auto first = reader.peek_value();
  if (!first) return fail(std::move(first.error()));
  if (*first == '[') {
    // The record is always written as an object; a sequence is no record.
    return fail(
        reader.with_position({json::invalid_type("sequence", kExpectedRecord), std::nullopt}));
  }
  if (*first != '{') return fail(reader.invalid_type(kExpectedRecord));
  if (auto b = reader.begin(); !b) return fail(std::move(b.error()));
  auto record = read_members(reader);
  // Stepping over the closing brace also after a fault places faults without a position.
  auto end = reader.end_object();
  // The members' fault goes before the brace's, which may be no more than its consequence.
  if (!record) return fail(reader.with_position(std::move(record.error())));
  if (!end) return fail(std::move(end.error()));
  if (auto rest = reader.finish(); !rest) return fail(std::move(rest.error()));
  return record;
}

std::string write_persisted_pairing(const PersistedPairing& record) {
  std::string out;
  json::Writer(out)
      .begin_object()
      .key(kCode)
      .string(record.code)
      .key(kPaired)
      .boolean(record.paired)
      .end_object();
  return out;
}

}  // namespace quillmar::pairing
