#include "server/server.h"

#include <fcntl.h>

#include <cerrno>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/diag.h"
#include "base/os_error.h"
#include "server/handle_message.h"
#include "server/websocket.h"

namespace quillmar::server {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;

namespace {

// Sockets must not leak into a program we exec (the updater restarts that way).
void set_cloexec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

std::error_code to_std(const boost::system::error_code& ec) {
  return {ec.value(), std::generic_category()};
}

// While descriptors (or kernel buffers) run out, accept fails at once for as long as a
// peer waits in the backlog: the loop pauses instead of spinning, and logs once for the
// whole stretch of such failures, not once per attempt.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

bool out_of_resources(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

}  // namespace

awaitable<std::expected<void, std::string>> handle_connection(
    tcp::socket socket, std::shared_ptr<const AgentState> state, Runtime& runtime) {
  WebSocket ws(std::move(socket));
  if (auto r = co_await ws.accept(); !r) {
    ws.close();
    co_return std::unexpected(r.error().description);
  }
  for (;;) {
    auto message = co_await ws.read();
    if (!message) {
      ws.close();
      co_return std::unexpected(message.error().description);
    }
    if (message->kind == MessageKind::kClose) break;
    if (message->kind == MessageKind::kBinary) continue;
    const std::string_view text = message->payload.view();
    Route route = server::route(*state, text);
    std::string reply;
    if (route.reply) {
      reply = std::move(*route.reply);
    } else {
      reply = co_await answer_on_pool(*state, text, route, runtime);
    }
    if (auto w = co_await ws.write_text(reply); !w) {
      ws.close();
      co_return std::unexpected(w.error().description);
    }
  }
  ws.close();
  co_return std::expected<void, std::string>{};
}

awaitable<std::error_code> serve(std::shared_ptr<const AgentState> state, Runtime& runtime,
                                 void (*on_listening)()) {
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address_v4(kListenAddress), kListenPort);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) set_cloexec(acceptor.native_handle());
  // Lets a restarted agent bind while old connections linger in TIME_WAIT; a port
  // held by a listening program still fails.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return to_std(ec);
  if (on_listening) on_listening();

  asio::steady_timer pause(executor);
  bool pausing = false;  // the stretch of failures has been logged
  for (;;) {
    auto [accept_ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (accept_ec) {
      const bool exhausted = out_of_resources(accept_ec);
      if (!(exhausted && pausing)) {
        diag::line("accept failed, continuing to serve: " + os_error_text(accept_ec.value()));
      }
      pausing = exhausted;
      if (exhausted) {
        pause.expires_after(kAcceptPause);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      continue;
    }
    pausing = false;
    set_cloexec(socket.native_handle());
    asio::co_spawn(executor, handle_connection(std::move(socket), state, runtime),
                   [](std::exception_ptr e, std::expected<void, std::string> result) {
                     if (e) {
                       diag::line("connection closed with error: internal failure");
                     } else if (!result) {
                       diag::line("connection closed with error: " + result.error());
                     }
                   });
  }
}

awaitable<void> server_task(std::shared_ptr<const AgentState> state, Runtime& runtime,
                            void (*on_listening)()) {
  std::error_code ec = co_await serve(state, runtime, on_listening);
  diag::line("WS server error: " + os_error_text(ec.value()));
  state->listener.failed(ec);
}

}  // namespace quillmar::server
