// The playback's controls: one state record, asked by the backends' sleeps.

#include "platform/replay/player.h"

#include <algorithm>
#include <chrono>
#include <iterator>

#include "platform/backend.h"
#include "platform/machine.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

struct PlayerState {
  bool active = false;          // this run is a playback
  double position_ms = 0.0;     // the recording's ms slept so far
  bool paused = false;
  uint64_t step_until = 0;      // paused: sleeps run until this wait of the program
  int speed = NORMAL_SPEED;     // index in PLAYBACK_SPEEDS
  bool fast = false;            // sleeps take no time ...
  double fast_until = 0.0;      // ... until the position reaches this (0: for good)
  bool restart_due = false;     // a seek back: the recording runs again
  double restart_to = 0.0;      // ... fast to this ms
  bool seeking = false;         // a seek is under way, since seek_start
  Clock::time_point seek_start;
  double seek_ms = -1.0;        // how long the last seek took
};

PlayerState player;

// A seek under way has reached its time.
void end_seek() {
  if (player.seeking) {
    player.seeking = false;
    player.seek_ms = std::chrono::duration<double, std::milli>(Clock::now() - player.seek_start).count();
  }
}

} // namespace

void player_begin(bool playing, bool fast, double fast_until) {
  const bool restart = player.restart_due;
  player.active = playing;
  player.position_ms = 0.0;
  player.step_until = 0;
  player.fast = playing && (fast || restart);
  player.fast_until = restart ? std::max(player.restart_to, 1.0) : fast_until;
  player.restart_due = false;
  if (!restart) {
    player.paused = false;
    player.seeking = false;
  }
}

bool player_active() {
  return player.active;
}

double player_position() {
  return player.position_ms;
}

bool player_paused() {
  return player.paused;
}

int player_speed() {
  return player.speed;
}

void player_pause(bool on) {
  player.paused = on;
  player.step_until = 0;
}

void player_step() {
  if (player.active && player.paused) {
    player.step_until = wait_count() + 1;
  }
}

void player_set_speed(int index) {
  player.speed = std::clamp(index, 0, static_cast<int>(std::size(PLAYBACK_SPEEDS)) - 1);
}

bool player_seek(double ms) {
  if (!player.active) {
    return false;
  }
  ms = std::max(ms, 1.0);
  player.seeking = true;
  player.seek_start = Clock::now();
  player.seek_ms = -1.0;
  player.step_until = 0;
  if (ms > player.position_ms) {
    player.fast = true;
    player.fast_until = ms;
    return false;
  }
  player.restart_due = true;
  player.restart_to = ms;
  return true;
}

bool player_restart_due() {
  return player.restart_due;
}

double player_seek_ms() {
  return player.seek_ms;
}

// Grey arrows and Home, End (after E0); "-", "=" and the keypad's - and +.
inline constexpr int KEY_SPACE = 57;
inline constexpr int KEY_PERIOD = 52;
inline constexpr int KEY_LEFT = 128 + 0x4B;
inline constexpr int KEY_RIGHT = 128 + 0x4D;
inline constexpr int KEY_HOME = 128 + 0x47;
inline constexpr int KEY_END = 128 + 0x4F;
inline constexpr int KEY_MINUS = 12;
inline constexpr int KEY_EQUAL = 13;
inline constexpr int KEY_PAD_MINUS = 74;
inline constexpr int KEY_PAD_PLUS = 78;

bool player_key(int key, bool down, double length_ms) {
  if (!player.active) {
    return false; // outside a playback every key is the program's
  }
  switch (key) {
  case KEY_SPACE:
  case KEY_PERIOD:
  case KEY_LEFT:
  case KEY_RIGHT:
  case KEY_HOME:
  case KEY_END:
  case KEY_MINUS:
  case KEY_EQUAL:
  case KEY_PAD_MINUS:
  case KEY_PAD_PLUS:
    break;
  default:
    return false;
  }
  if (!down) {
    return true;
  }
  switch (key) {
  case KEY_SPACE:
    player_pause(!player.paused);
    break;
  case KEY_PERIOD:
    if (player.paused) {
      player_step();
    } else {
      player_pause(true);
    }
    break;
  case KEY_LEFT:
    player_seek(std::max(0.0, player.position_ms - SEEK_STEP_MS));
    break;
  case KEY_RIGHT:
    player_seek(std::min(length_ms, player.position_ms + SEEK_STEP_MS));
    break;
  case KEY_HOME:
    player_seek(0.0);
    break;
  case KEY_END:
    player_seek(length_ms);
    break;
  case KEY_MINUS:
  case KEY_PAD_MINUS:
    player_set_speed(player.speed - 1);
    break;
  default:
    player_set_speed(player.speed + 1);
    break;
  }
  return true;
}

bool player_holds() {
  return player.active && !player.fast && player.paused && wait_count() >= player.step_until;
}

bool player_fast() {
  return player.active && player.fast;
}

double player_slept(int ms) {
  if (!player.active) {
    return ms;
  }
  player.position_ms += ms;
  if (player.fast) {
    if (player.fast_until > 0.0 && player.position_ms >= player.fast_until) {
      player.fast = false; // from here on at the recording's own speed
      end_seek();
    }
    return 0.0;
  }
  return ms / PLAYBACK_SPEEDS[player.speed];
}

void player_end_run() {
  if (!player.restart_due) {
    end_seek(); // a seek to the end
  }
  player.active = false;
}

void reset_player() {
  player = PlayerState{};
}

} // namespace platform
