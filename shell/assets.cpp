#include "shell/assets.h"

#include <brotli/decode.h>

#include <memory>

namespace quillmar::shell {

std::expected<std::string, std::string> decompress(std::span<const std::uint8_t> brotli) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return std::unexpected("out of memory");
  std::string out;
  const std::uint8_t* next_in = brotli.data();
  std::size_t avail_in = brotli.size();
  std::uint8_t chunk[16384];
  for (;;) {
    std::uint8_t* next_out = chunk;
    std::size_t avail_out = sizeof chunk;
    auto result = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out,
                                                &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - avail_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (avail_in != 0) return std::unexpected("trailing bytes after the compressed stream");
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        return std::unexpected("truncated compressed stream");
      case BROTLI_DECODER_RESULT_ERROR:
        return std::unexpected(std::string("corrupt compressed stream: ") +
                               BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
    }
  }
}

std::expected<std::string, std::string> asset(const Config& config, std::string_view key) {
  auto it = config.assets.find(std::string(key));
  if (it == config.assets.end()) return std::unexpected("no asset " + std::string(key));
  return decompress(it->second);
}

}  // namespace quillmar::shell
