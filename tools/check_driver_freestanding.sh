#!/usr/bin/env bash
# The miniport must read like a kernel driver: no libc allocation, no C++
# exceptions or RTTI, no standard-library containers. Fails when the driver
# library references any of them.
set -euo pipefail
lib="$1"
bad=$(nm -C --undefined-only "$lib" | awk '{print $NF}' | grep -E \
  '^(malloc|calloc|realloc|free|strdup|operator new|operator delete|__cxa_throw|__cxa_allocate_exception|__cxa_begin_catch|__gxx_personality|typeinfo|vtable for __cxxabiv1)|^std::' \
  | sort -u || true)
if [ -n "$bad" ]; then
  echo "driver references forbidden symbols:"
  echo "$bad"
  exit 1
fi
echo "driver is freestanding: no allocation, exceptions, RTTI or std containers"
