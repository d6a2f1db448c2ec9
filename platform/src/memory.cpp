// Tagged nonpaged-pool memory. Every block is tracked by address with its
// owner, size, tag and call site, sits between guard bytes, and is handed
// out poisoned (0xCD) so reliance on zeroed memory shows. Freed blocks are
// filled with 0xDD and held in a quarantine before they go back to the heap,
// so a late write is found when the block leaves it. Under the address
// sanitizer the guards and the quarantined blocks are poisoned as well, and
// any touch of them is reported with the model's rule name and the block's
// allocation and free sites. The pool has a budget: allocations fail once
// the live blocks would exceed it, as a real pool runs dry.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "internal.h"
#include "ordered_bases.h"

#if defined(__SANITIZE_ADDRESS__)
#define TAV_MODEL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAV_MODEL_ASAN 1
#endif
#endif
#ifndef TAV_MODEL_ASAN
#define TAV_MODEL_ASAN 0
#endif

#if TAV_MODEL_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define TAV_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define TAV_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define TAV_POISON(p, n) ((void)(p), (void)(n))
#define TAV_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace tavmodel {

namespace {

constexpr size_t kGuard = 16;  // keeps the user area 16-byte aligned
constexpr unsigned char kGuardByte = 0xFD;
constexpr unsigned char kFreshByte = 0xCD;
constexpr unsigned char kFreedByte = 0xDD;
// Nonpaged pool never satisfies requests this large; refusing them keeps a
// miscomputed length from exhausting the test machine.
constexpr UINT kLargestBlock = 256u << 20;
// Freed blocks stay poisoned in the quarantine until it holds more than
// this many bytes (or blocks); the oldest go back to the heap first.
constexpr size_t kQuarantineBytes = 8u << 20;
constexpr size_t kQuarantineBlocks = 16384;

struct FreedBlock {
  BlockInfo block;
  const void* freeSite = nullptr;
  // The heap's own pointer, so a leak checker sees the block as held.
  void* raw = nullptr;
};

struct MemoryTable {
  std::mutex mu;
  AddressMap<BlockInfo> blocks;             // keyed by user address
  AddressMap<size_t> liveByOwner;           // blocks each owner holds
  detail::OrderedBases<BlockInfo> ordered;  // the same, for Containing
  std::deque<FreedBlock> quarantine;        // oldest first
  size_t quarantineBytes = 0;
  uint64_t liveBytes = 0;
  uint64_t budget = kDefaultPoolBudget;
  uint64_t attempts = 0;
  AllocFaults faults;
  uint64_t nthTarget = 0;  // attempt number that fails (0: none)
};

// Never destroyed: blocks still held at exit (the quarantine's) stay
// reachable for the leak checker, and late frees find the table.
MemoryTable& Table() {
  static MemoryTable& t = *new MemoryTable;
  return t;
}

unsigned char* RawOf(const BlockInfo& b) {
  return static_cast<unsigned char*>(b.base) - kGuard;
}

bool GuardIntact(const unsigned char* g) {
  static_assert(kGuard == 16);
  constexpr uint64_t kWord = 0x0101010101010101ull * kGuardByte;
  uint64_t w[2];
  std::memcpy(w, g, sizeof(w));
  return w[0] == kWord && w[1] == kWord;
}

// Returns a description of the first damaged guard, or nullptr.
const char* DamagedGuard(const BlockInfo& b) {
  unsigned char* raw = RawOf(b);
  TAV_UNPOISON(raw, kGuard);
  TAV_UNPOISON(raw + kGuard + b.size, kGuard);
  if (!GuardIntact(raw)) return "before";
  if (!GuardIntact(raw + kGuard + b.size)) return "after";
  return nullptr;
}

size_t RawSize(const BlockInfo& b) { return b.size + 2 * kGuard; }

// The guard zones are the pool's own: no access of the driver may reach
// them, only the model's check at free time.
void PoisonGuards(const BlockInfo& b) {
  unsigned char* raw = RawOf(b);
  TAV_POISON(raw, kGuard);
  TAV_POISON(raw + kGuard + b.size, kGuard);
}

// Back to the heap without any check (reset, eviction after the check).
void ReleaseRaw(const BlockInfo& b) {
  unsigned char* raw = RawOf(b);
  TAV_UNPOISON(raw, RawSize(b));
  std::free(raw);
}

// "name+0x12 file:line" for a code address where the sanitizer runtime can
// symbolize it, else the bare address.
std::string SiteText(const void* pc) {
  char text[512];
  std::snprintf(text, sizeof(text), "%p", pc);
#if TAV_MODEL_ASAN
  if (pc != nullptr) {
    char sym[448] = {};
    __sanitizer_symbolize_pc(const_cast<void*>(pc), "%f %S", sym, sizeof(sym));
    if (sym[0] != 0) std::snprintf(text, sizeof(text), "%p (%s)", pc, sym);
  }
#endif
  return text;
}

// Offset of the first byte of a quarantined block that is no longer 0xDD,
// or -1 when it is intact.
[[maybe_unused]] long LateWriteOffset(const FreedBlock& f) {
  unsigned char* raw = RawOf(f.block);
  const size_t n = RawSize(f.block);  // a multiple of 8 only by chance
  TAV_UNPOISON(raw, n);
  constexpr uint64_t kWord = 0x0101010101010101ull * kFreedByte;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, raw + i, 8);
    if (w != kWord) break;
  }
  for (; i < n; ++i) {
    if (raw[i] != kFreedByte) return static_cast<long>(i) - long{kGuard};
  }
  TAV_POISON(raw, n);
  return -1;
}

[[maybe_unused]] void ReportLateWrite(const FreedBlock& f, long offset) {
  ReportBreach("memory.use_after_free",
               "block %p of %zu bytes with tag '%s' (allocated from %s, "
               "freed from %s) was written at offset %ld after it was freed",
               f.block.base, f.block.size, detail::TagText(f.block.tag).c_str(),
               SiteText(f.block.callSite).c_str(), SiteText(f.freeSite).c_str(),
               offset);
}

bool Contains(const BlockInfo& b, const void* p) {
  const auto* base = static_cast<const unsigned char*>(b.base);
  const auto* q = static_cast<const unsigned char*>(p);
  return q >= base && q < base + (b.size ? b.size : 1);
}

// The block containing p (caller holds the table lock).
const BlockInfo* Containing(MemoryTable& t, const void* p) {
  if (const BlockInfo* b = t.blocks.Find(p)) return b;
  return t.ordered.Find(p, t.blocks, Contains);
}

// Entered and removed with the block, so that a leak check of an owner
// that holds nothing costs one lookup (caller holds the table lock).
void CountBlock(MemoryTable& t, NDIS_HANDLE owner) {
  size_t* n = t.liveByOwner.Find(owner);
  if (n != nullptr) {
    ++*n;
  } else {
    t.liveByOwner.Put(owner, 1);
  }
}
void UncountBlock(MemoryTable& t, NDIS_HANDLE owner) {
  size_t* n = t.liveByOwner.Find(owner);
  if (--*n == 0) t.liveByOwner.Erase(owner);
}
size_t BlocksOf(const MemoryTable& t, NDIS_HANDLE owner) {
  const size_t* n = t.liveByOwner.Find(owner);
  return n == nullptr ? 0 : *n;
}

bool BaseBefore(const BlockInfo& a, const BlockInfo& b) {
  return std::less<const void*>()(a.base, b.base);
}

// Takes up to kEvictBatch of the oldest quarantined blocks out while the
// quarantine is over its bounds (caller holds the table lock); returns how
// many. The caller checks and frees them.
constexpr size_t kEvictBatch = 2;
size_t Evict(MemoryTable& t, FreedBlock* out) {
  size_t n = 0;
  while (n < kEvictBatch && !t.quarantine.empty() &&
         (t.quarantineBytes > kQuarantineBytes ||
          t.quarantine.size() > kQuarantineBlocks)) {
    out[n++] = t.quarantine.front();
    t.quarantineBytes -= t.quarantine.front().block.size;
    t.quarantine.pop_front();
  }
  return n;
}

void CheckAndRelease(const FreedBlock* freed, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const FreedBlock& f = freed[i];
#if !TAV_MODEL_ASAN  // the sanitizer caught any late touch as it happened
    long offset = LateWriteOffset(f);
    if (offset != -1) ReportLateWrite(f, offset);
#endif
    ReleaseRaw(f.block);
  }
}

[[maybe_unused]] bool InRaw(const BlockInfo& b, uintptr_t a) {
  auto raw = reinterpret_cast<uintptr_t>(RawOf(b));
  return a >= raw && a < raw + RawSize(b);
}

#if TAV_MODEL_ASAN
// Called by the sanitizer at the end of each error report: when the bad
// address is a guard zone or a freed block of the pool, says which rule of
// the model it breaks and whose block it is.
void DescribeBadAccess(const char* report) {
  (void)report;
  auto addr = reinterpret_cast<uintptr_t>(__asan_get_report_address());
  if (addr == 0) return;
  MemoryTable& t = Table();
  std::unique_lock<std::mutex> g(t.mu, std::try_to_lock);
  if (!g.owns_lock()) return;  // the model itself faulted inside the pool
  char text[1024];
  const char* rule = nullptr;
  // Blocks never overlap: at most one holds the address.
  t.blocks.ForEach([&](const void*, const BlockInfo& b) {
    if (rule != nullptr || !InRaw(b, addr)) return;
    long offset = static_cast<long>(addr - reinterpret_cast<uintptr_t>(b.base));
    rule = "memory.guard";
    std::snprintf(text, sizeof(text),
                  "%s at offset %ld of the block %p of %zu bytes with tag "
                  "'%s' (allocated from %s) touches its guard zone",
                  __asan_get_report_access_type() ? "write" : "read", offset,
                  b.base, b.size, detail::TagText(b.tag).c_str(),
                  SiteText(b.callSite).c_str());
  });
  for (auto it = t.quarantine.rbegin();
       rule == nullptr && it != t.quarantine.rend(); ++it) {
    if (!InRaw(it->block, addr)) continue;
    long offset =
        static_cast<long>(addr - reinterpret_cast<uintptr_t>(it->block.base));
    rule = "memory.use_after_free";
    std::snprintf(
        text, sizeof(text),
        "%s at offset %ld of the freed block %p of %zu bytes with "
        "tag '%s' (allocated from %s, freed from %s)",
        __asan_get_report_access_type() ? "write" : "read", offset,
        it->block.base, it->block.size, detail::TagText(it->block.tag).c_str(),
        SiteText(it->block.callSite).c_str(), SiteText(it->freeSite).c_str());
  }
  if (rule == nullptr) return;
  // The process ends with this report: say it on stderr at once rather
  // than through the breach hook, which may only record it.
  std::fprintf(stderr, "tavmodel: rule breached: %s: %s\n", rule, text);
}

const bool g_reportHookInstalled = [] {
  __asan_set_error_report_callback(DescribeBadAccess);
  return true;
}();
#endif

}  // namespace

namespace detail {

std::string TagText(ULONG tag) {
  std::string s;
  for (int i = 0; i < 4; ++i) {
    char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
    s += (c >= 0x20 && c < 0x7F) ? c : '.';
  }
  return s;
}

std::vector<NDIS_HANDLE> OwnersWithBlocks() {
  MemoryTable& t = Table();
  std::lock_guard<std::mutex> g(t.mu);
  // In the order of each owner's lowest block, as the leak reports read.
  std::vector<BlockInfo> lowest;
  t.liveByOwner.ForEach([&](const void* owner, const size_t&) {
    lowest.push_back(BlockInfo{const_cast<void*>(owner), nullptr});
  });
  t.blocks.ForEach([&](const void*, const BlockInfo& b) {
    for (BlockInfo& l : lowest) {
      if (l.owner == b.owner && (l.base == nullptr || BaseBefore(b, l))) {
        l.base = b.base;
      }
    }
  });
  std::sort(lowest.begin(), lowest.end(), BaseBefore);
  std::vector<NDIS_HANDLE> owners;
  for (const BlockInfo& l : lowest) owners.push_back(l.owner);
  return owners;
}

void ResetMemory() {
  MemoryTable& t = Table();
  std::lock_guard<std::mutex> g(t.mu);
  t.blocks.ForEach([](const void*, const BlockInfo& b) { ReleaseRaw(b); });
  t.blocks.Clear();
  t.liveByOwner.Clear();
  t.ordered.Clear();
  for (const FreedBlock& f : t.quarantine) ReleaseRaw(f.block);
  t.quarantine.clear();
  t.quarantineBytes = 0;
  t.liveBytes = 0;
  t.budget = kDefaultPoolBudget;
  t.attempts = 0;
  t.faults = AllocFaults{};
  t.nthTarget = 0;
}

}  // namespace detail

bool FindBlock(const void* p, BlockInfo* out) {
  MemoryTable& t = Table();
  std::lock_guard<std::mutex> g(t.mu);
  const BlockInfo* b = t.blocks.Find(p);
  if (b == nullptr) return false;
  if (out) *out = *b;
  return true;
}

bool FindBlockContaining(const void* p, BlockInfo* out) {
  MemoryTable& t = Table();
  std::lock_guard<std::mutex> g(t.mu);
  const BlockInfo* b = Containing(t, p);
  if (b == nullptr) return false;
  if (out) *out = *b;
  return true;
}

std::vector<BlockInfo> LiveBlocks(NDIS_HANDLE owner) {
  MemoryTable& t = Table();
  std::lock_guard<std::mutex> g(t.mu);
  std::vector<BlockInfo> out;
  const size_t n = BlocksOf(t, owner);
  if (n == 0) return out;
  out.reserve(n);
  t.blocks.ForEach([&](const void*, const BlockInfo& b) {
    if (b.owner == owner) out.push_back(b);
  });
  std::sort(out.begin(), out.end(), BaseBefore);
  return out;
}

size_t LiveBlockCount(NDIS_HANDLE owner) {
  MemoryTable& t = Table();
  std::lock_guard<std::mutex> g(t.mu);
  return BlocksOf(t, owner);
}

size_t CheckNoLeaks(NDIS_HANDLE owner, const char* when) {
#if !TAV_MODEL_ASAN
  // The owner's freed blocks still in the quarantine must be as it left
  // them: a late write by a callback or a timer shows here.
  {
    MemoryTable& t = Table();
    std::vector<std::pair<FreedBlock, long>> damaged;
    {
      std::lock_guard<std::mutex> g(t.mu);
      for (const FreedBlock& f : t.quarantine) {
        if (f.block.owner != owner) continue;
        long offset = LateWriteOffset(f);
        if (offset != -1) damaged.emplace_back(f, offset);
      }
    }
    for (auto& [f, offset] : damaged) ReportLateWrite(f, offset);
  }
#endif
  std::vector<BlockInfo> left = LiveBlocks(owner);
  if (left.empty()) return 0;
  std::string who = detail::OwnerName(owner);
  for (const BlockInfo& b : left) {
    ReportBreach("memory.leak",
                 "%s: %s still owns %zu bytes with tag '%s' at %p "
                 "(allocated from %p)",
                 when ? when : "leak check", who.c_str(), b.size,
                 detail::TagText(b.tag).c_str(), b.base, b.callSite);
  }
  return left.size();
}

void SetPoolBudget(uint64_t bytes) {
  MemoryTable& t = Table();
  std::lock_guard<std::mutex> g(t.mu);
  t.budget = bytes;
}

uint64_t PoolBytesInUse() {
  MemoryTable& t = Table();
  std::lock_guard<std::mutex> g(t.mu);
  return t.liveBytes;
}

uint64_t AllocationCount() {
  MemoryTable& t = Table();
  std::lock_guard<std::mutex> g(t.mu);
  return t.attempts;
}

void SetAllocFaults(const AllocFaults& faults) {
  MemoryTable& t = Table();
  std::lock_guard<std::mutex> g(t.mu);
  t.faults = faults;
  t.nthTarget = faults.failNth > 0
                    ? t.attempts + static_cast<uint64_t>(faults.failNth)
                    : 0;
}

}  // namespace tavmodel

extern "C" {

__attribute__((noinline)) PVOID NdisAllocateMemoryWithTagPriority(
    NDIS_HANDLE NdisHandle, UINT Length, ULONG Tag, EX_POOL_PRIORITY Priority) {
  using namespace tavmodel;
  (void)Priority;
  const void* site = __builtin_return_address(0);
  if (CurrentIrql() > DISPATCH_LEVEL) {
    ReportBreach("memory.irql",
                 "NdisAllocateMemoryWithTagPriority at IRQL %u (nonpaged "
                 "pool needs <= DISPATCH_LEVEL)",
                 static_cast<unsigned>(CurrentIrql()));
  }
  if (NdisHandle == nullptr) {
    ReportBreach("memory.no_handle",
                 "NdisAllocateMemoryWithTagPriority with a NULL NdisHandle "
                 "(from %p)",
                 site);
    return nullptr;
  }
  if (Adapter* a = detail::LookupAdapter(NdisHandle)) {
    CheckAdapterAlive(a, "NdisAllocateMemoryWithTagPriority");
  }
  if (Tag == 0) {
    ReportBreach("memory.zero_tag",
                 "NdisAllocateMemoryWithTagPriority of %u bytes with tag 0 "
                 "(from %p)",
                 Length, site);
  }

  // The heap block is taken first, so that the attempt is judged and the
  // block entered under one lock; a refused attempt gives it back.
  auto* raw =
      Length > kLargestBlock
          ? nullptr
          : static_cast<unsigned char*>(std::malloc(Length + 2 * kGuard));
  BlockInfo b;
  b.owner = NdisHandle;
  b.base = raw == nullptr ? nullptr : raw + kGuard;
  b.size = Length;
  b.tag = Tag;
  b.callSite = site;
  MemoryTable& t = Table();
  bool fail;
  {
    std::lock_guard<std::mutex> g(t.mu);
    uint64_t attempt = ++t.attempts;
    fail =
        (t.nthTarget != 0 && attempt == t.nthTarget) ||
        (t.faults.failSize >= 0 &&
         static_cast<uint64_t>(t.faults.failSize) == Length) ||
        (t.faults.failCallSite != nullptr && t.faults.failCallSite == site) ||
        raw == nullptr || t.liveBytes + Length > t.budget;
    if (attempt == t.nthTarget) t.nthTarget = 0;
    if (!fail) {
      t.liveBytes += Length;
      t.blocks.Put(b.base, b);
      CountBlock(t, b.owner);
      t.ordered.Added(b.base, t.blocks);
    }
  }
  if (fail) {
    std::free(raw);
    return nullptr;
  }
  // Nobody knows the address before it is returned.
  std::memset(raw, kGuardByte, kGuard);
  std::memset(raw + kGuard, kFreshByte, Length);
  std::memset(raw + kGuard + Length, kGuardByte, kGuard);
  PoisonGuards(b);
  return b.base;
}

VOID NdisFreeMemory(PVOID VirtualAddress, UINT Length, UINT MemoryFlags) {
  using namespace tavmodel;
  (void)MemoryFlags;
  const void* site = __builtin_return_address(0);
  if (CurrentIrql() > DISPATCH_LEVEL) {
    ReportBreach("memory.irql", "NdisFreeMemory at IRQL %u",
                 static_cast<unsigned>(CurrentIrql()));
  }
  if (VirtualAddress == nullptr) {
    ReportBreach("memory.unknown_free", "NdisFreeMemory(NULL) from %p", site);
    return;
  }
  MemoryTable& t = Table();
  BlockInfo b;
  bool known = false;
  std::string where;
  {
    std::lock_guard<std::mutex> g(t.mu);
    if (const BlockInfo* found = t.blocks.Find(VirtualAddress)) {
      known = true;
      b = *found;
      t.blocks.Erase(VirtualAddress);
      UncountBlock(t, b.owner);
      t.ordered.Removed();
      t.liveBytes -= b.size;
    } else if (const BlockInfo* in = Containing(t, VirtualAddress)) {
      where = "an address inside a live block of " + std::to_string(in->size) +
              " bytes with tag '" + detail::TagText(in->tag) + "'";
    } else {
      where = "not a live block (double free or never allocated)";
    }
  }
  if (!known) {
    ReportBreach("memory.unknown_free", "NdisFreeMemory(%p, %u) from %p: %s",
                 VirtualAddress, Length, site, where.c_str());
    return;
  }
  if (b.size != Length) {
    ReportBreach("memory.free_size",
                 "NdisFreeMemory(%p) with size %u, the block of tag '%s' has "
                 "%zu bytes",
                 VirtualAddress, Length, detail::TagText(b.tag).c_str(),
                 b.size);
  }
  if (const char* side = DamagedGuard(b)) {
    ReportBreach("memory.guard",
                 "guard bytes %s the block %p of %zu bytes with tag '%s' "
                 "(allocated from %s) were overwritten",
                 side, b.base, b.size, detail::TagText(b.tag).c_str(),
                 SiteText(b.callSite).c_str());
  }
  unsigned char* raw = RawOf(b);
  TAV_UNPOISON(raw, RawSize(b));
  std::memset(raw, kFreedByte, RawSize(b));
  TAV_POISON(raw, RawSize(b));
  FreedBlock evicted[kEvictBatch];
  size_t n;
  {
    std::lock_guard<std::mutex> g(t.mu);
    t.quarantine.push_back(FreedBlock{b, site, raw});
    t.quarantineBytes += b.size;
    n = Evict(t, evicted);
  }
  CheckAndRelease(evicted, n);
  // A large block may push out more than one batch.
  while (n == kEvictBatch) {
    {
      std::lock_guard<std::mutex> g(t.mu);
      n = Evict(t, evicted);
    }
    CheckAndRelease(evicted, n);
  }
}

}  // extern "C"
