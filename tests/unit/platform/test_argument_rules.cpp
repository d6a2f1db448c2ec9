// The model's argument rules: each bad call below is one a driver could make
// by mistake, and each must be caught under its own rule name (and nothing
// else reported), so these checks cannot quietly stop working.
#include "tests/unit/platform/model_helpers.h"

namespace tavplat {
namespace {

// Feeds the model one faulty call at a time and checks that it is reported under the expected
// rule. Each table row pairs a rule name with a function that makes the mistake, and the
// parameterised test runs that function on a new adapter in Running while a watcher for the rule
// is active. The functions are plain pointers, so their lambdas can capture nothing and get the
// adapter as an argument. To cover another rule, add a row.
struct ArgumentCase {
  const char* rule;
  void (*misuse)(tavmodel::Adapter& adapter);
};

// Maps an MDL over a small buffer with the given arguments, as the kernel
// checks them; `flags` replaces the MDL's flags when not 0xFFFF.
void Map(tavmodel::Adapter& adapter, KPROCESSOR_MODE access,
         MEMORY_CACHING_TYPE cache, ULONG bugCheck, ULONG priority,
         CSHORT flags = static_cast<CSHORT>(0xFFFF)) {
  static UCHAR bytes[64];
  PMDL mdl = NdisAllocateMdl(adapter.Handle(), bytes, sizeof(bytes));
  // A failed ASSERT returns from this helper only, not from the test that called it, and it needs
  // the void return type.
  ASSERT_NE(mdl, nullptr);
  const CSHORT kept = mdl->MdlFlags;
  // The marker cannot be 0, because 0 is a value a case really passes: it clears the flags to make
  // the MDL look unlocked.
  if (flags != static_cast<CSHORT>(0xFFFF)) mdl->MdlFlags = flags;
  (void)MmMapLockedPagesSpecifyCache(mdl, access, cache, nullptr, bugCheck,
                                     priority);
  // The original flags return before the free, so NdisFreeMdl sees the MDL as it was allocated.
  mdl->MdlFlags = kept;
  NdisFreeMdl(mdl);
}

// Rule names must be unique here, since each one becomes a test name.
const ArgumentCase kCases[] = {
    {"lock.null",
     [](tavmodel::Adapter&) { KeReleaseSpinLock(nullptr, PASSIVE_LEVEL); }},
    {"mdl.bad_argument",
     [](tavmodel::Adapter&) {
       EXPECT_EQ(
           MmMapLockedPagesSpecifyCache(nullptr, KernelMode, MmCached, nullptr,
                                        FALSE, NormalPagePriority),
           nullptr);
     }},
    {"irql.too_high",
     [](tavmodel::Adapter& adapter) {
       static UCHAR bytes[64];
       PMDL mdl = NdisAllocateMdl(adapter.Handle(), bytes, sizeof(bytes));
       ASSERT_NE(mdl, nullptr);
       {
         // The inner scope lowers the IRQL again before the MDL is freed, so only the mapping call
         // runs too high.
         tavmodel::ScopedIrql high(DISPATCH_LEVEL + 1);
         (void)MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr,
                                            FALSE, NormalPagePriority);
       }
       NdisFreeMdl(mdl);
     }},
    {"mdl.map_access_mode",
     [](tavmodel::Adapter& a) {
       Map(a, UserMode, MmCached, FALSE, NormalPagePriority);
     }},
    {"mdl.map_cache_type",
     [](tavmodel::Adapter& a) {
       // The cast forces in a number that is not one of the enumeration's named cache types.
       Map(a, KernelMode, static_cast<MEMORY_CACHING_TYPE>(7), FALSE,
           NormalPagePriority);
     }},
    {"mdl.map_bugcheck",
     [](tavmodel::Adapter& a) {
       Map(a, KernelMode, MmCached, TRUE, NormalPagePriority);
     }},
    {"mdl.map_priority",
     [](tavmodel::Adapter& a) { Map(a, KernelMode, MmCached, FALSE, 5); }},
    {"mdl.map_not_locked",
     [](tavmodel::Adapter& a) {
       Map(a, KernelMode, MmCached, FALSE, NormalPagePriority, 0);
     }},
    {"nbl.unknown_pool",
     [](tavmodel::Adapter&) {
       // The address of this variable serves as a handle that no pool allocation returned.
       static int notAPool;
       NdisFreeNetBufferListPool(&notAPool);
     }},
    {"nbl.bad_argument",
     [](tavmodel::Adapter&) {
       EXPECT_EQ(NdisQueryNetBufferPhysicalCount(nullptr), 0u);
     }},
    {"oid.null_request",
     [](tavmodel::Adapter& adapter) {
       NdisMOidRequestComplete(adapter.Handle(), nullptr, NDIS_STATUS_SUCCESS);
     }},
    {"recv.null_list",
     [](tavmodel::Adapter& adapter) {
       NdisMIndicateReceiveNetBufferLists(adapter.Handle(), nullptr, 0, 0,
                                          NDIS_RECEIVE_FLAGS_RESOURCES);
     }},
};

class ArgumentRules : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(ArgumentRules, BadCallIsCaughtUnderItsRule) {
  tavmodel::Adapter adapter;
  adapter.state = tavmodel::Adapter::State::Running;
  tavmodel::ExpectBreach caught(GetParam().rule);
  GetParam().misuse(adapter);
  // At least one report is enough, so a call that trips its rule more than once still passes.
  EXPECT_GE(caught.count(), 1) << GetParam().rule;
}

INSTANTIATE_TEST_SUITE_P(Rules, ArgumentRules, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in a
                           // parameter name, so "mdl.bad_argument" becomes "mdl_bad_argument".
                           std::string n = info.param.rule;
                           for (char& c : n)
                             if (c == '.') c = '_';
                           return n;
                         });

}  // namespace
}  // namespace tavplat
