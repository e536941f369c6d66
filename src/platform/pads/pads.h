// Gamepads, whatever reads them (the SDL window's game controllers, a
// browser's Gamepad interface): a pad is a player's four direction keys.
//
// A backend reports what its pads do (attached, detached, buttons, the left
// stick) under its own id for each pad; this core turns that into presses
// and releases of the keys bound to the pad's player, through the backend's
// key sink (normally key_event), exactly as if the player held them. So the
// game sees only keys, a rebinding moves the pad, and a recording holds the
// keys a pad pressed (a playback needs no pad).
//
// - Player slots: a pad gets the lowest free slot when it first presses a
//   button, beginning with player 1; with all four held, the lowest slot of
//   a detached pad (which is then forgotten), and none while four attached
//   pads hold them. A detached pad keeps its slot until then; a pad attached
//   with the same identity (the backend's stable name for the device) takes
//   it back.
// - While the program reads the raw keyboard (a match, the key dialog): the
//   d-pad and the left stick hold the player's bound keys (a stick outside the
//   dead zone, in one of eight sectors: a diagonal holds both keys); Back
//   holds Esc.
// - Otherwise (the setup screen): Start presses the digit of the highest
//   player a pad steers (with pads on players 1 and 2: "2", a match for two);
//   Back presses Esc (quits). The d-pad and the stick press nothing there.
// - Detaching a pad releases its keys at once. A key held by two sources (two
//   pads, or a pad and the keyboard) goes up when the last lets go of it: the
//   backend hands its keyboard's keys to keyboard_key, which holds a release
//   back while a pad holds the key, and a pad's change of a key the keyboard
//   holds never reaches the sink.
//
// Everything runs on the program's one main flow, inside its waits.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

inline constexpr int PAD_PLAYERS = 4;
inline constexpr int MAX_PADS = 16;             // pads known at once, attached or remembered
inline constexpr int PAD_STICK_DEAD_ZONE = 8000; // of 32767, radial

enum class PadButton : uint8_t {
  START,
  BACK,
  DPAD_UP,
  DPAD_RIGHT,
  DPAD_DOWN,
  DPAD_LEFT,
  OTHER, // any other button: it only claims a player slot
};

// Called by the backend as its pads change. id is the backend's own number
// for an attached pad (unique while it is attached); identity names the
// device across detaching and attaching again (e.g. its GUID and serial),
// name is shown in the window title.
void pad_attached(int id, const std::string& identity, const std::string& name);
void pad_detached(int id);                      // releases its keys at once
void pad_button(int id, PadButton button, bool down);
void pad_stick(int id, int x, int y);           // left stick, -32768..32767 each, y grows downwards

// Presses and releases what the pads' state asks for now (the program may
// have started or ended reading the raw keyboard, or changed a binding since
// the last event). Called by the backend at the start of every wait; the pad
// calls above do it themselves.
void pads_update();

// Where the pads' key changes go; nullptr: key_event. Set by the backend.
using PadKeySink = void (*)(int key, bool down);
void set_pad_key_sink(PadKeySink sink);

// Whether some pad holds this KeyCode now.
bool pads_hold_key(int key);

// A key of the keyboard went down or up (a KeyCode, or KEY_PAUSE): whether
// the machine is to see it (key_event). A release is held back while a pad
// still holds the key; the pad's own release then sends it.
bool keyboard_key(int key, bool down);

// The player slot 0-3 of the attached pad id, or -1.
int pad_player(int id);
// Player slot's colour as 0xRRGGBB, for a pad's light (set_pad_players).
uint32_t pad_colour(int player);
// In network play a peer is one player, and all its pads steer it: the
// game's slot 0-3, steered here by its own keys (up, right, down, left;
// what the peer sends the host), whatever the game binds to player 1.
// Every pad that holds a slot (whichever is picked up) then presses those
// keys and is shown (its number, its light) as that slot, and Start asks
// for a match of `players` (1-4: the game's highest player there, as in a
// room; 0: of the pads' players). Slot -1: the players as set_pad_players
// gave them (no network, a spectator).
void pads_steer_network_player(int slot, const int own_keys[4], int players);
// The player slot the attached pad id shows as (pads_steer_network_player),
// or -1.
int pad_shown_player(int id);
// The players' direction keys as set_pad_players gave them (16 KeyCodes,
// the caller's, so always as bound now), or nullptr before it was called.
const uint8_t* pad_player_keys();
// Counts every change of which pad steers which player (and of attached
// pads): a backend that shows them (title, lights) redraws when it moves.
unsigned pads_generation();
// "player 1: <name>, player 2: <name> (unplugged)" for the slots held, in
// player order, each numbered as it shows (pads shown as one player:
// "player 2: <name>, <name>"); "" when no pad holds one.
std::string pads_summary();

// The directions 0 up, 1 right, 2 down, 3 left that a left stick at x, y
// holds, as bits 1 << direction. Dead zone radial; eight sectors of 45
// degrees, the diagonal ones holding both neighbours.
unsigned stick_directions(int x, int y);

// Every pad forgotten, nothing held (by the pads or, as far as they know, the
// keyboard), the key sink back to key_event.
void reset_pads();

} // namespace platform
