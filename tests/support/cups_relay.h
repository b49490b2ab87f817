// A relay on a private scheduler's Unix socket, for faults a real scheduler cannot show on
// its own: a program pointed at the relay (CUPS_SERVER) reaches the scheduler through it,
// byte for byte, until the relay is told to break the next Print-Job (a request whose line
// begins "POST /printers/", as libcups sends Print-Job to a queue of the scheduler):
//   - drop_reply: the scheduler gets the whole request, and its reply is dropped (the
//     connection closed instead; an interim "100 Continue" still passes);
//   - cut_request(n): the connection is closed once n bytes of the request have gone
//     to the scheduler, as a client killed in the middle of it would leave it; with
//     at_chunk, at the first boundary between two chunks of a chunked body from there on
//     (where a client killed between two writes leaves it), or after n bytes of a body
//     that is not chunked.
//   - stall_request(n): once n bytes of the request have gone, nothing more is taken from
//     the client, as if it hung there; the connection lasts until the scheduler ends it.
// Each fault applies to one request (after skipping the first `skip` Print-Job-like
// requests: a Create-Job and a Send-Document go to the same resource); the relay then
// passes everything again.
//
// One thread accepts, one more per connection; all end with the relay. Not for use from
// several test threads at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

namespace quillmar::test_support {

class CupsRelay {
 public:
  // Listens at relay_socket (a path), relaying to the scheduler at scheduler_socket.
  static std::expected<std::unique_ptr<CupsRelay>, std::string> start(
      const std::string& scheduler_socket, const std::string& relay_socket);
  ~CupsRelay();
  CupsRelay(const CupsRelay&) = delete;
  CupsRelay& operator=(const CupsRelay&) = delete;

  const std::string& server() const { return socket_; }  // the value for CUPS_SERVER

  void drop_reply();
  void cut_request(std::size_t after_bytes, bool at_chunk = false, int skip = 0);
  void stall_request(std::size_t after_bytes);
  // How many requests a fault has broken so far.
  int broken() const;

  struct State;

 private:
  CupsRelay() = default;
  std::string socket_;
  std::shared_ptr<State> state_;
};

}  // namespace quillmar::test_support
