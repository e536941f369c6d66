#include "platform/web/web_room.h"

#include <emscripten.h>

#include <cstdio>
#include <string>

#include "app/entry.h"
#include "platform/machine.h"
#include "platform/net/invite.h"
#include "platform/net/net.h"
#include "programs/session.h"

// The page's own host name and port, where the server that served it is.
EM_JS(int, js_page_port, (char* host, int size), {
  var name = location.hostname;
  stringToUTF8(name.charAt(0) === "[" ? name.slice(1, -1) : name, host, size);
  return location.port ? Number(location.port) : location.protocol === "https:" ? 443 : 80;
});
EM_JS(int, js_page_secure, (), { return location.protocol === "https:" ? 1 : 0; });

namespace platform::web {

int play_room(const RunRequest& request) {
  net::Options options;
  options.mode = net::Options::Mode::JOIN;
  options.room = request.room;
  options.room_path = request.room == net::NEW_ROOM ? "/room/new" : "/room/" + request.room;
  options.watch = request.watch;
  options.secret = request.password;
  options.password = !request.password.empty();
  char host[256];
  options.port = static_cast<uint16_t>(js_page_port(host, sizeof(host)));
  options.host = host;
  options.secure = js_page_secure() != 0;
  replay::Args args;
  net::Wiring wiring;
  wiring.program = "zindrel";
  programs::StartFault fault;
  if (!programs::start_run(options, args, wiring, fault)) {
    print_stdout("zindrel: %s\n", fault.message.c_str());
    return fault.status;
  }
  net::begin();
  return programs::finish_run(app::zindrel_main(), "zindrel");
}

} // namespace platform::web

extern "C" {

// The page asks to join the room with this code (or "new"), or to watch it,
// with a password ("" for none).
EMSCRIPTEN_KEEPALIVE int web_request_room(const char* room, int watch, const char* password) {
  platform::web::RunRequest request;
  request.kind = platform::web::RunKind::ROOM;
  const std::string text = room ? room : "";
  request.room = text == platform::net::NEW_ROOM ? text : platform::net::normalise_room_code(text);
  if (request.room.empty()) {
    return 0;
  }
  request.watch = watch != 0;
  request.password = password ? password : "";
  if (request.password.size() > platform::net::MAX_ROOM_PASSWORD) {
    return 0;
  }
  platform::web::request_run(request);
  return 1;
}

// Where the page is: {"code", "player", "owner", "players", "spectators",
// "ended"} as JSON, or "null" outside a room.
EMSCRIPTEN_KEEPALIVE const char* web_room_info() {
  static std::string text;
  const platform::net::RoomView view = platform::net::room_view();
  if (view.code.empty()) {
    text = "null";
  } else {
    char buffer[160];
    std::snprintf(buffer, sizeof(buffer),
                  "{\"code\":\"%s\",\"player\":%d,\"owner\":%d,\"players\":%d,\"spectators\":%d,\"ended\":%s}",
                  view.code.c_str(), view.player, view.owner, view.players, view.spectators,
                  view.ended ? "true" : "false");
    text = buffer;
  }
  return text.c_str();
}

} // extern "C"
