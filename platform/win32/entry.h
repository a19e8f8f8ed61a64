// Internal to the Win32 platform.
#pragma once

// Defined beside wWinMain. The entry point lives in the static core library,
// after which the C runtime's start-up code is linked, so nothing would pull
// it in; the application object's constructor calls this to take it along.
void PlatformLinkEntryPoint();
