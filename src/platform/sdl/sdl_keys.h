// The keys of the PC keyboard as the window sees them: SDL scancodes (key
// positions, whatever the layout) mapped to KeyCodes, the set-1 make code of
// each key plus 128 for the keys sent after 0xE0. The core turns KeyCodes
// into the keyboard's bytes (with Pause and PrintScreen's longer sequences).
//
// Keypad keys are positions too, so Num Lock on or off gives the same
// KeyCode. Covered: the 101/102-key layout, the three Windows keys, and the
// Japanese and Brazilian extra keys. Not covered: media and power keys, and
// the Korean language keys (they send no release).
#pragma once

#include <SDL.h>

#include "platform/backend.h"

namespace platform::sdl {

struct ScancodeRow {
  SDL_Scancode scancode;
  int key; // KeyCode, or KEY_PAUSE
};

inline constexpr ScancodeRow SCANCODE_KEYS[] = {
    {SDL_SCANCODE_ESCAPE, 1},               // Esc
    {SDL_SCANCODE_1, 2},                    // 1
    {SDL_SCANCODE_2, 3},                    // 2
    {SDL_SCANCODE_3, 4},                    // 3
    {SDL_SCANCODE_4, 5},                    // 4
    {SDL_SCANCODE_5, 6},                    // 5
    {SDL_SCANCODE_6, 7},                    // 6
    {SDL_SCANCODE_7, 8},                    // 7
    {SDL_SCANCODE_8, 9},                    // 8
    {SDL_SCANCODE_9, 10},                   // 9
    {SDL_SCANCODE_0, 11},                   // 0
    {SDL_SCANCODE_MINUS, 12},               // -
    {SDL_SCANCODE_EQUALS, 13},              // =
    {SDL_SCANCODE_BACKSPACE, 14},           // Backspace
    {SDL_SCANCODE_TAB, 15},                 // Tab
    {SDL_SCANCODE_Q, 16},                   // Q
    {SDL_SCANCODE_W, 17},                   // W
    {SDL_SCANCODE_E, 18},                   // E
    {SDL_SCANCODE_R, 19},                   // R
    {SDL_SCANCODE_T, 20},                   // T
    {SDL_SCANCODE_Y, 21},                   // Y
    {SDL_SCANCODE_U, 22},                   // U
    {SDL_SCANCODE_I, 23},                   // I
    {SDL_SCANCODE_O, 24},                   // O
    {SDL_SCANCODE_P, 25},                   // P
    {SDL_SCANCODE_LEFTBRACKET, 26},         // [
    {SDL_SCANCODE_RIGHTBRACKET, 27},        // ]
    {SDL_SCANCODE_RETURN, 28},              // Enter
    {SDL_SCANCODE_LCTRL, 29},               // left Ctrl
    {SDL_SCANCODE_A, 30},                   // A
    {SDL_SCANCODE_S, 31},                   // S
    {SDL_SCANCODE_D, 32},                   // D
    {SDL_SCANCODE_F, 33},                   // F
    {SDL_SCANCODE_G, 34},                   // G
    {SDL_SCANCODE_H, 35},                   // H
    {SDL_SCANCODE_J, 36},                   // J
    {SDL_SCANCODE_K, 37},                   // K
    {SDL_SCANCODE_L, 38},                   // L
    {SDL_SCANCODE_SEMICOLON, 39},           // ;
    {SDL_SCANCODE_APOSTROPHE, 40},          // '
    {SDL_SCANCODE_GRAVE, 41},               // `
    {SDL_SCANCODE_LSHIFT, 42},              // left Shift
    {SDL_SCANCODE_BACKSLASH, 43},           // backslash (US)
    {SDL_SCANCODE_NONUSHASH, 43},           // # left of Enter (ISO): the same key position
    {SDL_SCANCODE_Z, 44},                   // Z
    {SDL_SCANCODE_X, 45},                   // X
    {SDL_SCANCODE_C, 46},                   // C
    {SDL_SCANCODE_V, 47},                   // V
    {SDL_SCANCODE_B, 48},                   // B
    {SDL_SCANCODE_N, 49},                   // N
    {SDL_SCANCODE_M, 50},                   // M
    {SDL_SCANCODE_COMMA, 51},               // ,
    {SDL_SCANCODE_PERIOD, 52},              // .
    {SDL_SCANCODE_SLASH, 53},               // /
    {SDL_SCANCODE_RSHIFT, 54},              // right Shift
    {SDL_SCANCODE_KP_MULTIPLY, 55},         // keypad *
    {SDL_SCANCODE_LALT, 56},                // left Alt
    {SDL_SCANCODE_SPACE, 57},               // Space
    {SDL_SCANCODE_CAPSLOCK, 58},            // Caps Lock
    {SDL_SCANCODE_F1, 59},                  // F1
    {SDL_SCANCODE_F2, 60},                  // F2
    {SDL_SCANCODE_F3, 61},                  // F3
    {SDL_SCANCODE_F4, 62},                  // F4
    {SDL_SCANCODE_F5, 63},                  // F5
    {SDL_SCANCODE_F6, 64},                  // F6
    {SDL_SCANCODE_F7, 65},                  // F7
    {SDL_SCANCODE_F8, 66},                  // F8
    {SDL_SCANCODE_F9, 67},                  // F9
    {SDL_SCANCODE_F10, 68},                 // F10
    {SDL_SCANCODE_NUMLOCKCLEAR, 69},        // Num Lock
    {SDL_SCANCODE_SCROLLLOCK, 70},          // Scroll Lock
    {SDL_SCANCODE_KP_7, 71},                // keypad 7 / Home
    {SDL_SCANCODE_KP_8, 72},                // keypad 8 / up
    {SDL_SCANCODE_KP_9, 73},                // keypad 9 / PgUp
    {SDL_SCANCODE_KP_MINUS, 74},            // keypad -
    {SDL_SCANCODE_KP_4, 75},                // keypad 4 / left
    {SDL_SCANCODE_KP_5, 76},                // keypad 5
    {SDL_SCANCODE_KP_6, 77},                // keypad 6 / right
    {SDL_SCANCODE_KP_PLUS, 78},             // keypad +
    {SDL_SCANCODE_KP_1, 79},                // keypad 1 / End
    {SDL_SCANCODE_KP_2, 80},                // keypad 2 / down
    {SDL_SCANCODE_KP_3, 81},                // keypad 3 / PgDn
    {SDL_SCANCODE_KP_0, 82},                // keypad 0 / Ins
    {SDL_SCANCODE_KP_PERIOD, 83},           // keypad . / Del
    {SDL_SCANCODE_NONUSBACKSLASH, 86},      // \ left of Z (ISO)
    {SDL_SCANCODE_F11, 87},                 // F11
    {SDL_SCANCODE_F12, 88},                 // F12
    {SDL_SCANCODE_INTERNATIONAL2, 112},     // Katakana/Hiragana (Japanese)
    {SDL_SCANCODE_INTERNATIONAL1, 115},     // Ro (Japanese), / ? (Brazilian)
    {SDL_SCANCODE_INTERNATIONAL4, 121},     // Henkan (Japanese)
    {SDL_SCANCODE_INTERNATIONAL5, 123},     // Muhenkan (Japanese)
    {SDL_SCANCODE_INTERNATIONAL3, 125},     // Yen (Japanese)
    {SDL_SCANCODE_KP_COMMA, 126},           // keypad . (Brazilian)
    {SDL_SCANCODE_KP_ENTER, 128 + 0x1C},    // keypad Enter: E0 1C
    {SDL_SCANCODE_RCTRL, 128 + 0x1D},       // right Ctrl: E0 1D
    {SDL_SCANCODE_KP_DIVIDE, 128 + 0x35},   // keypad /: E0 35
    {SDL_SCANCODE_PRINTSCREEN, KEY_PRINT_SCREEN}, // PrintScreen: E0 2A E0 37
    {SDL_SCANCODE_RALT, 128 + 0x38},        // right Alt (AltGr): E0 38
    {SDL_SCANCODE_HOME, 128 + 0x47},        // grey Home: E0 47
    {SDL_SCANCODE_UP, 128 + 0x48},          // grey up: E0 48
    {SDL_SCANCODE_PAGEUP, 128 + 0x49},      // grey PgUp: E0 49
    {SDL_SCANCODE_LEFT, 128 + 0x4B},        // grey left: E0 4B
    {SDL_SCANCODE_RIGHT, 128 + 0x4D},       // grey right: E0 4D
    {SDL_SCANCODE_END, 128 + 0x4F},         // grey End: E0 4F
    {SDL_SCANCODE_DOWN, 128 + 0x50},        // grey down: E0 50
    {SDL_SCANCODE_PAGEDOWN, 128 + 0x51},    // grey PgDn: E0 51
    {SDL_SCANCODE_INSERT, 128 + 0x52},      // grey Ins: E0 52
    {SDL_SCANCODE_DELETE, 128 + 0x53},      // grey Del: E0 53
    {SDL_SCANCODE_LGUI, 128 + 0x5B},        // left Windows: E0 5B
    {SDL_SCANCODE_RGUI, 128 + 0x5C},        // right Windows: E0 5C
    {SDL_SCANCODE_APPLICATION, 128 + 0x5D}, // Menu: E0 5D
    {SDL_SCANCODE_PAUSE, KEY_PAUSE},        // Pause: E1 1D 45 E1 9D C5, no release
};
static_assert(sizeof(SCANCODE_KEYS) / sizeof(SCANCODE_KEYS[0]) == 112, "one row per key position");

// The KeyCode (or KEY_PAUSE) of a key position; 0 for keys the PC keyboard
// does not have. Called for every key event of the window.
int keycode_of_scancode(SDL_Scancode scancode);

} // namespace platform::sdl
