// Detached worker threads.
#pragma once

#include "platform/types.h"

typedef unsigned (*PlatformThreadProc)(void* param);

// Starts proc(param) on a new thread with default security and stack size and
// lets it run detached. FALSE when the thread cannot be created.
BOOL PlatformCreateThread(PlatformThreadProc proc, void* param);
