// Key positions to KeyCodes, through an index built from SCANCODE_KEYS.

#include "platform/sdl/sdl_keys.h"

namespace platform::sdl {

namespace {

struct ScancodeIndex {
  int key[SDL_NUM_SCANCODES] = {}; // 0: not a PC key
};

constexpr ScancodeIndex build_index() {
  ScancodeIndex index;
  for (const ScancodeRow& row : SCANCODE_KEYS) {
    index.key[row.scancode] = row.key;
  }
  return index;
}

inline constexpr ScancodeIndex SCANCODE_INDEX = build_index();

} // namespace

int keycode_of_scancode(SDL_Scancode scancode) {
  const int n = static_cast<int>(scancode);
  return n >= 0 && n < SDL_NUM_SCANCODES ? SCANCODE_INDEX.key[n] : 0;
}

} // namespace platform::sdl
