// The link of a peer in a room: one WebSocket (libwebsockets' client) to
// zindrel-server, a binary message per network message. Its one connection
// is 0. The host's address and port come as for ENet; the path and whether
// it is wss come from the invite link (Options::room_path, secure). Over
// wss the server's certificate is checked against the system's authorities
// and its name against the link's host; ZINDREL_CA_FILE names a file of
// authorities to trust instead (a server with a certificate of its own).

#include <libwebsockets.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <deque>

#include "platform/net/link.h"
#include "platform/net/session.h"

namespace platform::net {

namespace {

// A message from the server is at most a STREAM or END message.
inline constexpr size_t MAX_MESSAGE = MAX_STREAM_SIZE + 64;

struct WebSocketState {
  lws_context* context = nullptr;
  lws* wsi = nullptr;
  bool open = false;                    // connected, not yet closed
  bool closing = false;                 // close once what is queued has gone
  bool quiet = false;                   // let go of here: no DISCONNECT event
  bool close_sent = false;              // the close frame is on its way
  std::deque<LinkEvent> events;
  std::deque<std::vector<uint8_t>> out; // each with LWS_PRE bytes in front
  std::vector<uint8_t> partial;
  std::string address;
  Traffic traffic;
  lws_sorted_usec_list_t timer = {};
  bool timed_out = false;
};

WebSocketState state;

void push_event(LinkEvent::Kind kind, std::vector<uint8_t> data = {}) {
  if (kind == LinkEvent::DISCONNECT) {
    // The connection is over (closed, failed or broken off): told once,
    // unless this side let go of it.
    if (!state.wsi) {
      return;
    }
    state.wsi = nullptr;
    state.open = false;
    if (state.quiet) {
      return;
    }
  }
  LinkEvent event;
  event.kind = kind;
  event.conn = 0;
  event.data = std::move(data);
  state.events.push_back(std::move(event));
}

int callback(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len) {
  if (wsi != state.wsi && reason != LWS_CALLBACK_CLIENT_CONNECTION_ERROR) {
    return lws_callback_http_dummy(wsi, reason, user, in, len);
  }
  switch (reason) {
  case LWS_CALLBACK_CLIENT_ESTABLISHED:
    state.open = true;
    push_event(LinkEvent::CONNECT);
    if (!state.out.empty()) {
      lws_callback_on_writable(wsi);
    }
    return 0;
  case LWS_CALLBACK_CLIENT_RECEIVE: {
    state.traffic.received += len;
    if (state.partial.size() + len > MAX_MESSAGE) {
      state.partial.clear();
      push_event(LinkEvent::DISCONNECT);
      return -1;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(in);
    state.partial.insert(state.partial.end(), bytes, bytes + len);
    if (lws_is_final_fragment(wsi) && lws_remaining_packet_payload(wsi) == 0) {
      push_event(LinkEvent::RECEIVE, std::move(state.partial));
      state.partial.clear();
    }
    return 0;
  }
  case LWS_CALLBACK_CLIENT_WRITEABLE:
    if (state.close_sent) {
      return 0; // (a -1 now would drop the socket before the answer)
    }
    if (!state.out.empty()) {
      std::vector<uint8_t>& front = state.out.front();
      const size_t size = front.size() - LWS_PRE;
      if (lws_write(wsi, front.data() + LWS_PRE, size, LWS_WRITE_BINARY) < static_cast<int>(size)) {
        push_event(LinkEvent::DISCONNECT);
        return -1;
      }
      state.traffic.sent += size;
      state.out.pop_front();
    }
    if (!state.out.empty()) {
      lws_callback_on_writable(wsi);
    } else if (state.closing) {
      // The closing handshake: libwebsockets sends the close frame and
      // waits for the server's answer, and only then lets go of the
      // socket (its CLIENT_CLOSED ends the connection here). The server
      // tells the room that this player left only when the frame reaches
      // it: a socket dropped at once (a reset, when some of the stream is
      // still unread) may take the frame with it on a proxy's way.
      lws_close_reason(wsi, LWS_CLOSE_STATUS_NORMAL, nullptr, 0);
      state.close_sent = true;
      return -1;
    }
    return 0;
  case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
    // Why, for the peer's message (a certificate that is not trusted...).
    if (wsi == state.wsi && in) {
      const char* text = static_cast<const char*>(in);
      const size_t size = strnlen(text, len > 0 ? std::min<size_t>(len, 200) : 200);
      push_event(LinkEvent::DISCONNECT, std::vector<uint8_t>(text, text + size));
    }
    [[fallthrough]];
  case LWS_CALLBACK_CLIENT_CLOSED:
  case LWS_CALLBACK_CLOSED:
    if (wsi == state.wsi) {
      push_event(LinkEvent::DISCONNECT);
    }
    return 0;
  default: return lws_callback_http_dummy(wsi, reason, user, in, len);
  }
}

const lws_protocols PROTOCOLS[] = {
    {"zindrel", callback, 0, 0, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

bool ws_listen(uint16_t, int, std::string& error) {
  error = "a room's link cannot listen";
  return false;
}

int ws_connect(const std::string& host, uint16_t port, std::string& error) {
  const Options& options = session().options;
  state = WebSocketState{};
  lws_set_log_level(LLL_ERR, nullptr);
  lws_context_creation_info info;
  std::memset(&info, 0, sizeof(info));
  info.port = CONTEXT_PORT_NO_LISTEN;
  info.protocols = PROTOCOLS;
  info.gid = -1;
  info.uid = -1;
  const char* authorities = std::getenv("ZINDREL_CA_FILE");
  if (options.secure) {
    info.options |= LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
    if (authorities && *authorities) {
      if (::access(authorities, R_OK) != 0) {
        error = std::string("cannot read the authorities that ZINDREL_CA_FILE names: ") + authorities;
        return -1;
      }
      info.client_ssl_ca_filepath = authorities;
    }
  }
  state.context = lws_create_context(&info);
  if (!state.context) {
    error = "cannot start the WebSocket library";
    return -1;
  }
  state.address = host + ":" + std::to_string(port);
  const std::string host_header = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  lws_client_connect_info connect;
  std::memset(&connect, 0, sizeof(connect));
  connect.context = state.context;
  connect.address = host.c_str();
  connect.port = port;
  connect.path = options.room_path.c_str();
  connect.host = host_header.c_str();
  connect.origin = host_header.c_str();
  connect.protocol = "zindrel";
  connect.ssl_connection = options.secure ? LCCSCF_USE_SSL : 0;
  connect.pwsi = &state.wsi;
  if (!lws_client_connect_via_info(&connect)) {
    // A connection error that came at once has already been told as an
    // event; the handshake's timeout tells the rest.
    if (state.events.empty()) {
      push_event(LinkEvent::DISCONNECT);
    }
  }
  return 0;
}

void timer_done(lws_sorted_usec_list_t*) {
  state.timed_out = true;
}

// Serves the connection until done() or timeout_ms have passed.
template <typename Done> void serve_until(Done done, int timeout_ms) {
  lws_service(state.context, -1);
  if (done() || timeout_ms <= 0) {
    return;
  }
  state.timed_out = false;
  lws_sul_schedule(state.context, 0, &state.timer, timer_done, static_cast<lws_usec_t>(timeout_ms) * LWS_US_PER_MS);
  while (!done() && !state.timed_out) {
    if (lws_service(state.context, 0) < 0) {
      break;
    }
  }
  lws_sul_cancel(&state.timer);
}

bool ws_receive(LinkEvent& event, int timeout_ms) {
  if (state.context && state.events.empty()) {
    serve_until([] { return !state.events.empty(); }, timeout_ms);
  }
  if (state.events.empty()) {
    return false;
  }
  event = std::move(state.events.front());
  state.events.pop_front();
  return true;
}

bool ws_send(int conn, const std::vector<uint8_t>& bytes) {
  if (conn != 0 || !state.wsi || state.closing) {
    return false;
  }
  std::vector<uint8_t> buffer(LWS_PRE + bytes.size());
  std::memcpy(buffer.data() + LWS_PRE, bytes.data(), bytes.size());
  state.out.push_back(std::move(buffer));
  if (state.open) {
    lws_callback_on_writable(state.wsi);
  }
  return true;
}

void ws_flush() {
  if (state.context && state.open && !state.out.empty()) {
    lws_service(state.context, -1);
  }
}

void ws_disconnect(int conn, bool at_once) {
  if (conn != 0 || !state.wsi) {
    return;
  }
  state.closing = true;
  state.quiet = at_once;
  if (at_once) {
    state.out.clear();
  }
  lws_callback_on_writable(state.wsi);
  lws_service(state.context, -1);
}

std::string ws_address(int) {
  return state.address;
}

std::string ws_where() {
  return state.address;
}

void ws_keep_alive(bool) {}

Traffic ws_traffic() {
  return state.traffic;
}

// How long closing waits for the server to answer its close frame.
inline constexpr int CLOSE_MS = 500;

void ws_close() {
  if (state.context) {
    // A connection still open closes with the handshake, as disconnect's
    // does, though only for so long: past that, it is let go as it stands.
    // (After a disconnect its caller has waited, or did not mean to.)
    if (state.wsi && state.open && !state.closing) {
      state.quiet = true;
      state.closing = true;
      lws_callback_on_writable(state.wsi);
      serve_until([] { return !state.wsi; }, CLOSE_MS);
    }
    lws_context_destroy(state.context);
  }
  state = WebSocketState{};
}

} // namespace

const Link& websocket_link() {
  static const Link LINK = [] {
    Link l;
    l.listen = ws_listen;
    l.connect = ws_connect;
    l.receive = ws_receive;
    l.send = ws_send;
    l.flush = ws_flush;
    l.disconnect = ws_disconnect;
    l.address = ws_address;
    l.where = ws_where;
    l.keep_alive = ws_keep_alive;
    l.traffic = ws_traffic;
    l.close = ws_close;
    return l;
  }();
  return LINK;
}

} // namespace platform::net
