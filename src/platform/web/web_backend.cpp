// The web page: the emulated PC shown on a canvas, its keyboard fed from the
// page's key events, its waits paced by the page's clock. The program keeps
// waiting from deep inside its loops; with ASYNCIFY a wait unwinds to the
// browser and comes back when it is over.
//
// [X] Picture: both screens at 4:3, centred with black bars, in the page or
//     fullscreen (a button, or Alt+Enter; Esc locked for the game where the
//     browser can): the canvas holds the screen at its own size, scaled to
//     the box by the browser's compositor, nearest-neighbour (sharp: every
//     pixel shown is one of the screen's, some one pixel wider than others)
//     or smoothly down to a box smaller than the screen; colours through the
//     DAC as round(c * 255 / 63) (render_screen). The canvas takes the bytes
//     as they are, through a desynchronized context where the browser has
//     one (each drawing goes to the compositor from the task that drew it,
//     without a frame of the page's own), else an OffscreenCanvas, else the
//     canvas itself.
// [X] Drawing: at the start of a wait, only when the machine's screen
//     changed since it was last drawn (or the page changed size), and only
//     its changed boxes: the pixels that differ and those whose palette
//     entry changed (the title's pulse redraws the title, not the screen).
//     The page puts just those on the canvas, and the browser composites
//     just them. A change is left to the next wait when that one can still
//     draw in time for the same display frame (the page measures the frames
//     now and then; no animation frame is asked for per picture), so each
//     frame gets the latest tick before it, drawn once.
// [X] Keys: KeyboardEvent.code (key positions, whatever the layout) to PC
//     KeyCodes (web_keys.h); several keys held at once; key repeat sends the
//     make code again; blur or a hidden page releases every key still held.
//     The browser's own use of game keys is prevented, its shortcuts are not.
// [X] Pacing: sleep_ms(n) ends n ms after the last sleep's deadline when it
//     follows on from one within CATCH_UP (the game's own work between two
//     ticks does not stretch the tick, and a late wake-up is made good by
//     shorter sleeps after it), else n ms after it was entered. A wait is
//     one timer of whole milliseconds rounded up (one shorter than the
//     browser's 4 ms clamp on chained timers is started from a message
//     event, where the clamp never applies); it ends at the first wake-up
//     at or past its deadline. A drawing is made only at the start of a
//     wait, so a shown frame never shows a tick before its time.
// [X] Hidden tab: while the page is hidden the machine's clock stands still
//     from the moment it is hidden (a sleep does not end, the program does
//     not look for keys) and the keys are released; the schedule starts
//     afresh when it is shown. A page opened in a background tab stands
//     still from the start (the visibility is looked at when the page opens
//     and when each run starts, not only when it changes). A room's run keeps up instead (network
//     play); web_pause_when_hidden turns the pause off for every run.
// [X] The machine's clock (machine_ms, a recording's Clock::REAL): the
//     page's clock without the time the machine's clock stood still (a
//     hidden page, a paused playback), so that a recording holds only the
//     time that passed for the program and its playback never waits out
//     a hidden tab.
// [X] Playback controls (player.h): pause, a step of one wait of the
//     program, speeds (the recording's milliseconds last 1/speed as long)
//     and seeking: ahead by running fast to the time, back by a new playback
//     of the same file that runs fast to it. The page's bar shows the time
//     and the length.
// [X] Touch: the page's d-pad is a pad of the pad core (TOUCH_PAD), so it
//     presses the bound keys of its player as a pad does (its first touch
//     claims player 1 and steers); a tap lasts at least until the program's
//     next wait, so that a tap shorter than a tick still turns the snake.
//     The page's other touch buttons (start, options, Esc) are keys.
// [X] Idle: wait_event sleeps on one timer of IDLE_SLICE, woken early by a
//     key: the setup screen costs no CPU. poll naps about 1 ms.
// [X] Fast playback (as fast as possible, a seek): sleeps take no time (all
//     of them, or up to a time of the recording) and make no call out to
//     the page; the page yields every YIELD_EVERY ms of work to read its
//     events, drawing at most every FAST_DRAW_EVERY. A seek ends the sleep
//     under way at once.
// [X] Keys to the page: while a button or field of the page has the focus
//     the keys are its own; on the setup screen Tab moves the focus there.
// [X] Gamepads: the browser's Gamepad interface, read at the start of every
//     wait once a pad has shown itself (the browser shows a pad only after
//     one of its buttons was pressed), feeds the pad core (pads.h) under the
//     pad's index, so a pad is its player's keys. With the standard mapping
//     Start, Back, the d-pad and the left stick count; every other button
//     only claims a player. The bar says which pad steers which player. A key
//     held by the keyboard and a pad goes up when both let go. While a pad is
//     attached wait_event looks at the pads every PAD_SLICE.
// [X] Key file: kept in the browser's storage (localStorage "zindrel.cfg",
//     the file's bytes as hex) and copied into the working folder before each
//     run; a run's new key file is stored back. A stored value that is not
//     hex reaches the program as a damaged file.
// [X] The help's keys: the page's help lists the players' direction keys
//     as bound now, told again whenever they change (a rebinding shows at
//     once, a stored key file from the start of a run).
// [ ] No sound; the mouse is not used by the game.
//
// Input is handed to the machine only inside the program's waits; the
// page's handlers only queue it.
//
// [SECTION] State
// [SECTION] Picture
// [SECTION] Keys, focus and visibility
// [SECTION] Pads
// [SECTION] Key file
// [SECTION] Waits
// [SECTION] Runs
// [SECTION] For the page and its tests

#include "platform/web/web_backend.h"

#include <emscripten.h>
#include <emscripten/html5.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/backend.h"
#include "platform/machine.h"
#include "platform/pads/pads.h"
#include "platform/replay/player.h"
#include "platform/replay/replay.h"
#include "platform/web/web_keys.h"

// ---------------------------------------------------------------------------
// The page's side (page.js)
// ---------------------------------------------------------------------------

// Returns at performance.now() >= deadline, or at the next key (or request
// from the page) when wake_on_input. It unwinds the program to the browser
// only if the deadline is still to come (an import listed in
// ASYNCIFY_IMPORTS, CMakeLists.txt); a callback, not a promise.
EM_JS(void, js_wait, (double deadline, int wake_on_input), {
  Asyncify.handleSleep(function (wakeUp) {
    ZindrelPage.wait(deadline, wake_on_input != 0, wakeUp);
  });
});
EM_JS(void, js_input_arrived, (), { ZindrelPage.inputArrived(); });
// Ends the wait under way, whatever it waits for (a seek does not wait for
// the tick under way to end).
EM_JS(void, js_interrupt, (), { ZindrelPage.interrupt(); });
EM_JS(void, js_start_frame_clock, (), { ZindrelPage.startFrameClock(); });
// The screen (w x h RGBA bytes at rgba) has changed in count boxes, each
// four ints at boxes: left, top, right, bottom (exclusive).
EM_JS(void, js_present, (const uint8_t* rgba, int w, int h, const int* boxes, int count), {
  ZindrelPage.present(rgba, w, h, boxes, count);
});
EM_JS(void, js_toggle_fullscreen, (), { ZindrelPage.toggleFullscreen(); });
EM_JS(void, js_load_key_file, (const char* path), { ZindrelPage.loadKeyFile(UTF8ToString(path)); });
EM_JS(void, js_store_key_file, (const char* path), { ZindrelPage.storeKeyFile(UTF8ToString(path)); });
EM_JS(void, js_run_started, (int kind), { ZindrelPage.runStarted(kind); });
EM_JS(void, js_run_ended, (int status, const char* recording, int superseded), {
  ZindrelPage.runEnded(status, recording ? UTF8ToString(recording) : "", superseded != 0);
});
// The players' direction keys as bound now: 16 KeyboardEvent.code names
// (player s, direction d at 4 * s + d), space-separated, "-" for a KeyCode
// the page has no key for.
EM_JS(void, js_show_keys, (const char* codes), { ZindrelPage.showKeys(UTF8ToString(codes)); });
EM_JS(int, js_control_focused, (), { return ZindrelPage.controlFocused() ? 1 : 0; });
EM_JS(void, js_show_pads, (const char* summary), { ZindrelPage.showPads(UTF8ToString(summary)); });
EM_JS(void, js_trace_sleep, (int ms, double entered, double returned), {
  ZindrelPage.traceSleep(ms, entered, returned);
});

namespace platform::web {

// ---------------------------------------------------------------------------
// [SECTION] State
// ---------------------------------------------------------------------------

namespace {

// wait_event returns at least this often. The page's stop requests wake it
// at once, as keys do, so it may be long.
inline constexpr double IDLE_SLICE = 1000.0;
// A sleep entered within this much of the last sleep's deadline follows on
// from it and keeps its pace: a wake-up this late is caught up.
inline constexpr double CATCH_UP = 50.0;
// Fast playback yields to the page after this much work.
inline constexpr double YIELD_EVERY = 50.0;
inline constexpr unsigned YIELD_LOOK_EVERY = 64;
// A drawing shows in the display's next frame if it ends this long before
// that frame starts (plus twice a drawing's usual cost).
inline constexpr double DRAW_MARGIN = 1.5;
// The display's frames until the page has measured them.
inline constexpr double DEFAULT_FRAME_MS = 1000.0 / 60.0;
// Fast playback draws at most this often (a seek shows only where it lands).
inline constexpr double FAST_DRAW_EVERY = 100.0;
// The changed parts of the screen a drawing keeps apart; changes this close
// to a box join it.
inline constexpr int MAX_BOXES = 8;
inline constexpr int BOX_NEAR = 8;
// Key events waiting for the program's next wait.
inline constexpr int INPUT_QUEUE_SIZE = 256;
// The Gamepad interface's slots looked at.
inline constexpr int MAX_WEB_PADS = 8;
// wait_event looks at attached pads this often.
inline constexpr double PAD_SLICE = 16.0;
inline constexpr int PAD_BUTTON_KINDS = 7; // PadButton's values
// The pad core's id of the page's touch d-pad (the browser's pads are 0-7).
inline constexpr int TOUCH_PAD = 100;

inline constexpr char KEY_FILE_PATH[] = "zindrel.cfg";
// A sleep looks at the key file at most this often (a look is a call out to
// the page's file system); waits for a key look every time.
inline constexpr double KEY_FILE_LOOK_EVERY = 250.0;
inline constexpr int TAB_KEY = 15;

// A rectangle of the screen: columns [x0, x1), rows [y0, y1).
struct Box {
  int x0 = 0;
  int y0 = 0;
  int x1 = 0;
  int y1 = 0;
};

static_assert(sizeof(Box) == 4 * sizeof(int), "the page reads a box as four ints");

// What changed on the screen since the last drawing, as a few boxes (the
// page copies each to the canvas, and the browser composites only them).
struct Changes {
  Box boxes[MAX_BOXES];
  int count = 0;
};

struct InputEvent {
  int key = 0;       // a KeyCode, or for the touch pad a PadButton
  bool down = false;
  bool touch = false; // a button of the touch d-pad
};

// The key file in the working folder as last seen.
struct KeyFileSeen {
  bool present = false;
  ino_t inode = 0;
  off_t size = 0;
  time_t mtime = 0;
};

// A pad as the pad core was last told about it.
struct WebPad {
  bool attached = false;
  bool buttons[PAD_BUTTON_KINDS] = {}; // by PadButton
  int x = 0;                           // left stick
  int y = 0;
};

struct PageState {
  InputEvent queue[INPUT_QUEUE_SIZE] = {}; // keys not yet handed to the machine
  int queue_head = 0;
  int queue_count = 0;
  bool held[256] = {};          // KeyCodes pressed and not yet released, as queued
  bool pads_seen = false;       // the browser has shown a pad
  WebPad pads[MAX_WEB_PADS];
  unsigned pads_shown = 0;      // pads_generation() the bar shows
  RunRequest request;           // what the page asked for
  bool request_pending = true;  // the first run starts at once
  bool running = false;         // a run is under way
  RunKind run_kind = RunKind::PLAY; // ... of this kind
  bool hidden = false;          // the page is hidden
  bool pause_when_hidden = true; // ... and then its clock stands still
  bool keeps_up = false;        // a room: the run keeps up with the others while hidden
  double stood_ms = 0.0;        // how long the machine's clock stood still, stands ended
  double stood_since = -1.0;    // the stand under way began then; < 0: the clock runs
  uint64_t machine_shown = 0;   // machine_ms() last returned this
  bool touch_attached = false;  // the touch d-pad is a pad of the pad core
  uint64_t touch_pressed_at[PAD_BUTTON_KINDS] = {}; // the wait that got each touch button's press; 0: up
  double last_deadline = -1e9;  // the deadline the last sleep kept
  double key_file_looked = 0.0; // when a wait last looked at the key file
  double last_yield = 0.0;      // fast playback: when the page last had a turn
  unsigned fast_sleeps = 0;     // fast playback: sleeps so far
  double frame_start = 0.0;     // the display's frames: one started then ...
  double frame_ms = DEFAULT_FRAME_MS; // ... and each lasts this long
  double last_draw = -1e9;      // when the last drawing was made
  double draw_cost = 1.0;       // running mean of a drawing's cost, ms
  Changes changed;              // of the screen, not yet drawn
  bool tracing = false;         // sleeps go to the page's trace
  KeyFileSeen key_file;
  uint8_t keys_shown[16] = {};  // the players' keys as the page's help lists them
  bool keys_known = false;      // ... once it has been told them
  ScreenCopy shown;             // what the page last drew, as machine state
};

PageState page;
uint32_t rgba[RENDER_MAX_PIXELS]; // the screen as RGBA bytes for the canvas
uint32_t palette_rgba[256];       // mode 19's palette as RGBA, from page.shown.dac

} // namespace

// ---------------------------------------------------------------------------
// [SECTION] Picture
// ---------------------------------------------------------------------------

namespace {

// The machine's screen now, as RGBA bytes; sets its size.
void render_rgba(int* w, int* h) {
  render_screen(rgba, w, h);
  const int n = *w * *h;
  for (int i = 0; i < n; ++i) {
    const uint32_t p = rgba[i]; // 0xRRGGBB
    rgba[i] = 0xFF000000u | ((p & 0xFF) << 16) | (p & 0xFF00) | ((p >> 16) & 0xFF);
  }
}

// Whether n bytes (a multiple of 8) at a and b differ, a word at a time.
bool bytes_differ(const uint8_t* a, const uint8_t* b, int n) {
  for (int i = 0; i < n; i += 8) {
    uint64_t x;
    uint64_t y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) {
      return true;
    }
  }
  return false;
}

// Whether any of the n bytes (a multiple of 8) at a is value, a word at a time.
bool holds_byte(const uint8_t* a, int n, uint8_t value) {
  constexpr uint64_t ONES = 0x0101010101010101ull;
  constexpr uint64_t HIGHS = 0x8080808080808080ull;
  for (int i = 0; i < n; i += 8) {
    uint64_t x;
    std::memcpy(&x, a + i, 8);
    x ^= ONES * value; // a zero byte where a byte is value
    if (((x - ONES) & ~x & HIGHS) != 0) {
      return true;
    }
  }
  return false;
}

Box joined(const Box& a, const Box& b) {
  return Box{std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

int area(const Box& box) {
  return (box.x1 - box.x0) * (box.y1 - box.y0);
}

bool near(const Box& a, const Box& b) {
  return a.x0 <= b.x1 + BOX_NEAR && b.x0 <= a.x1 + BOX_NEAR && a.y0 <= b.y1 + BOX_NEAR && b.y0 <= a.y1 + BOX_NEAR;
}

// Adds a changed box: into a box it lies within BOX_NEAR of, else as a box
// of its own while there is room, else into the box it grows least.
void add_change(const Box& box) {
  Changes& changes = page.changed;
  for (int i = 0; i < changes.count; ++i) {
    if (near(changes.boxes[i], box)) {
      changes.boxes[i] = joined(changes.boxes[i], box);
      return;
    }
  }
  if (changes.count < MAX_BOXES) {
    changes.boxes[changes.count++] = box;
    return;
  }
  int best = 0;
  for (int i = 1; i < changes.count; ++i) {
    if (area(joined(changes.boxes[i], box)) - area(changes.boxes[i]) <
        area(joined(changes.boxes[best], box)) - area(changes.boxes[best])) {
      best = i;
    }
  }
  changes.boxes[best] = joined(changes.boxes[best], box);
}

// The whole screen changed (w x h).
void change_all(int w, int h) {
  page.changed.count = 1;
  page.changed.boxes[0] = Box{0, 0, w, h};
}

// Brings the copy of the palette up to the DAC; marks in recoloured the
// entries whose colour changed (all of them if all) and returns how many
// (*one: the entry, if one).
int take_palette(bool all, bool recoloured[256], uint8_t* one) {
  if (!all && std::memcmp(page.shown.dac, dac, sizeof page.shown.dac) == 0) {
    return 0; // (recoloured is left as it is: nothing looks at it)
  }
  int count = 0;
  for (int i = 0; i < 256; ++i) {
    recoloured[i] = all || std::memcmp(page.shown.dac[i], dac[i], 3) != 0;
    if (recoloured[i]) {
      ++count;
      *one = static_cast<uint8_t>(i);
      std::memcpy(page.shown.dac[i], dac[i], 3);
      const uint32_t r = dac_to_8bit(dac[i][0]);
      const uint32_t g = dac_to_8bit(dac[i][1]);
      const uint32_t b = dac_to_8bit(dac[i][2]);
      palette_rgba[i] = 0xFF000000u | (b << 16) | (g << 8) | r;
    }
  }
  return count;
}

// Brings the copy of the drawing's screen up to the machine's and adds what
// changed to page.changed: in mode 19 the rows and columns of the pixels
// that differ or whose palette entry changed (the title's pulse recolours
// only the title), all of them when the mode changed; in mode 3 the whole
// screen if a cell differs.
void take_changes() {
  ScreenCopy& shown = page.shown;
  const int mode = video_mode();
  if (mode != MODE_GRAPHICS) {
    if (shown.mode != mode || std::memcmp(shown.text, text_screen, sizeof shown.text) != 0) {
      std::memcpy(shown.text, text_screen, sizeof shown.text);
      shown.mode = mode;
      change_all(TEXT_COLS * 8, TEXT_ROWS * 16);
    }
    return;
  }
  bool recoloured[256];
  uint8_t one = 0;
  if (shown.mode != mode) {
    take_palette(true, recoloured, &one);
    std::memcpy(shown.vram, video_ram, sizeof shown.vram);
    shown.mode = mode;
    change_all(SCREEN_W, SCREEN_H);
    return;
  }
  const int recolours = take_palette(false, recoloured, &one);
  for (int y = 0; y < SCREEN_H; ++y) {
    uint8_t* was = shown.vram + y * SCREEN_W;
    const uint8_t* now = video_ram + y * SCREEN_W;
    int x0 = SCREEN_W;
    int x1 = 0;
    if (bytes_differ(was, now, SCREEN_W)) {
      x0 = 0;
      while (was[x0] == now[x0]) {
        ++x0;
      }
      x1 = SCREEN_W;
      while (was[x1 - 1] == now[x1 - 1]) {
        --x1;
      }
      std::memcpy(was + x0, now + x0, static_cast<size_t>(x1 - x0));
    }
    // (One entry recoloured, as by the title's pulse: a row without it is
    // passed over a word at a time.)
    if (recolours > 1 || (recolours == 1 && holds_byte(now, SCREEN_W, one))) {
      for (int x = 0; x < x0; ++x) {
        if (recoloured[now[x]]) {
          x0 = x;
          break;
        }
      }
      for (int x = SCREEN_W - 1; x >= x1; --x) {
        if (recoloured[now[x]]) {
          x1 = x + 1;
          break;
        }
      }
    }
    if (x0 < x1) {
      add_change(Box{x0, y, x1, y + 1});
    }
  }
}

// Draws what changed since the last drawing: the screen's copy (the machine's
// screen as of the start of this wait) as RGBA bytes, in mode 19 only its
// changed boxes.
void draw() {
  const double start = emscripten_get_now();
  page.last_draw = start;
  const Changes changes = page.changed;
  page.changed = Changes{};
  int w = TEXT_COLS * 8;
  int h = TEXT_ROWS * 16;
  if (page.shown.mode == MODE_GRAPHICS) {
    w = SCREEN_W;
    h = SCREEN_H;
    for (int i = 0; i < changes.count; ++i) {
      const Box& box = changes.boxes[i];
      for (int y = box.y0; y < box.y1; ++y) {
        const uint8_t* from = page.shown.vram + y * SCREEN_W;
        uint32_t* to = rgba + y * SCREEN_W;
        for (int x = box.x0; x < box.x1; ++x) {
          to[x] = palette_rgba[from[x]];
        }
      }
    }
  } else {
    render_rgba(&w, &h);
  }
  js_present(reinterpret_cast<const uint8_t*>(rgba), w, h, &changes.boxes[0].x0, changes.count);
  // A running mean: one slow drawing barely moves it.
  page.draw_cost = (page.draw_cost * 3 + (emscripten_get_now() - start)) / 4;
}

// The display's frame under way at time t (counted from one the page saw).
double frame_at(double t) {
  return std::floor((t - page.frame_start) / page.frame_ms);
}

// Takes the screen's changes at the start of a wait and draws them, unless
// the next wait (at next_wait) can still draw a newer picture in time for
// the same display frame: each frame gets the latest tick that can make it,
// drawn once, and a drawing never shows a tick before its time nor one whose
// time is over (a late wake-up whose next tick is due at once). (A drawing
// makes the frame after the one under way if it ends DRAW_MARGIN before
// that frame starts.) The screen changes only outside the waits, so one look
// at the start of a wait is enough.
void draw_changes(double next_wait) {
  take_changes();
  if (page.changed.count == 0) {
    return;
  }
  if (std::isfinite(next_wait)) {
    const double now = emscripten_get_now();
    const double margin = DRAW_MARGIN + 2 * page.draw_cost;
    if (next_wait <= now || frame_at(next_wait + margin) == frame_at(now + margin)) {
      return;
    }
  }
  draw();
}

} // namespace

// ---------------------------------------------------------------------------
// [SECTION] Keys, focus and visibility
// ---------------------------------------------------------------------------

namespace {

// The machine's clock stops at now (if it runs).
void stand(double now) {
  if (page.stood_since < 0.0) {
    page.stood_since = now;
  }
}

// The machine's clock runs again from now (if it stood).
void run_on(double now) {
  if (page.stood_since >= 0.0) {
    page.stood_ms += now - page.stood_since;
    page.stood_since = -1.0;
  }
}

// Whether the page's being hidden stops the machine's clock now: not in
// network play, which keeps up, nor while a playback runs fast (a seek).
bool hidden_holds() {
  return page.hidden && page.pause_when_hidden && !page.keeps_up && !player_fast();
}

// How long the machine's clock has stood still up to now.
double stood_time(double now) {
  return page.stood_ms + (page.stood_since >= 0.0 ? now - page.stood_since : 0.0);
}

void queue_key(int key, bool down) {
  if (page.queue_count == INPUT_QUEUE_SIZE) {
    return;
  }
  if (key != KEY_PAUSE) {
    page.held[key] = down;
  }
  page.queue[(page.queue_head + page.queue_count) % INPUT_QUEUE_SIZE] = InputEvent{key, down, false};
  ++page.queue_count;
  js_input_arrived();
}

// A button of the touch d-pad, for the pad core at the program's next wait.
void queue_touch(int button, bool down) {
  if (!page.running || button < 0 || button >= PAD_BUTTON_KINDS || page.queue_count == INPUT_QUEUE_SIZE) {
    return;
  }
  page.queue[(page.queue_head + page.queue_count) % INPUT_QUEUE_SIZE] = InputEvent{button, down, true};
  ++page.queue_count;
  js_input_arrived();
}

// Every key still held goes up, so that none stays stuck while another
// window or tab has the keyboard.
void release_held_keys() {
  for (int key = 1; key < 256; ++key) {
    if (page.held[key]) {
      queue_key(key, false);
    }
  }
}

// Hands the queued keys to the machine; returns how many. A tap of the
// touch d-pad lasts at least until the program's next wait: a release that
// comes in the wait of its press (a tap shorter than a tick) waits for the
// next one, and the touches after it with it, so that the game sees every
// tap, one after the other.
int deliver_input() {
  int delivered = 0;
  static InputEvent kept[INPUT_QUEUE_SIZE];
  int kept_count = 0;
  while (page.queue_count > 0) {
    const InputEvent event = page.queue[page.queue_head];
    page.queue_head = (page.queue_head + 1) % INPUT_QUEUE_SIZE;
    --page.queue_count;
    if (event.touch) {
      if (kept_count > 0 || (!event.down && page.touch_pressed_at[event.key] == wait_count())) {
        kept[kept_count++] = event;
        continue;
      }
      if (!page.touch_attached) {
        pad_attached(TOUCH_PAD, "touch", "touch controls");
        page.touch_attached = true;
      }
      pad_button(TOUCH_PAD, static_cast<PadButton>(event.key), event.down);
      page.touch_pressed_at[event.key] = event.down ? wait_count() : 0;
      ++delivered;
      continue;
    }
    ++delivered;
    if (keyboard_key(event.key, event.down)) { // a release waits while a pad holds the key
      key_event(event.key, event.down);
    }
  }
  for (int i = 0; i < kept_count; ++i) { // nothing was queued meanwhile: the queue is empty
    page.queue[i] = kept[i];
  }
  page.queue_head = 0;
  page.queue_count = kept_count;
  return delivered;
}

// A seek back: the run ends and the same recording plays again, fast to the
// seek's time (player.h).
void restart_playback() {
  page.request.kind = RunKind::PLAYBACK;
  page.request_pending = true;
  request_shutdown();
}

// True: the browser's default action is prevented.
EM_BOOL on_key(int type, const EmscriptenKeyboardEvent* event, void*) {
  const bool down = type == EMSCRIPTEN_EVENT_KEYDOWN;
  const int key = keycode_of_code(event->code);
  if (down && !event->repeat && key == 28 && event->altKey) {
    js_toggle_fullscreen(); // Alt+Enter; both keys still reach the game
  }
  if (key == 0 || !page.running) {
    return EM_FALSE; // between runs the page's buttons take the keys
  }
  if (js_control_focused()) {
    // A button or field of the page has the keys; a key the game holds
    // still goes up.
    if (!down && key != KEY_PAUSE && page.held[key]) {
      queue_key(key, false);
    }
    return EM_FALSE;
  }
  if (!event->ctrlKey && !event->metaKey && !event->altKey &&
      player_key(key, down, static_cast<double>(replay::run().ending.ms))) {
    if (player_restart_due()) {
      restart_playback();
    }
    js_interrupt(); // the sleep under way looks again
    return EM_TRUE;     // the player's key, not the program's
  }
  if (key == TAB_KEY && (!receiver_installed() || player_active())) {
    // Outside a match and the key dialog, and in a playback (whose program
    // takes no keys), Tab moves the focus to the page's buttons (and reaches
    // the game too).
    queue_key(key, down);
    return EM_FALSE;
  }
  // A release whose press the page never passed on (or that a focus loss
  // already sent) is dropped.
  if (down || key == KEY_PAUSE || page.held[key]) {
    queue_key(key, down);
  }
  return browser_keeps(key, event->ctrlKey, event->metaKey) ? EM_FALSE : EM_TRUE;
}

EM_BOOL on_blur(int, const EmscriptenFocusEvent*, void*) {
  release_held_keys();
  return EM_FALSE;
}

// The page's visibility as it stands now (a page opened in a background
// tab is hidden from the start, before any change): the machine's clock
// stands still from now while the page is hidden.
void look_at_visibility() {
  EmscriptenVisibilityChangeEvent status{};
  if (emscripten_get_visibility_status(&status) == EMSCRIPTEN_RESULT_SUCCESS) {
    page.hidden = status.hidden != 0;
  }
  if (hidden_holds()) {
    stand(emscripten_get_now());
  } else if (!player_holds()) {
    run_on(emscripten_get_now());
  }
}

EM_BOOL on_visibility(int, const EmscriptenVisibilityChangeEvent* event, void*) {
  page.hidden = event->hidden != 0;
  const double now = emscripten_get_now();
  if (page.hidden) {
    release_held_keys();
    if (hidden_holds()) {
      stand(now); // from this moment, whenever the program next looks
    }
  } else if (!player_holds()) {
    run_on(now);
  }
  js_input_arrived(); // a held sleep looks again
  return EM_FALSE;
}

} // namespace

// ---------------------------------------------------------------------------
// [SECTION] Pads
// ---------------------------------------------------------------------------

namespace {

struct StandardButton {
  int button; // index in the standard mapping
  PadButton pad_button;
};

inline constexpr StandardButton STANDARD_BUTTONS[] = {
    {9, PadButton::START},       // Start
    {8, PadButton::BACK},        // Back / Select
    {12, PadButton::DPAD_UP},    // d-pad up
    {15, PadButton::DPAD_RIGHT}, // d-pad right
    {13, PadButton::DPAD_DOWN},  // d-pad down
    {14, PadButton::DPAD_LEFT},  // d-pad left
};
static_assert(sizeof(STANDARD_BUTTONS) / sizeof(STANDARD_BUTTONS[0]) == 6, "the buttons the pad core knows");

PadButton pad_button_of(int button, bool standard) {
  if (standard) {
    for (const StandardButton& row : STANDARD_BUTTONS) {
      if (row.button == button) {
        return row.pad_button;
      }
    }
  }
  return PadButton::OTHER;
}

int stick_value(double axis) {
  return static_cast<int>(std::clamp(axis, -1.0, 1.0) * 32767.0);
}

void read_pad(int index, const EmscriptenGamepadEvent& state) {
  WebPad& pad = page.pads[index];
  if (!pad.attached) {
    pad_attached(index, state.id, state.id);
    pad.attached = true;
  }
  const bool standard = std::strcmp(state.mapping, "standard") == 0;
  bool now[PAD_BUTTON_KINDS] = {};
  for (int b = 0; b < std::min(state.numButtons, 64); ++b) {
    if (state.digitalButton[b]) {
      now[static_cast<int>(pad_button_of(b, standard))] = true;
    }
  }
  for (int kind = 0; kind < PAD_BUTTON_KINDS; ++kind) {
    if (now[kind] != pad.buttons[kind]) {
      pad.buttons[kind] = now[kind];
      pad_button(index, static_cast<PadButton>(kind), now[kind]);
    }
  }
  const int x = state.numAxes > 0 ? stick_value(state.axis[0]) : 0;
  const int y = state.numAxes > 1 ? stick_value(state.axis[1]) : 0;
  if (x != pad.x || y != pad.y) {
    pad.x = x;
    pad.y = y;
    pad_stick(index, x, y);
  }
}

// Tells the pad core what the pads do now; called at the start of every wait.
void read_pads() {
  if (page.pads_seen && emscripten_sample_gamepad_data() == EMSCRIPTEN_RESULT_SUCCESS) {
    const int count = std::min(emscripten_get_num_gamepads(), MAX_WEB_PADS);
    for (int index = 0; index < MAX_WEB_PADS; ++index) {
      EmscriptenGamepadEvent state;
      if (index < count && emscripten_get_gamepad_status(index, &state) == EMSCRIPTEN_RESULT_SUCCESS &&
          state.connected) {
        read_pad(index, state);
      } else if (page.pads[index].attached) {
        pad_detached(index);
        page.pads[index] = WebPad{};
      }
    }
  }
  pads_update();
  if (pads_generation() != page.pads_shown) {
    page.pads_shown = pads_generation();
    js_show_pads(pads_summary().c_str());
  }
}

bool pads_attached() {
  return std::any_of(std::begin(page.pads), std::end(page.pads), [](const WebPad& pad) { return pad.attached; });
}

EM_BOOL on_gamepad(int, const EmscriptenGamepadEvent*, void*) {
  page.pads_seen = true;
  js_input_arrived(); // a wait for a key looks at the pads now
  return EM_FALSE;
}

} // namespace

// ---------------------------------------------------------------------------
// [SECTION] Key file
// ---------------------------------------------------------------------------

namespace {

KeyFileSeen look_at_key_file() {
  KeyFileSeen seen;
  struct stat info {};
  if (::stat(KEY_FILE_PATH, &info) == 0) {
    seen.present = true;
    seen.inode = info.st_ino;
    seen.size = info.st_size;
    seen.mtime = info.st_mtime;
  }
  return seen;
}

// A key file written since it was last looked at goes to the browser's
// storage. A save replaces the file by a rename, so its inode changes.
void keep_key_file() {
  const KeyFileSeen seen = look_at_key_file();
  const KeyFileSeen& was = page.key_file;
  if (seen.present && (!was.present || seen.inode != was.inode || seen.size != was.size || seen.mtime != was.mtime)) {
    js_store_key_file(KEY_FILE_PATH);
  }
  page.key_file = seen;
}

// The page's help lists the players' keys as bound now: it is told them
// whenever they differ from what it was told last (a rebinding, a key file
// loaded at the start of a run). A playback's keys are the recording's, not
// the player's: the help keeps the player's.
void show_keys() {
  const uint8_t* keys = pad_player_keys();
  if (!keys || page.run_kind == RunKind::PLAYBACK ||
      (page.keys_known && std::memcmp(keys, page.keys_shown, sizeof(page.keys_shown)) == 0)) {
    return;
  }
  std::memcpy(page.keys_shown, keys, sizeof(page.keys_shown));
  page.keys_known = true;
  std::string codes;
  for (const uint8_t key : page.keys_shown) {
    const char* code = code_of_keycode(key);
    codes += codes.empty() ? "" : " ";
    codes += *code ? code : "-";
  }
  js_show_keys(codes.c_str());
}

} // namespace

// ---------------------------------------------------------------------------
// [SECTION] Waits
// ---------------------------------------------------------------------------

namespace {

// The start of a wait that ends at next_wait at the earliest: pads, the
// screen, and the key file (always, or only if KEY_FILE_LOOK_EVERY has
// passed).
void begin_wait(bool always_look_at_files, double next_wait) {
  read_pads();
  draw_changes(next_wait);
  const double now = emscripten_get_now();
  if (always_look_at_files || now - page.key_file_looked >= KEY_FILE_LOOK_EVERY) {
    page.key_file_looked = now;
    keep_key_file();
    show_keys();
  }
}

// Fast playback: the page gets a turn once YIELD_EVERY ms of work have passed.
void maybe_yield() {
  // The clock is looked at every so many sleeps: a look costs more than a
  // tick of the game.
  if (++page.fast_sleeps % YIELD_LOOK_EVERY != 0) {
    return;
  }
  const double now = emscripten_get_now();
  if (now - page.last_yield >= YIELD_EVERY) {
    if (now - page.last_draw >= FAST_DRAW_EVERY) {
      draw_changes(INFINITY);
    }
    js_wait(0.0, 0);
    page.last_yield = emscripten_get_now();
  }
}

// Whether the machine's clock stands still now: a hidden page, or a paused
// playback that is not taking a step; never while a playback runs fast (a
// seek).
bool clock_held() {
  return hidden_holds() || player_holds();
}

// Waits while the clock is held, drawing and reading input (a stop ends it);
// the machine's clock stands still meanwhile, and the schedule starts afresh
// after it. True if it waited.
bool hold_clock() {
  if (!clock_held()) {
    return false;
  }
  stand(emscripten_get_now());
  try {
    while (clock_held()) {
      begin_wait(false, INFINITY);
      js_wait(emscripten_get_now() + IDLE_SLICE, 1);
      deliver_input();
      check_shutdown();
    }
  } catch (...) {
    run_on(emscripten_get_now());
    throw;
  }
  run_on(emscripten_get_now());
  page.last_deadline = -1e9;
  return true;
}

// A playback's last wait (the recorded run ends in it or after it): its
// screen is drawn at once, so that the end of the playback shows it, however
// fast it ran (the program then clears the screen as it quits, unseen).
void draw_last_picture() {
  if (player_active() && wait_count() >= replay::run().ending.wait) {
    draw_changes(INFINITY);
  }
}

void sleep_ms(int ms) {
  deliver_input();
  check_shutdown();
  hold_clock();
  draw_last_picture();
  if (player_fast()) {
    player_slept(ms);
    if (!player_fast()) {
      page.last_deadline = -1e9; // from here on at the recording's own speed
    }
    maybe_yield();
    deliver_input();
    check_shutdown();
    return;
  }
  const double entered = emscripten_get_now();
  const double length = player_slept(ms); // a playback's at its speed
  const double late = entered - page.last_deadline;
  double deadline = (late >= 0.0 && late < CATCH_UP ? page.last_deadline : entered) + length;
  bool held = false;
  double stood = stood_time(entered);
  begin_wait(false, deadline);
  while (emscripten_get_now() < deadline) {
    js_wait(deadline, 0);
    deliver_input();
    check_shutdown();
    if (player_fast()) {
      break; // a seek ahead: the rest of this sleep runs fast too
    }
    hold_clock();
    // The rest of the sleep comes after the time the clock stood still
    // (from the moment the page was hidden).
    const double now_stood = stood_time(emscripten_get_now());
    if (now_stood > stood) {
      deadline += now_stood - stood;
      stood = now_stood;
      held = true;
    }
  }
  // After a hold the schedule starts afresh from now: a wake-up that came
  // late while the page was hidden is not caught up.
  page.last_deadline = held ? std::max(deadline, emscripten_get_now()) : deadline;
  if (page.tracing) {
    js_trace_sleep(ms, entered, emscripten_get_now());
  }
}

// Returns once a key reached the machine, or after IDLE_SLICE at most.
void wait_event() {
  begin_wait(true, INFINITY);
  if (deliver_input() > 0) {
    return;
  }
  check_shutdown();
  if (hold_clock()) {
    return; // the program looks again once the page is shown
  }
  js_wait(emscripten_get_now() + (pads_attached() ? PAD_SLICE : IDLE_SLICE), 1);
  deliver_input();
  check_shutdown();
}

void poll() {
  begin_wait(true, INFINITY);
  deliver_input();
  check_shutdown();
  hold_clock();
  if (player_fast()) {
    maybe_yield();
  } else {
    js_wait(emscripten_get_now() + 1.0, 1);
  }
  deliver_input();
  check_shutdown();
}

uint32_t clock_seed() {
  return static_cast<uint32_t>(emscripten_get_now() * 1000.0) ^ static_cast<uint32_t>(std::time(nullptr));
}

} // namespace

// ---------------------------------------------------------------------------
// [SECTION] Runs
// ---------------------------------------------------------------------------

void open_page() {
  const char* window = EMSCRIPTEN_EVENT_TARGET_WINDOW;
  emscripten_set_keydown_callback(window, nullptr, EM_TRUE, on_key);
  emscripten_set_keyup_callback(window, nullptr, EM_TRUE, on_key);
  emscripten_set_blur_callback(window, nullptr, EM_TRUE, on_blur);
  emscripten_set_visibilitychange_callback(nullptr, EM_TRUE, on_visibility);
  look_at_visibility();
  emscripten_set_gamepadconnected_callback(nullptr, EM_TRUE, on_gamepad);
  emscripten_set_gamepaddisconnected_callback(nullptr, EM_TRUE, on_gamepad);
  js_start_frame_clock();
}

RunRequest next_run() {
  while (!page.request_pending) {
    js_wait(emscripten_get_now() + 1e9, 1);
  }
  page.request_pending = false;
  return page.request;
}

void begin_run(const RunRequest& request) {
  page.queue_head = 0;
  page.queue_count = 0;
  std::fill(std::begin(page.held), std::end(page.held), false);
  // Pads claim their players afresh in every run.
  reset_pads();
  std::fill(std::begin(page.pads), std::end(page.pads), WebPad{});
  page.pads_shown = pads_generation() + 1; // the bar is brought up to date
  player_begin(request.kind == RunKind::PLAYBACK, request.fast, request.fast_until);
  page.touch_attached = false;
  std::fill(std::begin(page.touch_pressed_at), std::end(page.touch_pressed_at), 0);
  page.keeps_up = request.kind == RunKind::ROOM;
  look_at_visibility();
  page.last_deadline = -1e9;
  page.last_yield = emscripten_get_now();
  page.shown = ScreenCopy{};
  page.changed = Changes{};
  page.running = true;
  page.run_kind = request.kind;
  js_load_key_file(KEY_FILE_PATH);
  page.key_file = look_at_key_file();
  js_run_started(static_cast<int>(request.kind));

  Backend backend;
  backend.sleep_ms = sleep_ms;
  backend.wait_event = wait_event;
  backend.poll = poll;
  backend.clock_seed = clock_seed;
  set_backend(backend);
}

void request_run(const RunRequest& request) {
  page.request = request;
  page.request_pending = true;
  if (page.running) {
    request_shutdown();
  }
  js_input_arrived();
}

uint64_t machine_ms() {
  const double now = emscripten_get_now();
  const auto ms = static_cast<uint64_t>(std::max(0.0, now - stood_time(now)));
  page.machine_shown = std::max(page.machine_shown, ms); // never backwards
  return page.machine_shown;
}

void end_run(int status) {
  keep_key_file();
  page.running = false;
  player_end_run();
  if (page.run_kind == RunKind::PLAYBACK) {
    // The picture drawn last stays: the program's own end (it clears the
    // screen as it quits) would leave the end of a playback black.
    page.changed = Changes{};
  } else {
    draw_changes(INFINITY); // the run's last picture
  }
  // A run that ended because the page asked for another shows nothing, but
  // its recording is still offered.
  js_run_ended(status, page.run_kind == RunKind::RECORD ? RECORDING_PATH : nullptr, page.request_pending ? 1 : 0);
}

} // namespace platform::web

// ---------------------------------------------------------------------------
// [SECTION] For the page and its tests
// ---------------------------------------------------------------------------

using platform::web::page;

extern "C" {

// The display's frames as the page measured them: one started at start
// (performance.now() time), and each lasts length ms (0: not known).
EMSCRIPTEN_KEEPALIVE void web_frames(double start, double length) {
  page.frame_start = start;
  if (length >= 2.0 && length <= 100.0) {
    page.frame_ms = length;
  }
}

// The screen as it stands, unscaled, as RGBA bytes (the size in *w, *h).
EMSCRIPTEN_KEEPALIVE const uint8_t* web_picture(int* w, int* h) {
  platform::web::render_rgba(w, h);
  return reinterpret_cast<const uint8_t*>(platform::web::rgba);
}

// replay::state_hash() in 16 hex digits.
EMSCRIPTEN_KEEPALIVE const char* web_state_hash() {
  static char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(platform::replay::state_hash()));
  return text;
}

// The page asks for a run of this kind; one under way ends as by quitting
// (a recording is written), without its exit notice.
EMSCRIPTEN_KEEPALIVE void web_request(int kind, int fast, double fast_until) {
  platform::web::RunRequest request;
  request.kind = static_cast<platform::web::RunKind>(kind);
  request.fast = fast != 0;
  request.fast_until = fast_until > 0.0 ? fast_until : 0.0;
  platform::web::request_run(request);
}

// Ends the run under way as quitting does (Stop recording).
EMSCRIPTEN_KEEPALIVE void web_stop() {
  if (page.running) {
    platform::request_shutdown();
    js_input_arrived();
  }
}

// The touch d-pad: a PadButton of the touch pad went down or up.
EMSCRIPTEN_KEEPALIVE void web_touch(int button, int down) {
  platform::web::queue_touch(button, down != 0);
}

// A key of the page's touch buttons (start, options, Esc), as from the keyboard.
EMSCRIPTEN_KEEPALIVE void web_key(int key, int down) {
  if (page.running && key > 0 && key < 256 && (down || page.held[key])) {
    platform::web::queue_key(key, down != 0);
  }
}

// Whether a hidden page stops the machine's clock (on by default; a room's
// run keeps up whatever this says).
EMSCRIPTEN_KEEPALIVE void web_pause_when_hidden(int on) {
  page.pause_when_hidden = on != 0;
  if (platform::web::hidden_holds()) {
    platform::web::stand(emscripten_get_now());
  } else if (!platform::player_holds()) {
    platform::web::run_on(emscripten_get_now());
  }
  js_input_arrived();
}

// ---- The playback's controls ----

EMSCRIPTEN_KEEPALIVE void web_pause(int on) {
  platform::player_pause(on != 0);
  js_input_arrived();
}

// Paused: the program runs to the start of its next wait, then holds again.
EMSCRIPTEN_KEEPALIVE void web_step() {
  platform::player_step();
  js_input_arrived();
}

// index into PLAYBACK_SPEEDS (x0.25 ... x8): the speed of this and later playbacks.
EMSCRIPTEN_KEEPALIVE void web_speed(int index) {
  platform::player_set_speed(index);
  page.last_deadline = -1e9; // the schedule starts afresh at the new speed
}

// Seeks the playback to ms of the recording: ahead by running fast to it,
// back by playing the file again from its start, fast to it.
EMSCRIPTEN_KEEPALIVE void web_seek(double ms) {
  if (!page.running || !platform::player_active()) {
    return;
  }
  if (platform::player_seek(ms)) {
    platform::web::restart_playback();
  }
  js_interrupt();
}

// The player's state for the page: [position ms, length ms (both kept after
// a playback), paused, speed index, playing back, how long the last seek
// took in ms (-1: none yet), the program's wait count].
EMSCRIPTEN_KEEPALIVE const double* web_player() {
  static double values[7];
  const bool playing = platform::player_active();
  values[0] = platform::player_position();
  // After a playback, where it ended and its length.
  const bool played = playing || page.run_kind == platform::web::RunKind::PLAYBACK;
  values[1] = played ? static_cast<double>(platform::replay::run().ending.ms) : 0.0;
  values[2] = platform::player_paused() ? 1.0 : 0.0;
  values[3] = platform::player_speed();
  values[4] = playing ? 1.0 : 0.0;
  values[5] = platform::player_seek_ms();
  values[6] = static_cast<double>(platform::wait_count());
  return values;
}

EMSCRIPTEN_KEEPALIVE void web_set_tracing(int on) {
  page.tracing = on != 0;
}

// KeyCodes the page holds down (pressed, not yet released), for tests.
EMSCRIPTEN_KEEPALIVE int web_held_count() {
  int count = 0;
  for (const bool held : page.held) {
    count += held ? 1 : 0;
  }
  return count;
}

EMSCRIPTEN_KEEPALIVE int web_running() {
  return page.running ? 1 : 0;
}

} // extern "C"
