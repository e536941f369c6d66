// The link: how the host and its peers exchange messages. The host and the
// peer speak only to a Link, so that one run can go over any transport:
// ENet over UDP (link_enet.cpp) on a LAN, or a room's relay.
//
// A message goes whole, reliably and in order, on one connection. A
// connection is a small number the link gives out (the peer's own, to its
// host, is the one connect returns); it stays the same until the
// connection's DISCONNECT event, or until disconnect(conn, true).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/net/net.h"
#include "platform/net/secure.h"

namespace platform::net {

struct LinkEvent {
  enum Kind { NONE, CONNECT, RECEIVE, DISCONNECT, NOTICE };
  Kind kind = NONE;
  int conn = -1;             // the connection it concerns (NOTICE: none)
  // RECEIVE: the message; NOTICE: a text for the host's messages;
  // DISCONNECT: at a peer, why (if known); at a room, CLOSE_LEFT
  // (room_channel.h) when the other end left on purpose.
  std::vector<uint8_t> data;
};

struct Link {
  // Host: takes connections on port, at most max_connections at once.
  // Connections that never finish the transport's own handshake are given
  // up soon, and only a few at a time from one address (with a NOTICE).
  bool (*listen)(uint16_t port, int max_connections, std::string& error) = nullptr;
  // Peer: starts a connection to host:port and returns it (its CONNECT
  // event follows), or -1 with a reason.
  int (*connect)(const std::string& host, uint16_t port, std::string& error) = nullptr;
  // The next event, waiting at most timeout_ms for one; false when none came.
  bool (*receive)(LinkEvent& event, int timeout_ms) = nullptr;
  // Queues one message on a connection; false when it cannot go.
  bool (*send)(int conn, const std::vector<uint8_t>& bytes) = nullptr;
  // Puts everything queued on its way now.
  void (*flush)() = nullptr;
  // Ends a connection: at once (no DISCONNECT event follows), or once what
  // is queued on it has gone (its DISCONNECT event follows).
  void (*disconnect)(int conn, bool at_once) = nullptr;
  // The other end's address, for messages.
  std::string (*address)(int conn) = nullptr;
  // Host: where others reach it, for its messages ("UDP port 29170 (IPv4)
  // at 192.0.2.7, 10.0.0.5").
  std::string (*where)() = nullptr;
  // While on, the link answers the other side by itself (the program is in
  // a long sleep and will not call receive); what arrives meanwhile waits,
  // in order, for the next receive.
  void (*keep_alive)(bool on) = nullptr;
  // The round trip to the other end, in ms, as the link measures it; -1:
  // not known. Optional (nullptr: never known).
  int (*round_trip_ms)(int conn) = nullptr;
  // From the handshake on, the connection's datagrams themselves carry a
  // tag under these keys (datagrams.h): the host's at once (send_now), the
  // peer's once a tagged one came. False when the connection cannot take
  // them (it is not there, or another one has its id): drop it. Optional
  // (nullptr: the transport authenticates nothing of its own).
  bool (*guard)(int conn, const DatagramKeys& keys, bool send_now) = nullptr;
  // The bytes sent and received so far.
  Traffic (*traffic)() = nullptr;
  // Drops every connection (a peer's to its host at once) and lets go of
  // the transport.
  void (*close)() = nullptr;
};

const Link& enet_link(); // ENet over UDP
const Link& room_link(); // a room's process: its channel to zindrel-server
bool room_link_made_room(int conn); // whether that client of the room's link made the room
const Link& websocket_link(); // a peer in a room: a WebSocket to zindrel-server

} // namespace platform::net
