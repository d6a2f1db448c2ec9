// The thread's record is declared with the model's interface, so that the
// checks made inline there reach it too.
#pragma once

#include "platform/thread_state.h"
