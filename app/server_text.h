// Whether the text of the server field can head a tile request as it stands.
#pragma once

#include "platform/cstring.h"

// True for a text that begins with "http://" (any case) and holds no control
// character (U+0000 to U+001F, U+007F to U+009F: a CR or LF would cut the
// request line short, others would go into it raw) and no '#' (its fragment
// would be sent inside the path, before the tile's numbers). A query is
// allowed: the tile's numbers are appended after it, as to any other text.
bool ServerTextAccepted(const CString& server);
