// Tagged nonpaged-pool memory. Every block is tracked by address with its
// owner, size, tag and call site, sits between guard bytes, and is handed
// out poisoned (0xCD) so reliance on zeroed memory shows. Freed blocks are
// filled with 0xDD and held in a quarantine before their memory is used
// again, so a late write is found when the block leaves it; the pool then
// keeps the raw chunk for a later block rather than giving it back to the
// heap. Under the address
// sanitizer the guards and the quarantined blocks are poisoned as well, and
// any touch of them is reported with the model's rule name and the block's
// allocation and free sites. The pool has a budget: allocations fail once
// the live blocks would exceed it, as a real pool runs dry.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "chunk_cache.h"
#include "internal.h"
#include "ordered_bases.h"
#include "platform/sanitizer.h"
#include "ring_queue.h"
#include "slot_arena.h"
#include "table_lock.h"
#include "thread_state.h"
#if TAV_ASAN
#include <sanitizer/common_interface_defs.h>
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
// this many bytes (or blocks); the oldest leave it first.
constexpr size_t kQuarantineBytes = 8u << 20;
constexpr size_t kQuarantineBlocks = 16384;

struct FreedBlock {
  BlockInfo block;
  const void* freeSite = nullptr;
  // The chunk's own pointer, so a leak checker sees the block as held.
  void* raw = nullptr;
};

struct MemoryTable {
  detail::TableLock mu;
  detail::SlotArena arena;         // the small blocks
  AddressMap<BlockInfo> blocks;    // the others, keyed by user address
  AddressMap<size_t> liveByOwner;  // blocks each owner holds
  // The liveByOwner entry used last (an entry moves when the map changes).
  NDIS_HANDLE countedOwner = nullptr;
  size_t* countedBlocks = nullptr;
  detail::OrderedBases<BlockInfo> ordered;   // blocks', for Containing
  detail::RingQueue<FreedBlock> quarantine;  // oldest first
  size_t quarantineBytes = 0;
  detail::ChunkCache chunks;  // raw chunks that have left the quarantine
  uint64_t liveBytes = 0;
  uint64_t budget = kDefaultPoolBudget;
  uint64_t attempts = 0;
  AllocFaults faults;
  uint64_t nthTarget = 0;    // attempt number that fails (0: none)
  bool faultsArmed = false;  // any of the three may fail an attempt
};

// Never destroyed: blocks still held at exit (the quarantine's) stay
// reachable for the leak checker, and late frees find the table.
[[gnu::noinline]] MemoryTable& NewTable() { return *new MemoryTable; }
[[gnu::always_inline]] inline MemoryTable& Table() {
  static MemoryTable& t = NewTable();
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

// Returns a description of the first damaged guard, or nullptr (the
// caller has unpoisoned the guards).
const char* DamagedGuard(const BlockInfo& b) {
  unsigned char* raw = RawOf(b);
  if (!GuardIntact(raw)) return "before";
  if (!GuardIntact(raw + kGuard + b.size)) return "after";
  return nullptr;
}

size_t RawSize(const BlockInfo& b) { return b.size + 2 * kGuard; }
size_t ChunkSize(const BlockInfo& b) {
  return detail::ChunkCache::Capacity(RawSize(b));
}

// The guard zones are the pool's own: no access of the driver may reach
// them, only the model's check at free time.
void PoisonGuards(const BlockInfo& b) {
  unsigned char* raw = RawOf(b);
  TAV_POISON(raw, kGuard);
  TAV_POISON(raw + kGuard + b.size, kGuard);
}

// A chunk no block uses any more (reset, eviction after the check), and
// poisoned whole, is kept for the next block of its class; chunks the pool
// does not keep go back to the heap (caller holds the table lock).
[[gnu::noinline]] void KeepHeapChunk(MemoryTable& t, const BlockInfo& b) {
  t.chunks.Keep(RawOf(b), RawSize(b), [](void* chunk, size_t size) {
    TAV_UNPOISON(chunk, size);
    std::free(chunk);
  });
}
inline void ReleaseRaw(MemoryTable& t, const BlockInfo& b) {
  unsigned char* raw = RawOf(b);
  if (t.arena.Holds(raw)) [[likely]] {
    t.arena.Release(raw);
    return;
  }
  KeepHeapChunk(t, b);
}

// "name+0x12 file:line" for a code address where the sanitizer runtime can
// symbolize it, else the bare address.
std::string SiteText(const void* pc) {
  char text[512];
  std::snprintf(text, sizeof(text), "%p", pc);
#if TAV_ASAN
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
constexpr auto kFreedPage = [] {
  std::array<unsigned char, 4096> page{};
  page.fill(kFreedByte);
  return page;
}();

// The offset of the first byte in raw[0, n) that is no longer the fill.
[[gnu::noinline]] long FirstDamaged(const unsigned char* raw, size_t n) {
  size_t i = 0;
  while (i < n && raw[i] == kFreedByte) ++i;
  return static_cast<long>(i) - long{kGuard};
}

[[maybe_unused]] long LateWriteOffset(const FreedBlock& f) {
  // Compared a page at a time against a page of the fill, which the C
  // library does many bytes per step; only a damaged block is walked.
  unsigned char* raw = RawOf(f.block);
  const size_t n = RawSize(f.block);
  TAV_UNPOISON(raw, n);
  size_t at = 0;
  for (; at + kFreedPage.size() < n; at += kFreedPage.size()) {
    if (std::memcmp(raw + at, kFreedPage.data(), kFreedPage.size()) != 0) {
      return FirstDamaged(raw, n);
    }
  }
  if (std::memcmp(raw + at, kFreedPage.data(), n - at) != 0) {
    return FirstDamaged(raw, n);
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

// The block containing p (caller holds the table lock): nearly always the
// one that starts there, found inline; an interior address out of line.
[[gnu::noinline]] const BlockInfo* ContainingInterior(MemoryTable& t,
                                                      const void* p) {
  return t.ordered.Find(p, t.blocks, Contains);
}
inline const BlockInfo* Containing(MemoryTable& t, const void* p) {
  if (t.arena.Holds(p)) {
    const detail::SlotArena::Slot* s = t.arena.SlotAt(p);
    if (s->state != detail::SlotArena::State::Live || !Contains(s->block, p)) {
      return nullptr;
    }
    return &s->block;
  }
  if (const BlockInfo* b = t.blocks.Find(p)) [[likely]]
    return b;
  return ContainingInterior(t, p);
}

// fn(block) for every live block (caller holds the table lock).
template <typename Fn>
void ForEachLive(MemoryTable& t, Fn&& fn) {
  t.blocks.ForEach([&](const void*, const BlockInfo& b) { fn(b); });
  t.arena.ForEachLive([&](const detail::SlotArena::Slot& s) { fn(s.block); });
}

// Entered and removed with the block, so that a leak check of an owner
// that holds nothing costs one lookup (caller holds the table lock).
size_t* OwnerCount(MemoryTable& t, NDIS_HANDLE owner) {
  if (owner != t.countedOwner || t.countedOwner == nullptr) {
    t.countedBlocks = t.liveByOwner.Find(owner);
    t.countedOwner = t.countedBlocks != nullptr ? owner : nullptr;
  }
  return t.countedBlocks;
}
void ForgetOwnerCount(MemoryTable& t) {
  t.countedOwner = nullptr;
  t.countedBlocks = nullptr;
}
void CountBlock(MemoryTable& t, NDIS_HANDLE owner) {
  size_t* n = OwnerCount(t, owner);
  if (n != nullptr) {
    ++*n;
  } else {
    ForgetOwnerCount(t);
    t.liveByOwner.Put(owner, 1);
  }
}
void UncountBlock(MemoryTable& t, NDIS_HANDLE owner) {
  size_t* n = OwnerCount(t, owner);
  if (--*n == 0) {
    ForgetOwnerCount(t);
    t.liveByOwner.Erase(owner);
  }
}
size_t BlocksOf(const MemoryTable& t, NDIS_HANDLE owner) {
  const size_t* n = t.liveByOwner.Find(owner);
  return n == nullptr ? 0 : *n;
}

bool BaseBefore(const BlockInfo& a, const BlockInfo& b) {
  return std::less<const void*>()(a.base, b.base);
}

// A quarantined block whose memory was written after its free.
struct LateWrite {
  FreedBlock freed;
  long offset;
};

// Takes the oldest blocks out of the quarantine while it is over its
// bounds, checks them and hands their chunks on (caller holds the table
// lock); the damaged ones are added to `late` for the caller to report once
// the lock is released.
void EvictOverflow(MemoryTable& t, std::vector<LateWrite>& late) {
  while (!t.quarantine.empty() && (t.quarantineBytes > kQuarantineBytes ||
                                   t.quarantine.size() > kQuarantineBlocks)) {
    const FreedBlock& f = t.quarantine.front();
    t.quarantineBytes -= f.block.size;
#if !TAV_ASAN  // the sanitizer caught any late touch as it happened
    // A block of at most a page, intact: one compare, made here.
    const size_t n = RawSize(f.block);
    if (n > kFreedPage.size() ||
        std::memcmp(RawOf(f.block), kFreedPage.data(), n) != 0) [[unlikely]] {
      long offset = LateWriteOffset(f);
      if (offset != -1) late.push_back(LateWrite{f, offset});
    }
#else
    (void)late;
#endif
    ReleaseRaw(t, f.block);
    t.quarantine.pop_front();
  }
}

[[maybe_unused]] bool InChunk(const void* chunk, size_t size, uintptr_t a) {
  auto raw = reinterpret_cast<uintptr_t>(chunk);
  return a >= raw && a < raw + size;
}
[[maybe_unused]] bool InRaw(const BlockInfo& b, uintptr_t a) {
  return InChunk(RawOf(b), ChunkSize(b), a);
}

#if TAV_ASAN
// Called by the sanitizer at the end of each error report: when the bad
// address is a guard zone or a freed block of the pool, says which rule of
// the model it breaks and whose block it is.
void DescribeBadAccess(const char* report) {
  (void)report;
  auto addr = reinterpret_cast<uintptr_t>(__asan_get_report_address());
  if (addr == 0) return;
  MemoryTable& t = Table();
  std::unique_lock<detail::TableLock> g(t.mu, std::try_to_lock);
  if (!g.owns_lock()) return;  // the model itself faulted inside the pool
  char text[1024];
  const char* rule = nullptr;
  // Blocks never overlap: at most one holds the address.
  ForEachLive(t, [&](const BlockInfo& b) {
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
  t.quarantine.ForEachNewestFirst([&](const FreedBlock& f) {
    if (rule != nullptr || !InRaw(f.block, addr)) return;
    long offset =
        static_cast<long>(addr - reinterpret_cast<uintptr_t>(f.block.base));
    rule = "memory.use_after_free";
    std::snprintf(
        text, sizeof(text),
        "%s at offset %ld of the freed block %p of %zu bytes with "
        "tag '%s' (allocated from %s, freed from %s)",
        __asan_get_report_access_type() ? "write" : "read", offset,
        f.block.base, f.block.size, detail::TagText(f.block.tag).c_str(),
        SiteText(f.block.callSite).c_str(), SiteText(f.freeSite).c_str());
  });
  // A block that has left the quarantine leaves its chunk poisoned until
  // another block takes it.
  auto leftQuarantine = [&](void* chunk, size_t size) {
    if (rule != nullptr || !InChunk(chunk, size, addr)) return;
    const auto* base = static_cast<unsigned char*>(chunk) + kGuard;
    long offset = static_cast<long>(addr - reinterpret_cast<uintptr_t>(base));
    rule = "memory.use_after_free";
    std::snprintf(text, sizeof(text),
                  "%s at offset %ld of the freed block %p, whose memory the "
                  "pool holds for reuse (it has left the quarantine)",
                  __asan_get_report_access_type() ? "write" : "read", offset,
                  static_cast<const void*>(base));
  };
  t.chunks.ForEach(leftQuarantine);
  t.arena.ForEachFree(leftQuarantine);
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
  std::lock_guard<detail::TableLock> g(t.mu);
  // In the order of each owner's lowest block, as the leak reports read.
  std::vector<BlockInfo> lowest;
  t.liveByOwner.ForEach([&](const void* owner, const size_t&) {
    lowest.push_back(BlockInfo{const_cast<void*>(owner), nullptr});
  });
  ForEachLive(t, [&](const BlockInfo& b) {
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
  std::lock_guard<detail::TableLock> g(t.mu);
  ForEachLive(t, [&](const BlockInfo& b) {
    TAV_POISON(RawOf(b), ChunkSize(b));  // quarantined blocks already are
    ReleaseRaw(t, b);
  });
  t.blocks.Clear();
  detail::g_blocksFreed.fetch_add(1, std::memory_order_release);
  detail::g_watchedBlockGeneration.fetch_add(1, std::memory_order_acq_rel);
  t.liveByOwner.Clear();
  ForgetOwnerCount(t);
  t.ordered.Clear();
  t.quarantine.ForEach([&](const FreedBlock& f) { ReleaseRaw(t, f.block); });
  t.quarantine.clear();
  t.quarantineBytes = 0;
  t.liveBytes = 0;
  t.budget = kDefaultPoolBudget;
  t.attempts = 0;
  t.faults = AllocFaults{};
  t.nthTarget = 0;
  t.faultsArmed = false;
}

}  // namespace detail

bool FindBlock(const void* p, BlockInfo* out) {
  MemoryTable& t = Table();
  std::lock_guard<detail::TableLock> g(t.mu);
  const BlockInfo* b = nullptr;
  if (t.arena.Holds(p)) {
    if (const detail::SlotArena::Slot* s = t.arena.LiveAt(p)) b = &s->block;
  } else {
    b = t.blocks.Find(p);
  }
  if (b == nullptr) return false;
  if (out) *out = *b;
  return true;
}

constinit std::atomic<uint64_t> detail::g_watchedBlockGeneration{0};

bool FindAndWatchBlock(const void* p, BlockInfo* out) {
  MemoryTable& t = Table();
  std::lock_guard<detail::TableLock> g(t.mu);
  BlockInfo* b = nullptr;
  if (t.arena.Holds(p)) {
    if (detail::SlotArena::Slot* s = t.arena.LiveAt(p)) b = &s->block;
  } else {
    b = t.blocks.Find(p);
  }
  if (b == nullptr) return false;
  b->watched = true;
  if (out) *out = *b;
  return true;
}

bool FindBlockContaining(const void* p, BlockInfo* out) {
  MemoryTable& t = Table();
  std::lock_guard<detail::TableLock> g(t.mu);
  const BlockInfo* b = Containing(t, p);
  if (b == nullptr) return false;
  if (out) *out = *b;
  return true;
}

std::vector<BlockInfo> LiveBlocks(NDIS_HANDLE owner) {
  MemoryTable& t = Table();
  std::lock_guard<detail::TableLock> g(t.mu);
  std::vector<BlockInfo> out;
  const size_t n = BlocksOf(t, owner);
  if (n == 0) return out;
  out.reserve(n);
  ForEachLive(t, [&](const BlockInfo& b) {
    if (b.owner == owner) out.push_back(b);
  });
  std::sort(out.begin(), out.end(), BaseBefore);
  return out;
}

size_t LiveBlockCount(NDIS_HANDLE owner) {
  MemoryTable& t = Table();
  std::lock_guard<detail::TableLock> g(t.mu);
  return BlocksOf(t, owner);
}

size_t CheckNoLeaks(NDIS_HANDLE owner, const char* when) {
#if !TAV_ASAN
  // The owner's freed blocks still in the quarantine must be as it left
  // them: a late write by a callback or a timer shows here.
  {
    MemoryTable& t = Table();
    std::vector<LateWrite> damaged;
    {
      std::lock_guard<detail::TableLock> g(t.mu);
      t.quarantine.ForEach([&](const FreedBlock& f) {
        if (f.block.owner != owner) return;
        long offset = LateWriteOffset(f);
        if (offset != -1) damaged.push_back(LateWrite{f, offset});
      });
    }
    for (const LateWrite& w : damaged) ReportLateWrite(w.freed, w.offset);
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
  std::lock_guard<detail::TableLock> g(t.mu);
  t.budget = bytes;
}

uint64_t PoolBytesInUse() {
  MemoryTable& t = Table();
  std::lock_guard<detail::TableLock> g(t.mu);
  return t.liveBytes;
}

constinit std::atomic<uint64_t> detail::g_blocksFreed{0};

uint64_t AllocationCount() {
  MemoryTable& t = Table();
  std::lock_guard<detail::TableLock> g(t.mu);
  return t.attempts;
}

void SetAllocFaults(const AllocFaults& faults) {
  MemoryTable& t = Table();
  std::lock_guard<detail::TableLock> g(t.mu);
  t.faults = faults;
  t.nthTarget = faults.failNth > 0
                    ? t.attempts + static_cast<uint64_t>(faults.failNth)
                    : 0;
  t.faultsArmed = t.nthTarget != 0 || faults.failSize >= 0 ||
                  faults.failCallSite != nullptr;
}

namespace {

// Whether the armed fault switches fail this attempt (caller holds the
// table lock); a failNth switch fires once.
[[gnu::noinline]] bool InjectedFault(MemoryTable& t, uint64_t attempt,
                                     UINT length, const void* site) {
  const bool fail =
      (t.nthTarget != 0 && attempt == t.nthTarget) ||
      (t.faults.failSize >= 0 &&
       static_cast<uint64_t>(t.faults.failSize) == length) ||
      (t.faults.failCallSite != nullptr && t.faults.failCallSite == site);
  if (attempt == t.nthTarget) {
    t.nthTarget = 0;
    t.faultsArmed = t.faults.failSize >= 0 || t.faults.failCallSite != nullptr;
  }
  return fail;
}

// A free of an address that is no block: says what it is, with the table
// lock `g` held, and reports it once the lock is let go.
[[gnu::noinline]] void ReportUnknownFree(MemoryTable& t,
                                         std::unique_lock<detail::TableLock> g,
                                         PVOID address, UINT length,
                                         const void* site) {
  std::string where;
  if (const BlockInfo* in = Containing(t, address)) {
    where = "an address inside a live block of " + std::to_string(in->size) +
            " bytes with tag '" + detail::TagText(in->tag) + "'";
  } else {
    where = "not a live block (double free or never allocated)";
  }
  g.unlock();
  ReportBreach("memory.unknown_free", "NdisFreeMemory(%p, %u) from %p: %s",
               address, length, site, where.c_str());
}

}  // namespace

}  // namespace tavmodel

extern "C" {

__attribute__((noinline)) PVOID NdisAllocateMemoryWithTagPriority(
    NDIS_HANDLE NdisHandle, UINT Length, ULONG Tag, EX_POOL_PRIORITY Priority) {
  using namespace tavmodel;
  (void)Priority;
  const void* site = __builtin_return_address(0);
  // The thread's record read here: the checks' own calls only when they
  // have something to report.
  const detail::ThreadState& thread = detail::t_thread;
  if (thread.held > 0) [[unlikely]] {
    CheckNoLockHeld("NdisAllocateMemoryWithTagPriority");
  }
  if (thread.irql > DISPATCH_LEVEL) [[unlikely]] {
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

  BlockInfo b;
  b.owner = NdisHandle;
  b.size = Length;
  b.tag = Tag;
  b.callSite = site;
  const size_t need = size_t{Length} + 2 * kGuard;
  unsigned char* raw = nullptr;
  bool fresh = false;
  MemoryTable& t = Table();
  {
    std::lock_guard<detail::TableLock> g(t.mu);
    uint64_t attempt = ++t.attempts;
    bool fail = Length > kLargestBlock || t.liveBytes + Length > t.budget;
    if (t.faultsArmed) [[unlikely]]
      fail = InjectedFault(t, attempt, Length, site) || fail;
    if (fail) return nullptr;
    detail::SlotArena::Slot* slot = nullptr;
    raw = t.arena.Take(need, &slot);
    if (raw == nullptr) raw = static_cast<unsigned char*>(t.chunks.Take(need));
    if (raw == nullptr) {
      // Rare once the pool has warmed up; under the lock so that the
      // attempt is judged and the block entered at once.
      raw = static_cast<unsigned char*>(
          std::malloc(detail::ChunkCache::Capacity(need)));
      if (raw == nullptr) return nullptr;
      fresh = true;
    }
    b.base = raw + kGuard;
    t.liveBytes += Length;
    if (slot != nullptr) {
      detail::SlotArena::Enter(*slot, b);
    } else {
      t.blocks.Put(b.base, b);
      t.ordered.Added(b.base, t.blocks);
    }
    CountBlock(t, b.owner);
  }
  // Nobody knows the address before it is returned. A kept chunk is
  // poisoned whole; a new one only past the block's end, where the pool's
  // spare bytes are.
  if (fresh) {
    TAV_POISON(raw + need, detail::ChunkCache::Capacity(need) - need);
  } else {
    TAV_UNPOISON(raw, need);
  }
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
  const detail::ThreadState& thread = detail::t_thread;
  if (thread.held > 0) [[unlikely]]
    CheckNoLockHeld("NdisFreeMemory");
  if (thread.irql > DISPATCH_LEVEL) [[unlikely]] {
    ReportBreach("memory.irql", "NdisFreeMemory at IRQL %u",
                 static_cast<unsigned>(CurrentIrql()));
  }
  if (VirtualAddress == nullptr) {
    ReportBreach("memory.unknown_free", "NdisFreeMemory(NULL) from %p", site);
    return;
  }
  MemoryTable& t = Table();
  BlockInfo b;
  const char* damagedSide = nullptr;
  std::vector<LateWrite> late;  // stays empty (no allocation) unless damaged
  {
    // One pass under the lock: the block leaves the table, is checked,
    // filled and quarantined, and the oldest quarantined blocks leave.
    std::unique_lock<detail::TableLock> g(t.mu);
    if (t.arena.Holds(VirtualAddress)) {
      detail::SlotArena::Slot* s = t.arena.LiveAt(VirtualAddress);
      if (s == nullptr) [[unlikely]] {
        ReportUnknownFree(t, std::move(g), VirtualAddress, Length, site);
        return;
      }
      b = s->block;
      s->state = detail::SlotArena::State::Quarantined;
    } else {
      const BlockInfo* found = t.blocks.Find(VirtualAddress);
      if (found == nullptr) [[unlikely]] {
        ReportUnknownFree(t, std::move(g), VirtualAddress, Length, site);
        return;
      }
      b = *found;
      t.blocks.Erase(VirtualAddress);
      t.ordered.Removed();
    }
    // A verdict kept about the block ends with it.
    if (b.watched) [[unlikely]]
      detail::g_watchedBlockGeneration.fetch_add(1, std::memory_order_acq_rel);
    detail::g_blocksFreed.fetch_add(1, std::memory_order_release);
    UncountBlock(t, b.owner);
    t.liveBytes -= b.size;
    unsigned char* raw = RawOf(b);
    TAV_UNPOISON(raw, RawSize(b));
    damagedSide = DamagedGuard(b);
    std::memset(raw, kFreedByte, RawSize(b));
    TAV_POISON(raw, RawSize(b));
    t.quarantine.push_back(FreedBlock{b, site, raw});
    t.quarantineBytes += b.size;
    EvictOverflow(t, late);
  }
  if (b.size != Length) {
    ReportBreach("memory.free_size",
                 "NdisFreeMemory(%p) with size %u, the block of tag '%s' has "
                 "%zu bytes",
                 VirtualAddress, Length, detail::TagText(b.tag).c_str(),
                 b.size);
  }
  if (damagedSide != nullptr) {
    ReportBreach("memory.guard",
                 "guard bytes %s the block %p of %zu bytes with tag '%s' "
                 "(allocated from %s) were overwritten",
                 damagedSide, b.base, b.size, detail::TagText(b.tag).c_str(),
                 SiteText(b.callSite).c_str());
  }
  for (const LateWrite& w : late) ReportLateWrite(w.freed, w.offset);
}

}  // extern "C"
