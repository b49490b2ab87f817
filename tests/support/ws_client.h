// A WebSocket client for tests, on Boost.Beast: an implementation independent of the
// agent's own framing.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace quillmar::test_support {

class WsClient {
 public:
  // Connects to 127.0.0.1:47777 and completes the handshake; throws on failure.
  explicit WsClient(std::optional<std::string> origin = std::nullopt);
  ~WsClient();

  void send(const std::string& text);
  void send_binary(const std::string& bytes);
  void ping(const std::string& payload);
  std::string receive();  // the next text message
  // send, then receive
  std::string request(const std::string& text) {
    send(text);
    return receive();
  }
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The token of a Paired reply, or "" when the reply is anything else.
std::string token_of(const std::string& reply);

// Sends raw bytes to 127.0.0.1:47777 and returns everything received until the agent
// closes the connection.
std::string raw_exchange(const std::string& bytes);

}  // namespace quillmar::test_support
