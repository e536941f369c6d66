// Gamepads as a player's keys: player slots, the stick's sectors, and which
// keys each pad holds. Every change is worked out as the set of keys each pad
// should hold now, compared with what it holds: releases go out first, then
// presses.

#include "platform/pads/pads.h"

#include <cassert>

#include "platform/backend.h"
#include "platform/machine.h"

namespace platform {

namespace {

inline constexpr int KEY_ESCAPE = 1;     // Esc's KeyCode
inline constexpr int KEY_DIGIT_ONE = 2;  // "1"; "2"-"4" follow
inline constexpr int BUTTON_COUNT = 7;   // PadButton values

// What a pad can hold, one key each: the four directions, then Back and Start.
inline constexpr int ROLE_BACK = 4;
inline constexpr int ROLE_START = 5;
inline constexpr int ROLE_COUNT = 6;

// The d-pad button of each direction, 0 up, 1 right, 2 down, 3 left.
inline constexpr PadButton DPAD_BUTTONS[] = {
    PadButton::DPAD_UP,    // up
    PadButton::DPAD_RIGHT, // right
    PadButton::DPAD_DOWN,  // down
    PadButton::DPAD_LEFT,  // left
};
static_assert(sizeof(DPAD_BUTTONS) / sizeof(DPAD_BUTTONS[0]) == 4, "one button per direction");

struct Pad {
  bool known = false;           // the entry is in use
  bool attached = false;
  int id = -1;                  // the backend's number while attached
  std::string identity;         // the device across detaching and attaching
  std::string name;
  int player = -1;              // 0-3, or -1 before its first button
  bool buttons[BUTTON_COUNT] = {};
  int stick_x = 0;
  int stick_y = 0;
  int start_key = 0;            // the digit Start pressed on the setup screen, while Start is held
  int held[ROLE_COUNT] = {};    // KeyCodes this pad holds now, 0: none
};

struct PadState {
  Pad pads[MAX_PADS];
  uint8_t hold_count[256] = {}; // how many pads hold each KeyCode
  bool keyboard_holds[256] = {}; // KeyCodes the keyboard holds, as the machine was told
  PadKeySink sink = nullptr;
  const uint8_t* keys = nullptr;     // set_pad_players
  const uint32_t* colours = nullptr;
  unsigned generation = 0;
  int own_slot = -1;                 // pads_steer_network_player: the slot every pad steers
  int own_keys[4] = {};              // and the keys it steers it with
  int network_players = 0;           // and the match Start asks for there (0: the pads')
};

PadState state;

Pad* attached_pad(int id) {
  for (Pad& pad : state.pads) {
    if (pad.known && pad.attached && pad.id == id) {
      return &pad;
    }
  }
  return nullptr;
}

// A pad's key change. While the keyboard holds the key the machine already
// sees it down, and must go on doing so.
void send(int key, bool down) {
  if (state.keyboard_holds[key]) {
    return;
  }
  if (state.sink) {
    state.sink(key, down);
  } else {
    key_event(key, down);
  }
}

// A bound KeyCode a pad may press: 0 and 255 (possible from a key file) are none.
int pressable(int key) {
  return key >= 1 && key <= 254 ? key : 0;
}

void wanted_keys(const Pad& pad, int wanted[ROLE_COUNT]) {
  for (int role = 0; role < ROLE_COUNT; ++role) {
    wanted[role] = 0;
  }
  if (!pad.attached || pad.player < 0) {
    return;
  }
  if (receiver_installed() && state.keys) {
    const unsigned stick = stick_directions(pad.stick_x, pad.stick_y);
    for (int d = 0; d < 4; ++d) {
      if (pad.buttons[static_cast<int>(DPAD_BUTTONS[d])] || (stick & (1u << d))) {
        const bool own = state.own_slot >= 0;
        wanted[d] = pressable(own ? state.own_keys[d] : state.keys[4 * pad.player + d]);
      }
    }
  }
  wanted[ROLE_BACK] = pad.buttons[static_cast<int>(PadButton::BACK)] ? KEY_ESCAPE : 0;
  wanted[ROLE_START] = pad.start_key;
}

void update_pad(Pad& pad, const int wanted[ROLE_COUNT], bool releases) {
  for (int role = 0; role < ROLE_COUNT; ++role) {
    const int old_key = pad.held[role];
    const int new_key = wanted[role];
    if (old_key == new_key) {
      continue;
    }
    if (releases && old_key != 0) {
      pad.held[role] = 0;
      if (--state.hold_count[old_key] == 0) {
        send(old_key, false);
      }
    }
    if (!releases && new_key != 0) {
      pad.held[role] = new_key;
      if (state.hold_count[new_key]++ == 0) {
        send(new_key, true);
      }
    }
  }
}

// The lowest slot no pad holds; failing that, the lowest one of a detached
// pad, which is forgotten. -1 when four attached pads hold all four.
int free_slot() {
  bool taken[PAD_PLAYERS] = {};
  for (const Pad& pad : state.pads) {
    if (pad.known && pad.player >= 0) {
      taken[pad.player] = true;
    }
  }
  for (int s = 0; s < PAD_PLAYERS; ++s) {
    if (!taken[s]) {
      return s;
    }
  }
  for (int s = 0; s < PAD_PLAYERS; ++s) {
    for (Pad& pad : state.pads) {
      if (pad.known && !pad.attached && pad.player == s) {
        pad = Pad{};
        return s;
      }
    }
  }
  return -1;
}

// The highest player an attached pad steers, 1-4; 1 if none. In network
// play, the game's highest player there (pads_steer_network_player).
int pad_player_count() {
  if (state.own_slot >= 0 && state.network_players >= 1) {
    return state.network_players;
  }
  int count = 1;
  for (const Pad& pad : state.pads) {
    if (pad.known && pad.attached && pad.player + 1 > count) {
      count = pad.player + 1;
    }
  }
  return count;
}

// A new entry: a free one, else one of a detached pad without a slot, else
// one of a detached pad with a slot. nullptr when every entry is attached.
Pad* new_entry() {
  for (int pass = 0; pass < 3; ++pass) {
    for (Pad& pad : state.pads) {
      const bool fits = pass == 0   ? !pad.known
                        : pass == 1 ? !pad.attached && pad.player < 0
                                    : !pad.attached;
      if (fits) {
        pad = Pad{};
        return &pad;
      }
    }
  }
  return nullptr;
}

} // namespace

void set_pad_players(const uint8_t* keys, const uint32_t* colours) {
  state.keys = keys;
  state.colours = colours;
  pads_update();
}

void set_pad_key_sink(PadKeySink sink) {
  state.sink = sink;
}

unsigned stick_directions(int x, int y) {
  const int64_t x2 = static_cast<int64_t>(x) * x;
  const int64_t y2 = static_cast<int64_t>(y) * y;
  if (x2 + y2 < static_cast<int64_t>(PAD_STICK_DEAD_ZONE) * PAD_STICK_DEAD_ZONE) {
    return 0;
  }
  // A direction is held within 67.5 degrees of its axis: the other component
  // is less than tan(67.5) = 2.41421 times this one.
  const int64_t ax = x < 0 ? -static_cast<int64_t>(x) : x;
  const int64_t ay = y < 0 ? -static_cast<int64_t>(y) : y;
  const bool horizontal = ay * 100000 < ax * 241421;
  const bool vertical = ax * 100000 < ay * 241421;
  unsigned bits = 0;
  if (vertical && y < 0) {
    bits |= 1u << 0;
  }
  if (horizontal && x > 0) {
    bits |= 1u << 1;
  }
  if (vertical && y > 0) {
    bits |= 1u << 2;
  }
  if (horizontal && x < 0) {
    bits |= 1u << 3;
  }
  return bits;
}

void pads_update() {
  int wanted[MAX_PADS][ROLE_COUNT];
  for (int i = 0; i < MAX_PADS; ++i) {
    wanted_keys(state.pads[i], wanted[i]);
  }
  for (int i = 0; i < MAX_PADS; ++i) {
    update_pad(state.pads[i], wanted[i], true);
  }
  for (int i = 0; i < MAX_PADS; ++i) {
    update_pad(state.pads[i], wanted[i], false);
  }
}

void pad_attached(int id, const std::string& identity, const std::string& name) {
  if (Pad* pad = attached_pad(id)) {
    pad->name = name; // told twice (SDL does so when a mapping arrives)
    return;
  }
  Pad* entry = nullptr;
  for (Pad& pad : state.pads) {
    if (pad.known && !pad.attached && pad.player >= 0 && pad.identity == identity) {
      entry = &pad; // back again: it keeps its slot
      break;
    }
  }
  if (!entry) {
    entry = new_entry();
    if (!entry) {
      return; // MAX_PADS attached at once: this one is not followed
    }
  }
  const int player = entry->player;
  *entry = Pad{};
  entry->known = true;
  entry->attached = true;
  entry->id = id;
  entry->identity = identity;
  entry->name = name;
  entry->player = player;
  ++state.generation;
}

void pad_detached(int id) {
  Pad* pad = attached_pad(id);
  if (!pad) {
    return;
  }
  pad->attached = false;
  pad->start_key = 0;
  for (bool& button : pad->buttons) {
    button = false;
  }
  pad->stick_x = pad->stick_y = 0;
  pads_update();
  if (pad->player < 0) {
    *pad = Pad{};
  }
  ++state.generation;
}

void pad_button(int id, PadButton button, bool down) {
  Pad* pad = attached_pad(id);
  if (!pad) {
    return;
  }
  if (down && pad->player < 0) {
    pad->player = free_slot();
    if (pad->player >= 0) {
      ++state.generation;
    }
  }
  pad->buttons[static_cast<int>(button)] = down;
  if (button == PadButton::START) {
    pad->start_key = 0;
    if (down && pad->player >= 0 && !receiver_installed()) {
      pad->start_key = KEY_DIGIT_ONE + pad_player_count() - 1;
    }
  }
  pads_update();
}

void pad_stick(int id, int x, int y) {
  Pad* pad = attached_pad(id);
  if (!pad) {
    return;
  }
  pad->stick_x = x;
  pad->stick_y = y;
  pads_update();
}

bool pads_hold_key(int key) {
  return key >= 0 && key < 256 && state.hold_count[key] > 0;
}

bool keyboard_key(int key, bool down) {
  if (key < 0 || key >= 256) {
    return true; // KEY_PAUSE: no pad holds it
  }
  state.keyboard_holds[key] = down;
  return down || state.hold_count[key] == 0;
}

int pad_player(int id) {
  const Pad* pad = attached_pad(id);
  return pad ? pad->player : -1;
}

namespace {

// The slot that a pad's player slot shows as: in network play, every pad's
// is the machine's own player.
int shown_slot(int slot) {
  return state.own_slot >= 0 ? state.own_slot : slot;
}

} // namespace

void pads_steer_network_player(int slot, const int own_keys[4], int players) {
  const int as = slot >= 0 && slot < PAD_PLAYERS ? slot : -1;
  state.network_players = as >= 0 && players >= 1 && players <= PAD_PLAYERS ? players : 0;
  bool same = as == state.own_slot;
  for (int d = 0; d < 4; ++d) {
    const int key = as >= 0 ? own_keys[d] : 0;
    same = same && key == state.own_keys[d];
    state.own_keys[d] = key;
  }
  if (!same) {
    state.own_slot = as;
    ++state.generation;
    pads_update();
  }
}

int pad_shown_player(int id) {
  const int player = pad_player(id);
  return player >= 0 ? shown_slot(player) : -1;
}

uint32_t pad_colour(int player) {
  assert(player >= 0 && player < PAD_PLAYERS && "pad_colour takes a player slot 0-3");
  return state.colours ? state.colours[player] : 0xFFFFFF;
}

const uint8_t* pad_player_keys() {
  return state.keys;
}

unsigned pads_generation() {
  return state.generation;
}

std::string pads_summary() {
  std::string text;
  int shown = -1; // the player last named
  for (int s = 0; s < PAD_PLAYERS; ++s) {
    for (const Pad& pad : state.pads) {
      if (!pad.known || pad.player != s) {
        continue;
      }
      if (!text.empty()) {
        text += ", ";
      }
      if (shown_slot(s) != shown) {
        shown = shown_slot(s);
        text += "player " + std::to_string(shown + 1) + ": ";
      }
      text += pad.name;
      if (!pad.attached) {
        text += " (unplugged)";
      }
    }
  }
  return text;
}

void reset_pads() {
  state = PadState{};
}

} // namespace platform
