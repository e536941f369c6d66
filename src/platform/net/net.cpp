// Network play: the session that the host (host.cpp) and the peer
// (peer.cpp) share, and the calls a main makes. The options are read in
// options.cpp; the messages go over a Link (link.h).

#include "platform/net/net.h"

#include <cstdio>

#include "platform/backend.h"
#include "platform/net/host.h"
#include "platform/net/peer.h"
#include "platform/net/secure.h"
#include "platform/net/session.h"

namespace platform::net {

namespace {

struct NetState {
  Session session;
  bool open = false; // open succeeded and the run is a network one
};

NetState state;

} // namespace

Session& session() {
  return state.session;
}

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - state.session.start).count();
}

void note(const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", state.session.wiring.program, text.c_str());
}

void show_status() {
  if (state.session.wiring.show_status) {
    state.session.wiring.show_status(state.session.status);
  }
}

namespace {

bool text_at(int row, int col, const char* text) {
  for (size_t i = 0; text[i]; ++i) {
    if (col + static_cast<int>(i) >= TEXT_COLS || text_screen[row][col + static_cast<int>(i)].ch != static_cast<uint8_t>(text[i])) {
      return false;
    }
  }
  return true;
}

} // namespace

bool esc_would_quit() {
  // The change-keys prompt "Player (1-4)? Esc" stands on row 12 while it is up.
  return !receiver_installed() && !text_at(12, 19, "Player (");
}

void status_notice(const std::string& text) {
  state.session.status.notice = text;
  ++state.session.status.notice_count;
  show_status();
}

bool prepare_run(replay::Args& args, std::string& error) {
  if (!args.replay_path.empty()) {
    error = "--replay cannot be used with --host or --join";
    return false;
  }
  args.keep_run = true;
  return true;
}

bool open(const Options& options, const Wiring& wiring, std::string& error, int& status) {
  reset_net();
  state.session.options = options;
  state.session.wiring = wiring;
#ifdef __EMSCRIPTEN__
  // The page is only ever a peer in a room.
  state.session.link = &websocket_link();
#else
  state.session.link = options.room.empty()                    ? &enet_link()
                        : options.mode == Options::Mode::HOST ? &room_link()
                                                              : &websocket_link();
#endif
  state.session.start = std::chrono::steady_clock::now();
  status = STATUS_REFUSED;
  if (options.mode == Options::Mode::OFF) {
    return true;
  }
  if (!start_secrets()) {
    error = "cannot start the cryptography library";
    reset_net();
    return false;
  }
  const bool opened = options.mode == Options::Mode::HOST ? host_open(error) : peer_open(error, status);
  if (!opened) {
    reset_net();
    return false;
  }
  state.open = true;
  return true;
}

void begin() {
  if (!state.open) {
    replay::begin();
    return;
  }
  if (state.session.options.mode == Options::Mode::HOST) {
    host_begin();
  } else {
    peer_begin();
  }
}

int finish(int status) {
  if (!state.open) {
    return status;
  }
  if (state.session.options.mode == Options::Mode::HOST) {
    host_finish();
  } else {
    peer_finish();
  }
  reset_net();
  return status;
}

Traffic traffic() {
  return state.session.link ? state.session.link->traffic() : Traffic{};
}

void reset_net() {
  if (state.session.link) {
    state.session.link->close();
  }
  reset_host();
  reset_peer();
  std::string& secret = state.session.options.secret;
  wipe(&secret[0], secret.size());
  state = NetState{};
}

} // namespace platform::net
