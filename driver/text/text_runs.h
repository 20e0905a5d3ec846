// Runs of 8-bit or UCS-2 characters: the length of a terminated string and the literal run
// at the head of a format, searched sixteen bytes at a time, and the copies of runs between
// the two widths. The print engine spends its time here on long texts.
//
// A block is read whole only when it lies within one 4 KiB page, so it can reach past the
// end of the text (or before its start) but never into a page the text does not touch: a
// read there cannot fault where the text's own characters do not. Near the end of a page the
// blocks are the aligned ones, which cannot cross it.
#pragma once

#include "uefi/base.h"

namespace text_runs {

inline constexpr UINTN kPage = 4096;
inline constexpr UINTN kBlock = 16;
inline constexpr UINTN kGroup = 4 * kBlock;  // blocks looked at together
inline constexpr UINTN kShortRun = 4;        // characters looked at one by one first

typedef char Bytes __attribute__((vector_size(kBlock)));

template <typename W>
struct __attribute__((packed, may_alias)) Unaligned {
  W Value;
};
template <typename W>
inline W LoadWord(const UINT8 *p) {
  return reinterpret_cast<const Unaligned<W> *>(p)->Value;
}
template <typename W>
inline void StoreWord(UINT8 *p, W v) {
  reinterpret_cast<Unaligned<W> *>(p)->Value = v;
}
inline UINT16 Load16(const UINT8 *p) {
  return LoadWord<UINT16>(p);
}
inline void Store16(UINT8 *p, UINT16 v) {
  StoreWord(p, v);
}

// The character types, as lanes of a block.
template <typename C>
struct Lanes {
  typedef C Block __attribute__((vector_size(kBlock)));
  static constexpr UINTN kPerBlock = kBlock / sizeof(C);
};

inline bool GroupInPage(const UINT8 *p) {
  return (reinterpret_cast<UINTN>(p) & (kPage - 1)) <= kPage - kGroup;
}

// A whole block from any address. Past the end of a text the bytes are not the text's: they
// may be freed, unallocated, uninitialised or written by another processor, which the
// address, memory and thread sanitizers would report although the callers only look at lanes
// up to the text's end. The block is exempt from each of them; LookedAt reports instead the
// characters a search did look at.
template <typename B>
__attribute__((no_sanitize("address", "hwaddress", "memory", "thread"))) inline B LoadBlock(
    const UINT8 *p) {
  return reinterpret_cast<const Unaligned<B> *>(p)->Value;
}

// One bit per byte of the block: set where the lane of that byte was selected (all ones).
template <typename B>
inline UINT32 ByteMask(B selected) {
#if defined(__SSE2__)
  return static_cast<UINT32>(__builtin_ia32_pmovmskb128(reinterpret_cast<Bytes>(selected)));
#else
  const Bytes b = reinterpret_cast<Bytes>(selected);
  UINT32 mask = 0;
  for (UINTN i = 0; i < kBlock; ++i) mask |= static_cast<UINT32>(b[i] & 1) << i;
  return mask;
#endif
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PLATINIT_TEXT_RUNS_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define PLATINIT_TEXT_RUNS_TSAN 1
#endif
#endif
#if defined(PLATINIT_TEXT_RUNS_ASAN)
extern "C" void *__asan_region_is_poisoned(void *begin, size_t size);
extern "C" void __asan_report_load_n(void *address, size_t size);
#endif
#if defined(PLATINIT_TEXT_RUNS_TSAN)
extern "C" void __tsan_read_range(void *address, unsigned long size);
#endif

// The sanitizer sees the characters a run looked at, as if they had been read one by one:
// the address sanitizer reports the first that is not the text's to read, the thread
// sanitizer a write of another thread that races with reading them (or a text freed).
inline void LookedAt(const UINT8 *text, UINT64 bytes) {
#if defined(PLATINIT_TEXT_RUNS_ASAN)
  if (void *bad = __asan_region_is_poisoned(const_cast<UINT8 *>(text), bytes))
    __asan_report_load_n(bad, 1);
#elif defined(PLATINIT_TEXT_RUNS_TSAN)
  __tsan_read_range(const_cast<UINT8 *>(text), bytes);
#else
  (void)text;
  (void)bytes;
#endif
}

inline UINT16 LoadChar(const UINT8 *p, bool wide) {
  return wide ? Load16(p) : *p;
}

template <typename B>
inline B LaneMin(B a, B b) {
  return a < b ? a : b;
}

// What ends a search. A lane is a candidate when its Key is at most Highest; the keys of
// four blocks reduce to their lane minimum, so one test tells whether any of the four has a
// candidate. Ends then decides on the candidate character.

// The terminator ends a string.
struct EndsString {
  static constexpr UINT16 kHighest = 0;
  template <typename B>
  static B Key(B v) {
    return v;
  }
  static bool Ends(UINT16 c) { return c == 0; }
};

// The terminator, "%" and the two line ends end a literal run. "%" has the key 0, every
// other character itself, and the candidates are the keys up to 13; a candidate such as a
// tab does not end the run and is passed over.
struct EndsLiteral {
  static constexpr UINT16 kHighest = 13;
  template <typename B>
  static B Key(B v) {
    return v & ~reinterpret_cast<B>(v == '%');
  }
  static bool Ends(UINT16 c) {
    constexpr UINT64 ending = 1ull << 0 | 1ull << '\n' | 1ull << '\r' | 1ull << '%';
    return c < 64 && ((ending >> c) & 1) != 0;
  }
};

template <typename Stop, typename B>
inline UINT32 CandidateMask(B keys) {
  return ByteMask(keys <= Stop::kHighest);
}

// Characters of type C at `text` before the first that Stop ends on, looking at no more
// than `limit` of them (the result is at most `limit`).
template <typename C, typename Stop>
UINT64 Search(const UINT8 *text, UINT64 limit) {
  typedef typename Lanes<C>::Block Block;
  constexpr bool wide = sizeof(C) == 2;
  // The result of a search is where the next step of a print starts, so short runs, the
  // common case, are found one character at a time: the processor predicts those branches
  // instead of waiting for a block.
  UINT64 n = 0;
  for (; n < kShortRun; ++n) {
    if (n >= limit) return limit;
    if (Stop::Ends(LoadChar(text + n * sizeof(C), wide))) return n;
  }
  bool first = true;
  while (n < limit) {
    const UINT8 *p = text + n * sizeof(C);
    UINT64 mask = 0;  // a bit for each byte of a candidate, from p
    UINTN bytes;      // the bytes from p that were looked at
    if (!first && GroupInPage(p)) {
      const Block a = Stop::Key(LoadBlock<Block>(p));
      const Block b = Stop::Key(LoadBlock<Block>(p + kBlock));
      const Block c = Stop::Key(LoadBlock<Block>(p + 2 * kBlock));
      const Block d = Stop::Key(LoadBlock<Block>(p + 3 * kBlock));
      if (CandidateMask<Stop>(LaneMin(LaneMin(a, b), LaneMin(c, d))) != 0)
        mask = CandidateMask<Stop>(a) | UINT64(CandidateMask<Stop>(b)) << 16 |
               UINT64(CandidateMask<Stop>(c)) << 32 | UINT64(CandidateMask<Stop>(d)) << 48;
      bytes = kGroup;
    } else {
      // The aligned block that holds p, which cannot cross a page: first (most runs of a
      // format, and most strings, end within it), and near the end of a page. A UCS-2 text
      // at an odd address would not fit its lanes, and is read by character.
      first = false;
      const UINTN skew = reinterpret_cast<UINTN>(p) & (kBlock - 1);
      if (wide && (skew & 1) != 0) {
        if (Stop::Ends(LoadChar(p, wide))) return n;
        ++n;
        continue;
      }
      mask = CandidateMask<Stop>(Stop::Key(LoadBlock<Block>(p - skew))) >> skew;
      bytes = kBlock - skew;
    }
    if (mask == 0) {
      n += bytes / sizeof(C);
      continue;
    }
    n += static_cast<UINT64>(__builtin_ctzll(mask)) / sizeof(C);
    if (n < limit && Stop::Ends(LoadChar(text + n * sizeof(C), wide))) return n;
    ++n;  // a candidate that does not end the run, or one past the limit
  }
  return limit;
}

// Search, and the characters it looked at shown to the sanitizer: up to and including the
// one it stopped on.
template <typename C, typename Stop>
UINT64 Span(const UINT8 *text, UINT64 limit) {
  const UINT64 n = Search<C, Stop>(text, limit);
  LookedAt(text, (n < limit ? n + 1 : limit) * sizeof(C));
  return n;
}

inline UINT64 StringLength(const UINT8 *text, bool wide, UINT64 limit) {
  return wide ? Span<UINT16, EndsString>(text, limit) : Span<UINT8, EndsString>(text, limit);
}

inline UINT64 LiteralLength(const UINT8 *text, bool wide, UINT64 limit) {
  return wide ? Span<UINT16, EndsLiteral>(text, limit) : Span<UINT8, EndsLiteral>(text, limit);
}

// `bytes` bytes, from sizeof(W) to twice that, as two words that may overlap.
template <typename W>
inline void CopyTwoWords(UINT8 *to, const UINT8 *from, UINT64 bytes) {
  const W head = LoadWord<W>(from), tail = LoadWord<W>(from + bytes - sizeof(W));
  StoreWord(to, head);
  StoreWord(to + bytes - sizeof(W), tail);
}

// Most texts are a few bytes, and are moved without a loop; longer ones by the block copy.
inline void CopyBytes(UINT8 *to, const UINT8 *from, UINT64 bytes) {
  if (bytes > 16) {
    __builtin_memcpy(to, from, bytes);
  } else if (bytes >= 8) {
    CopyTwoWords<UINT64>(to, from, bytes);
  } else if (bytes >= 4) {
    CopyTwoWords<UINT32>(to, from, bytes);
  } else if (bytes >= 2) {
    CopyTwoWords<UINT16>(to, from, bytes);
  } else if (bytes == 1) {
    *to = *from;
  }
}

// `bytes` bytes of a pattern that repeats every one or two bytes (an even count for two).
// Words of it are stored from the start, and the last one ends at the end.
inline void RepeatBytes(UINT8 *to, UINT64 pattern, UINT64 bytes) {
  if (bytes >= 8) {
    for (UINT64 i = 0; i + 8 < bytes; i += 8) StoreWord(to + i, pattern);
    StoreWord(to + bytes - 8, pattern);
  } else if (bytes >= 4) {
    StoreWord(to, static_cast<UINT32>(pattern));
    StoreWord(to + bytes - 4, static_cast<UINT32>(pattern));
  } else if (bytes >= 2) {
    StoreWord(to, static_cast<UINT16>(pattern));
    StoreWord(to + bytes - 2, static_cast<UINT16>(pattern));
  } else if (bytes == 1) {
    *to = static_cast<UINT8>(pattern);
  }
}

// `n` characters from `from` to `to`, either of them 8-bit or UCS-2: a UCS-2 character
// keeps its low byte in 8-bit text, an 8-bit one is zero-extended in UCS-2 text.
inline void CopyChars(UINT8 *to, bool wideTo, const UINT8 *from, bool wideFrom, UINT64 n) {
  if (wideTo == wideFrom) {
    CopyBytes(to, from, n << wideTo);
  } else if (wideTo) {
    for (UINT64 i = 0; i < n; ++i) Store16(to + 2 * i, from[i]);
  } else {
    for (UINT64 i = 0; i < n; ++i) to[i] = from[2 * i];
  }
}

}  // namespace text_runs
