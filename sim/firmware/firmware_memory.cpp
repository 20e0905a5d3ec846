// Pool and page allocation with every block tracked, invalid frees failing the run, and
// fault injection.
#include <sys/mman.h>

#include <cstring>

#include "sim/firmware/firmware_internal.h"

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

namespace sim {

namespace {

// Larger requests are refused with EFI_OUT_OF_RESOURCES instead of reaching the host
// allocator (a driver asking for that much has computed a wrong size).
constexpr size_t kMaxPoolBlock = size_t(1) << 30;
constexpr uint64_t kMaxPages = (uint64_t(1) << 34) / EFI_PAGE_SIZE;

bool ValidAllocationType(EFI_MEMORY_TYPE type) {
  uint32_t value = type;
  if (value >= 0x70000000u) return true;  // OEM and OS-vendor ranges
  if (value >= EfiMaxMemoryType) return false;
  return type != EfiConventionalMemory && type != EfiPersistentMemory &&
         type != EfiUnacceptedMemoryType;
}

void *MapAt(uint64_t address, size_t bytes) {
  void *p = mmap(reinterpret_cast<void *>(address), bytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  if (reinterpret_cast<uintptr_t>(p) != address) {  // kernel without FIXED_NOREPLACE: a hint
    munmap(p, bytes);
    return nullptr;
  }
  return p;
}

void *MapAnywhere(size_t bytes, bool low) {
  void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | (low ? MAP_32BIT : 0), -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// Pages ending at or below `max` (inclusive last byte): the low mapping first, then a
// bounded downward search of fixed addresses.
void *MapBelow(uint64_t max, size_t bytes) {
  if (max >= (uint64_t(1) << 47)) return MapAnywhere(bytes, false);
  for (bool low : {false, true}) {
    void *p = MapAnywhere(bytes, low);
    if (p == nullptr) continue;
    if (reinterpret_cast<uintptr_t>(p) + bytes - 1 <= max) return p;
    munmap(p, bytes);
  }
  if (max + 1 < bytes) return nullptr;
  constexpr uint64_t kStep = 2ull << 20;
  uint64_t candidate = (max + 1 - bytes) & ~(EFI_PAGE_SIZE - 1);
  for (int attempt = 0; attempt < 1024 && candidate >= 0x10000; ++attempt) {
    if (void *p = MapAt(candidate, bytes)) return p;
    if (candidate < kStep) break;
    candidate = (candidate - kStep) & ~(kStep - 1);
  }
  return nullptr;
}

}  // namespace

// ---- Pool -------------------------------------------------------------------------------

void Firmware::FailAllocationNumber(uint64_t n) {
  pool_faults_.FailNumber(pool_stats_.Attempts, n);
}

void Firmware::FailAllocationsAfter(uint64_t n) {
  pool_faults_.FailAfter(pool_stats_.Attempts, n);
}

void Firmware::ClearAllocationFaults() {
  pool_faults_ = FaultPlan{};
}

void Firmware::LogInjectedFailure(bool pages, uint64_t amount, EFI_MEMORY_TYPE type, const void *site) {
  InjectedAllocationFailure record;
  Stamp(record);
  record.Pages = pages;
  record.Amount = amount;
  record.Type = type;
  record.Site = site;
  record.Handler = running_handler_;
  injected_failures_.push_back(std::move(record));
}

EFI_STATUS Firmware::AllocatePoolAt(EFI_MEMORY_TYPE type, UINTN size, void **buffer,
                                    const void *site) {
  if (buffer == nullptr || !ValidAllocationType(type)) return EFI_INVALID_PARAMETER;
  ++pool_stats_.Attempts;
  if (pool_faults_.Fails(pool_stats_.Attempts)) {
    ++pool_stats_.InjectedFailures;
    LogInjectedFailure(false, size, type, site);
    return EFI_OUT_OF_RESOURCES;
  }
  if (size > kMaxPoolBlock) return EFI_OUT_OF_RESOURCES;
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
  freed_.erase(block);
  pool_[block] = record;
  ++pool_stats_.Allocations;
  pool_stats_.BytesHeld += size;
  pool_stats_.PeakBytesHeld = std::max(pool_stats_.PeakBytesHeld, pool_stats_.BytesHeld);
  *buffer = block;
  return EFI_SUCCESS;
}

static std::string DescribeBlock(const Firmware &fw, const PoolBlock &block) {
  return "block #" + std::to_string(block.Serial) + " of " + std::to_string(block.Size) +
         " bytes allocated in phase '" + block.Phase + "' from " + fw.SymbolName(block.Site);
}

EFI_STATUS Firmware::FreePoolChecked(void *buffer) {
  auto it = pool_.find(buffer);
  if (it != pool_.end()) {
    pool_stats_.BytesHeld -= it->second.Size;
    ++pool_stats_.Frees;
    PoolBlock freedBlock = it->second;
    freedBlock.Phase += " (freed in phase '" + phase_ + "')";
    freed_[buffer] = freedBlock;
    pool_.erase(it);
    std::free(buffer);
    return EFI_SUCCESS;
  }
  ++pool_stats_.InvalidFrees;
  std::string where = HexText(reinterpret_cast<uintptr_t>(buffer));
  std::string message;
  if (auto old = freed_.find(buffer); old != freed_.end()) {
    message = "FreePool(" + where + ") in phase '" + phase_ + "': double free of " +
              DescribeBlock(*this, old->second);
  } else {
    message = "FreePool(" + where + ") in phase '" + phase_ + "': not a block of the pool";
    // Name the block the pointer lies inside, if any.
    auto next = pool_.upper_bound(buffer);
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

std::vector<PoolBlock> Firmware::HeldBlocks() const {
  std::vector<PoolBlock> held;
  for (const auto &[address, block] : pool_) held.push_back(block);
  std::sort(held.begin(), held.end(),
            [](const PoolBlock &a, const PoolBlock &b) { return a.Serial < b.Serial; });
  return held;
}

// ---- Pages ------------------------------------------------------------------------------

void Firmware::FailPageAllocationNumber(uint64_t n) {
  page_faults_.FailNumber(page_stats_.Attempts, n);
}

void Firmware::FailPageAllocationsAfter(uint64_t n) {
  page_faults_.FailAfter(page_stats_.Attempts, n);
}

void Firmware::ClearPageAllocationFaults() {
  page_faults_ = FaultPlan{};
}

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
  size_t bytes = size_t(pages) * EFI_PAGE_SIZE;
  void *p = nullptr;
  EFI_PHYSICAL_ADDRESS bound = 0;
  switch (type) {
    case AllocateAnyPages:
      p = MapAnywhere(bytes, false);
      if (p == nullptr) return EFI_OUT_OF_RESOURCES;
      break;
    case AllocateMaxAddress:
      bound = *memory;
      p = MapBelow(bound, bytes);
      if (p == nullptr) return EFI_OUT_OF_RESOURCES;
      break;
    case AllocateAddress:
      bound = *memory;
      if ((bound & (EFI_PAGE_SIZE - 1)) != 0) return EFI_NOT_FOUND;
      p = MapAt(bound, bytes);
      if (p == nullptr) return EFI_NOT_FOUND;
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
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

EFI_STATUS Firmware::FreePagesImpl(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  if ((memory & (EFI_PAGE_SIZE - 1)) != 0 || pages == 0 || pages > kMaxPages)
    return EFI_INVALID_PARAMETER;
  uint64_t end = memory + pages * EFI_PAGE_SIZE;
  auto next = pages_.upper_bound(memory);
  if (next != pages_.begin()) {
    auto it = std::prev(next);
    PageBlock block = it->second;
    uint64_t blockEnd = block.Address + block.Pages * EFI_PAGE_SIZE;
    if (memory >= block.Address && end <= blockEnd) {
      // Freeing part of an allocation keeps the rest of it as its own range.
      pages_.erase(it);
      munmap(reinterpret_cast<void *>(memory), pages * EFI_PAGE_SIZE);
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

std::vector<PageBlock> Firmware::HeldPages() const {
  std::vector<PageBlock> held;
  for (const auto &[address, block] : pages_) held.push_back(block);
  std::sort(held.begin(), held.end(), [](const PageBlock &a, const PageBlock &b) {
    return a.Serial != b.Serial ? a.Serial < b.Serial : a.Address < b.Address;
  });
  return held;
}

}  // namespace sim
