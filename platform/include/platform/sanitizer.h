// Whether this build runs under the address sanitizer, and the poisoning the
// model puts on memory it keeps but nobody may touch (guard zones, freed
// blocks and records): a touch is then reported at the touch.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define TAV_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAV_ASAN 1
#endif
#endif
#ifndef TAV_ASAN
#define TAV_ASAN 0
#endif

#if TAV_ASAN
#include <sanitizer/asan_interface.h>
#define TAV_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define TAV_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define TAV_POISON(p, n) ((void)(p), (void)(n))
#define TAV_UNPOISON(p, n) ((void)(p), (void)(n))
#endif
