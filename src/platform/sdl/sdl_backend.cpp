// The SDL2 window: the emulated PC shown in one window, its keyboard fed from
// the window's key events, its waits paced by the host clock.
//
// [X] Window: one resizable window, 960x720 at start (three times 320x240),
//     drawn at the output's real pixel size (HiDPI: SDL_WINDOW_ALLOW_HIGHDPI
//     and SDL_GetRendererOutputSize).
// [X] Picture: both screens at 4:3, as a monitor of the time showed them (the
//     320x200 screen with pixels 1.2 times as tall as wide, the 640x400 text
//     screen likewise), centred with black bars in a window of another shape.
// [X] Scaling: sharp bilinear by default (nearest to the largest whole
//     multiple that fits, then a smooth step to the final size: no pixel is
//     blurred at whole multiples, none is uneven at others); plain nearest
//     with `zindrel --scale nearest` or ZINDREL_SCALE=nearest.
// [X] Fullscreen: Alt+Enter switches between the window and desktop
//     fullscreen; both keys still reach the game as keys.
// [X] Colours: every frame is built from video memory through the DAC as it
//     stands (render_screen), so a palette write shows at once on every pixel
//     of that value; the text screen in the sixteen standard colours.
// [X] Keys: SDL scancodes (key positions, whatever the layout) to PC KeyCodes
//     (sdl_keys.h), every key of the PC keyboard; several keys held at once;
//     key repeat sends the make code again; losing the focus releases every
//     key still held. Text input is off: only key events are read.
// [X] Drawing: with a GPU renderer, by textures (the screen blown up by
//     whole factors into a render target, then linear into the box); with
//     none, with an OpenGL one that runs on the CPU (Mesa's llvmpipe,
//     softpipe, swrast) or with SDL_RENDER_DRIVER=software, the CPU scales
//     straight into the window's surface (sdl_picture.h) and sends only the
//     rows that changed. Any SDL_RENDER_DRIVER set is taken as it is.
// [X] Pacing: sleep_ms(n) returns n ms after it was entered, however long the
//     presenting inside it took: it waits on events until 4 ms before the
//     deadline, then naps 0.1 ms at a time, looking at events, and spins the
//     last 60 us. A present is made inside a sleep only if it ends in time.
// [X] Presenting: never waits for the display's vsync; presents at most once
//     per display refresh, and always once the picture changed since the
//     last present.
// [X] Idle: wait_event sleeps in SDL_WaitEventTimeout, in slices of at most
//     100 ms so that a stop request is seen; poll sleeps about 1 ms.
// [X] Pads: SDL game controllers (SDL's mapping database, plus the user's
//     file of --pad-mappings or ZINDREL_PAD_MAPPINGS) feed the pad core
//     (pads.h) under their instance ids, so a pad is its player's keys; a
//     key held by the keyboard and a pad goes up when both let go. The title
//     says which pad steers which player; a pad shows its player's number
//     and snake colour where it can. Pads steer while the window is in the
//     background too.
// [X] Playback controls (player.h): in a playback Space pauses, "." steps,
//     the arrows seek five seconds, Home and End to the start and the end,
//     "-" and "=" change the speed (x0.25 to x8); the keys never reach the
//     program. A seek back ends the run, which main starts again.
// [X] Icon: the window's own (SDL_SetWindowIcon), the drawing of dist/icon/.
// [X] Closing the window ends the program as quitting does (request_shutdown).
// [X] No display: SDL's offscreen and dummy drivers (which show nothing) are
//     refused unless SDL_VIDEODRIVER names them.
// [X] Network play: a status strip of its own below the picture (the window
//     grows by its height) says who is who, who looks on, the ping, joins
//     and leaves, and why the connection ended (sdl_status.h).
// [X] ZINDREL_TRACE_WAITS=FILE logs every wait, key and present.
// [ ] No text cursor is drawn; the mouse is ignored; there is no sound.
// [ ] Alt+Enter needs a window manager that does fullscreen (not under Xvfb).
//
// The parts, each in a file of its own: the command line (sdl_options.cpp),
// the drawing (sdl_drawing.h), the pads (sdl_pads.h), the OpenGL probe
// (sdl_gl_probe.h), the window's title (sdl_title.h), network play's
// status strip (sdl_status.h) and the X errors (sdl_x11_errors.h: SDL's
// last wake-up of its event wait may reach the X server after the window
// is gone, an error Xlib would end the program for). This file holds the
// window, the keys, the waits and the trace.
//
// Input is pumped only inside the program's waits (sleep_ms, wait_event,
// poll), so the machine sees every key on its one main flow.
//
// Under X without a GPU (a virtual machine, a remote desktop, CI, Xvfb) SDL's
// OpenGL renderer draws through llvmpipe (several threads, some 3.5 ms a
// present, ten times the CPU and memory of the software path), so it is left
// for the software path unless SDL_RENDER_DRIVER asks for it. The window's
// surface then goes to X directly: this backend makes
// SDL_FRAMEBUFFER_ACCELERATION=0 the default (the environment wins).
//
// The trace file has one line per event, times in microseconds of the
// monotonic clock (comparable between processes), <wait> the number of the
// backend's wait it happened in:
//   S <wait> <requested ms> <entered> <returned>   sleep_ms
//   E <wait> <entered> <returned>                  wait_event
//   L <wait> <entered> <returned>                  poll
//   K <wait> <KeyCode> <1 down, 0 up> <time>       a key given to the machine
//   P <wait> <started> <finished>                  a present
//   N <wait> <first line> / <second line>          the status strip's text, when it moves
//   R <drawing>                                    first line: software, or the SDL renderer
//
// [SECTION] State
// [SECTION] Keys and window events
// [SECTION] Waits
// [SECTION] Opening and closing

#include "platform/sdl/sdl_backend.h"

#include <SDL.h>

#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "platform/backend.h"
#include "platform/pads/pads.h"
#include "platform/replay/player.h"
#include "platform/replay/replay.h"
#include "platform/sdl/sdl_drawing.h"
#include "platform/sdl/sdl_gl_probe.h"
#include "platform/sdl/sdl_icon.h"
#include "platform/sdl/sdl_keys.h"
#include "platform/sdl/sdl_pads.h"
#include "platform/sdl/sdl_status.h"
#include "platform/sdl/sdl_title.h"
#include "platform/sdl/sdl_x11_errors.h"

namespace platform::sdl {

// ---------------------------------------------------------------------------
// [SECTION] State
// ---------------------------------------------------------------------------

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

inline constexpr int WINDOW_W = 3 * 320;
inline constexpr int WINDOW_H = 3 * 240;

// sleep_ms stops waiting on events FINE_SPAN before its deadline, then naps
// in steps of NAP up to SPIN_SPAN before it and spins the rest. On a virtual
// machine a thread that blocks for a millisecond or more is now and then
// woken a few milliseconds late (the host parks the idle CPU); naps this
// short are late far less often, and cost little.
inline constexpr Clock::duration FINE_SPAN = microseconds(4000);
inline constexpr Clock::duration NAP = microseconds(100);
inline constexpr Clock::duration SPIN_SPAN = microseconds(60);
// wait_event returns at least this often, so a stop request is seen.
inline constexpr Clock::duration IDLE_SLICE = milliseconds(100);
// A seek's fast sleeps draw and read events this often.
inline constexpr Clock::duration FAST_LOOK = milliseconds(16);

struct WindowState {
  SDL_Window* window = nullptr;
  bool fullscreen = false;                // desktop fullscreen (Alt+Enter)
  bool held[256] = {};                    // KeyCodes the keyboard holds, as far as the machine knows
  std::FILE* trace = nullptr;             // ZINDREL_TRACE_WAITS
  unsigned long long wait_number = 0;     // backend waits so far
  Clock::time_point last_fast_look;       // a seek's sleeps: when the window last drew and read events
  bool strip_room = false;                // the window grew by the status strip's height
};

WindowState state;

long long micros(Clock::time_point t) {
  return std::chrono::duration_cast<microseconds>(t.time_since_epoch()).count();
}

// A present, in the trace.
void present_traced() {
  const PresentTimes times = present();
  if (state.trace) {
    std::fprintf(state.trace, "P %llu %lld %lld\n", state.wait_number, micros(times.start), micros(times.end));
  }
}

// ---------------------------------------------------------------------------
// [SECTION] Keys and window events
// ---------------------------------------------------------------------------

void trace_key(int key, bool down) {
  if (state.trace) {
    std::fprintf(state.trace, "K %llu %d %d %lld\n", state.wait_number, key, down ? 1 : 0, micros(Clock::now()));
  }
}

// A key of the keyboard. Its release does not reach the machine while a pad
// still holds the key (keyboard_key).
void send_key(int key, bool down) {
  if (key != KEY_PAUSE) {
    state.held[key] = down;
  }
  if (keyboard_key(key, down)) {
    key_event(key, down);
    trace_key(key, down);
  }
}

// A key change of the pads (the pad core's key sink, which leaves out the
// keys the keyboard holds).
void send_pad_key(int key, bool down) {
  key_event(key, down);
  trace_key(key, down);
}

// Every key still held goes up, so that none stays stuck while another
// window has the keyboard. Returns how many were released.
int release_held_keys() {
  int released = 0;
  for (int key = 1; key < 256; ++key) {
    if (state.held[key]) {
      send_key(key, false);
      ++released;
    }
  }
  return released;
}

void toggle_fullscreen() {
  const bool to_fullscreen = !state.fullscreen;
  if (SDL_SetWindowFullscreen(state.window, to_fullscreen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0) == 0) {
    state.fullscreen = to_fullscreen;
    SDL_ShowCursor(to_fullscreen ? SDL_DISABLE : SDL_ENABLE);
  }
  picture_lost();
}

// Returns 1 if the key reached the machine.
int handle_key(const SDL_KeyboardEvent& event) {
  const bool down = event.state == SDL_PRESSED;
  if (down && !event.repeat && event.keysym.scancode == SDL_SCANCODE_RETURN && (event.keysym.mod & KMOD_ALT)) {
    toggle_fullscreen();
  }
  const int key = keycode_of_scancode(event.keysym.scancode);
  if (key == 0) {
    return 0;
  }
  if (player_active() && player_key(key, down, static_cast<double>(replay::run().ending.ms))) {
    if (player_restart_due()) {
      request_shutdown(); // a seek back: main plays the recording again
    }
    return 0;
  }
  // A release whose press the machine never saw (or that the focus loss
  // already sent) is dropped.
  if (!down && key != KEY_PAUSE && !state.held[key]) {
    return 0;
  }
  send_key(key, down);
  return 1;
}

// Returns how many keys reached the machine.
int handle_event(const SDL_Event& event) {
  if (is_pad_event(event)) {
    return handle_pad_event(event);
  }
  switch (event.type) {
  case SDL_QUIT:
    request_shutdown();
    return 0;
  case SDL_KEYDOWN:
  case SDL_KEYUP:
    return handle_key(event.key);
  case SDL_WINDOWEVENT:
    switch (event.window.event) {
    case SDL_WINDOWEVENT_FOCUS_LOST:
      return release_held_keys();
    case SDL_WINDOWEVENT_CLOSE:
      request_shutdown();
      return 0;
    case SDL_WINDOWEVENT_DISPLAY_CHANGED:
      read_refresh_rate();
      picture_lost();
      return 0;
    case SDL_WINDOWEVENT_SHOWN:
    case SDL_WINDOWEVENT_EXPOSED:
    case SDL_WINDOWEVENT_SIZE_CHANGED:
    case SDL_WINDOWEVENT_MAXIMIZED:
    case SDL_WINDOWEVENT_RESTORED:
      picture_lost();
      return 0;
    default:
      return 0;
    }
  case SDL_RENDER_TARGETS_RESET:
  case SDL_RENDER_DEVICE_RESET:
    textures_lost();
    return 0;
  default:
    return 0;
  }
}

// Hands every waiting event to the machine; returns how many keys reached it.
int pump() {
  int keys = update_pads();
  SDL_Event event;
  while (SDL_PollEvent(&event)) {
    keys += handle_event(event);
  }
  return keys;
}

// Waits for the first event, at most until t (in whole milliseconds, at
// least one); returns how many keys reached the machine.
int wait_events_until(Clock::time_point t) {
  const auto left = std::chrono::duration_cast<milliseconds>(t - Clock::now()).count();
  SDL_Event event;
  if (SDL_WaitEventTimeout(&event, static_cast<int>(std::max<long long>(1, left)))) {
    return handle_event(event);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// [SECTION] Waits
// ---------------------------------------------------------------------------

// The status strip, when it has come or its text moved: the window grows
// by its height once (the picture keeps its size), and draws it anew.
void note_strip() {
  std::string text;
  if (!strip_changed(text)) {
    return;
  }
  if (!state.strip_room && !state.fullscreen) {
    state.strip_room = true;
    int w = 0;
    int h = 0;
    SDL_GetWindowSize(state.window, &w, &h);
    SDL_SetWindowSize(state.window, w, h + strip_height(w, h));
  }
  picture_lost();
  if (state.trace) {
    std::fprintf(state.trace, "N %llu %s\n", state.wait_number, text.c_str());
  }
}

void begin_wait() {
  ++state.wait_number;
  note_screen();
  note_strip();
}

void trace_wait(char kind, Clock::time_point start) {
  if (state.trace) {
    std::fprintf(state.trace, "%c %llu %lld %lld\n", kind, state.wait_number, micros(start), micros(Clock::now()));
  }
}

// A paused playback: waits here, drawing and reading events, until it plays
// on, steps or seeks.
void hold_playback() {
  if (!player_holds()) {
    return;
  }
  note_screen();
  while (player_holds()) {
    pump();
    check_shutdown();
    const Clock::time_point now = Clock::now();
    if (present_due(now)) {
      present_traced();
    }
    wait_events_until(now + IDLE_SLICE);
  }
}

// A seek runs the playback fast: its sleeps take no time, and the window
// draws and reads its events about once a display refresh.
void fast_sleep(int ms) {
  player_slept(ms);
  const Clock::time_point now = Clock::now();
  if (now - state.last_fast_look >= FAST_LOOK) {
    state.last_fast_look = now;
    begin_wait();
    pump();
    check_shutdown();
    if (present_due(now)) {
      present_traced();
    }
  }
}

// Until deadline - FINE_SPAN the window waits on events (a long block, from
// which the host may wake it late); then it naps in short steps, looking at
// events after each, and spins the last SPIN_SPAN. In a playback the
// recording's ms last as long as the player's speed says.
void sleep_ms(int ms) {
  hold_playback();
  if (player_fast()) {
    fast_sleep(ms);
    return;
  }
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(player_slept(ms)));
  begin_wait();
  for (;;) {
    pump();
    check_shutdown();
    Clock::time_point now = Clock::now();
    if (present_due(now) && present_fits(now, deadline, SPIN_SPAN)) {
      present_traced();
      now = Clock::now();
    }
    const Clock::duration left = deadline - now;
    if (left <= SPIN_SPAN) {
      break;
    }
    if (left > FINE_SPAN) {
      Clock::time_point wake = deadline - FINE_SPAN;
      const Clock::time_point due = next_present_time();
      if (picture_dirty() && due > now && due < wake) {
        wake = due;
      }
      if (wake - now >= milliseconds(1)) {
        wait_events_until(wake);
        continue;
      }
    }
    std::this_thread::sleep_for(std::min(NAP, left - SPIN_SPAN));
  }
  while (Clock::now() < deadline) {
    // the last fraction of a millisecond, where even a nap is too coarse
  }
  if (state.trace) {
    std::fprintf(state.trace, "S %llu %d %lld %lld\n", state.wait_number, ms, micros(start), micros(Clock::now()));
  }
}

// Returns once a key reached the machine, or after IDLE_SLICE at most.
void wait_event() {
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + IDLE_SLICE;
  begin_wait();
  int keys = 0;
  for (;;) {
    keys += pump();
    check_shutdown();
    Clock::time_point now = Clock::now();
    if (present_due(now)) {
      present_traced();
      now = Clock::now();
    }
    if (keys > 0 || now >= end) {
      break;
    }
    Clock::time_point wake = end;
    if (picture_dirty()) {
      wake = std::min(wake, std::max(now, next_present_time()));
    }
    keys += wait_events_until(wake);
  }
  trace_wait('E', start);
}

void poll() {
  const Clock::time_point start = Clock::now();
  begin_wait();
  pump();
  check_shutdown();
  if (present_due(start)) {
    present_traced();
  }
  std::this_thread::sleep_until(start + milliseconds(1));
  pump();
  trace_wait('L', start);
}

uint32_t clock_seed() {
  return static_cast<uint32_t>(SDL_GetPerformanceCounter()) ^ static_cast<uint32_t>(std::time(nullptr));
}

} // namespace

// ---------------------------------------------------------------------------
// [SECTION] Opening and closing
// ---------------------------------------------------------------------------

bool open_window(const Options& options, std::string& error) {
  assert(state.window == nullptr && "open_window is called once, before the program runs");
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1"); // main installs its own
  SDL_SetHint(SDL_HINT_RENDER_VSYNC, "0");       // presents never wait for the display
  SDL_SetHint(SDL_HINT_VIDEO_MINIMIZE_ON_FOCUS_LOSS, "0");
  SDL_SetHint(SDL_HINT_APP_NAME, "Zindrel");
  // Without a GPU renderer the window's surface is shown by X directly, not
  // through OpenGL (unless the environment says otherwise).
  SDL_SetHintWithPriority(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0", SDL_HINT_DEFAULT);
  const char* render_driver = std::getenv("SDL_RENDER_DRIVER");
  const bool cpu_gl = !(render_driver && *render_driver) && gl_runs_on_the_cpu();
  install_x_error_filter();
  if (SDL_Init(SDL_INIT_VIDEO) != 0) {
    error = std::string("cannot start SDL video: ") + SDL_GetError();
    return false;
  }
  // Without a display SDL falls back to drivers that show nothing; the game
  // would run unseen. They are taken only when asked for by name.
  const char* driver = SDL_GetCurrentVideoDriver();
  const char* wanted = std::getenv("SDL_VIDEODRIVER");
  if (driver && (std::strcmp(driver, "offscreen") == 0 || std::strcmp(driver, "dummy") == 0) &&
      !(wanted && std::strcmp(wanted, driver) == 0)) {
    error = "no display to open the window on (is DISPLAY or WAYLAND_DISPLAY set?)";
    SDL_Quit();
    return false;
  }
  state.window = SDL_CreateWindow("Zindrel", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, WINDOW_W, WINDOW_H,
                                  SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
  if (!state.window) {
    error = std::string("cannot open the window: ") + SDL_GetError();
    SDL_Quit();
    return false;
  }
  SDL_SetWindowMinimumSize(state.window, 320, 240);
  set_window_icon(state.window);
  // When OpenGL runs on the CPU the CPU scales into the window's surface,
  // unless SDL_RENDER_DRIVER chose a renderer.
  if (!open_drawing(state.window, options.scaling, !cpu_gl, error)) {
    window_closing(state.window);
    SDL_DestroyWindow(state.window);
    state.window = nullptr;
    SDL_Quit();
    return false;
  }
  show_title_on(state.window);
  SDL_StopTextInput();
  SDL_EventState(SDL_TEXTINPUT, SDL_IGNORE);
  SDL_EventState(SDL_TEXTEDITING, SDL_IGNORE);
  SDL_EventState(SDL_MOUSEMOTION, SDL_IGNORE);
  SDL_EventState(SDL_MOUSEBUTTONDOWN, SDL_IGNORE);
  SDL_EventState(SDL_MOUSEBUTTONUP, SDL_IGNORE);
  SDL_EventState(SDL_MOUSEWHEEL, SDL_IGNORE);
  open_pads(options.pad_mappings, options.pad_mapping_text, send_pad_key);
  read_refresh_rate();
#ifdef __linux__
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL); // sleeps end when asked, not up to 50 us later
#endif
  if (!options.trace_path.empty()) {
    state.trace = std::fopen(options.trace_path.c_str(), "w");
    if (!state.trace) {
      error = "cannot write the trace file " + options.trace_path;
      close_window();
      return false;
    }
    static char trace_buffer[1 << 16];
    std::setvbuf(state.trace, trace_buffer, _IOFBF, sizeof(trace_buffer));
    std::fprintf(state.trace, "R %s\n", drawing_name().c_str());
  }

  Backend backend;
  backend.sleep_ms = sleep_ms;
  backend.wait_event = wait_event;
  backend.poll = poll;
  backend.clock_seed = clock_seed;
  set_backend(backend);
  return true;
}

void close_window() {
  close_pads();
  close_drawing();
  reset_title();
  reset_strip();
  if (state.window) {
    window_closing(state.window);
    SDL_DestroyWindow(state.window);
  }
  if (state.trace) {
    std::fclose(state.trace);
  }
  state = WindowState{};
  SDL_Quit();
}

} // namespace platform::sdl
