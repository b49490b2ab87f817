/*
 * Decodes padded Base64 strictly and names a fault by byte and offset where it can.
 * Decoder::next() sends all groups but the last through a bulk kernel chosen for the CPU, lets
 * bulk_scalar() finish what the kernel left, and gives the last group, the only one that may hold
 * padding, to decode_last_group(). Validation follows the same order with a classifier in place of
 * the bulk decoding. Kernels only report how far they got and never word an error; a table scan
 * then finds the exact byte, so the message does not depend on the kernel used.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// The vector kernels carry their own target attributes, so the rest of the program can be built
// for a plain CPU and the choice is made at run time.
#define QUILLMAR_BASE64_X86 1
#endif

namespace quillmar::base64 {
namespace {

// Symbol values are 0 to 63 and leave the top bit clear, so several lookups can be ORed together
// and tested once against 0x80.
constexpr unsigned char kInvalid = 0xff;
// Not part of the alphabet, so the table gives kInvalid for it too and the bulk kernels stop at
// padding as at any foreign byte.
constexpr unsigned char kPad = '=';

// The alphabet turned round: A gives 0, a gives 26, 0 gives 52, + gives 62 and / gives 63, and the
// remaining bytes keep kInvalid.
constexpr std::array<unsigned char, 256> make_table() {
  std::array<unsigned char, 256> table{};
  for (auto& v : table) v = kInvalid;
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
  }
  return table;
}

constexpr std::array<unsigned char, 256> kTable = make_table();

// The byte is printed as a decimal number: a newline at offset 4 gives "Invalid symbol 10, offset
// 4."
std::string invalid_symbol(unsigned char byte, std::size_t offset) {
  return "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

// For the last symbol before the padding when it carries bits that belong to no output byte. The R
// in QR== gives "Invalid last symbol 0x52 ('R') at offset 1, decoded as 0b00010001."
std::string invalid_last_symbol(unsigned char byte, std::size_t offset) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "Invalid last symbol 0x";
  if (byte >= 16) text.push_back(kHex[byte >> 4]);
  text.push_back(kHex[byte & 15]);
  text.append(" ('").push_back(static_cast<char>(byte));
  text.append("') at offset ").append(std::to_string(offset)).append(", decoded as 0b");
  unsigned value = kTable[byte];
  for (int bit = 7; bit >= 0; --bit) text.push_back((value >> bit) & 1 ? '1' : '0');
  text.push_back('.');
  return text;
}

// A bulk kernel decodes whole groups from the front of in[0, len) and stops before the
// first block that holds a byte outside the alphabet. It writes 3 bytes per group and may
// scribble up to room bytes of out. Returns the number of input bytes decoded (a multiple
// of 4).
using BulkKernel = std::size_t (*)(const unsigned char* in, std::size_t len, unsigned char* out,
                                   std::size_t room);

// Classification only, for validate(): how many bytes from the front of in[0, len) lie
// in whole blocks of symbols. Stops before the first block holding anything else.
using ClassifyKernel = std::size_t (*)(const unsigned char* in, std::size_t len);

// Writes exactly three bytes per group, so it needs no spare room and ignores that argument. It
// stops right at the first group with an invalid byte, which next() relies on to find the fault.
std::size_t bulk_scalar(const unsigned char* in, std::size_t len, unsigned char* out,
                        std::size_t /*room*/) {
  std::size_t i = 0;
  for (; i + 8 <= len; i += 8, out += 6) {
    std::uint32_t a = kTable[in[i]], b = kTable[in[i + 1]], c = kTable[in[i + 2]],
                  d = kTable[in[i + 3]], e = kTable[in[i + 4]], f = kTable[in[i + 5]],
                  g = kTable[in[i + 6]], h = kTable[in[i + 7]];
    // Leaves the loop rather than the function: the first four of these eight symbols may still be
    // good, and the loop below decodes them.
    if ((a | b | c | d | e | f | g | h) & 0x80) break;
    // Four 6-bit values form one 24-bit number, first symbol highest: TWFu is 19, 22, 5, 46, which
    // gives 0x4d616e, the bytes of Man.
    std::uint32_t x = a << 18 | b << 12 | c << 6 | d;
    std::uint32_t y = e << 18 | f << 12 | g << 6 | h;
    out[0] = static_cast<unsigned char>(x >> 16);
    out[1] = static_cast<unsigned char>(x >> 8);
    out[2] = static_cast<unsigned char>(x);
    out[3] = static_cast<unsigned char>(y >> 16);
    out[4] = static_cast<unsigned char>(y >> 8);
    out[5] = static_cast<unsigned char>(y);
  }
  for (; i + 4 <= len; i += 4, out += 3) {
    std::uint32_t a = kTable[in[i]], b = kTable[in[i + 1]], c = kTable[in[i + 2]],
                  d = kTable[in[i + 3]];
    if ((a | b | c | d) & 0x80) break;
    std::uint32_t x = a << 18 | b << 12 | c << 6 | d;
    out[0] = static_cast<unsigned char>(x >> 16);
    out[1] = static_cast<unsigned char>(x >> 8);
    out[2] = static_cast<unsigned char>(x);
  }
  return i;
}

#ifdef QUILLMAR_BASE64_X86

// Classification and translation by nibble lookups (W. Mula and D. Lemire, "Faster Base64
// Encoding and Decoding Using AVX2 Instructions", 2018): a byte is a symbol exactly when
// lut_lo[low nibble] & lut_hi[high nibble] == 0; the symbol's value is the byte plus
// lut_roll[high nibble], with "/" moved to its own slot.
#define QUILLMAR_LUT_LO \
  0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1a, 0x1b, 0x1b, 0x1b, 0x1a
#define QUILLMAR_LUT_HI \
  0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10
#define QUILLMAR_LUT_ROLL 0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0
// Each 32-bit element holds its 24-bit number in little-endian order, so bytes 2, 1, 0 are taken
// to put the highest first. An index of -1 makes the shuffle write zero.
#define QUILLMAR_PACK 2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1

// Turns 16 symbols into 12 bytes per round but stores a full 16, hence the check for 16 bytes of
// room; the next round or a later step overwrites the four spare ones.
__attribute__((target("ssse3"))) std::size_t bulk_ssse3(const unsigned char* in, std::size_t len,
                                                        unsigned char* out, std::size_t room) {
  const __m128i lut_lo = _mm_setr_epi8(QUILLMAR_LUT_LO);
  const __m128i lut_hi = _mm_setr_epi8(QUILLMAR_LUT_HI);
  const __m128i lut_roll = _mm_setr_epi8(QUILLMAR_LUT_ROLL);
  const __m128i pack = _mm_setr_epi8(QUILLMAR_PACK);
  // Does two jobs: it is the character / to compare with, and a nibble mask. The bit it keeps
  // above the nibble does no harm, since the shuffle looks only at the low four bits and the top
  // one, which is cleared.
  const __m128i mask_2f = _mm_set1_epi8(0x2f);
  const __m128i merge_pairs = _mm_set1_epi32(0x01400140);
  const __m128i merge_quads = _mm_set1_epi32(0x00011000);
  std::size_t i = 0, o = 0;
  while (i + 16 <= len && o + 16 <= room) {
    __m128i str = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    // There is no shift on single bytes, so the 32-bit shift drags in bits of the neighbouring
    // byte; the mask removes those that would disturb the lookup.
    const __m128i hi_nibbles = _mm_and_si128(_mm_srli_epi32(str, 4), mask_2f);
    const __m128i lo_nibbles = _mm_and_si128(str, mask_2f);
    const __m128i hi = _mm_shuffle_epi8(lut_hi, hi_nibbles);
    const __m128i lo = _mm_shuffle_epi8(lut_lo, lo_nibbles);
    if (_mm_movemask_epi8(_mm_cmpgt_epi8(_mm_and_si128(lo, hi), _mm_setzero_si128())) != 0) {
      break;
    }
    const __m128i eq_2f = _mm_cmpeq_epi8(str, mask_2f);
    // The comparison gives -1 for / and 0 otherwise, which moves / from slot 2 to slot 1: 47 + 16
    // is 63, while + stays in slot 2 and gives 43 + 19, or 62.
    const __m128i roll = _mm_shuffle_epi8(lut_roll, _mm_add_epi8(eq_2f, hi_nibbles));
    str = _mm_add_epi8(str, roll);
    // The first step joins pairs as a * 64 + b, the second joins those as ab * 4096 + cd. With 19,
    // 22, 5, 46 the pairs are 1238 and 366, and the result is 0x4d616e.
    str = _mm_madd_epi16(_mm_maddubs_epi16(str, merge_pairs), merge_quads);
    str = _mm_shuffle_epi8(str, pack);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o), str);
    i += 16;
    o += 12;
  }
  return i;
}

// Replaces 32 symbols with their values, or returns false and leaves str as it was when one is
// foreign. The tables are given twice because the AVX2 byte shuffle looks up within each 128-bit
// lane separately.
__attribute__((target("avx2"))) inline bool avx2_translate(__m256i& str) {
  const __m256i lut_lo = _mm256_setr_epi8(QUILLMAR_LUT_LO, QUILLMAR_LUT_LO);
  const __m256i lut_hi = _mm256_setr_epi8(QUILLMAR_LUT_HI, QUILLMAR_LUT_HI);
  const __m256i lut_roll = _mm256_setr_epi8(QUILLMAR_LUT_ROLL, QUILLMAR_LUT_ROLL);
  const __m256i mask_2f = _mm256_set1_epi8(0x2f);
  const __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(str, 4), mask_2f);
  const __m256i lo_nibbles = _mm256_and_si256(str, mask_2f);
  const __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
  const __m256i lo = _mm256_shuffle_epi8(lut_lo, lo_nibbles);
  if (!_mm256_testz_si256(lo, hi)) return false;
  const __m256i eq_2f = _mm256_cmpeq_epi8(str, mask_2f);
  const __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(eq_2f, hi_nibbles));
  str = _mm256_add_epi8(str, roll);
  return true;
}

// Packs 32 values into 24 bytes at the bottom of the register; the eight bytes above them are
// zero.
__attribute__((target("avx2"))) inline __m256i avx2_pack(__m256i values) {
  const __m256i pack = _mm256_setr_epi8(QUILLMAR_PACK, QUILLMAR_PACK);
  __m256i out = _mm256_madd_epi16(_mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140)),
                                  _mm256_set1_epi32(0x00011000));
  out = _mm256_shuffle_epi8(out, pack);
  // 12 bytes at the bottom of each lane: bring them together at the bottom.
  return _mm256_permutevar8x32_epi32(out, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
}

// A double round keeps 48 bytes, but its second store starts at 24 and writes 32, so it needs 56
// bytes of room.
__attribute__((target("avx2"))) std::size_t bulk_avx2(const unsigned char* in, std::size_t len,
                                                      unsigned char* out, std::size_t room) {
  std::size_t i = 0, o = 0;
  // Two blocks per round: the second block's load and lookups overlap the first's packing.
  while (i + 64 <= len && o + 56 <= room) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i + 32));
    if (!avx2_translate(a)) return i;
    // The first block is already translated and good, so it is stored and counted before stopping
    // at the second.
    if (!avx2_translate(b)) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + o), avx2_pack(a));
      return i + 32;
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + o), avx2_pack(a));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + o + 24), avx2_pack(b));
    i += 64;
    o += 48;
  }
  while (i + 32 <= len && o + 32 <= room) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    if (!avx2_translate(a)) return i;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + o), avx2_pack(a));
    i += 32;
    o += 24;
  }
  // Reached when input or room runs short, not after a fault. A CPU with AVX2 also has SSSE3, and
  // the loop conditions keep o within room, so the subtraction cannot wrap.
  return i + bulk_ssse3(in + i, len - i, out + o, room - o);
}

// Nonzero bytes where in[0, 32) holds a byte that is not a symbol.
__attribute__((target("avx2"))) inline __m256i avx2_faults(const unsigned char* in) {
  const __m256i lut_lo = _mm256_setr_epi8(QUILLMAR_LUT_LO, QUILLMAR_LUT_LO);
  const __m256i lut_hi = _mm256_setr_epi8(QUILLMAR_LUT_HI, QUILLMAR_LUT_HI);
  const __m256i mask_2f = _mm256_set1_epi8(0x2f);
  const __m256i str = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
  const __m256i hi =
      _mm256_shuffle_epi8(lut_hi, _mm256_and_si256(_mm256_srli_epi32(str, 4), mask_2f));
  const __m256i lo = _mm256_shuffle_epi8(lut_lo, _mm256_and_si256(str, mask_2f));
  return _mm256_and_si256(lo, hi);
}

// Tests 128 bytes at a time and returns the start of the block that failed, not the fault itself.
// With a foreign byte at 100 it returns 0, and the scan in validate_with() walks from there to
// 100.
__attribute__((target("avx2"))) std::size_t classify_avx2(const unsigned char* in,
                                                          std::size_t len) {
  std::size_t i = 0;
  for (; i + 128 <= len; i += 128) {
    const __m256i any =
        _mm256_or_si256(_mm256_or_si256(avx2_faults(in + i), avx2_faults(in + i + 32)),
                        _mm256_or_si256(avx2_faults(in + i + 64), avx2_faults(in + i + 96)));
    if (!_mm256_testz_si256(any, any)) return i;
  }
  for (; i + 32 <= len; i += 32) {
    const __m256i any = avx2_faults(in + i);
    if (!_mm256_testz_si256(any, any)) return i;
  }
  return i;
}

#endif  // QUILLMAR_BASE64_X86

// Does not ask the CPU: a caller naming a kernel must know from kernel_available() that it can
// run. Kernels not built for this platform fall back to the scalar one.
BulkKernel bulk_for(detail::Kernel kernel) {
  switch (kernel) {
#ifdef QUILLMAR_BASE64_X86
    case detail::Kernel::kSsse3:
      return bulk_ssse3;
    case detail::Kernel::kAvx2:
      return bulk_avx2;
#endif
    default:
      return bulk_scalar;
  }
}

std::size_t classify_none(const unsigned char*, std::size_t) { return 0; }

ClassifyKernel classify_for(detail::Kernel kernel) {
  switch (kernel) {
#ifdef QUILLMAR_BASE64_X86
    case detail::Kernel::kAvx2:
      return classify_avx2;
#endif
    default:
      return classify_none;  // the exact pass below does it all
  }
}

// Fault 1 of the header: a lone trailing byte that is plainly foreign (often a newline)
// is named before the length is blamed.
std::optional<std::string> lone_trailing_fault(std::string_view text) {
  // In QU*D followed by a newline, the newline at offset 4 is reported and not the star at 2. A
  // trailing = is left to the later checks, and empty text has no fault.
  const std::size_t n = text.size();
  const auto last = n == 0 ? 0 : static_cast<unsigned char>(text[n - 1]);
  if (n % 4 == 1 && last != kPad && kTable[last] == kInvalid) return invalid_symbol(last, n - 1);
  return std::nullopt;
}

// Where the last group starts: every group before it has no padding.
std::size_t body_length(std::size_t n) {
  // A full last group is held back too, since it may end in padding: 8 bytes give 4, 9 give 8, and
  // 4 or fewer give 0.
  const std::size_t rem = n % 4;
  return n == 0 ? 0 : n - (rem == 0 ? 4 : rem);
}

// The exact pass over the last group, in the fault order described in the header.
// body is the offset where the last group starts; o where its bytes go.
std::expected<std::size_t, std::string> decode_last_group(const unsigned char* in, std::size_t n,
                                                          std::size_t body, unsigned char* out,
                                                          std::size_t o) {
  unsigned char values[4] = {0, 0, 0, 0};
  std::size_t symbols = 0, pads = 0, first_pad = 0;
  unsigned char last_symbol = 0;
  for (std::size_t k = 0; body + k < n; ++k) {
    unsigned char byte = in[body + k];
    if (byte == kPad) {
      // One symbol holds only 6 bits, less than a byte, so padding cannot come before the third
      // place.
      if (k < 2) return std::unexpected(invalid_symbol(byte, body + k));
      if (pads == 0) first_pad = k;
      ++pads;
      continue;
    }
    // Anything but more padding after a = puts the blame on the first =, not on the byte that
    // follows: QQ=Q reports symbol 61 at offset 2.
    if (pads > 0) return std::unexpected(invalid_symbol(kPad, body + first_pad));
    if (kTable[byte] == kInvalid) return std::unexpected(invalid_symbol(byte, body + k));
    last_symbol = byte;
    values[symbols++] = kTable[byte];
  }
  if (n != 0 && symbols < 2) return std::unexpected("Invalid input length: " + std::to_string(n));
  // Padding is required: QQ and QQ= both end here, and only QQ== passes.
  if ((symbols + pads) % 4 != 0) return std::unexpected(std::string("Invalid padding"));

  // The values are packed against the top of the 32 bits, so output bytes are read from the top
  // down; two, three or four symbols yield one, two or three bytes.
  std::uint32_t bits = std::uint32_t{values[0]} << 26 | std::uint32_t{values[1]} << 20 |
                       std::uint32_t{values[2]} << 14 | std::uint32_t{values[3]} << 8;
  std::size_t bytes = symbols * 6 / 8;
  // Bits below the last whole byte must be zero, or several texts would decode to the same bytes.
  // For QR== bits is 0x41100000 and the mask 0x00ffffff, which leaves 0x00100000, a fault. Four
  // symbols leave no such bits.
  if (bits & (~std::uint32_t{0} >> (bytes * 8))) {
    return std::unexpected(invalid_last_symbol(last_symbol, body + symbols - 1));
  }
  for (std::size_t k = 0; k < bytes; ++k)
    out[o++] = static_cast<unsigned char>(bits >> (24 - 8 * k));
  return o;
}

}  // namespace

namespace detail {

bool kernel_available(Kernel kernel) {
  switch (kernel) {
    case Kernel::kScalar:
      return true;
#ifdef QUILLMAR_BASE64_X86
    case Kernel::kSsse3:
      return __builtin_cpu_supports("ssse3");
    case Kernel::kAvx2:
      return __builtin_cpu_supports("avx2");
#endif
    default:
      return false;
  }
}

// The CPU is asked once, on the first call; initialising a local static is thread-safe.
Kernel best_kernel() {
  static const Kernel best = kernel_available(Kernel::kAvx2)    ? Kernel::kAvx2
                             : kernel_available(Kernel::kSsse3) ? Kernel::kSsse3
                                                                : Kernel::kScalar;
  return best;
}

// Decodes with a single call to next(), so out must have room for the whole text; on a shortage
// the front of it may already have been written.
std::expected<std::size_t, std::string> decode_into_with(Kernel kernel, std::string_view in,
                                                         std::span<char> out) {
  Decoder decoder(in, kernel);
  auto written = decoder.next(out);
  if (written && !decoder.done()) {
    // out was smaller than decoded_capacity(in.size()).
    return std::unexpected(std::string("output buffer too small"));
  }
  return written;
}

}  // namespace detail

Decoder::Decoder(std::string_view in) : Decoder(in, detail::best_kernel()) {}

Decoder::Decoder(std::string_view in, detail::Kernel kernel)
    : in_(in), body_(body_length(in.size())), kernel_(kernel) {}

// Each call decodes as many whole groups as fit in out and returns the bytes written, going on
// from pos_ next time. With less than 3 bytes of room it makes no progress. A fault is kept and
// returned again by later calls; bytes decoded before it in the same call are not counted.
std::expected<std::size_t, std::string> Decoder::next(std::span<char> out_span) {
  if (!fault_.empty()) return std::unexpected(fault_);
  const auto* in = reinterpret_cast<const unsigned char*>(in_.data());
  auto* out = reinterpret_cast<unsigned char*>(out_span.data());
  const std::size_t n = in_.size();
  auto fail = [&](std::string text) {
    fault_ = std::move(text);
    return std::unexpected(fault_);
  };

  if (!started_) {
    started_ = true;
    if (auto fault = lone_trailing_fault(in_)) return fail(std::move(*fault));
  }
  if (done()) return 0;

  const std::size_t room = out_span.size();
  std::size_t o = 0;
  if (pos_ < body_) {
    // Room is counted in whole groups: 10 bytes hold three, so 12 symbols are taken and 9 bytes
    // written. This keeps pos_ a multiple of 4.
    const std::size_t end = pos_ + std::min(body_ - pos_, room / 3 * 4);
    std::size_t decoded = bulk_for(kernel_)(in + pos_, end - pos_, out, room);
    // Picks up the tail too short for a vector block, the part where spare room ran out, or the
    // block in which the kernel met a fault.
    decoded += bulk_scalar(in + pos_ + decoded, end - pos_ - decoded, out + decoded / 4 * 3, 0);
    if (pos_ + decoded < end) {
      // Needs no upper bound: the range is whole groups, so bulk_scalar() stops short only at a
      // group that holds an invalid byte.
      for (std::size_t i = pos_ + decoded;; ++i) {
        if (kTable[in[i]] == kInvalid) return fail(invalid_symbol(in[i], i));
      }
    }
    o = decoded / 4 * 3;
    pos_ = end;
  }
  // Asks for three bytes even if padding will make the group shorter; without them the group waits
  // for the next call.
  if (pos_ == body_ && room - o >= 3) {
    auto written = decode_last_group(in, n, body_, out, o);
    if (!written) return fail(std::move(written.error()));
    o = *written;
    pos_ = n;
  }
  return o;
}

std::expected<void, std::string> validate(std::string_view text) {
  return detail::validate_with(detail::best_kernel(), text);
}

namespace detail {

std::expected<void, std::string> validate_with(Kernel kernel, std::string_view text) {
  if (auto fault = lone_trailing_fault(text)) return std::unexpected(std::move(*fault));
  if (text.empty()) return {};
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t body = body_length(text.size());
  // Starts where the classifier stopped, so this loop covers both the short tail and a block with
  // a fault.
  for (std::size_t i = classify_for(kernel)(in, body); i < body; ++i) {
    if (kTable[in[i]] == kInvalid) return std::unexpected(invalid_symbol(in[i], i));
  }
  // Scratch space for the last group, which yields at most three bytes; they are thrown away.
  unsigned char last[3];
  if (auto checked = decode_last_group(in, text.size(), body, last, 0); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return {};
}

}  // namespace detail

std::expected<std::size_t, std::string> decode_into(std::string_view in, std::span<char> out) {
  return detail::decode_into_with(detail::best_kernel(), in, out);
}

std::expected<std::string, std::string> decode(std::string_view in) {
  std::string result;
  std::string error;
  // Avoids filling the buffer with zeros first. The callback can only return a length, so a fault
  // leaves through error and the length becomes 0.
  result.resize_and_overwrite(decoded_capacity(in.size()), [&](char* buffer, std::size_t size) {
    auto written = decode_into(in, std::span<char>(buffer, size));
    if (!written) {
      error = std::move(written.error());
      return std::size_t{0};
    }
    return *written;
  });
  // An empty error can stand for success because every fault text has words in it.
  if (!error.empty()) return std::unexpected(std::move(error));
  return result;
}

}  // namespace quillmar::base64
