// The block searches of the print engine under the sanitizers. A block that reaches past the
// end of a text is no fault: its bytes may be poisoned, freed or written by another thread.
// The characters a search did look at are checked as if read one by one: the address
// sanitizer reports one of them that is not the text's to read, the thread sanitizer a write
// of another thread that races with reading them. Each test runs under its own sanitizer's
// preset (asan, tsan) and is skipped elsewhere.
#include "driver/text/text_runs.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

// The address sanitizer's, there only in its build (and called only there).
extern "C" void __asan_poison_memory_region(const volatile void *address, size_t size)
    __attribute__((weak));

namespace {

enum class Sanitizer { None, Address, Thread };

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr Sanitizer kSanitizer = Sanitizer::Address;
#elif __has_feature(thread_sanitizer)
constexpr Sanitizer kSanitizer = Sanitizer::Thread;
#else
constexpr Sanitizer kSanitizer = Sanitizer::None;
#endif
#else
constexpr Sanitizer kSanitizer = Sanitizer::None;
#endif

struct Search {
  const char *Name;
  bool Wide;
  UINT64 (*Length)(const UINT8 *text, bool wide, UINT64 limit);
};
const Search kSearches[] = {
    {"StringLength", false, text_runs::StringLength},
    {"StringLength, UCS-2", true, text_runs::StringLength},
    {"LiteralLength", false, text_runs::LiteralLength},
    {"LiteralLength, UCS-2", true, text_runs::LiteralLength},
};

// 26 letters and the terminator, 8-bit or UCS-2, at the start of an aligned buffer. A search
// looks at the first four characters one by one, then at the aligned block [0, 16), then at
// the group of blocks [16, 80), which holds the rest of the text, the terminator (at byte 26
// or 52) and bytes past it.
constexpr UINT64 kLetters = 26;
constexpr size_t kInside = 16;   // 8 bytes of the text that only the blocks read
constexpr size_t kPastEnd = 64;  // 8 bytes past the text's end that the blocks read

struct alignas(64) SearchedText {
  explicit SearchedText(bool wide) {
    for (UINT64 i = 0; i < kLetters; ++i) {
      if (wide) {
        Bytes[2 * i] = UINT8('a' + i);
      } else {
        Bytes[i] = UINT8('a' + i);
      }
    }
  }
  UINT8 Bytes[128] = {};
};

TEST(TextRunsUnderSanitizers, AddressSanitizerChecksTheCharactersLookedAtOnly) {
  if (kSanitizer != Sanitizer::Address) GTEST_SKIP() << "not built with AddressSanitizer";
  for (const Search &s : kSearches) {
    SCOPED_TRACE(s.Name);
    // Poisoned bytes past the end are read by a block, and not reported.
    EXPECT_EXIT(
        {
          auto text = std::make_unique<SearchedText>(s.Wide);
          __asan_poison_memory_region(text->Bytes + kPastEnd, 8);
          std::exit(s.Length(text->Bytes, s.Wide, 1000) == kLetters ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    // Poisoned characters of the text are.
    EXPECT_DEATH(
        {
          auto text = std::make_unique<SearchedText>(s.Wide);
          __asan_poison_memory_region(text->Bytes + kInside, 8);
          s.Length(text->Bytes, s.Wide, 1000);
          std::exit(0);
        },
        "use-after-poison");
  }
}

// Another thread writes 8 bytes at `offset` of the text (letters, which leave its length as it
// is), and this one then searches it with nothing that orders the two. Exits with 0 when the search
// found the text's length; the thread sanitizer's exit status (66) when it reported the race.
[[noreturn]] void SearchWhileAnotherThreadWrites(const Search &s, size_t offset) {
  auto text = std::make_unique<SearchedText>(s.Wide);
  std::atomic<bool> written{false};
  std::thread writer([&] {
    for (size_t i = 0; i < 8; ++i) text->Bytes[offset + i] = 'z';
    written.store(true, std::memory_order_relaxed);
  });
  while (!written.load(std::memory_order_relaxed)) std::this_thread::yield();
  const UINT64 length = s.Length(text->Bytes, s.Wide, 1000);
  writer.join();
  std::exit(length == kLetters ? 0 : 1);
}

bool ExitedWithFailure(int status) {
  return WIFEXITED(status) && WEXITSTATUS(status) != 0;
}

TEST(TextRunsUnderSanitizers, ThreadSanitizerChecksTheCharactersLookedAtOnly) {
  if (kSanitizer != Sanitizer::Thread) GTEST_SKIP() << "not built with ThreadSanitizer";
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the statement starts a thread
  for (const Search &s : kSearches) {
    SCOPED_TRACE(s.Name);
    EXPECT_EXIT(SearchWhileAnotherThreadWrites(s, kPastEnd), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(SearchWhileAnotherThreadWrites(s, kInside), ExitedWithFailure,
                "ThreadSanitizer: data race");
  }
}

}  // namespace
