// What the agent sends back: one ServerMessage per reply, written as one compact JSON
// object whose first key is "type" (the variant's name), then the variant's fields in
// the order declared here.
//
// Pure code: safe from any thread.
#pragma once

#include <string>
#include <variant>
#include <vector>

namespace quillmar::protocol {

struct Paired {
  std::string session_token;
};

struct Printed {
  std::string job_id;
};

struct Printers {
  std::vector<std::string> names;  // in the print service's order; may be empty
};

struct Error {
  std::string message;
};

struct StatusReport {
  bool paired = false;
  std::string version;
};

using ServerMessage = std::variant<Paired, Printed, Printers, Error, StatusReport>;

// The message as one JSON text: no spaces, no line break.
std::string write_server_message(const ServerMessage& message);
void append_server_message(std::string& out, const ServerMessage& message);

}  // namespace quillmar::protocol
