/*
 * Tests the scheme first, then scans the text for forbidden characters.
 */
#include "app/server_text.h"

#include "geo/area.h"

namespace {

// Space (0x20) passes, as does 0xA0.
bool IsControl(wchar_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

bool ServerTextAccepted(const CString& server) {
    if (!ServerHasHttpScheme(server)) return false;
    for (wchar_t c : server.str())
        if (IsControl(c) || c == L'#') return false;
    return true;
}
