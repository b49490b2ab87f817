// What the web app sends: one ClientMessage per WebSocket text message, a JSON object
// tagged by its "type" key (or the array form: the type, then the fields in order).
//
// Ownership: a read message borrows from the text it was read from. Each string field is
// a json::Text: a view into that text, or, when the JSON string had escapes, its own
// decoded buffer. Keep the received text alive for as long as the message is used; a
// Print request's document is therefore never copied while it is read. Members the
// message ignores and surplus elements are checked but not kept, so reading needs little
// memory beyond the text, whatever it holds.
//
// Pure code: safe from any thread.
#pragma once

#include <expected>
#include <optional>
#include <string_view>
#include <variant>

#include "base/json.h"

namespace quillmar::protocol {

struct Pair {
  json::Text code;
};

struct Print {
  json::Text job_id;
  std::optional<json::Text> printer;  // absent or null: the default printer
  json::Text format;
  json::Text data_base64;
  std::optional<json::Text> session_token;
  // Optional keys of the object form, kept as given (absent or null: nothing); request
  // handling checks them, after the session token (print_options.h).
  std::optional<json::Value> copies = {};
  std::optional<json::Value> media = {};
  std::optional<json::Value> once = {};  // true: the job_id is the job's idempotency key
  std::optional<json::Value> scaling = {};
  std::optional<json::Value> orientation = {};
  std::optional<json::Value> render = {};
};

struct ListPrinters {
  std::optional<json::Text> session_token;
};

struct Status {
  std::optional<json::Text> session_token;
};

// Requests beyond the first four. A client that knows only those never sends them, and an
// unknown "type" is still answered naming those four alone.

struct ListPrinterDetails {
  std::optional<json::Text> session_token;
};

// A document in the printer's own language (ZPL, EPL, ESC/POS...), sent unchanged.
struct PrintRaw {
  json::Text job_id;
  std::optional<json::Text> printer;  // absent or null: the default printer
  json::Text data_base64;
  std::optional<json::Text> session_token;
  std::optional<json::Value> once = {};  // as Print's
};

struct JobStatus {
  json::Text job_id;  // as a Print or PrintRaw gave it
  std::optional<json::Text> session_token;
};

// Asks the agent to prove that it is this computer's agent, before the page sends it
// anything secret: it answers with an HMAC of the nonce under its proof key.
struct Prove {
  json::Text nonce;  // 64 lowercase hexadecimal digits, fresh for each connection
};

// Asks for the proof key, which a page keeps with its token to check later Proves.
struct GetProofKey {
  std::optional<json::Text> session_token;
};

// Asks for PrinterChanged and JobChanged events on this connection, from now on.
struct Subscribe {
  std::optional<json::Text> session_token;
};

using ClientMessage = std::variant<Pair, Print, ListPrinters, Status, ListPrinterDetails, PrintRaw,
                                   JobStatus, Prove, GetProofKey, Subscribe>;

// Reads one message. Faults found while scanning the text carry a position; faults in a
// variant's fields (missing, duplicated or mistyped) do not.
std::expected<ClientMessage, json::Error> read_client_message(std::string_view text);

}  // namespace quillmar::protocol
