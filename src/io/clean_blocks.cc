#include "io/clean_blocks.h"

#include <array>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define MIMEFIX_SCAN_X86 1
// The C library's header is C: clang takes its _Bool for no C++ type.
#if __has_include(<sys/platform/x86.h>) && !defined(__clang__)
#include <sys/platform/x86.h>
#endif
#endif

namespace {

std::size_t count_plain(const char* at, std::size_t blocks, const scan_rule& rule) {
  for (std::size_t block = 0; block < blocks; ++block, at += SCAN_BLOCK) {
    for (std::size_t i = 0; i < SCAN_BLOCK; ++i) {
      if (at[i] == '\n' && (at[i - 1] == '\r') != rule.to_crlf) return block;
      if (rule.stops && at[i - 1] == '\n' && at[i] == rule.first) return block;
    }
  }
  return blocks;
}

#ifdef MIMEFIX_SCAN_X86
// Each vector of bytes is compared together with the same loaded one byte
// earlier, so that a block is judged by one test of what it marks.
template <bool TO_CRLF, bool STOPS>
std::size_t count_sse2(const char* at, std::size_t blocks, char first) {
  const __m128i feed = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i stop = _mm_set1_epi8(first);
  for (std::size_t block = 0; block < blocks; ++block, at += SCAN_BLOCK) {
    __m128i marked = _mm_setzero_si128();
    for (std::size_t i = 0; i < SCAN_BLOCK; i += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + i));
      const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + i - 1));
      const __m128i feeds = _mm_cmpeq_epi8(bytes, feed);
      const __m128i after_cr = _mm_cmpeq_epi8(before, cr);
      marked = _mm_or_si128(marked, TO_CRLF ? _mm_andnot_si128(after_cr, feeds) : _mm_and_si128(after_cr, feeds));
      if (STOPS) marked = _mm_or_si128(marked, _mm_and_si128(_mm_cmpeq_epi8(before, feed), _mm_cmpeq_epi8(bytes, stop)));
    }
    if (_mm_movemask_epi8(marked) != 0) return block;
  }
  return blocks;
}

template <bool TO_CRLF, bool STOPS>
__attribute__((target("avx2"))) std::size_t count_avx2(const char* at, std::size_t blocks, char first) {
  const __m256i feed = _mm256_set1_epi8('\n');
  const __m256i cr = _mm256_set1_epi8('\r');
  const __m256i stop = _mm256_set1_epi8(first);
  for (std::size_t block = 0; block < blocks; ++block, at += SCAN_BLOCK) {
    __m256i marked = _mm256_setzero_si256();
    for (std::size_t i = 0; i < SCAN_BLOCK; i += 32) {
      const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + i));
      const __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + i - 1));
      const __m256i feeds = _mm256_cmpeq_epi8(bytes, feed);
      const __m256i after_cr = _mm256_cmpeq_epi8(before, cr);
      marked = _mm256_or_si256(marked, TO_CRLF ? _mm256_andnot_si256(after_cr, feeds) : _mm256_and_si256(after_cr, feeds));
      if (STOPS) {
        marked = _mm256_or_si256(marked, _mm256_and_si256(_mm256_cmpeq_epi8(before, feed), _mm256_cmpeq_epi8(bytes, stop)));
      }
    }
    if (!_mm256_testz_si256(marked, marked)) return block;
  }
  return blocks;
}

// The four kinds of rule, each with the tests it needs and no others.
template <std::size_t (*COUNT_TRUE_TRUE)(const char*, std::size_t, char),
          std::size_t (*COUNT_TRUE_FALSE)(const char*, std::size_t, char),
          std::size_t (*COUNT_FALSE_TRUE)(const char*, std::size_t, char),
          std::size_t (*COUNT_FALSE_FALSE)(const char*, std::size_t, char)>
std::size_t by_rule(const char* at, std::size_t blocks, const scan_rule& rule) {
  if (rule.to_crlf) return rule.stops ? COUNT_TRUE_TRUE(at, blocks, rule.first) : COUNT_TRUE_FALSE(at, blocks, rule.first);
  return rule.stops ? COUNT_FALSE_TRUE(at, blocks, rule.first) : COUNT_FALSE_FALSE(at, blocks, rule.first);
}

constexpr scan_way SSE2{"sse2", by_rule<count_sse2<true, true>, count_sse2<true, false>, count_sse2<false, true>,
                                        count_sse2<false, false>>};
constexpr scan_way AVX2{"avx2", by_rule<count_avx2<true, true>, count_avx2<true, false>, count_avx2<false, true>,
                                        count_avx2<false, false>>};
#endif

constexpr scan_way PLAIN{"plain", count_plain};

#ifdef MIMEFIX_SCAN_X86
// What the C library found when the process started; the compiler's own
// test asks the processor again at every start, which a virtual machine
// makes dear for a run over a few small files.
bool has_avx2() {
#ifdef CPU_FEATURE_ACTIVE
  return CPU_FEATURE_ACTIVE(AVX2);
#else
  return __builtin_cpu_supports("avx2");
#endif
}
#endif

// The ways this processor can run, found once.
struct ways {
  ways() {
    list[size++] = PLAIN;
#ifdef MIMEFIX_SCAN_X86
    list[size++] = SSE2;
    if (has_avx2()) list[size++] = AVX2;
#endif
  }
  std::array<scan_way, 3> list{};
  std::size_t size = 0;
};

const ways& found() {
  static const ways all;
  return all;
}

}  // namespace

std::span<const scan_way> scan_ways() { return {found().list.data(), found().size}; }

std::size_t clean_blocks(const char* at, std::size_t blocks, const scan_rule& rule) {
  static const auto count = found().list[found().size - 1].count;
  return count(at, blocks, rule);
}
