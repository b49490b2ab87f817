#include "server/server.h"

#include <fcntl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/diag.h"
#include "base/os_error.h"
#include "server/connection_table.h"
#include "server/handle_message.h"
#include "server/rate_limited_lines.h"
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

// A flood of failing connections writes a burst of lines, then one every few seconds.
constexpr std::size_t kLogBurst = 20;
constexpr std::chrono::seconds kLogRefill{3};

using Clock = std::chrono::steady_clock;

bool out_of_resources(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

// What one server shares with its connections; network thread only.
struct Connections {
  ConnectionTable table;
  RateLimitedLines lines{kLogBurst, kLogRefill};
  bool sweeping = false;  // a sweep of idle connections is scheduled

  void log(std::string line) {
    if (auto admitted = lines.admit(std::move(line), Clock::now())) diag::line(*admitted);
  }
};

// Sweeps while untrusted connections are open, so an agent with none wakes up for nothing.
awaitable<void> sweep_idle(std::shared_ptr<Connections> connections) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (connections->table.has_untrusted()) {
    timer.expires_after(kIdleSweepPeriod);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    connections->table.sweep(Clock::now());
  }
  connections->sweeping = false;
}

// Takes the connection out of the table when its task ends, before its WebSocket goes.
struct Seat {
  Seat(Connections& c, ConnectionTable::Id i) : connections(c), id(i) {}
  Seat(const Seat&) = delete;
  Seat& operator=(const Seat&) = delete;
  ~Seat() { connections.table.remove(id); }
  Connections& connections;
  ConnectionTable::Id id;
};

// The events waiting to go out on a connection that subscribed. Network thread only.
struct Outbox {
  explicit Outbox(const asio::any_io_executor& executor)
      : signal(executor, asio::steady_timer::time_point::max()) {}
  std::deque<std::shared_ptr<const std::string>> events;
  asio::steady_timer signal;  // never expires: its wait ends with cancel(), when one comes
  bool done = false;          // the connection has ended, or is ending
  // Ends the connection, saying why; only while not done.
  std::function<void(std::string reason)> end;
};

// Writes a subscribed connection's events, between its replies, until it ends. The state
// holds the message budget the WebSocket uses.
awaitable<void> send_events(std::shared_ptr<WebSocket> ws, std::shared_ptr<Outbox> box,
                            std::shared_ptr<SharedState> /*keeps the budget*/) {
  while (!box->done) {
    if (box->events.empty()) {
      co_await box->signal.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    const std::shared_ptr<const std::string> event = std::move(box->events.front());
    box->events.pop_front();
    if (auto w = co_await ws->write_text(*event); !w) {
      if (!box->done) box->end(w.error().description);  // its reader finds out
      break;
    }
  }
}

// The connection's place among the subscribers, given up when it ends.
struct Subscription {
  Subscription(std::shared_ptr<EventHub> h, std::shared_ptr<Outbox> b, EventHub::Id i)
      : hub(std::move(h)), box(std::move(b)), id(i) {}
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() {
    hub->unsubscribe(id);
    box->done = true;
    box->signal.cancel();
  }
  std::shared_ptr<EventHub> hub;
  std::shared_ptr<Outbox> box;
  EventHub::Id id;
};

// Queues each event for the connection; one that has let kEventQueueLimit pile up is not
// reading them and is closed.
std::pair<std::shared_ptr<Outbox>, EventHub::Id> subscribe(EventHub& hub,
                                                           const asio::any_io_executor& executor,
                                                           const std::shared_ptr<WebSocket>& ws,
                                                           std::optional<std::string>& closed_for) {
  auto box = std::make_shared<Outbox>(executor);
  // Events wait in the outbox, where they are counted, rather than in megabytes of kernel
  // buffer that a peer which does not read lets grow.
  ws->limit_send_buffer(kEventSendBuffer);
  box->end = [box = box.get(), w = ws.get(), &closed_for](std::string reason) {
    closed_for = std::move(reason);
    box->done = true;
    box->events.clear();
    box->signal.cancel();
    w->close();
  };
  const EventHub::Id id = hub.subscribe([box](std::shared_ptr<const std::string> event) {
    if (box->done) return;
    if (box->events.size() >= kEventQueueLimit) {
      box->end("subscribed and not reading: " + std::to_string(box->events.size()) +
               " events waiting");
      return;
    }
    box->events.push_back(std::move(event));
    box->signal.cancel();
  });
  return {std::move(box), id};
}

// Handshake, then one reply per text message until the peer closes, and the events it
// subscribed to between them; the description of the error that ended the connection, if
// one did.
awaitable<std::expected<void, std::string>> handle_connection(
    tcp::socket socket, std::shared_ptr<SharedState> state, Runtime& runtime,
    std::shared_ptr<Connections> connections) {
  // Shared with the task that writes its events, which may outlive this one briefly.
  auto ws = std::make_shared<WebSocket>(std::move(socket), *state->message_budget,
                                        state->config.allowed_origins);
  std::optional<std::string> closed_for;  // why the table closed it, or its events
  auto id = connections->table.admit({.received = [w = ws.get()] { return w->received(); },
                                      .close =
                                          [w = ws.get(), &closed_for](std::string_view reason) {
                                            closed_for = std::string(reason);
                                            w->close();
                                          }},
                                     current_connection_cap(), Clock::now());
  if (!id) {
    ws->close();
    co_return std::unexpected("refused: " + std::to_string(connections->table.size()) +
                              " connections open, as many as the descriptor limit leaves room for");
  }
  const Seat seat{*connections, *id};
  if (connections->table.has_untrusted() && !connections->sweeping) {
    connections->sweeping = true;
    asio::co_spawn(co_await asio::this_coro::executor, sweep_idle(connections), asio::detached);
  }
  const auto failed = [&](std::string description) {
    ws->close();
    return std::unexpected(closed_for ? *closed_for : std::move(description));
  };
  std::optional<Subscription> subscription;

  if (auto r = co_await ws->accept(); !r) co_return failed(r.error().description);
  for (;;) {
    auto message = co_await ws->read();
    if (!message) co_return failed(message.error().description);
    if (message->kind == MessageKind::kClose) break;
    if (message->kind == MessageKind::kBinary) continue;
    connections->table.set_busy(*id, true);
    const std::string_view text = message->payload.view();
    Route route = server::route(*state, text);
    Answered answered;
    if (auto* at_once = std::get_if<Answered>(&route)) {
      answered = std::move(*at_once);
    } else {
      answered = co_await answer_on_pool(*state, text, std::move(route), runtime);
    }
    if (answered.trusted) connections->table.trust(*id);
    const bool starts_events = answered.subscribes && state->events && !subscription;
    if (starts_events) {
      auto [box, sub] =
          subscribe(*state->events, co_await asio::this_coro::executor, ws, closed_for);
      subscription.emplace(state->events, std::move(box), sub);
    }
    // Answered: the message's bytes go back before the reply is written, so a peer that
    // reads no reply holds no part of the budget, and while the reply waits for it the
    // connection is no request under way (at the cap, an untrusted one may make room).
    message->claim.reset();
    message->payload = ByteBuffer();
    connections->table.set_busy(*id, false);
    if (auto w = co_await ws->write_text(answered.reply); !w) {
      co_return failed(w.error().description);
    }
    // After the Subscribed reply: what came meanwhile waits in the outbox.
    if (starts_events) {
      asio::co_spawn(co_await asio::this_coro::executor, send_events(ws, subscription->box, state),
                     asio::detached);
    }
  }
  ws->close();
  co_return std::expected<void, std::string>{};
}

}  // namespace

awaitable<std::error_code> serve(std::shared_ptr<SharedState> state, Runtime& runtime,
                                 std::function<void()> on_listening) {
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
  state->listener.listening();
  if (on_listening) on_listening();

  auto connections = std::make_shared<Connections>();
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
    asio::co_spawn(executor, handle_connection(std::move(socket), state, runtime, connections),
                   [connections](std::exception_ptr e, std::expected<void, std::string> result) {
                     if (e) {
                       connections->log("connection closed with error: internal failure");
                     } else if (!result) {
                       connections->log("connection closed with error: " + result.error());
                     }
                   });
  }
}

awaitable<void> server_task(std::shared_ptr<SharedState> state, Runtime& runtime,
                            std::function<void()> on_listening) {
  std::error_code ec = co_await serve(state, runtime, std::move(on_listening));
  diag::line("WS server error: " + os_error_text(ec.value()));
  state->listener.failed(ec);
}

}  // namespace quillmar::server
