#include "base/json_scan.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quillmar::json {
namespace {

bool is_special(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

#if defined(__x86_64__)
// Long plain runs (a whole document in base64) are skipped 128 bytes a step. Returns a
// position at or after i before which every byte is plain; it stops early, without
// saying where, in a block that holds a special byte, and the exact loop of
// find_special_from takes over from there.
__attribute__((target("avx2"))) inline __m256i avx2_specials(const char* at) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  return _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')),
                                         _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'))),
                         _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(0x1F)), v));
}

__attribute__((target("avx2"))) std::size_t skip_plain_avx2(const char* p, std::size_t i,
                                                            std::size_t n) {
  for (; i + 128 <= n; i += 128) {
    const __m256i any =
        _mm256_or_si256(_mm256_or_si256(avx2_specials(p + i), avx2_specials(p + i + 32)),
                        _mm256_or_si256(avx2_specials(p + i + 64), avx2_specials(p + i + 96)));
    if (!_mm256_testz_si256(any, any)) break;
  }
  return i;
}
#endif

detail::Scan best_scan() {
  using detail::Scan;
  static const Scan best = detail::scan_available(Scan::kAvx2) ? Scan::kAvx2 : Scan::kPortable;
  return best;
}

std::size_t find_special_from(std::string_view text, std::size_t i, detail::Scan scan) {
  const char* p = text.data();
  const std::size_t n = text.size();
#if defined(__x86_64__)
  if (scan == detail::Scan::kAvx2 && n - i >= 1024) i = skip_plain_avx2(p, i, n);
#else
  static_cast<void>(scan);
#endif
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1F);
  auto mask16 = [&](const char* at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmpeq_epi8(_mm_min_epu8(v, control_max), v));
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
  };
  while (i + 32 <= n) {
    const unsigned mask = mask16(p + i) | (mask16(p + i + 16) << 16);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    i += 32;
  }
  if (i + 16 <= n) {
    const unsigned mask = mask16(p + i);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    i += 16;
  }
#else
  // Eight bytes a step: a byte is flagged when it is below 0x20 or equal to '"' or '\\'.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  while (i + 8 <= n) {
    std::uint64_t chunk;
    std::memcpy(&chunk, p + i, 8);
    const std::uint64_t quote = chunk ^ (kOnes * '"');
    const std::uint64_t backslash = chunk ^ (kOnes * '\\');
    const std::uint64_t found = ((chunk - kOnes * 0x20) & ~chunk) | ((quote - kOnes) & ~quote) |
                                ((backslash - kOnes) & ~backslash);
    if ((found & kHighs) != 0) {
      // Flags may be false past the first true one: find the exact byte, if any.
      for (std::size_t j = i; j < i + 8; ++j) {
        if (is_special(static_cast<unsigned char>(p[j]))) return j;
      }
    }
    i += 8;
  }
#endif
  while (i < n && !is_special(static_cast<unsigned char>(p[i]))) ++i;
  return i;
}

}  // namespace

std::size_t find_special(std::string_view text, std::size_t i) {
  return find_special_from(text, i, best_scan());
}

namespace detail {

bool scan_available(Scan scan) {
  switch (scan) {
    case Scan::kPortable:
      return true;
#if defined(__x86_64__)
    case Scan::kAvx2:
      return __builtin_cpu_supports("avx2");
#endif
    default:
      return false;
  }
}

std::size_t find_special_with(Scan scan, std::string_view text, std::size_t i) {
  return find_special_from(text, i, scan);
}

}  // namespace detail

}  // namespace quillmar::json
