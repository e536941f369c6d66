// The page's link in a room: the browser's WebSocket to the server that
// served the page (ws: or wss:, as the page was loaded), a binary message
// per network message. Its one connection is 0. The browser delivers what
// arrives while the page waits (the program's waits yield to it); a
// receive with a timeout yields until something came.

#include <emscripten.h>
#include <emscripten/websocket.h>

#include <deque>
#include <string>

#include "platform/net/link.h"
#include "platform/net/session.h"

// The WebSocket address of path on the page's own host.
EM_JS(void, js_room_url, (const char* path, char* out, int size), {
  var url = (location.protocol === "https:" ? "wss://" : "ws://") + location.host + UTF8ToString(path);
  stringToUTF8(url, out, size);
});

namespace platform::net {

namespace {

inline constexpr size_t MAX_MESSAGE = MAX_STREAM_SIZE + 64;

struct BrowserLinkState {
  EMSCRIPTEN_WEBSOCKET_T socket = 0;
  bool open = false;
  bool opened = false; // the server took the WebSocket
  bool gone = false;   // closed, or never opened
  std::deque<LinkEvent> events;
  std::string address;
  Traffic traffic;
};

BrowserLinkState state;

void push(LinkEvent::Kind kind, std::vector<uint8_t> data = {}) {
  LinkEvent event;
  event.kind = kind;
  event.conn = 0;
  event.data = std::move(data);
  state.events.push_back(std::move(event));
}

// A WebSocket that never opened has met no room server: the browser says
// no more (a page served by a plain web server, or a server gone).
inline constexpr char NO_ROOM_SERVER[] = "no room server answered (rooms need the page served by zindrel-server)";

void went(EMSCRIPTEN_WEBSOCKET_T socket) {
  if (socket == state.socket && !state.gone) {
    state.gone = true;
    state.open = false;
    const std::string reason = state.opened ? "" : NO_ROOM_SERVER;
    push(LinkEvent::DISCONNECT, std::vector<uint8_t>(reason.begin(), reason.end()));
  }
}

EM_BOOL on_open(int, const EmscriptenWebSocketOpenEvent* e, void*) {
  if (e->socket == state.socket) {
    state.open = true;
    state.opened = true;
    push(LinkEvent::CONNECT);
  }
  return EM_TRUE;
}

EM_BOOL on_message(int, const EmscriptenWebSocketMessageEvent* e, void*) {
  if (e->socket != state.socket || state.gone) {
    return EM_TRUE;
  }
  state.traffic.received += e->numBytes;
  if (e->isText || e->numBytes > MAX_MESSAGE) {
    emscripten_websocket_close(state.socket, 1003, "unexpected message");
    went(e->socket);
    return EM_TRUE;
  }
  push(LinkEvent::RECEIVE, std::vector<uint8_t>(e->data, e->data + e->numBytes));
  return EM_TRUE;
}

EM_BOOL on_error(int, const EmscriptenWebSocketErrorEvent* e, void*) {
  went(e->socket);
  return EM_TRUE;
}

EM_BOOL on_close(int, const EmscriptenWebSocketCloseEvent* e, void*) {
  went(e->socket);
  return EM_TRUE;
}

bool browser_listen(uint16_t, int, std::string& error) {
  error = "the page cannot host a game";
  return false;
}

int browser_connect(const std::string&, uint16_t, std::string& error) {
  state = BrowserLinkState{};
  char url[512];
  js_room_url(session().options.room_path.c_str(), url, sizeof(url));
  state.address = url;
  EmscriptenWebSocketCreateAttributes attributes;
  emscripten_websocket_init_create_attributes(&attributes);
  attributes.url = url;
  attributes.protocols = "zindrel";
  attributes.createOnMainThread = EM_TRUE;
  state.socket = emscripten_websocket_new(&attributes);
  if (state.socket <= 0) {
    error = std::string("cannot open a WebSocket to ") + url;
    state.socket = 0;
    return -1;
  }
  emscripten_websocket_set_onopen_callback(state.socket, nullptr, on_open);
  emscripten_websocket_set_onmessage_callback(state.socket, nullptr, on_message);
  emscripten_websocket_set_onerror_callback(state.socket, nullptr, on_error);
  emscripten_websocket_set_onclose_callback(state.socket, nullptr, on_close);
  return 0;
}

bool browser_receive(LinkEvent& event, int timeout_ms) {
  if (state.events.empty() && timeout_ms > 0) {
    const double until = emscripten_get_now() + timeout_ms;
    while (state.events.empty() && emscripten_get_now() < until) {
      emscripten_sleep(1);
    }
  }
  if (state.events.empty()) {
    return false;
  }
  event = std::move(state.events.front());
  state.events.pop_front();
  return true;
}

bool browser_send(int conn, const std::vector<uint8_t>& bytes) {
  if (conn != 0 || !state.open) {
    return false;
  }
  state.traffic.sent += bytes.size();
  return emscripten_websocket_send_binary(state.socket, const_cast<uint8_t*>(bytes.data()),
                                          static_cast<uint32_t>(bytes.size())) == EMSCRIPTEN_RESULT_SUCCESS;
}

void browser_flush() {}

void browser_disconnect(int conn, bool at_once) {
  if (conn != 0 || !state.socket || state.gone) {
    return;
  }
  emscripten_websocket_close(state.socket, 1000, "");
  state.gone = true;
  state.open = false;
  if (!at_once) {
    push(LinkEvent::DISCONNECT);
  }
}

std::string browser_address(int) {
  return state.address;
}

std::string browser_where() {
  return state.address;
}

void browser_keep_alive(bool) {}

Traffic browser_traffic() {
  return state.traffic;
}

void browser_close() {
  if (state.socket) {
    if (!state.gone) {
      emscripten_websocket_close(state.socket, 1000, "");
    }
    emscripten_websocket_delete(state.socket);
  }
  state = BrowserLinkState{};
}

} // namespace

const Link& websocket_link() {
  static const Link LINK = [] {
    Link l;
    l.listen = browser_listen;
    l.connect = browser_connect;
    l.receive = browser_receive;
    l.send = browser_send;
    l.flush = browser_flush;
    l.disconnect = browser_disconnect;
    l.address = browser_address;
    l.where = browser_where;
    l.keep_alive = browser_keep_alive;
    l.traffic = browser_traffic;
    l.close = browser_close;
    return l;
  }();
  return LINK;
}

} // namespace platform::net

extern "C" {

// The page goes away (pagehide): the room hears of it now, not when the
// browser gets round to a page it keeps frozen in its history.
EMSCRIPTEN_KEEPALIVE void web_room_close() {
  using platform::net::state;
  if (state.socket && !state.gone) {
    emscripten_websocket_close(state.socket, 1000, "the page went away");
  }
}

} // extern "C"
