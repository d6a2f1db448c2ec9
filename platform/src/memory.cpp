// Tagged nonpaged-pool memory. Every block is tracked by address with its
// owner, size, tag and call site, sits between guard bytes, and is handed
// out poisoned (0xCD) so reliance on zeroed memory shows; freed memory is
// poisoned (0xDD) before it goes back to the heap.
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "internal.h"

namespace tavmodel {

namespace {

constexpr size_t kGuard = 16;  // keeps the user area 16-byte aligned
constexpr unsigned char kGuardByte = 0xFD;
constexpr unsigned char kFreshByte = 0xCD;
constexpr unsigned char kFreedByte = 0xDD;
// Nonpaged pool never satisfies requests this large; refusing them keeps a
// miscomputed length from exhausting the test machine.
constexpr UINT kLargestBlock = 256u << 20;

struct MemoryTable {
  std::mutex mu;
  std::map<const void*, BlockInfo> blocks;  // keyed by user address
  uint64_t attempts = 0;
  AllocFaults faults;
  uint64_t nthTarget = 0;  // attempt number that fails (0: none)
};

MemoryTable& Table() {
  static MemoryTable t;
  return t;
}

unsigned char* RawOf(const BlockInfo& b) {
  return static_cast<unsigned char*>(b.base) - kGuard;
}

// Returns a description of the first damaged guard, or nullptr.
const char* DamagedGuard(const BlockInfo& b) {
  const unsigned char* raw = RawOf(b);
  for (size_t i = 0; i < kGuard; ++i) {
    if (raw[i] != kGuardByte) return "before";
  }
  const unsigned char* after = raw + kGuard + b.size;
  for (size_t i = 0; i < kGuard; ++i) {
    if (after[i] != kGuardByte) return "after";
  }
  return nullptr;
}

void Release(const BlockInfo& b) {
  unsigned char* raw = RawOf(b);
  std::memset(raw, kFreedByte, b.size + 2 * kGuard);
  std::free(raw);
}

// The block containing p (caller holds the table lock).
const BlockInfo* Containing(MemoryTable& t, const void* p) {
  auto it = t.blocks.upper_bound(p);
  if (it == t.blocks.begin()) return nullptr;
  --it;
  const auto* base = static_cast<const unsigned char*>(it->second.base);
  const auto* q = static_cast<const unsigned char*>(p);
  if (q >= base && q < base + (it->second.size ? it->second.size : 1)) {
    return &it->second;
  }
  return nullptr;
}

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
  std::vector<NDIS_HANDLE> owners;
  for (auto& [p, b] : t.blocks) {
    bool seen = false;
    for (NDIS_HANDLE o : owners) seen = seen || o == b.owner;
    if (!seen) owners.push_back(b.owner);
  }
  return owners;
}

void ResetMemory() {
  MemoryTable& t = Table();
  std::lock_guard<std::mutex> g(t.mu);
  for (auto& [p, b] : t.blocks) Release(b);
  t.blocks.clear();
  t.attempts = 0;
  t.faults = AllocFaults{};
  t.nthTarget = 0;
}

}  // namespace detail

bool FindBlock(const void* p, BlockInfo* out) {
  MemoryTable& t = Table();
  std::lock_guard<std::mutex> g(t.mu);
  auto it = t.blocks.find(p);
  if (it == t.blocks.end()) return false;
  if (out) *out = it->second;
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
  for (auto& [p, b] : t.blocks) {
    if (b.owner == owner) out.push_back(b);
  }
  return out;
}

size_t LiveBlockCount(NDIS_HANDLE owner) { return LiveBlocks(owner).size(); }

size_t CheckNoLeaks(NDIS_HANDLE owner, const char* when) {
  std::vector<BlockInfo> left = LiveBlocks(owner);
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

  MemoryTable& t = Table();
  {
    std::lock_guard<std::mutex> g(t.mu);
    uint64_t attempt = ++t.attempts;
    bool fail =
        (t.nthTarget != 0 && attempt == t.nthTarget) ||
        (t.faults.failSize >= 0 &&
         static_cast<uint64_t>(t.faults.failSize) == Length) ||
        (t.faults.failCallSite != nullptr && t.faults.failCallSite == site);
    if (attempt == t.nthTarget) t.nthTarget = 0;
    if (fail) return nullptr;
  }
  if (Length > kLargestBlock) return nullptr;

  auto* raw = static_cast<unsigned char*>(std::malloc(Length + 2 * kGuard));
  if (raw == nullptr) return nullptr;
  std::memset(raw, kGuardByte, kGuard);
  std::memset(raw + kGuard, kFreshByte, Length);
  std::memset(raw + kGuard + Length, kGuardByte, kGuard);

  BlockInfo b;
  b.owner = NdisHandle;
  b.base = raw + kGuard;
  b.size = Length;
  b.tag = Tag;
  b.callSite = site;
  std::lock_guard<std::mutex> g(t.mu);
  t.blocks[b.base] = b;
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
    auto it = t.blocks.find(VirtualAddress);
    if (it != t.blocks.end()) {
      known = true;
      b = it->second;
      t.blocks.erase(it);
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
                 "(allocated from %p) were overwritten",
                 side, b.base, b.size, detail::TagText(b.tag).c_str(),
                 b.callSite);
  }
  Release(b);
}

}  // extern "C"
