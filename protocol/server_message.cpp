#include "protocol/server_message.h"

#include "base/json.h"

namespace quillmar::protocol {
namespace {

// Overload set for std::visit.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Clang before 17 does not deduce aggregate templates without a guide.
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace

void append_server_message(std::string& out, const ServerMessage& message) {
  json::Writer w(out);
  w.begin_object().key("type");
  std::visit(Overloaded{
                 [&](const Paired& m) {
                   w.string("Paired").key("session_token").string(m.session_token);
                 },
                 [&](const Printed& m) { w.string("Printed").key("job_id").string(m.job_id); },
                 [&](const Printers& m) {
                   w.string("Printers").key("names").begin_array();
                   for (const auto& name : m.names) w.string(name);
                   w.end_array();
                 },
                 [&](const Error& m) { w.string("Error").key("message").string(m.message); },
                 [&](const StatusReport& m) {
                   w.string("StatusReport").key("paired").boolean(m.paired);
                   w.key("version").string(m.version);
                 },
             },
             message);
  w.end_object();
}

std::string write_server_message(const ServerMessage& message) {
  std::string out;
  append_server_message(out, message);
  return out;
}

}  // namespace quillmar::protocol
