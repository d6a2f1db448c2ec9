// The model's table lock, declared with the public headers since the lower
// driver's device lock is one too.
#pragma once

#include "platform/table_lock.h"
