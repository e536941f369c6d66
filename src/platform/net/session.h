// What the host and the peer share while a network run is open: its
// options and wiring, the link it goes over, its clock and its messages.
#pragma once

#include <chrono>
#include <string>

#include "platform/net/link.h"
#include "platform/net/net.h"

namespace platform::net {

struct Session {
  Options options;
  Wiring wiring;
  const Link* link = nullptr;
  std::chrono::steady_clock::time_point start;
  Status status; // as last shown
};

Session& session();                  // the open run's
double now_ms();                     // since open
void note(const std::string& text);  // a line on standard error, after the program's name
void show_status();                  // the status as it stands, to the wiring's show_status
void status_notice(const std::string& text); // a join or leave, shown for a few seconds

// In a room, Esc on the setup screen (where it would end the program and so
// the room's game) is a player's leave. Whether an Esc now would reach the
// setup screen's choice: no match or key dialog has the keyboard (after a
// match the queue keeps it for the setup screen), and the setup screen's
// change-keys prompt, where Esc only closes the prompt, is not up (read off
// the text screen).
inline constexpr int KEY_ESC = 1;
bool esc_would_quit();

} // namespace platform::net
