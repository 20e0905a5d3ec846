// Seeded random request sequences on random register states, checked against the oracle:
// every successful call leaves registers whose effective map is the old map with the
// requests applied, within VCNT pairs; every failed call leaves the settings value (or the
// registers) exactly as they were.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "driver/mtrr/attribute_programming.h"
#include "driver/mtrr/register_access.h"
#include "tests/mtrr/mtrr_fixture.h"

namespace {

using namespace mtrr_test;
using sim::mtrr::Range;

// Gives [base, base + length) the type in an ascending gapless list.
std::vector<Range> Paint(const std::vector<Range> &map, uint64_t base, uint64_t length,
                         uint8_t type) {
  std::vector<Range> out;
  const uint64_t limit = base + length;
  for (const Range &r : map) {
    const uint64_t end = r.Base + r.Length;
    if (end <= base || r.Base >= limit) {
      out.push_back(r);
      continue;
    }
    if (r.Base < base) out.push_back({r.Base, base - r.Base, r.Type});
    if (r.Base <= base) out.push_back({base, length, type});
    if (end > limit) out.push_back({limit, end - limit, r.Type});
  }
  return sim::mtrr::Normalise(out);
}

class RequestMaker {
 public:
  RequestMaker(uint64_t seed, unsigned width) : rng_(seed), width_(width) {}

  TypedRange Next() {
    static const MemoryType kTypes[] = {UC, WC, WT, WP, WB};
    TypedRange r;
    r.Type = kTypes[rng_() % 5];
    const unsigned pick = rng_() % 100;
    if (pick < 15) {
      // Below 1 MiB, on a unit of the fixed registers, sometimes crossing 1 MiB.
      const uint64_t unit = std::vector<uint64_t>{0x1000, 0x4000, 0x10000}[rng_() % 3];
      r.Base = (rng_() % (MiB / unit)) * unit;
      r.Length = (1 + rng_() % 8) * unit;
      if (rng_() % 4 == 0) r.Length += MiB;
    } else {
      const unsigned bits = 12 + rng_() % (width_ - 13);
      const uint64_t top = 1ull << width_;
      r.Base = (rng_() % (top >> bits)) << bits;
      r.Length = (1 + rng_() % 3) << bits;
      if (r.Base + r.Length > top) r.Length = top - r.Base;
    }
    if (pick >= 95) {
      // Invalid on purpose: the call must fail and change nothing.
      switch (rng_() % 4) {
        case 0:
          r.Base |= 0x800;
          break;
        case 1:
          r.Length = 0;
          break;
        case 2:
          r.Type = 2 + rng_() % 2;
          break;
        case 3:
          r.Length = (1ull << width_) + 0x1000;
          break;
      }
    }
    return r;
  }
  unsigned Below(unsigned n) { return unsigned(rng_() % n); }

 private:
  std::mt19937_64 rng_;
  unsigned width_;
};

// The map the settings must give after the requests: what the registers gave (with the
// MTRRs on, as they are after any successful call), the requests painted over it in order.
std::vector<Range> ExpectedMap(const MtrrSettings &before, unsigned width, unsigned vcnt,
                               const std::vector<TypedRange> &requests) {
  MtrrSettings on = before;
  on.DefaultType |= 0xC00;
  std::vector<Range> map = sim::mtrr::EffectiveMap(ImageOf(on, width, vcnt));
  for (const auto &r : requests) map = Paint(map, r.Base, r.Length, uint8_t(r.Type));
  return map;
}

unsigned UsedPairs(const MtrrSettings &s, unsigned vcnt) {
  unsigned used = 0;
  for (unsigned i = 0; i < vcnt; ++i) used += (s.Variable[i].Mask & kMtrrPhysMaskValid) != 0;
  return used;
}

TEST(MtrrProperty, LayoutsReproduceTheirMapAndFailuresChangeNothing) {
  struct Processor {
    unsigned width, vcnt;
  } processors[] = {{36, 10}, {39, 10}, {46, 8}, {36, 4}, {52, 32}};
  unsigned successes = 0, failures = 0, registerModeChecks = 0;
  std::map<EFI_STATUS, unsigned> refusals;
  for (const auto &cpu : processors) {
    MtrrMachine m(Spec(cpu.width, cpu.vcnt));
    RequestMaker maker(cpu.width * 1000 + cpu.vcnt, cpu.width);
    const MtrrSettings blank = {};
    for (int trial = 0; trial < 600; ++trial) {
      MtrrSettings settings = blank;
      settings.DefaultType = std::vector<uint64_t>{0, 6, 4, 1}[maker.Below(4)];
      for (int step = 0, steps = 1 + maker.Below(6); step < steps; ++step) {
        std::vector<TypedRange> requests;
        for (unsigned k = 0, n = 1 + maker.Below(3); k < n; ++k) requests.push_back(maker.Next());
        const MtrrSettings before = settings;
        uint8_t scratch[0x4000];
        uint64_t size = sizeof scratch;
        const EFI_STATUS status = ApplyMemoryTypeRequests(
            &settings, scratch, &size, requests.data(), uint32_t(requests.size()));
        if (EFI_ERROR(status)) {
          ++failures;
          ++refusals[status];
          ASSERT_TRUE(SameBytes(settings, before)) << "status " << std::hex << status;
          continue;
        }
        ++successes;
        ASSERT_EQ(settings.DefaultType & 0xC00, 0xC00u);
        ASSERT_LE(UsedPairs(settings, cpu.vcnt), cpu.vcnt);
        for (unsigned i = cpu.vcnt; i < 32; ++i) ASSERT_EQ(settings.Variable[i].Mask, 0u);
        const auto got = sim::mtrr::EffectiveMap(ImageOf(settings, cpu.width, cpu.vcnt));
        const auto want = ExpectedMap(before, cpu.width, cpu.vcnt, requests);
        ASSERT_EQ(got, want) << "trial " << trial << " step " << step << "\n got  " << Describe(got)
                             << "\n want " << Describe(want);

        // The same call in register mode gives the same registers, inside the update sequence.
        if (trial % 10 == 0) {
          ++registerModeChecks;
          sim::mtrr::LoadSettings(m.Bsp(), before, cpu.vcnt);
          size = sizeof scratch;
          ASSERT_EQ(ApplyMemoryTypeRequests(nullptr, scratch, &size, requests.data(),
                                            uint32_t(requests.size())),
                    EFI_SUCCESS);
          MtrrSettings live = {};
          CaptureMtrrSettings(&live);
          ASSERT_EQ(std::memcmp(live.Fixed, settings.Fixed, sizeof live.Fixed), 0);
          ASSERT_EQ(std::memcmp(live.Variable, settings.Variable, sizeof live.Variable), 0);
          const auto faults = m.Faults();
          ASSERT_TRUE(faults.empty()) << faults.front();
        }
      }
    }
  }
  std::printf("%u successful calls, %u refused, %u in register mode\n", successes, failures,
              registerModeChecks);
  for (auto [status, n] : refusals)
    std::printf("  status 0x%llX: %u\n", (unsigned long long)status, n);
  EXPECT_GT(successes, 2000u);
  // Every kind of refusal was met.
  for (EFI_STATUS s : {EFI_UNSUPPORTED, EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES})
    EXPECT_GT(refusals[s], 10u) << std::hex << s;
}

}  // namespace
