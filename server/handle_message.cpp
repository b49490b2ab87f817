#include "server/handle_message.h"

#include <type_traits>

#include "build_settings.h"
#include "print/destinations.h"
#include "print/dispatch.h"

namespace quillmar::server {

namespace {

using protocol::ServerMessage;

bool counts_as_paired(const AgentState& state, const std::optional<json::Text>& token) {
  return token && state.pairing_state.has_session(token->view());
}

ServerMessage error(std::string text) { return protocol::Error{std::move(text)}; }

ServerMessage pair(const AgentState& state, const protocol::Pair& request) {
  const auto& pairing = state.pairing_state;
  if (pairing.locked()) return error(kLockedOut);
  if (pairing.throttled()) return error(kThrottled);
  auto token = pairing.try_pair(request.code.view());
  if (!token) return error(kInvalidCode);
  pairing.persist(state.pairing_path);
  return protocol::Paired{std::move(*token)};
}

ServerMessage print(const AgentState& state, const protocol::Print& request) {
  if (!counts_as_paired(state, request.session_token)) return error(kNotPaired);
  std::optional<std::string_view> printer;
  if (request.printer) printer = request.printer->view();
  auto result = print::dispatch(printer, request.format.view(), request.data_base64.view());
  if (!result) return error(std::move(result.error()));
  return protocol::Printed{request.job_id.str()};
}

ServerMessage list_printers(const AgentState& state, const protocol::ListPrinters& request) {
  if (!counts_as_paired(state, request.session_token)) return error(kNotPaired);
  return protocol::Printers{print::list_printer_names()};
}

ServerMessage status(const AgentState& state, const protocol::Status& request) {
  return protocol::StatusReport{counts_as_paired(state, request.session_token), build::kVersion};
}

// Messages up to this size are read on the network thread: it takes microseconds.
constexpr std::size_t kReadInline = 64 * 1024;

std::string malformed(const auto& fault) {
  return protocol::write_server_message(
      protocol::Error{"malformed request: " + fault.text()});
}

}  // namespace

ServerMessage handle_message(const AgentState& state, protocol::ClientMessage message) {
  return std::visit(
      [&](const auto& request) -> ServerMessage {
        using T = std::decay_t<decltype(request)>;
        if constexpr (std::is_same_v<T, protocol::Pair>) return pair(state, request);
        else if constexpr (std::is_same_v<T, protocol::Print>) return print(state, request);
        else if constexpr (std::is_same_v<T, protocol::ListPrinters>) return list_printers(state, request);
        else return status(state, request);
      },
      message);
}

namespace {

std::string reply_to(const AgentState& state, std::string_view text) {
  auto message = protocol::read_client_message(text);
  if (!message) return malformed(message.error());
  return protocol::write_server_message(handle_message(state, std::move(*message)));
}

}  // namespace

std::optional<std::string> respond_at_once(const AgentState& state, std::string_view text) {
  if (text.size() > kReadInline) return std::nullopt;
  auto message = protocol::read_client_message(text);
  if (!message) return malformed(message.error());
  if (!std::holds_alternative<protocol::Status>(*message)) return std::nullopt;
  return protocol::write_server_message(handle_message(state, std::move(*message)));
}

boost::asio::awaitable<std::string> respond(const AgentState& state, std::string_view text,
                                            Runtime& runtime) {
  // A named closure: g++ 12 destroys a closure built inside a co_await expression twice.
  auto job = [&state, text] { return reply_to(state, text); };
  co_return co_await runtime.blocking(std::move(job));
}

}  // namespace quillmar::server
