// The keys of the PC keyboard as the page sees them: KeyboardEvent.code
// names (key positions, whatever the layout) mapped to KeyCodes, the set-1
// make code of each key plus 128 for the keys sent after 0xE0. The core turns
// KeyCodes into the keyboard's bytes (with Pause and PrintScreen's longer
// sequences).
//
// The rows cover the same key positions as the window's table (sdl_keys.h):
// the 101/102-key layout, the three Windows keys, and the Japanese and
// Brazilian extra keys. Keypad keys are positions too, so Num Lock on or off
// gives the same KeyCode. Older browsers name the Windows keys OSLeft and
// OSRight; both names are rows. Free of Emscripten, so that the table can be
// checked by a native test.
#pragma once

#include "platform/backend.h"

namespace platform::web {

struct CodeRow {
  const char* code; // KeyboardEvent.code
  int key;          // KeyCode, or KEY_PAUSE
};

inline constexpr CodeRow CODE_KEYS[] = {
    {"Escape", 1},                    // Esc
    {"Digit1", 2},                    // 1
    {"Digit2", 3},                    // 2
    {"Digit3", 4},                    // 3
    {"Digit4", 5},                    // 4
    {"Digit5", 6},                    // 5
    {"Digit6", 7},                    // 6
    {"Digit7", 8},                    // 7
    {"Digit8", 9},                    // 8
    {"Digit9", 10},                   // 9
    {"Digit0", 11},                   // 0
    {"Minus", 12},                    // -
    {"Equal", 13},                    // =
    {"Backspace", 14},                // Backspace
    {"Tab", 15},                      // Tab
    {"KeyQ", 16},                     // Q
    {"KeyW", 17},                     // W
    {"KeyE", 18},                     // E
    {"KeyR", 19},                     // R
    {"KeyT", 20},                     // T
    {"KeyY", 21},                     // Y
    {"KeyU", 22},                     // U
    {"KeyI", 23},                     // I
    {"KeyO", 24},                     // O
    {"KeyP", 25},                     // P
    {"BracketLeft", 26},              // [
    {"BracketRight", 27},             // ]
    {"Enter", 28},                    // Enter
    {"ControlLeft", 29},              // left Ctrl
    {"KeyA", 30},                     // A
    {"KeyS", 31},                     // S
    {"KeyD", 32},                     // D
    {"KeyF", 33},                     // F
    {"KeyG", 34},                     // G
    {"KeyH", 35},                     // H
    {"KeyJ", 36},                     // J
    {"KeyK", 37},                     // K
    {"KeyL", 38},                     // L
    {"Semicolon", 39},                // ;
    {"Quote", 40},                    // '
    {"Backquote", 41},                // `
    {"ShiftLeft", 42},                // left Shift
    {"Backslash", 43},                // backslash (US), # left of Enter (ISO): one position
    {"KeyZ", 44},                     // Z
    {"KeyX", 45},                     // X
    {"KeyC", 46},                     // C
    {"KeyV", 47},                     // V
    {"KeyB", 48},                     // B
    {"KeyN", 49},                     // N
    {"KeyM", 50},                     // M
    {"Comma", 51},                    // ,
    {"Period", 52},                   // .
    {"Slash", 53},                    // /
    {"ShiftRight", 54},               // right Shift
    {"NumpadMultiply", 55},           // keypad *
    {"AltLeft", 56},                  // left Alt
    {"Space", 57},                    // Space
    {"CapsLock", 58},                 // Caps Lock
    {"F1", 59},                       // F1
    {"F2", 60},                       // F2
    {"F3", 61},                       // F3
    {"F4", 62},                       // F4
    {"F5", 63},                       // F5
    {"F6", 64},                       // F6
    {"F7", 65},                       // F7
    {"F8", 66},                       // F8
    {"F9", 67},                       // F9
    {"F10", 68},                      // F10
    {"NumLock", 69},                  // Num Lock
    {"ScrollLock", 70},               // Scroll Lock
    {"Numpad7", 71},                  // keypad 7 / Home
    {"Numpad8", 72},                  // keypad 8 / up
    {"Numpad9", 73},                  // keypad 9 / PgUp
    {"NumpadSubtract", 74},           // keypad -
    {"Numpad4", 75},                  // keypad 4 / left
    {"Numpad5", 76},                  // keypad 5
    {"Numpad6", 77},                  // keypad 6 / right
    {"NumpadAdd", 78},                // keypad +
    {"Numpad1", 79},                  // keypad 1 / End
    {"Numpad2", 80},                  // keypad 2 / down
    {"Numpad3", 81},                  // keypad 3 / PgDn
    {"Numpad0", 82},                  // keypad 0 / Ins
    {"NumpadDecimal", 83},            // keypad . / Del
    {"IntlBackslash", 86},            // \ left of Z (ISO)
    {"F11", 87},                      // F11
    {"F12", 88},                      // F12
    {"KanaMode", 112},                // Katakana/Hiragana (Japanese)
    {"IntlRo", 115},                  // Ro (Japanese), / ? (Brazilian)
    {"Convert", 121},                 // Henkan (Japanese)
    {"NonConvert", 123},              // Muhenkan (Japanese)
    {"IntlYen", 125},                 // Yen (Japanese)
    {"NumpadComma", 126},             // keypad . (Brazilian)
    {"NumpadEnter", 128 + 0x1C},      // keypad Enter: E0 1C
    {"ControlRight", 128 + 0x1D},     // right Ctrl: E0 1D
    {"NumpadDivide", 128 + 0x35},     // keypad /: E0 35
    {"PrintScreen", KEY_PRINT_SCREEN}, // PrintScreen: E0 2A E0 37
    {"AltRight", 128 + 0x38},         // right Alt (AltGr): E0 38
    {"Home", 128 + 0x47},             // grey Home: E0 47
    {"ArrowUp", 128 + 0x48},          // grey up: E0 48
    {"PageUp", 128 + 0x49},           // grey PgUp: E0 49
    {"ArrowLeft", 128 + 0x4B},        // grey left: E0 4B
    {"ArrowRight", 128 + 0x4D},       // grey right: E0 4D
    {"End", 128 + 0x4F},              // grey End: E0 4F
    {"ArrowDown", 128 + 0x50},        // grey down: E0 50
    {"PageDown", 128 + 0x51},         // grey PgDn: E0 51
    {"Insert", 128 + 0x52},           // grey Ins: E0 52
    {"Delete", 128 + 0x53},           // grey Del: E0 53
    {"MetaLeft", 128 + 0x5B},         // left Windows: E0 5B
    {"OSLeft", 128 + 0x5B},           // left Windows (older name)
    {"MetaRight", 128 + 0x5C},        // right Windows: E0 5C
    {"OSRight", 128 + 0x5C},          // right Windows (older name)
    {"ContextMenu", 128 + 0x5D},      // Menu: E0 5D
    {"Pause", KEY_PAUSE},             // Pause: E1 1D 45 E1 9D C5, no release
};
static_assert(sizeof(CODE_KEYS) / sizeof(CODE_KEYS[0]) == 113, "one row per key position and name");

// The KeyCode (or KEY_PAUSE) of a KeyboardEvent.code; 0 for codes the PC
// keyboard does not have (media keys, Fn, an empty code). Called for every
// key event of the page.
int keycode_of_code(const char* code);

// The KeyboardEvent.code of a KeyCode (the first row that has it), to name
// the key on the page; "" for a KeyCode no key of the page sends.
const char* code_of_keycode(int key);

// Whether the browser keeps its own use of a key pressed with these
// modifiers: its shortcuts with Ctrl or the Windows/Command key (Ctrl+W,
// Ctrl+T, Ctrl+R), reload (F5), its fullscreen (F11) and its tools (F12).
// Every other PC key is the game's: scrolling by arrows and Space, F1 help,
// Tab, Backspace and the Alt menu are prevented. The key reaches the game
// either way.
bool browser_keeps(int key, bool ctrl, bool meta);

} // namespace platform::web
