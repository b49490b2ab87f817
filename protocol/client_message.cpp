#include "protocol/client_message.h"

#include <array>
#include <span>
#include <string>
#include <utility>

#include "base/utf8.h"

namespace quillmar::protocol {
namespace {

// The message is read in two steps, as the protocol's first implementation did: the
// text is scanned once, taking the "type"; then the chosen variant takes its fields.
// Faults of the first step carry positions, faults of the second do not, and a fault of
// the second step is reported before text that follows the message.
//
// The first step keeps only what the second can use: per field key, the first member's
// value (a container only as its kind) and where the next member with that key came; in
// the array form, as many elements as the variant has fields, and the count. Everything
// else is checked as it is read and dropped, so memory does not grow with ignored members
// or surplus elements.

constexpr std::string_view kExpectedMessage = "internally tagged enum ClientMessage";
constexpr std::string_view kExpectedVariant = "variant identifier";
constexpr std::string_view kExpectedString = "a string";
constexpr std::string_view kTypeKey = "type";

// The field and option keys of every variant, each once.
enum Key : std::size_t {
  kCode,
  kJobId,
  kPrinter,
  kFormat,
  kDataBase64,
  kSessionToken,
  kCopies,
  kMedia,
  kOnce,
  kScaling,
  kOrientation,
  kNonce,
  kRender,
  kKeys
};
constexpr std::string_view kKeyNames[kKeys] = {
    "code",  "job_id", "printer", "format",      "data_base64", "session_token", "copies",
    "media", "once",   "scaling", "orientation", "nonce",       "render"};

struct Field {
  Key key;
  bool optional;       // may be absent or null
  bool may_end_early;  // in the array form, may be left off the end
};

constexpr std::size_t kMaxFields = 5;
constexpr std::size_t kMaxOptions = 6;

// A field's value as the second step found it: a string, or nothing for null where the
// field is optional.
using Slot = std::optional<std::optional<json::Text>>;  // outer: the field was given

// What the second step takes: the fields in the variant's order (required ones hold a
// text, optional ones may hold nothing), and the options as given (null: nothing).
struct Fields {
  std::array<Slot, kMaxFields> slots;
  std::array<std::optional<json::Value>, kMaxOptions> options;
};

struct Variant {
  std::string_view name;
  std::span<const Field> fields;
  // Optional keys of the object form that hold any JSON value, checked later by request
  // handling; the array form has no place for them.
  std::span<const Key> options;
  // The message from its fields, slot i holding fields[i] and option i options[i].
  ClientMessage (*build)(Fields& f);
};

constexpr Field kPairFields[] = {{kCode, false, false}};
constexpr Field kPrintFields[] = {
    {kJobId, false, false},      {kPrinter, true, false},     {kFormat, false, false},
    {kDataBase64, false, false}, {kSessionToken, true, true},
};
constexpr Key kPrintOptions[] = {kCopies, kMedia, kOnce, kScaling, kOrientation, kRender};
constexpr Field kTokenFields[] = {{kSessionToken, true, true}};
constexpr Field kPrintRawFields[] = {
    {kJobId, false, false},
    {kPrinter, true, false},
    {kDataBase64, false, false},
    {kSessionToken, true, true},
};
constexpr Key kPrintRawOptions[] = {kOnce};
constexpr Field kJobStatusFields[] = {{kJobId, false, false}, {kSessionToken, true, true}};
constexpr Field kProveFields[] = {{kNonce, false, false}};

// Each request, in one row: its name, fields, options and how it is made of them.
constexpr Variant kVariants[] = {
    {"Pair", kPairFields, {}, [](Fields& f) -> ClientMessage { return Pair{**f.slots[0]}; }},
    {"Print", kPrintFields, kPrintOptions,
     [](Fields& f) -> ClientMessage {
       auto& s = f.slots;
       auto& o = f.options;
       return Print{**s[0],          *s[1],           **s[2],          **s[3],
                    *s[4],           std::move(o[0]), std::move(o[1]), std::move(o[2]),
                    std::move(o[3]), std::move(o[4]), std::move(o[5])};
     }},
    {"ListPrinters",
     kTokenFields,
     {},
     [](Fields& f) -> ClientMessage { return ListPrinters{*f.slots[0]}; }},
    {"Status", kTokenFields, {}, [](Fields& f) -> ClientMessage { return Status{*f.slots[0]}; }},
    {"ListPrinterDetails",
     kTokenFields,
     {},
     [](Fields& f) -> ClientMessage { return ListPrinterDetails{*f.slots[0]}; }},
    {"PrintRaw", kPrintRawFields, kPrintRawOptions,
     [](Fields& f) -> ClientMessage {
       auto& s = f.slots;
       return PrintRaw{**s[0], *s[1], **s[2], *s[3], std::move(f.options[0])};
     }},
    {"JobStatus",
     kJobStatusFields,
     {},
     [](Fields& f) -> ClientMessage {
       return JobStatus{**f.slots[0], *f.slots[1]};
     }},
    {"Prove", kProveFields, {}, [](Fields& f) -> ClientMessage { return Prove{**f.slots[0]}; }},
    {"GetProofKey",
     kTokenFields,
     {},
     [](Fields& f) -> ClientMessage { return GetProofKey{*f.slots[0]}; }},
    {"Subscribe",
     kTokenFields,
     {},
     [](Fields& f) -> ClientMessage { return Subscribe{*f.slots[0]}; }},
};
// The requests an unknown variant's text names: the first four, as it always has.
constexpr std::size_t kNamedVariants = 4;

std::unexpected<json::Error> fail(std::string description) {
  return std::unexpected(json::Error{std::move(description), std::nullopt});
}

std::string unknown_variant(std::string_view name) {
  std::string s = "unknown variant `";
  s.append(utf8::clip(name, json::kQuotedLimit)).append("`, expected one of ");
  for (std::size_t i = 0; i < kNamedVariants; ++i) {
    if (i > 0) s += ", ";
    s.append("`").append(kVariants[i].name).append("`");
  }
  return s;
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string elements(std::size_t n) {
  return n == 1 ? "1 element" : std::to_string(n) + " elements";
}

std::optional<Key> key_of(std::string_view name) {
  for (std::size_t k = 0; k < kKeys; ++k) {
    if (name == kKeyNames[k]) return static_cast<Key>(k);
  }
  return std::nullopt;
}

// A member under a field key, as the second step needs it.
struct Member {
  json::Value value;   // scalars as read; a container empty, of its kind
  std::size_t at = 0;  // its place among the members
};

// The first step's result.
struct Tagged {
  std::size_t variant = 0;
  bool array_form = false;
  // Object form, per field key: the first member, and the place of the second.
  std::array<std::optional<Member>, kKeys> first;
  std::array<std::optional<std::size_t>, kKeys> again;
  // Array form: the leading elements after the type, and how many followed it in all.
  std::array<json::Value, kMaxFields> elements;
  std::size_t element_count = 0;
};

std::expected<std::size_t, json::Error> read_type(json::Reader& reader) {
  auto name = reader.string(kExpectedVariant);
  if (!name) return std::unexpected(std::move(name.error()));
  for (std::size_t i = 0; i < std::size(kVariants); ++i) {
    if (*name == kVariants[i].name) return i;
  }
  return std::unexpected(reader.with_position({unknown_variant(*name), std::nullopt}));
}

std::expected<Tagged, json::Error> read_members(json::Reader& reader) {
  Tagged tagged;
  std::optional<std::size_t> variant;
  for (std::size_t at = 0;; ++at) {
    auto key = reader.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    const bool is_type = **key == kTypeKey;
    if (is_type && variant) return fail(json::duplicate_field(kTypeKey));
    if (auto c = reader.colon(); !c) return std::unexpected(std::move(c.error()));
    if (is_type) {
      auto v = read_type(reader);
      if (!v) return std::unexpected(std::move(v.error()));
      variant = *v;
      continue;
    }
    const std::optional<Key> k = key_of(**key);
    if (k && !tagged.first[*k]) {
      auto value = reader.shallow_value();
      if (!value) return std::unexpected(std::move(value.error()));
      tagged.first[*k] = Member{std::move(*value), at};
      continue;
    }
    if (k && !tagged.again[*k]) tagged.again[*k] = at;
    if (auto checked = reader.check_value(); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
  }
  if (!variant) return fail(json::missing_field(kTypeKey));
  tagged.variant = *variant;
  return tagged;
}

std::expected<Tagged, json::Error> read_elements(json::Reader& reader) {
  Tagged tagged;
  tagged.array_form = true;
  auto more = reader.next_element();
  if (!more) return std::unexpected(std::move(more.error()));
  if (!*more) return fail(json::missing_field(kTypeKey));
  auto variant = read_type(reader);
  if (!variant) return std::unexpected(std::move(variant.error()));
  tagged.variant = *variant;
  const std::size_t fields = kVariants[*variant].fields.size();
  for (;;) {
    more = reader.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    if (tagged.element_count < fields) {
      auto value = reader.shallow_value();
      if (!value) return std::unexpected(std::move(value.error()));
      tagged.elements[tagged.element_count] = std::move(*value);
    } else if (auto checked = reader.check_value(); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    ++tagged.element_count;
  }
  return tagged;
}

std::expected<Tagged, json::Error> read_tagged(json::Reader& reader) {
  auto first = reader.peek_value();
  if (!first) return std::unexpected(std::move(first.error()));
  if (*first != '{' && *first != '[') {
    auto value = reader.value();
    if (!value) return std::unexpected(std::move(value.error()));
    return std::unexpected(reader.with_position(
        {json::invalid_type(value->describe(), kExpectedMessage), std::nullopt}));
  }
  const bool object = *first == '{';
  if (auto b = reader.begin(); !b) return std::unexpected(std::move(b.error()));
  auto tagged = object ? read_members(reader) : read_elements(reader);
  // The closing bracket is looked for even after a fault: where it stops is the position
  // of a fault that has none of its own.
  auto end = object ? reader.end_object() : reader.end_array();
  if (!tagged) return std::unexpected(reader.with_position(std::move(tagged.error())));
  if (!end) return std::unexpected(std::move(end.error()));
  return tagged;
}

std::expected<std::optional<json::Text>, json::Error> field_value(const json::Value& value,
                                                                  const Field& field) {
  if (value.is_string()) return value.as_text();
  if (value.is_null() && field.optional) return std::nullopt;
  return fail(json::invalid_type(value.describe(), kExpectedString));
}

// As if the members were visited in order: the first fault is the one at the earliest
// member, a field's first value of the wrong type or its second occurrence (or an
// option's); then the first missing field in the variant's order.
std::expected<Fields, json::Error> fields_from_members(const Tagged& tagged,
                                                       const Variant& variant) {
  Fields out;
  auto& slots = out.slots;
  std::optional<std::pair<std::size_t, json::Error>> fault;  // at the member in first
  auto note = [&](std::size_t at, json::Error e) {
    if (!fault || at < fault->first) fault.emplace(at, std::move(e));
  };
  for (std::size_t i = 0; i < variant.fields.size(); ++i) {
    const Field& field = variant.fields[i];
    const auto& member = tagged.first[field.key];
    if (!member) continue;
    auto v = field_value(member->value, field);
    if (!v) {
      note(member->at, std::move(v.error()));
    } else if (const auto again = tagged.again[field.key]) {
      note(*again, {json::duplicate_field(kKeyNames[field.key]), std::nullopt});
    } else {
      slots[i] = std::move(*v);
    }
  }
  for (std::size_t i = 0; i < variant.options.size(); ++i) {
    const Key key = variant.options[i];
    const auto& member = tagged.first[key];
    if (!member) continue;
    if (const auto again = tagged.again[key]) {
      note(*again, {json::duplicate_field(kKeyNames[key]), std::nullopt});
    } else if (!member->value.is_null()) {
      out.options[i] = member->value;
    }
  }
  if (fault) return std::unexpected(std::move(fault->second));
  for (std::size_t i = 0; i < variant.fields.size(); ++i) {
    if (slots[i]) continue;
    if (!variant.fields[i].optional) {
      return fail(json::missing_field(kKeyNames[variant.fields[i].key]));
    }
    slots[i].emplace();
  }
  return out;
}

std::expected<Fields, json::Error> fields_from_elements(const Tagged& tagged,
                                                        const Variant& variant) {
  Fields out;
  auto& slots = out.slots;
  const std::size_t count = variant.fields.size();
  for (std::size_t i = 0; i < count; ++i) {
    const Field& field = variant.fields[i];
    if (i >= tagged.element_count) {
      if (!field.may_end_early) {
        return fail(invalid_length(i, "struct variant ClientMessage::" + std::string(variant.name) +
                                          " with " + elements(count)));
      }
      slots[i].emplace();
      continue;
    }
    auto v = field_value(tagged.elements[i], field);
    if (!v) return std::unexpected(std::move(v.error()));
    slots[i] = std::move(*v);
  }
  if (tagged.element_count > count) {
    return fail(invalid_length(tagged.element_count, elements(count) + " in sequence"));
  }
  return out;
}

std::expected<ClientMessage, json::Error> build(Tagged&& tagged) {
  const Variant& variant = kVariants[tagged.variant];
  auto fields = tagged.array_form ? fields_from_elements(tagged, variant)
                                  : fields_from_members(tagged, variant);
  if (!fields) return std::unexpected(std::move(fields.error()));
  return variant.build(*fields);
}

}  // namespace

std::expected<ClientMessage, json::Error> read_client_message(std::string_view text) {
  json::Reader reader(text);
  auto tagged = read_tagged(reader);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  auto message = build(std::move(*tagged));
  if (!message) return message;
  if (auto end = reader.finish(); !end) return std::unexpected(std::move(end.error()));
  return message;
}

}  // namespace quillmar::protocol
