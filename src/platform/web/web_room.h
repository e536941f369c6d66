// The page in a room of the server that served it: a peer of network play
// over the browser's WebSocket, exactly as zindrel --join LINK is one. The
// page's side (Play together, the invite link, who is there) is rooms.js.
#pragma once

#include "platform/web/web_backend.h"

namespace platform::web {

// Joins the room (or makes one) and plays it to its end; the status to end
// the run with (a peer's, net.h).
int play_room(const RunRequest& request);

} // namespace platform::web
