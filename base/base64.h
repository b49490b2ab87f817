// Canonical base64 decoding: RFC 4648 standard alphabet (A-Z a-z 0-9 + /), "=" padding
// required so the length is a multiple of four, no whitespace, zero unused bits in the
// last symbol.
//
// Fault texts, and which one is reported when the input has several faults, checked in
// this order (offsets are zero-based byte offsets into the input):
//   1. Length % 4 == 1 and the last byte is neither a symbol nor "=":
//      "Invalid symbol B, offset N." for that last byte.
//   2. Before the last group (the last 1-4 bytes), the first byte that is not a symbol
//      ("=" included): "Invalid symbol B, offset N.".
//   3. In the last group, byte by byte: "=" in its first two places, a byte after an
//      "=" (reported at the first "="), or a byte that is not a symbol:
//      "Invalid symbol B, offset N.".
//   4. One symbol alone in the last group: "Invalid input length: L" (L = input length).
//   5. Symbols plus "=" in the last group not four: "Invalid padding".
//   6. Nonzero unused bits: "Invalid last symbol 0x6c ('l') at offset N, decoded as
//      0b00100101." (the byte in hex, the character, its offset, its six-bit value).
//
// Large inputs are decoded with SSSE3 or AVX2 when the CPU has them (AVX2 is on every
// common desktop CPU and alone meets the agent's decoding target, so wider vectors, rare
// on desktops, are not used); any fault sends the decoder to an exact byte-by-byte pass,
// so the texts above never depend on the CPU.
//
// Everything here is pure: safe from any thread, no I/O.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace quillmar::base64 {

namespace detail {

// The bulk decoders, exposed so tests and benchmarks can compare them.
enum class Kernel { kScalar, kSsse3, kAvx2 };

bool kernel_available(Kernel kernel);

// The kernel the decoder picks on this CPU.
Kernel best_kernel();

}  // namespace detail

// Room decode_into needs for an input of this length: 3 bytes per started group of 4.
constexpr std::size_t decoded_capacity(std::size_t encoded_length) {
  return encoded_length / 4 * 3 + (encoded_length % 4 != 0 ? 3 : 0);
}

// Decodes into out, which must hold at least decoded_capacity(in.size()) bytes; returns
// the number of bytes written. On failure the contents of out are unspecified.
std::expected<std::size_t, std::string> decode_into(std::string_view in, std::span<char> out);

// Decodes into a new string (no zero-filling pass over the result).
std::expected<std::string, std::string> decode(std::string_view in);

// Checks in exactly as decode would, without decoding: the same fault text, or success.
// Faster than decoding, and needs no memory.
std::expected<void, std::string> validate(std::string_view in);

// Decodes one input a piece at a time into a buffer the caller reuses, so a large
// document never has to be in memory whole. Each fault is the one decode reports for the
// whole input, with the same text and the same offset (counted from the start of the
// input), returned by the call that reaches it: pieces before it have been handed out.
// Only the check of a lone trailing byte (fault 1 above) is made by the first call.
//
// Not thread-safe; the input must outlive the decoder. After a fault the decoder is
// spent: next() keeps returning that fault.
class Decoder {
 public:
  explicit Decoder(std::string_view in);
  Decoder(std::string_view in, detail::Kernel kernel);  // for tests and benchmarks

  // Decodes the next piece into out, as many whole groups as fit, and returns the number
  // of bytes written: 0 once everything has been decoded. out must hold at least 3 bytes.
  std::expected<std::size_t, std::string> next(std::span<char> out);

  // Everything has been decoded.
  bool done() const { return pos_ == in_.size(); }

 private:
  std::string_view in_;
  std::size_t pos_ = 0;   // the next group to decode
  std::size_t body_ = 0;  // where the last group starts
  detail::Kernel kernel_;
  bool started_ = false;
  std::string fault_;
};

namespace detail {

// decode_into and validate with a chosen bulk kernel; precondition:
// kernel_available(kernel).
std::expected<std::size_t, std::string> decode_into_with(Kernel kernel, std::string_view in,
                                                         std::span<char> out);
std::expected<void, std::string> validate_with(Kernel kernel, std::string_view in);

}  // namespace detail

}  // namespace quillmar::base64
