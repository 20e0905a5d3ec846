// Pool and page allocation with every block tracked, invalid frees failing the run, and
// fault injection. Pages lie at addresses of the simulated map, the same on every run.
#include <sys/mman.h>

#include <cstring>

#include "sim/firmware/call_sites.h"
#include "sim/firmware/firmware_internal.h"

#ifndef MAP_FIXED_NOREPLACE
// Fallback for C library headers that lack the flag. A kernel too old to know it treats the
// address as a mere hint and may map elsewhere, which is why both users of the flag compare the
// returned address with the wanted one.
#define MAP_FIXED_NOREPLACE 0x100000
#endif

namespace sim {

namespace {

// Larger requests are refused with EFI_OUT_OF_RESOURCES instead of reaching the host
// allocator (a driver asking for that much has computed a wrong size).
constexpr size_t kMaxPoolBlock = size_t(1) << 30;
// 16 GiB in pages, 4194304 of them. The page count is checked against this before it is multiplied
// by the page size, so the byte count cannot overflow.
constexpr uint64_t kMaxPages = (uint64_t(1) << 34) / EFI_PAGE_SIZE;

// Decides which memory types a caller may allocate. Types from EfiMaxMemoryType up to 0x6FFFFFFF
// are refused, as are the types below it that describe a state of the map rather than an owner,
// such as free conventional memory.
bool ValidAllocationType(EFI_MEMORY_TYPE type) {
  // Compared as unsigned, so that values from 0x80000000 up count as large numbers even if the
  // enum is signed.
  uint32_t value = type;
  if (value >= 0x70000000u) return true;  // OEM and OS-vendor ranges
  if (value >= EfiMaxMemoryType) return false;
  return type != EfiConventionalMemory && type != EfiPersistentMemory &&
         type != EfiUnacceptedMemoryType;
}

// MAP_NORESERVE keeps the large reservation from being charged against the host's swap.
constexpr int kReserveFlags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;

// The host side of the page window, reserved once per process and inaccessible until pages
// are allocated, so that no other host mapping takes its addresses. Where the host already
// uses part of the window, each allocation is mapped on its own if its addresses are free.
bool WindowReserved() {
  // A function-local static runs the attempt once. The answer must not change afterwards, because
  // mapping and releasing both choose their flags by it.
  static const bool reserved = [] {
    constexpr uint64_t base = Firmware::kPageWindowBase;
    constexpr size_t bytes = Firmware::kPageWindowEnd - Firmware::kPageWindowBase;
    void *p = mmap(reinterpret_cast<void *>(base), bytes, PROT_NONE,
                   kReserveFlags | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED) return false;
    if (reinterpret_cast<uintptr_t>(p) != base) {  // kernel without FIXED_NOREPLACE: a hint
      munmap(p, bytes);
      return false;
    }
    return true;
  }();
  return reserved;
}

// Makes the range readable and writable at exactly `address`, or returns false with nothing left
// mapped. It does not look at pages_: within a reserved window MAP_FIXED silently replaces what is
// there, live simulated pages included, so callers must have found the range free first.
bool MapSimulatedPages(uint64_t address, uint64_t bytes) {
  void *at = reinterpret_cast<void *>(address);
  // MAP_FIXED is acceptable only because the reservation already owns these addresses. Without it,
  // the other flag makes the call fail instead of overwriting a foreign host mapping.
  const int fixed = WindowReserved() ? MAP_FIXED : MAP_FIXED_NOREPLACE;
  void *p = mmap(at, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | fixed, -1, 0);
  if (p == MAP_FAILED) return false;
  if (p != at) {
    munmap(p, bytes);
    return false;
  }
  return true;
}

}  // namespace

// With a reserved window the range is mapped over as inaccessible rather than unmapped: a late
// access then traps, and no other host mapping can settle there before the next allocation.
void ReleaseSimulatedPages(uint64_t address, uint64_t bytes) {
  void *at = reinterpret_cast<void *>(address);
  if (WindowReserved())
    mmap(at, bytes, PROT_NONE, kReserveFlags | MAP_FIXED, -1, 0);  // back to reserved
  else
    munmap(at, bytes);
}

// ---- Pool -------------------------------------------------------------------------------

void Firmware::FailAllocationNumber(uint64_t n) {
  // The plan receives the attempts made so far along with `n`; AllocatePoolAt later tests it with
  // the same running counter.
  pool_faults_.FailNumber(pool_stats_.Attempts, n);
}

void Firmware::FailAllocationsAfter(uint64_t n) {
  pool_faults_.FailAfter(pool_stats_.Attempts, n);
}

void Firmware::ClearAllocationFaults() {
  // Drops the plan only. The attempt counter runs on, so a plan set later starts from the current
  // count.
  pool_faults_ = FaultPlan{};
}

// Records a failure the fault plan caused, for pool and pages alike: `amount` is in bytes when
// `pages` is false and in pages when it is true. Genuine shortages are not logged here.
void Firmware::LogInjectedFailure(bool pages, uint64_t amount, EFI_MEMORY_TYPE type,
                                  const void *site) {
  InjectedAllocationFailure record;
  Stamp(record);
  record.Pages = pages;
  record.Amount = amount;
  record.Type = type;
  record.Site = site;
  record.Handler = running_handler_;
  injected_failures_.push_back(std::move(record));
}

// Allocates a pool block, fills it with fill_byte_ and enters it in pool_. `*buffer` is written
// only on success, so on failure the caller's variable keeps its old value.
EFI_STATUS Firmware::AllocatePoolAt(EFI_MEMORY_TYPE type, UINTN size, void **buffer,
                                    const void *site, const void *siteFrame) {
  if (buffer == nullptr || !ValidAllocationType(type)) return EFI_INVALID_PARAMETER;
  // Counted after the argument check and before the other refusals: a call with bad arguments uses
  // up no attempt number, while an oversized or failed one does.
  ++pool_stats_.Attempts;
  if (pool_faults_.Fails(pool_stats_.Attempts)) {
    ++pool_stats_.InjectedFailures;
    LogInjectedFailure(false, size, type, site);
    return EFI_OUT_OF_RESOURCES;
  }
  if (size > kMaxPoolBlock) return EFI_OUT_OF_RESOURCES;
  // A zero-byte request still takes one host byte, since malloc(0) may return null and pool_ needs
  // a distinct address as its key.
  void *block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) return EFI_OUT_OF_RESOURCES;
  std::memset(block, fill_byte_, size);
  PoolBlock record;
  record.Address = block;
  record.Size = size;
  record.Type = type;
  record.Serial = ++pool_serial_;
  Stamp(record, false);
  record.Site = site;
  record.Caller = CallingRoutine(site, siteFrame, pool_routines_);
  // The host may hand out an address that was freed before. Without this erase the address would
  // stand in both pool_ and freed_.
  freed_.erase(block);
  pool_[block] = record;
  ++pool_stats_.Allocations;
  pool_stats_.BytesHeld += size;
  pool_stats_.PeakBytesHeld = std::max(pool_stats_.PeakBytesHeld, pool_stats_.BytesHeld);
  *buffer = block;
  return EFI_SUCCESS;
}

// For a block from freed_ the phase text already carries the freeing phase, added by
// FreePoolChecked, so one sentence tells both.
static std::string DescribeBlock(const Firmware &fw, const PoolBlock &block) {
  return "block #" + std::to_string(block.Serial) + " of " + std::to_string(block.Size) +
         " bytes allocated in phase '" + block.Phase + "' from " + fw.SymbolName(block.Site);
}

// Frees a block only when `buffer` is exactly its start. Otherwise it builds a message from what
// is known of the address, a double free or a pointer into a live block, and reports it through
// machine_.Fault. A null pointer takes that path too.
EFI_STATUS Firmware::FreePoolChecked(void *buffer) {
  auto it = pool_.find(buffer);
  if (it != pool_.end()) {
    pool_stats_.BytesHeld -= it->second.Size;
    ++pool_stats_.Frees;
    // Copied before the erase, which invalidates `it`. The copy stays in freed_ so that a second
    // free can name the block.
    PoolBlock freedBlock = it->second;
    freedBlock.Phase += " (freed in phase '" + phase_ + "')";
    freed_[buffer] = freedBlock;
    pool_.erase(it);
    std::free(buffer);
    return EFI_SUCCESS;
  }
  ++pool_stats_.InvalidFrees;
  std::string where = PointerText(buffer);
  std::string message;
  if (auto old = freed_.find(buffer); old != freed_.end()) {
    message = "FreePool(" + where + ") in phase '" + phase_ + "': double free of " +
              DescribeBlock(*this, old->second);
  } else {
    message = "FreePool(" + where + ") in phase '" + phase_ + "': not a block of the pool";
    // Name the block the pointer lies inside, if any.
    auto next = pool_.upper_bound(buffer);
    // upper_bound gives the first block starting above the pointer, so the one before it is the
    // only candidate to contain it.
    if (next != pool_.begin()) {
      const PoolBlock &block = std::prev(next)->second;
      auto start = reinterpret_cast<uintptr_t>(block.Address);
      auto address = reinterpret_cast<uintptr_t>(buffer);
      if (address > start && address < start + std::max<size_t>(block.Size, 1))
        message += " (it points " + std::to_string(address - start) + " bytes into " +
                   DescribeBlock(*this, block) + ")";
    }
  }
  machine_.Fault(message);
  return EFI_INVALID_PARAMETER;
}

// pool_ is ordered by host address, which can differ between runs; sorting by serial gives
// allocation order instead.
std::vector<PoolBlock> Firmware::HeldBlocks() const {
  std::vector<PoolBlock> held;
  for (const auto &[address, block] : pool_) held.push_back(block);
  std::sort(held.begin(), held.end(),
            [](const PoolBlock &a, const PoolBlock &b) { return a.Serial < b.Serial; });
  return held;
}

// ---- Pages ------------------------------------------------------------------------------

void Firmware::FailPageAllocationNumber(uint64_t n) {
  // Pages have their own plan and attempt counter, so pool allocations do not shift the number
  // counted here.
  page_faults_.FailNumber(page_stats_.Attempts, n);
}

void Firmware::FailPageAllocationsAfter(uint64_t n) {
  page_faults_.FailAfter(page_stats_.Attempts, n);
}

void Firmware::ClearPageAllocationFaults() {
  page_faults_ = FaultPlan{};
}

// `*memory` is input as well as output: the highest allowed address for AllocateMaxAddress, the
// wanted start for AllocateAddress, and unread for AllocateAnyPages. It is overwritten only on
// success.
EFI_STATUS Firmware::AllocatePagesImpl(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType,
                                       UINTN pages, EFI_PHYSICAL_ADDRESS *memory,
                                       const void *site) {
  if (memory == nullptr || type >= MaxAllocateType || !ValidAllocationType(memoryType))
    return EFI_INVALID_PARAMETER;
  // Zero pages is refused rather than handing out an empty range.
  if (pages == 0) return EFI_INVALID_PARAMETER;
  ++page_stats_.Attempts;
  if (page_faults_.Fails(page_stats_.Attempts)) {
    ++page_stats_.InjectedFailures;
    LogInjectedFailure(true, pages, memoryType, site);
    return EFI_OUT_OF_RESOURCES;
  }
  if (pages > kMaxPages) return EFI_OUT_OF_RESOURCES;
  const uint64_t bytes = uint64_t(pages) * EFI_PAGE_SIZE;
  // `bound` ends up in the record's MaxAddress: the caller's limit or fixed address, and 0 for
  // AllocateAnyPages.
  EFI_PHYSICAL_ADDRESS address = 0, bound = 0;
  switch (type) {
    case AllocateAnyPages:
      address = FindFreePages(bytes, ~uint64_t(0));
      if (address == 0) return EFI_OUT_OF_RESOURCES;
      break;
    case AllocateMaxAddress:
      bound = *memory;
      address = FindFreePages(bytes, bound);
      if (address == 0) return EFI_OUT_OF_RESOURCES;
      break;
    case AllocateAddress:
      bound = *memory;
      // A misaligned address gets the same answer as one that is taken or outside the usable
      // regions.
      if ((bound & (EFI_PAGE_SIZE - 1)) != 0 || !PagesAreFree(bound, bytes)) return EFI_NOT_FOUND;
      address = bound;
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  if (!MapSimulatedPages(address, bytes)) {
    machine_.Fault("AllocatePages in phase '" + phase_ +
                   "': the host cannot map simulated address " + HexText(address) + " (" +
                   std::to_string(pages) + " page(s)); another mapping of this process holds it");
    return EFI_OUT_OF_RESOURCES;
  }
  void *p = reinterpret_cast<void *>(address);
  std::memset(p, fill_byte_, bytes);
  PageBlock record;
  record.Address = reinterpret_cast<uintptr_t>(p);
  record.Pages = pages;
  record.Type = memoryType;
  record.AllocateType = type;
  record.MaxAddress = bound;
  record.Serial = ++page_serial_;
  Stamp(record, false);
  record.Site = site;
  pages_[record.Address] = record;
  ++page_stats_.Allocations;
  page_stats_.PagesHeld += pages;
  *memory = record.Address;
  return EFI_SUCCESS;
}

// Gives back all or part of one driver allocation. A range running from one allocation into the
// next is refused even if both are held, and so are the firmware's own pages.
EFI_STATUS Firmware::FreePagesImpl(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  if ((memory & (EFI_PAGE_SIZE - 1)) != 0 || pages == 0 || pages > kMaxPages)
    return EFI_INVALID_PARAMETER;
  uint64_t end = memory + pages * EFI_PAGE_SIZE;
  auto next = pages_.upper_bound(memory);
  if (next != pages_.begin()) {
    auto it = std::prev(next);
    // A copy, because the entry is erased before the head and tail are built from it.
    PageBlock block = it->second;
    uint64_t blockEnd = block.Address + block.Pages * EFI_PAGE_SIZE;
    if (memory >= block.Address && end <= blockEnd && !block.ByFirmware) {
      // Freeing part of an allocation keeps the rest of it as its own range.
      pages_.erase(it);
      ReleaseSimulatedPages(memory, pages * EFI_PAGE_SIZE);
      // Freeing one page at 0x11000 from four pages at 0x10000 leaves a head of one page at
      // 0x10000 and a tail of two at 0x12000. Both keep the original serial and site.
      if (memory > block.Address) {
        PageBlock head = block;
        head.Pages = (memory - block.Address) / EFI_PAGE_SIZE;
        pages_[head.Address] = head;
      }
      if (end < blockEnd) {
        PageBlock tail = block;
        tail.Address = end;
        tail.Pages = (blockEnd - end) / EFI_PAGE_SIZE;
        pages_[tail.Address] = tail;
      }
      ++page_stats_.Frees;
      page_stats_.PagesHeld -= pages;
      return EFI_SUCCESS;
    }
  }
  ++page_stats_.InvalidFrees;
  machine_.Fault("FreePages(" + HexText(memory) + ", " + std::to_string(pages) + ") in phase '" +
                 phase_ + "': the range was not allocated with AllocatePages");
  return EFI_NOT_FOUND;
}

// Lists the page-aligned ranges that allocations may use, taken from gcd_ and clipped to the page
// window. Touching ranges are merged so that one allocation can span them, which relies on gcd_
// being in address order.
std::vector<std::pair<uint64_t, uint64_t>> Firmware::PageRegions() const {
  std::vector<std::pair<uint64_t, uint64_t>> regions;
  auto collect = [&](EFI_GCD_MEMORY_TYPE wanted) {
    for (const auto &d : gcd_) {
      if (d.GcdMemoryType != wanted) continue;
      uint64_t base = std::max(d.BaseAddress, kPageWindowBase);
      uint64_t end = std::min(d.BaseAddress + d.Length, kPageWindowEnd);
      // Rounds inward, so a partial page is never offered: 0x1800 to 0x4800 becomes 0x2000 to
      // 0x4000.
      base = (base + EFI_PAGE_SIZE - 1) & ~(EFI_PAGE_SIZE - 1);
      end &= ~(EFI_PAGE_SIZE - 1);
      if (base >= end) continue;
      if (!regions.empty() && regions.back().second == base)  // descriptors split by attributes
        regions.back().second = end;
      else
        regions.emplace_back(base, end);
    }
  };
  collect(EfiGcdMemoryTypeSystemMemory);
  if (regions.empty()) collect(EfiGcdMemoryTypeNonExistent);  // a map without memory there
  return regions;
}

// Searches from the highest region downwards for `bytes` of free space whose last byte is not
// above `last`. Returns 0 when nothing fits.
EFI_PHYSICAL_ADDRESS Firmware::FindFreePages(uint64_t bytes, uint64_t last) const {
  const auto regions = PageRegions();
  for (auto region = regions.rbegin(); region != regions.rend(); ++region) {
    const auto [base, end] = *region;
    if (last < base) continue;
    // `last` is inclusive, hence the + 1: 0x15FFF gives a top of 0x16000, while 0x15800 gives
    // 0x15000. Comparing offsets first keeps `last + 1` from overflowing when AllocateAnyPages
    // passes the largest value.
    uint64_t top = last - base < end - base ? (last + 1) & ~(EFI_PAGE_SIZE - 1) : end;
    while (top - base >= bytes) {
      const uint64_t candidate = top - bytes;
      // The allocation that starts highest below `top` is the only one that can overlap.
      auto next = pages_.lower_bound(top);
      if (next == pages_.begin()) return candidate;
      const PageBlock &below = std::prev(next)->second;
      if (below.Address + below.Pages * EFI_PAGE_SIZE <= candidate) return candidate;
      if (below.Address < base) break;
      // Retry just below the obstacle. For 0x2000 bytes under 0x15000 with a page held at 0x14000,
      // the candidate 0x13000 collides, top drops to 0x14000 and the next candidate is 0x12000.
      top = below.Address;
    }
  }
  return 0;
}

// The range must fit into a single region and meet no held block, the firmware's included. As
// blocks do not overlap, checking the one that starts highest below the range's end is enough.
bool Firmware::PagesAreFree(EFI_PHYSICAL_ADDRESS address, uint64_t bytes) const {
  bool inside = false;
  for (const auto &[base, end] : PageRegions())
    inside |= address >= base && address < end && bytes <= end - address;
  if (!inside) return false;
  auto next = pages_.lower_bound(address + bytes);
  if (next == pages_.begin()) return true;
  const PageBlock &below = std::prev(next)->second;
  return below.Address + below.Pages * EFI_PAGE_SIZE <= address;
}

// Allocates pages for the firmware itself: zeroed, without fault injection or statistics, and
// marked ByFirmware so that FreePagesImpl refuses them. It takes the lowest gap in the window,
// while driver allocations come from the top, and does not consult PageRegions. Returns 0 on
// failure.
EFI_PHYSICAL_ADDRESS Firmware::AllocateFirmwarePages(uint64_t pages, EFI_MEMORY_TYPE type) {
  if (pages == 0 || pages > kMaxPages) return 0;
  const uint64_t bytes = pages * EFI_PAGE_SIZE;
  uint64_t candidate = kPageWindowBase;
  for (const auto &[address, block] : pages_) {
    // pages_ is in address order, so the first block starting at or beyond the candidate's end
    // proves the gap is wide enough. With pages 0, 1 and 3 of the window taken, one page lands at
    // 2 and two pages at 4.
    if (address >= candidate + bytes) break;
    candidate = std::max(candidate, address + block.Pages * EFI_PAGE_SIZE);
  }
  if (candidate + bytes > kPageWindowEnd || !MapSimulatedPages(candidate, bytes)) return 0;
  std::memset(reinterpret_cast<void *>(candidate), 0, bytes);
  PageBlock record;
  record.Address = candidate;
  record.Pages = pages;
  record.Type = type;
  record.ByFirmware = true;
  Stamp(record, false);
  pages_[candidate] = record;
  return candidate;
}

// Frees a whole firmware block by its exact start, with the length taken from its record. Other
// addresses, driver allocations among them, are ignored.
void Firmware::FreeFirmwarePages(EFI_PHYSICAL_ADDRESS address) {
  auto it = pages_.find(address);
  if (it == pages_.end() || !it->second.ByFirmware) return;
  ReleaseSimulatedPages(address, it->second.Pages * EFI_PAGE_SIZE);
  pages_.erase(it);
}

// Lists the driver's pages only, so ReclaimBootServicesMemory, which walks this list, leaves the
// firmware's own pages unpoisoned.
std::vector<PageBlock> Firmware::HeldPages() const {
  std::vector<PageBlock> held;
  for (const auto &[address, block] : pages_)
    if (!block.ByFirmware) held.push_back(block);
  // The pieces of a partly freed allocation share one serial, so the address settles their order.
  std::sort(held.begin(), held.end(), [](const PageBlock &a, const PageBlock &b) {
    return a.Serial != b.Serial ? a.Serial < b.Serial : a.Address < b.Address;
  });
  return held;
}

}  // namespace sim
