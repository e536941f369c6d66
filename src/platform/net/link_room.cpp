// The link of a room's process: its connections are zindrel-server's
// WebSocket clients, over the channel (room_channel.h) the server opened on
// descriptor ROOM_CHANNEL_FD. The server answers its clients by itself, so
// a long sleep needs nothing here; when the server goes away, the run ends
// as a stop signal would end it (the recording is written whole).

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <deque>
#include <map>

#include "platform/backend.h"
#include "platform/net/link.h"
#include "platform/net/room_channel.h"

namespace platform::net {

namespace {

// What may wait for the server before the room gives up on it.
inline constexpr size_t MAX_QUEUED = 16 * 1024 * 1024;
// What is queued goes at the next flush or receive (so that one message to
// every peer goes as one packet), or at once beyond this much.
inline constexpr size_t PUSH_AT = 64 * 1024;

// A packet to go: one message to one connection or more.
struct Outgoing {
  ChannelKind kind = ChannelKind::DATA;
  std::vector<uint32_t> connections;
  std::vector<uint8_t> payload;
};

struct RoomLinkState {
  int fd = -1;
  std::map<int, std::string> addresses; // the open connections
  std::map<int, bool> made_room;        // whether the connection made the room
  std::deque<LinkEvent> pending;        // events made here (a disconnect's)
  std::deque<Outgoing> out;             // what the channel did not take yet
  size_t out_bytes = 0;
  Traffic traffic;
  bool gone = false;                    // the server closed the channel
};

RoomLinkState state;

void server_gone() {
  if (!state.gone) {
    state.gone = true;
    request_shutdown();
  }
}

void push_out() {
  while (!state.out.empty() && !state.gone) {
    const Outgoing& o = state.out.front();
    const std::vector<uint8_t> packet =
        o.connections.size() > 1 ? channel_fanout_packet(o.connections, o.payload.data(), o.payload.size())
                                 : channel_packet(o.kind, o.connections[0], o.payload.data(), o.payload.size());
    const ssize_t n = ::send(state.fd, packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        server_gone();
      }
      return;
    }
    state.out_bytes -= packet.size();
    state.out.pop_front();
  }
}

bool queue(ChannelKind kind, int conn, const std::vector<uint8_t>& bytes) {
  if (state.gone || state.out_bytes > MAX_QUEUED) {
    return false;
  }
  const uint32_t connection = static_cast<uint32_t>(conn);
  if (kind == ChannelKind::DATA && !state.out.empty()) {
    // The same message as the last one queued, to another connection.
    Outgoing& last = state.out.back();
    if (last.kind == ChannelKind::DATA && last.connections.size() < CHANNEL_MAX_FANOUT && last.payload == bytes) {
      // A packet to one connection grows the connection list (4 bytes a
      // connection and its count); it was counted as a DATA packet.
      state.out_bytes += last.connections.size() == 1 ? 8 : 4;
      last.connections.push_back(connection);
      return true;
    }
  }
  Outgoing o;
  o.kind = kind;
  o.connections.push_back(connection);
  o.payload = bytes;
  state.out_bytes += CHANNEL_HEADER + bytes.size();
  state.out.push_back(std::move(o));
  if (state.out_bytes >= PUSH_AT) {
    push_out();
  }
  return true;
}

bool room_listen(uint16_t, int, std::string& error) {
  int type = 0;
  socklen_t size = sizeof(type);
  if (::getsockopt(ROOM_CHANNEL_FD, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_SEQPACKET) {
    error = "--room runs only under zindrel-server (descriptor 3 is no room channel)";
    return false;
  }
  state = RoomLinkState{};
  state.fd = ROOM_CHANNEL_FD;
  ::fcntl(state.fd, F_SETFD, FD_CLOEXEC);
  return true;
}

int room_connect(const std::string&, uint16_t, std::string& error) {
  error = "a room's link takes no connections of its own";
  return -1;
}

bool room_receive(LinkEvent& event, int timeout_ms) {
  push_out();
  if (!state.pending.empty()) {
    event = std::move(state.pending.front());
    state.pending.pop_front();
    return true;
  }
  if (state.gone) {
    return false;
  }
  static std::vector<uint8_t> buffer(64 * 1024);
  for (;;) {
    pollfd p = {state.fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) {
      return false;
    }
    const ssize_t n = ::recv(state.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n == 0) {
      server_gone();
      return false;
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        return false;
      }
      server_gone();
      return false;
    }
    state.traffic.received += static_cast<uint64_t>(n);
    ChannelPacket packet;
    if (!parse_channel_packet(buffer.data(), static_cast<size_t>(n), packet)) {
      continue;
    }
    const int conn = static_cast<int>(packet.connection & 0x7FFFFFFF);
    event.conn = conn;
    switch (packet.kind) {
    case ChannelKind::OPEN:
      if (packet.size < 1) {
        continue;
      }
      state.made_room[conn] = (packet.payload[0] & OPEN_MADE_ROOM) != 0;
      state.addresses[conn] =
          std::string(reinterpret_cast<const char*>(packet.payload + 1), std::min<size_t>(packet.size - 1, 64));
      event.kind = LinkEvent::CONNECT;
      event.data.clear();
      return true;
    case ChannelKind::DATA:
      if (!state.addresses.count(conn)) {
        continue;
      }
      event.kind = LinkEvent::RECEIVE;
      event.data.assign(packet.payload, packet.payload + packet.size);
      return true;
    case ChannelKind::CLOSE:
      if (state.addresses.erase(conn) == 0) {
        continue;
      }
      event.kind = LinkEvent::DISCONNECT;
      event.data.clear();
      if (packet.size >= 1 && packet.payload[0] == CLOSE_LEFT) {
        event.data.push_back(CLOSE_LEFT); // it left: no return to wait for
      }
      return true;
      case ChannelKind::DATA_MANY: continue; // the server sends none
    }
  }
}

bool room_send(int conn, const std::vector<uint8_t>& bytes) {
  if (!state.addresses.count(conn)) {
    return false;
  }
  state.traffic.sent += bytes.size() + CHANNEL_HEADER;
  return queue(ChannelKind::DATA, conn, bytes);
}

void room_flush() {
  push_out();
}

void room_disconnect(int conn, bool at_once) {
  if (state.addresses.erase(conn) == 0) {
    return;
  }
  queue(ChannelKind::CLOSE, conn, {});
  if (!at_once) {
    LinkEvent event;
    event.kind = LinkEvent::DISCONNECT;
    event.conn = conn;
    state.pending.push_back(std::move(event));
  }
}

std::string room_address(int conn) {
  const auto it = state.addresses.find(conn);
  return it == state.addresses.end() ? "?" : it->second;
}

std::string room_where() {
  return "the room's invite link";
}

void room_keep_alive(bool) {}

Traffic room_traffic() {
  return state.traffic;
}

void room_close() {
  // What is still queued goes out, as far as the server takes it.
  for (int tries = 0; tries < 100 && !state.out.empty() && !state.gone && state.fd >= 0; ++tries) {
    push_out();
    if (!state.out.empty()) {
      pollfd p = {state.fd, POLLOUT, 0};
      ::poll(&p, 1, 10);
    }
  }
  state.addresses.clear();
  state.pending.clear();
  state.out.clear();
  state.out_bytes = 0;
}

} // namespace

bool room_link_made_room(int conn) {
  const auto it = state.made_room.find(conn);
  return it != state.made_room.end() && it->second && state.addresses.count(conn);
}

const Link& room_link() {
  static const Link LINK = [] {
    Link l;
    l.listen = room_listen;
    l.connect = room_connect;
    l.receive = room_receive;
    l.send = room_send;
    l.flush = room_flush;
    l.disconnect = room_disconnect;
    l.address = room_address;
    l.where = room_where;
    l.keep_alive = room_keep_alive;
    l.traffic = room_traffic;
    l.close = room_close;
    return l;
  }();
  return LINK;
}

} // namespace platform::net
