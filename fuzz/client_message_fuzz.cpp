// Reading a wire message from any text, and writing the reply it would get.
#include "fuzz_target.h"
#include "protocol/client_message.h"
#include "protocol/server_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = quillmar::protocol::read_client_message(fuzz_text(data, size));
  if (!message) {
    auto reply = quillmar::protocol::write_server_message(
        quillmar::protocol::Error{"malformed request: " + message.error().text()});
    FUZZ_CHECK(reply.starts_with(R"({"type":"Error","message":")"));
  }
  return 0;
}
