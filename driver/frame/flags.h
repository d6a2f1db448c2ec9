// Adapter flags that change under the adapter Lock but that a hot path may
// read without it: the writes and those reads are single atomic byte steps,
// so a reader sees either the old or the new value and never a torn one.
#pragma once

#include "driver/frame/adapter.h"

inline VOID TavoSetFlag(UCHAR* Flag, UCHAR Value) {
  WriteUCharNoFence(Flag, Value);
}

inline UCHAR TavoPeekFlag(const UCHAR* Flag) { return ReadUCharNoFence(Flag); }
