// The window's gamepads. SDL's mapping database, plus the user's file of
// --pad-mappings or ZINDREL_PAD_MAPPINGS, makes a game controller of a pad;
// its d-pad, left stick, Start and Back go to the pad core under the pad's
// instance id (never a device index, which moves as others come and go).
// Pads steer while the window is in the background too.

#include "platform/sdl/sdl_pads.h"

#include <SDL.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "platform/sdl/sdl_title.h"

namespace platform::sdl {

namespace {

// A game controller open now, by its instance id, and its left stick as
// last reported.
struct OpenPad {
  SDL_JoystickID id = -1;
  SDL_GameController* controller = nullptr;
  int stick_x = 0;
  int stick_y = 0;
};

struct PadState {
  std::vector<OpenPad> pads;              // the game controllers open now
  unsigned pads_shown = 0;                // pads_generation() the title and lights show
  int pad_keys = 0;                       // key changes the pads have sent so far
  PadKeySink sink = nullptr;              // where the pads' key changes go
};

PadState state;

// The pad core's key sink: counts, then passes on.
void send_pad_key(int key, bool down) {
  ++state.pad_keys;
  state.sink(key, down);
}

OpenPad* open_pad(SDL_JoystickID id) {
  for (OpenPad& pad : state.pads) {
    if (pad.id == id) {
      return &pad;
    }
  }
  return nullptr;
}

// What the pad core is told about the buttons; the rest only claim a slot.
PadButton pad_button_of(int button) {
  switch (button) {
  case SDL_CONTROLLER_BUTTON_START: return PadButton::START;
  case SDL_CONTROLLER_BUTTON_BACK: return PadButton::BACK;
  case SDL_CONTROLLER_BUTTON_DPAD_UP: return PadButton::DPAD_UP;
  case SDL_CONTROLLER_BUTTON_DPAD_RIGHT: return PadButton::DPAD_RIGHT;
  case SDL_CONTROLLER_BUTTON_DPAD_DOWN: return PadButton::DPAD_DOWN;
  case SDL_CONTROLLER_BUTTON_DPAD_LEFT: return PadButton::DPAD_LEFT;
  default: return PadButton::OTHER;
  }
}

// The device across unplugging: its GUID (bus, vendor, product, version and
// a hash of its name) and its serial number where it has one. Not its path,
// which may change when it is plugged in again.
std::string pad_identity(SDL_GameController* controller) {
  char guid[64];
  SDL_JoystickGetGUIDString(SDL_JoystickGetGUID(SDL_GameControllerGetJoystick(controller)), guid, sizeof(guid));
  const char* serial = SDL_GameControllerGetSerial(controller);
  return std::string(guid) + "/" + (serial ? serial : "");
}

// The title and every pad's player number and light, when the pads'
// assignment changed since they were last shown.
void show_pads() {
  if (pads_generation() == state.pads_shown) {
    return;
  }
  state.pads_shown = pads_generation();
  set_title_part(TitlePart::PADS, pads_summary());
  for (const OpenPad& pad : state.pads) {
    const int player = pad_shown_player(pad.id);
    SDL_GameControllerSetPlayerIndex(pad.controller, player);
    if (player >= 0) {
      const uint32_t colour = pad_colour(player);
      SDL_GameControllerSetLED(pad.controller, static_cast<Uint8>(colour >> 16), static_cast<Uint8>(colour >> 8),
                               static_cast<Uint8>(colour));
    }
  }
}

void add_pad(int device_index) {
  SDL_GameController* controller = SDL_GameControllerOpen(device_index);
  if (!controller) {
    return;
  }
  const SDL_JoystickID id = SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(controller));
  if (open_pad(id)) {
    SDL_GameControllerClose(controller); // announced twice: SDL counts the opens
    return;
  }
  state.pads.push_back(OpenPad{id, controller, 0, 0});
  const char* name = SDL_GameControllerName(controller);
  pad_attached(id, pad_identity(controller), name ? name : "pad");
}

void remove_pad(SDL_JoystickID id) {
  pad_detached(id);
  for (size_t i = 0; i < state.pads.size(); ++i) {
    if (state.pads[i].id == id) {
      SDL_GameControllerClose(state.pads[i].controller);
      state.pads.erase(state.pads.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
}

void move_stick(const SDL_ControllerAxisEvent& event) {
  OpenPad* pad = open_pad(event.which);
  if (!pad || (event.axis != SDL_CONTROLLER_AXIS_LEFTX && event.axis != SDL_CONTROLLER_AXIS_LEFTY)) {
    return;
  }
  (event.axis == SDL_CONTROLLER_AXIS_LEFTX ? pad->stick_x : pad->stick_y) = event.value;
  pad_stick(pad->id, pad->stick_x, pad->stick_y);
}

} // namespace

// Returns how many key changes the pads sent.
int handle_pad_event(const SDL_Event& event) {
  const int before = state.pad_keys;
  switch (event.type) {
  case SDL_CONTROLLERDEVICEADDED:
    add_pad(event.cdevice.which); // a device index
    break;
  case SDL_CONTROLLERDEVICEREMOVED:
    remove_pad(event.cdevice.which); // an instance id
    break;
  case SDL_CONTROLLERBUTTONDOWN:
  case SDL_CONTROLLERBUTTONUP:
    pad_button(event.cbutton.which, pad_button_of(event.cbutton.button), event.cbutton.state == SDL_PRESSED);
    break;
  case SDL_CONTROLLERAXISMOTION:
    move_stick(event.caxis);
    break;
  default:
    break;
  }
  show_pads();
  return state.pad_keys - before;
}

bool is_pad_event(const SDL_Event& event) {
  switch (event.type) {
  case SDL_CONTROLLERDEVICEADDED:
  case SDL_CONTROLLERDEVICEREMOVED:
  case SDL_CONTROLLERBUTTONDOWN:
  case SDL_CONTROLLERBUTTONUP:
  case SDL_CONTROLLERAXISMOTION:
    return true;
  default:
    return false;
  }
}

int update_pads() {
  const int before = state.pad_keys;
  pads_update(); // the program may have started or stopped reading the raw keyboard
  show_pads();   // (and network play may have given the pads another player to show)
  return state.pad_keys - before;
}

void open_pads(const std::string& name, const std::string& text, PadKeySink sink) {
  state.sink = sink;
  SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
  if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) {
    std::fprintf(stderr, "zindrel: no pads: %s\n", SDL_GetError());
    return;
  }
  if (!name.empty() && !text.empty() &&
      SDL_GameControllerAddMappingsFromRW(SDL_RWFromConstMem(text.data(), static_cast<int>(text.size())), 1) < 0) {
    std::fprintf(stderr, "zindrel: pad mappings %s: %s\n", name.c_str(), SDL_GetError());
  }
  set_pad_key_sink(send_pad_key);
}

void close_pads() {
  for (const OpenPad& pad : state.pads) {
    SDL_GameControllerClose(pad.controller);
  }
  reset_pads();
  state = PadState{};
}

} // namespace platform::sdl
