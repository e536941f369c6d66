// Network play: one run of the program, shared live between machines.
//
// A run is its seed, the files it read and the wait of every input event
// (replay.h). The host runs the program as a recording does and streams
// exactly that to every peer as it happens; each peer plays the stream back
// as a playback does, entering a wait only once the host's record of that
// wait is in. Every screen is therefore the same at every wait. The host
// never waits for a peer: a peer that falls behind (or joins late) runs the
// stream at full speed until it is live again.
//
// Players: the host's keyboard works as always; each joining player gets the
// next free slot of players 2-4 and sends only its directions (pressed or
// released), which the host turns into the keys bound to that slot at the
// wait it handles them. A spectator sends nothing. Peers check every message
// (type, size, fields, rate); the host drops a peer that breaks a rule, and a
// peer leaves a host that does.
//
// Use from a main, beside replay.h:
//   take_* and end_options (the command line) -> prepare_run (adds to the
//   replay arguments) -> replay::prepare -> open -> install the backend ->
//   begin (instead of replay::begin) -> zindrel_main -> replay::finish ->
//   finish.
//
// Exit statuses of a peer: the program's own when the host ended the game
// (it ends as the host's did); STATUS_REFUSED when it could not join;
// STATUS_LOST when the host vanished; replay's 4 when its screen went out
// of step with the host's.
#pragma once

#include <cstdint>
#include <string>

#include "platform/net/protocol.h"
#include "platform/net/status.h"
#include "platform/replay/replay.h"

namespace platform::net {

inline constexpr int STATUS_REFUSED = 5; // no connection, or the host refused it
inline constexpr int STATUS_LOST = 6;    // the host went away during the game
inline constexpr int STATUS_OUT_OF_STEP = 4;

inline constexpr char NEW_ROOM[] = "new";

struct Options {
  enum class Mode { OFF, HOST, JOIN };
  Mode mode = Mode::OFF;
  uint16_t port = DEFAULT_PORT; // HOST: the port to listen on; JOIN: the host's
  std::string host;             // JOIN: the host's name or address
  bool watch = false;           // JOIN: as a spectator
  // A room on zindrel-server. HOST: this process runs the room (its code);
  // JOIN: the peer joins it by its invite link, over a WebSocket.
  std::string room;             // the room's code (NEW_ROOM: one the server makes), or "" for ENet on a LAN
  std::string room_path;        // JOIN: the WebSocket's path
  bool secure = false;          // JOIN: wss
  bool password = false;        // a password was given
  std::string secret;           // the password: only in memory, until the handshake has made its key
};

// The network options as a program's command line gives them, one at a
// time (each take_* gets an option's value, or nullptr where it has none),
// then checked together by end_options: "--host [PORT]", "--join
// HOST[:PORT]" or "--join LINK" (an invite link of zindrel-server),
// "--new-room URL" (a new room on the server at URL, joined as its owner),
// "--room CODE" (a room's process, started by zindrel-server), "--watch" and
// "--password WORD" (ZINDREL_PASSWORD stands for it). Each is false with a
// reason on a bad or conflicting option.
struct OptionReading {
  Options options;
  bool host = false;           // --host or --room
  bool join = false;           // --join or --new-room
  bool password_given = false; // --password
  std::string password;        // its word; the caller wipes the command line's copy
};
bool take_host(OptionReading& reading, const char* port, std::string& error);         // port: nullptr for the default
bool take_join(OptionReading& reading, const char* target, std::string& error);       // HOST[:PORT] or an invite link
bool take_new_room(OptionReading& reading, const char* url, std::string& error);      // the server's address
bool take_room(OptionReading& reading, const char* code, std::string& error);         // the room's code
bool take_watch(OptionReading& reading, const char* none, std::string& error);        // as a spectator
bool take_password(OptionReading& reading, const char* word, std::string& error);     // the word, copied
// After the whole command line: the options checked together, the password
// (or ZINDREL_PASSWORD) moved into options, the reading's copy wiped.
bool end_options(OptionReading& reading, Options& options, std::string& error);

// What the network layer needs from the program around it; the main gives it.
struct Wiring {
  // Host: the KeyCode bound now to direction d (0 up, 1 right, 2 down,
  // 3 left) of player slot s (0-3).
  int (*player_key)(int slot, int direction) = nullptr;
  // Host: whether player slot s is a computer player now; a joining
  // player's slot is made human (by its F key on the setup screen).
  bool (*slot_is_computer)(int slot) = nullptr;
  // Peer: its own keyboard's keys for up, right, down and left, and their
  // names as its setup screen would show them (for the status).
  int own_keys[4] = {200, 205, 208, 203};
  std::string own_key_names[4] = {"\x18", "\x1A", "\x19", "\x1B"};
  // Optional: shows who is which player (the window title).
  void (*show_title)(const std::string& title) = nullptr;
  // Optional: who is who and what goes on (status.h), whenever it changes.
  void (*show_status)(const Status& status) = nullptr;
  const char* program = "zindrel"; // for messages
};

// Sets what the replay layer must do for this role (the host keeps the run
// in memory as a recording does). False with a reason when the options do
// not go with network play (a playback).
bool prepare_run(replay::Args& args, std::string& error);

// Host: listens on its port. Peer: connects, makes the handshake and takes
// the start of the run. False with a reason (and the status to end with).
bool open(const Options& options, const Wiring& wiring, std::string& error, int& status);

// With the backend installed: starts the replay layer's part (recording or
// live playback) and wraps the backend's waits.
void begin();

// After replay::finish: the host sends how the run ended and lets its peers
// go; a peer says how the game ended. Returns the status to exit with.
int finish(int status);

void reset_net(); // back to idle, connections dropped (tests)

// A peer in a room: where it is and who is there (code "" outside a room).
struct RoomView {
  std::string code;
  int player = 0;      // 1-4, or 0 as a spectator
  int owner = 0;       // the owner's player number, 0 for none
  uint8_t players = 0; // bit s: player s + 1 is connected
  int spectators = 0;
  bool ended = false;  // the game has ended or the connection is lost
};
RoomView room_view();

// The bytes of UDP payload sent and received so far (benchmarks).
struct Traffic {
  uint64_t sent = 0;
  uint64_t received = 0;
};
Traffic traffic();

} // namespace platform::net
