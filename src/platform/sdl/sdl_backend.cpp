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
// [X] Closing the window ends the program as quitting does (request_shutdown).
// [X] No display: SDL's offscreen and dummy drivers (which show nothing) are
//     refused unless SDL_VIDEODRIVER names them.
// [X] ZINDREL_TRACE_WAITS=FILE logs every wait, key and present.
// [ ] No text cursor is drawn; the mouse is ignored; there is no sound.
// [ ] Alt+Enter needs a window manager that does fullscreen (not under Xvfb).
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
//   R <drawing>                                    first line: software, or the SDL renderer
//
// [SECTION] State
// [SECTION] Options
// [SECTION] Picture
// [SECTION] Keys and window events
// [SECTION] Pads
// [SECTION] Waits
// [SECTION] Opening and closing

#include "platform/sdl/sdl_backend.h"

#include <SDL.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "platform/backend.h"
#include "platform/pads/pads.h"
#include "platform/sdl/sdl_keys.h"

namespace platform::sdl {

// ---------------------------------------------------------------------------
// [SECTION] State
// ---------------------------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;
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
// Changed rows are sent to the window in at most this many bands.
inline constexpr int MAX_UPDATE_RUNS = 8;
// A picture held back for this long is presented even if that makes a sleep late.
inline constexpr Clock::duration MAX_PRESENT_HOLD = milliseconds(100);

// A game controller open now, by its instance id (never a device index,
// which moves as others come and go), and its left stick as last reported.
struct OpenPad {
  SDL_JoystickID id = -1;
  SDL_GameController* controller = nullptr;
  int stick_x = 0;
  int stick_y = 0;
};

struct WindowState {
  SDL_Window* window = nullptr;
  SDL_Renderer* renderer = nullptr;
  SDL_Texture* screen = nullptr;          // the emulated screen at its own size
  int screen_w = 0;
  int screen_h = 0;
  SDL_Texture* prescaled = nullptr;       // sharp scaling: the screen times whole factors
  int prescaled_w = 0;
  int prescaled_h = 0;
  bool render_targets = false;            // the renderer can draw into textures
  int max_texture_w = 0;                  // the renderer's limits; 0: none
  int max_texture_h = 0;
  Scaling scaling = Scaling::SHARP;
  bool fullscreen = false;                // desktop fullscreen (Alt+Enter)
  Clock::duration refresh = microseconds(16667); // one refresh of the display
  Clock::duration present_cost = microseconds(1000); // running mean of a present's cost
  Clock::time_point last_present{};       // when the last present started
  bool presented = false;                 // a present has happened
  bool dirty = true;                      // the window lacks the picture as it stands
  bool held[256] = {};                    // KeyCodes the keyboard holds, as far as the machine knows
  std::vector<OpenPad> pads;              // the game controllers open now
  unsigned pads_shown = 0;                // pads_generation() the title and lights show
  int pad_keys = 0;                       // key changes the pads have sent so far
  ScreenCopy shown;                       // the machine state of the picture
  std::vector<uint32_t> convert;          // surface path: the box before conversion, if needed
  std::vector<uint32_t> last_frame;       // surface path: the rendered screen last shown
  int last_w = 0;                         // its width
  SDL_Surface* last_surface = nullptr;    // the window surface it went to, and its size
  int last_surface_w = 0;
  int last_surface_h = 0;
  bool redraw_all = true;                 // the window needs the whole picture again
  std::FILE* trace = nullptr;             // ZINDREL_TRACE_WAITS
  unsigned long long wait_number = 0;     // backend waits so far
};

WindowState state;
uint32_t frame_pixels[RENDER_MAX_PIXELS]; // scratch: the screen as rendered for a present

long long micros(Clock::time_point t) {
  return std::chrono::duration_cast<microseconds>(t.time_since_epoch()).count();
}

} // namespace

// ---------------------------------------------------------------------------
// [SECTION] Options
// ---------------------------------------------------------------------------

const char USAGE[] =
    "Usage: zindrel [OPTION]...\n"
    "Play Zindrel, a snake game for one to four players at one keyboard, in a window.\n"
    "\n"
    "      --scale MODE         sharp: whole-multiple nearest, then smooth to the\n"
    "                             window (the default); nearest: nearest-neighbour\n"
    "      --record FILE        write a recording of the run to FILE at its end\n"
    "      --replay FILE        play the recording FILE back at its own speed\n"
    "      --user-config        keep the key file zindrel.cfg in\n"
    "                             $XDG_CONFIG_HOME/zindrel (else ~/.config/zindrel),\n"
    "                             not in the current folder\n"
    "      --pad-mappings FILE  extra gamepad mappings (SDL's gamecontrollerdb.txt form)\n"
    "      --host [PORT]        let others join this game over the network (port 29170\n"
    "                             by default)\n"
    "      --join HOST[:PORT]   join a network game as a player, steering with the\n"
    "                             keys of player 1\n"
    "      --watch              with --join: look on as a spectator\n"
    "      --password WORD      the network game's password (or ZINDREL_PASSWORD)\n"
    "  -h, --help               display this help and exit\n"
    "      --version            output version information and exit\n"
    "\n"
    "Environment: ZINDREL_SCALE=sharp|nearest, ZINDREL_PAD_MAPPINGS=FILE (the\n"
    "options win), ZINDREL_TRACE_WAITS=FILE (log of waits, keys and presents).\n"
    "\n"
    "Report bugs to: team@zindrel.invalid\n";

namespace {

bool parse_scaling(const char* text, Scaling& scaling) {
  if (std::strcmp(text, "sharp") == 0) {
    scaling = Scaling::SHARP;
    return true;
  }
  if (std::strcmp(text, "nearest") == 0) {
    scaling = Scaling::NEAREST;
    return true;
  }
  return false;
}

} // namespace

bool parse_options(int argc, char** argv, Options& options, bool& help, std::string& error) {
  help = false;
  if (const char* scale = std::getenv("ZINDREL_SCALE"); scale && *scale) {
    if (!parse_scaling(scale, options.scaling)) {
      error = "ZINDREL_SCALE must be sharp or nearest, not \"" + std::string(scale) + "\"";
      return false;
    }
  }
  if (const char* trace = std::getenv("ZINDREL_TRACE_WAITS"); trace && *trace) {
    options.trace_path = trace;
  }
  if (const char* mappings = std::getenv("ZINDREL_PAD_MAPPINGS"); mappings && *mappings) {
    options.pad_mappings = mappings;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      help = true;
      return true;
    }
    if (arg == "--version") {
      options.version = true;
      return true;
    }
    if (arg == "--user-config") {
      options.user_config = true;
      continue;
    }
    if (arg == "--pad-mappings" || arg.rfind("--pad-mappings=", 0) == 0) {
      if (arg == "--pad-mappings" && i + 1 >= argc) {
        error = "missing value after --pad-mappings";
        return false;
      }
      options.pad_mappings = arg == "--pad-mappings" ? argv[++i] : arg.substr(15);
      continue;
    }
    std::string value;
    if (arg == "--scale") {
      if (i + 1 >= argc) {
        error = "missing value after --scale";
        return false;
      }
      value = argv[++i];
    } else if (arg.rfind("--scale=", 0) == 0) {
      value = arg.substr(8);
    } else {
      error = "unknown argument " + arg;
      return false;
    }
    if (!parse_scaling(value.c_str(), options.scaling)) {
      error = "--scale takes sharp or nearest, not \"" + value + "\"";
      return false;
    }
  }
  if (!options.pad_mappings.empty()) {
    std::FILE* file = std::fopen(options.pad_mappings.c_str(), "rb");
    if (!file) {
      error = "cannot read the pad mappings file " + options.pad_mappings + ": " + std::strerror(errno);
      return false;
    }
    std::fclose(file);
  }
  return true;
}

// ---------------------------------------------------------------------------
// [SECTION] Picture
// ---------------------------------------------------------------------------

namespace {

void drop_textures() {
  if (state.screen) {
    SDL_DestroyTexture(state.screen);
  }
  if (state.prescaled) {
    SDL_DestroyTexture(state.prescaled);
  }
  state.screen = nullptr;
  state.prescaled = nullptr;
  state.screen_w = state.screen_h = 0;
  state.prescaled_w = state.prescaled_h = 0;
}

SDL_Texture* make_texture(int access, int w, int h, SDL_ScaleMode mode) {
  SDL_Texture* texture = SDL_CreateTexture(state.renderer, SDL_PIXELFORMAT_RGB888, access, w, h);
  if (texture) {
    SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_NONE);
    SDL_SetTextureScaleMode(texture, mode);
  }
  return texture;
}

bool ensure_screen_texture(int w, int h) {
  if (state.screen && state.screen_w == w && state.screen_h == h) {
    return true;
  }
  if (state.screen) {
    SDL_DestroyTexture(state.screen);
  }
  state.screen = make_texture(SDL_TEXTUREACCESS_STREAMING, w, h, SDL_ScaleModeNearest);
  state.screen_w = state.screen ? w : 0;
  state.screen_h = state.screen ? h : 0;
  return state.screen != nullptr;
}

bool ensure_prescaled_texture(int w, int h) {
  if (state.prescaled && state.prescaled_w == w && state.prescaled_h == h) {
    return true;
  }
  if (state.prescaled) {
    SDL_DestroyTexture(state.prescaled);
  }
  state.prescaled = make_texture(SDL_TEXTUREACCESS_TARGET, w, h, SDL_ScaleModeLinear);
  state.prescaled_w = state.prescaled ? w : 0;
  state.prescaled_h = state.prescaled ? h : 0;
  return state.prescaled != nullptr;
}

// The texture to stretch into the box: the screen itself (nearest), or for
// sharp scaling the screen blown up by whole factors (then smoothed).
SDL_Texture* scaled_source(const Box& box) {
  if (state.scaling != Scaling::SHARP || !state.render_targets) {
    return state.screen;
  }
  int w = 0;
  int h = 0;
  prescaled_size(state.screen_w, state.screen_h, box, &w, &h);
  if (state.max_texture_w > 0 && w > state.max_texture_w) {
    w = state.screen_w * std::max(1, state.max_texture_w / state.screen_w);
  }
  if (state.max_texture_h > 0 && h > state.max_texture_h) {
    h = state.screen_h * std::max(1, state.max_texture_h / state.screen_h);
  }
  if (w == box.w && h == box.h) {
    return state.screen; // whole multiples on both axes: nearest is all it takes
  }
  if (!ensure_prescaled_texture(w, h) || SDL_SetRenderTarget(state.renderer, state.prescaled) != 0) {
    return state.screen;
  }
  SDL_RenderCopy(state.renderer, state.screen, nullptr, nullptr);
  SDL_SetRenderTarget(state.renderer, nullptr);
  return state.prescaled;
}

void trace_present(Clock::time_point start, Clock::time_point end) {
  if (state.trace) {
    std::fprintf(state.trace, "P %llu %lld %lld\n", state.wait_number, micros(start), micros(end));
  }
}

// The renderer path (a GPU): the screen as a texture, blown up by whole
// factors into a second texture and smoothed from there into the box.
void show_on_renderer(int w, int h) {
  if (!ensure_screen_texture(w, h)) {
    return;
  }
  SDL_UpdateTexture(state.screen, nullptr, frame_pixels, w * static_cast<int>(sizeof(uint32_t)));
  int out_w = 0;
  int out_h = 0;
  SDL_GetRendererOutputSize(state.renderer, &out_w, &out_h);
  const Box box = screen_box(out_w, out_h);
  SDL_Texture* source = scaled_source(box);
  SDL_SetRenderDrawColor(state.renderer, 0, 0, 0, 255);
  SDL_RenderClear(state.renderer);
  const SDL_Rect dst = {box.x, box.y, box.w, box.h};
  SDL_RenderCopy(state.renderer, source, nullptr, &dst);
  SDL_RenderPresent(state.renderer);
}

// The source rows that differ from the picture last shown on the surface,
// as runs [first, end); past max_runs the last run grows over the rest.
int changed_runs(const uint32_t* pixels, int w, int h, int runs[][2], int max_runs) {
  int count = 0;
  const size_t row_bytes = sizeof(uint32_t) * static_cast<size_t>(w);
  for (int y = 0; y < h; ++y) {
    const size_t at = static_cast<size_t>(y) * static_cast<size_t>(w);
    if (std::memcmp(pixels + at, state.last_frame.data() + at, row_bytes) == 0) {
      continue;
    }
    if (count > 0 && runs[count - 1][1] == y) {
      runs[count - 1][1] = y + 1;
    } else if (count < max_runs) {
      runs[count][0] = y;
      runs[count][1] = y + 1;
      ++count;
    } else {
      runs[count - 1][1] = y + 1; // the last run grows over the gap
    }
  }
  return count;
}

// The surface path (no GPU): the picture is scaled on the CPU straight into
// the window's own pixels. Only the rows that changed since the last present
// are scaled and sent, unless the window needs all of it.
void show_on_surface(int w, int h) {
  SDL_Surface* surface = SDL_GetWindowSurface(state.window);
  if (!surface || surface->w <= 0 || surface->h <= 0) {
    return;
  }
  const uint32_t format = surface->format->format;
  const bool direct = format == SDL_PIXELFORMAT_RGB888 || format == SDL_PIXELFORMAT_ARGB8888;
  const size_t frame_size = static_cast<size_t>(w) * static_cast<size_t>(h);
  const bool whole = state.redraw_all || surface != state.last_surface || surface->w != state.last_surface_w ||
                     surface->h != state.last_surface_h || state.last_frame.size() != frame_size ||
                     state.last_w != w || !direct;
  const Box box = screen_box(surface->w, surface->h);
  int runs[MAX_UPDATE_RUNS][2];
  int run_count = 0;
  if (!whole) {
    run_count = changed_runs(frame_pixels, w, h, runs, MAX_UPDATE_RUNS);
    if (run_count == 0) {
      return;
    }
  }
  if (whole) {
    const SDL_Rect bars[4] = {
        {0, 0, box.x, surface->h},                                  // left
        {box.x + box.w, 0, surface->w - box.x - box.w, surface->h}, // right
        {box.x, 0, box.w, box.y},                                   // top
        {box.x, box.y + box.h, box.w, surface->h - box.y - box.h},  // bottom
    };
    for (const SDL_Rect& bar : bars) {
      if (bar.w > 0 && bar.h > 0) {
        SDL_FillRect(surface, &bar, SDL_MapRGB(surface->format, 0, 0, 0));
      }
    }
  }
  if (SDL_MUSTLOCK(surface) && SDL_LockSurface(surface) != 0) {
    return;
  }
  auto* pixels = static_cast<uint8_t*>(surface->pixels);
  SDL_Rect rects[MAX_UPDATE_RUNS];
  if (!direct) {
    state.convert.resize(static_cast<size_t>(box.w) * static_cast<size_t>(box.h));
    scale_picture(frame_pixels, w, h, state.convert.data(), box.w, Box{0, 0, box.w, box.h}, state.scaling);
    uint8_t* corner = pixels + box.y * surface->pitch + box.x * surface->format->BytesPerPixel;
    SDL_ConvertPixels(box.w, box.h, SDL_PIXELFORMAT_RGB888, state.convert.data(), box.w * 4, format, corner,
                      surface->pitch);
  } else if (whole) {
    scale_picture(frame_pixels, w, h, reinterpret_cast<uint32_t*>(pixels), surface->pitch / 4, box, state.scaling);
  } else {
    for (int i = 0; i < run_count; ++i) {
      int first = 0;
      int end = 0;
      box_rows_showing(h, box, state.scaling, runs[i][0], runs[i][1], &first, &end);
      scale_picture(frame_pixels, w, h, reinterpret_cast<uint32_t*>(pixels), surface->pitch / 4, box, state.scaling,
                    first, end);
      rects[i] = SDL_Rect{box.x, box.y + first, box.w, end - first};
    }
  }
  if (SDL_MUSTLOCK(surface)) {
    SDL_UnlockSurface(surface);
  }
  if (whole) {
    SDL_UpdateWindowSurface(state.window);
  } else {
    SDL_UpdateWindowSurfaceRects(state.window, rects, run_count);
  }
  state.last_frame.assign(frame_pixels, frame_pixels + frame_size);
  state.last_w = w;
  state.last_surface = surface;
  state.last_surface_w = surface->w;
  state.last_surface_h = surface->h;
  state.redraw_all = false;
}

// Shows the machine's screen as it stands now.
void present() {
  const Clock::time_point start = Clock::now();
  int w = 0;
  int h = 0;
  render_screen(frame_pixels, &w, &h);
  if (state.renderer) {
    show_on_renderer(w, h);
  } else {
    show_on_surface(w, h);
  }
  const Clock::time_point end = Clock::now();
  // A running mean: one slow present (the X server late to answer) barely
  // moves it, so presents keep fitting into short sleeps.
  state.present_cost = (state.present_cost * 3 + (end - start)) / 4;
  state.last_present = start;
  state.presented = true;
  state.dirty = false;
  trace_present(start, end);
}

// Marks the picture dirty if the machine's screen changed since it was last
// looked at. The screen changes only outside the waits, so one look at the
// start of each wait is enough.
void note_screen() {
  if (update_screen_copy(state.shown)) {
    state.dirty = true;
  }
}

Clock::time_point next_present_time() {
  return state.presented ? state.last_present + state.refresh : Clock::time_point{};
}

// A present is due when the picture changed and a refresh has passed since
// the last one.
bool present_due(Clock::time_point now) {
  return state.dirty && now >= next_present_time();
}

// Inside a sleep a present is made only if it should end well before the
// deadline (twice its usual cost), so the sleep keeps its time; a picture
// held back too long goes out anyway.
bool present_fits(Clock::time_point now, Clock::time_point deadline) {
  return now + 2 * state.present_cost + SPIN_SPAN <= deadline || now - state.last_present >= MAX_PRESENT_HOLD;
}

void read_refresh_rate() {
  SDL_DisplayMode mode;
  const int display = SDL_GetWindowDisplayIndex(state.window);
  const int hz = display >= 0 && SDL_GetCurrentDisplayMode(display, &mode) == 0 ? mode.refresh_rate : 0;
  state.refresh = microseconds(1000000 / (hz > 0 ? hz : 60));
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
// still holds the key.
void send_key(int key, bool down) {
  if (key != KEY_PAUSE) {
    state.held[key] = down;
    if (!down && pads_hold_key(key)) {
      return;
    }
  }
  key_event(key, down);
  trace_key(key, down);
}

// A key change of the pads (the pad core's key sink). While the keyboard
// holds the key the machine already sees it down, and must go on doing so.
void send_pad_key(int key, bool down) {
  ++state.pad_keys;
  if (state.held[key]) {
    return;
  }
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
  state.dirty = true;
  state.redraw_all = true;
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
  // A release whose press the machine never saw (or that the focus loss
  // already sent) is dropped.
  if (!down && key != KEY_PAUSE && !state.held[key]) {
    return 0;
  }
  send_key(key, down);
  return 1;
}

// ---------------------------------------------------------------------------
// [SECTION] Pads
// ---------------------------------------------------------------------------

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
  const std::string summary = pads_summary();
  const std::string title = summary.empty() ? "Zindrel" : "Zindrel - " + summary;
  SDL_SetWindowTitle(state.window, title.c_str());
  for (const OpenPad& pad : state.pads) {
    const int player = pad_player(pad.id);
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

void open_pads(const std::string& mappings) {
  SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
  if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) {
    std::fprintf(stderr, "zindrel: no pads: %s\n", SDL_GetError());
    return;
  }
  if (!mappings.empty() && SDL_GameControllerAddMappingsFromFile(mappings.c_str()) < 0) {
    std::fprintf(stderr, "zindrel: pad mappings %s: %s\n", mappings.c_str(), SDL_GetError());
  }
  set_pad_key_sink(send_pad_key);
}

void close_pads() {
  for (const OpenPad& pad : state.pads) {
    SDL_GameControllerClose(pad.controller);
  }
  state.pads.clear();
  reset_pads();
}

// Returns how many keys reached the machine.
int handle_event(const SDL_Event& event) {
  switch (event.type) {
  case SDL_CONTROLLERDEVICEADDED:
  case SDL_CONTROLLERDEVICEREMOVED:
  case SDL_CONTROLLERBUTTONDOWN:
  case SDL_CONTROLLERBUTTONUP:
  case SDL_CONTROLLERAXISMOTION:
    return handle_pad_event(event);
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
      state.dirty = true;
      state.redraw_all = true;
      return 0;
    case SDL_WINDOWEVENT_SHOWN:
    case SDL_WINDOWEVENT_EXPOSED:
    case SDL_WINDOWEVENT_SIZE_CHANGED:
    case SDL_WINDOWEVENT_MAXIMIZED:
    case SDL_WINDOWEVENT_RESTORED:
      state.dirty = true;
      state.redraw_all = true;
      return 0;
    default:
      return 0;
    }
  case SDL_RENDER_TARGETS_RESET:
  case SDL_RENDER_DEVICE_RESET:
    drop_textures();
    state.dirty = true;
    return 0;
  default:
    return 0;
  }
}

// Hands every waiting event to the machine; returns how many keys reached it.
int pump() {
  const int before = state.pad_keys;
  pads_update(); // the program may have started or stopped reading the raw keyboard
  int keys = state.pad_keys - before;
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

void begin_wait() {
  ++state.wait_number;
  note_screen();
}

void trace_wait(char kind, Clock::time_point start) {
  if (state.trace) {
    std::fprintf(state.trace, "%c %llu %lld %lld\n", kind, state.wait_number, micros(start), micros(Clock::now()));
  }
}

// Until deadline - FINE_SPAN the window waits on events (a long block, from
// which the host may wake it late); then it naps in short steps, looking at
// events after each, and spins the last SPIN_SPAN.
void sleep_ms(int ms) {
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + milliseconds(ms);
  begin_wait();
  for (;;) {
    pump();
    check_shutdown();
    Clock::time_point now = Clock::now();
    if (present_due(now) && present_fits(now, deadline)) {
      present();
      now = Clock::now();
    }
    const Clock::duration left = deadline - now;
    if (left <= SPIN_SPAN) {
      break;
    }
    if (left > FINE_SPAN) {
      Clock::time_point wake = deadline - FINE_SPAN;
      const Clock::time_point due = next_present_time();
      if (state.dirty && due > now && due < wake) {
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
      present();
      now = Clock::now();
    }
    if (keys > 0 || now >= end) {
      break;
    }
    Clock::time_point wake = end;
    if (state.dirty) {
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
    present();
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

namespace {

// The OpenGL renderer string of the current context.
std::string gl_renderer_name() {
  constexpr unsigned GL_RENDERER_STRING = 0x1F01;
  using GetString = const unsigned char* (*)(unsigned);
  const auto get_string = reinterpret_cast<GetString>(SDL_GL_GetProcAddress("glGetString"));
  const unsigned char* name = get_string ? get_string(GL_RENDERER_STRING) : nullptr;
  return name ? reinterpret_cast<const char*>(name) : "";
}

// Whether OpenGL here runs on the CPU (Mesa's llvmpipe, softpipe, swrast).
// A child process asks, with a hidden window of its own: an OpenGL context,
// once made, keeps the rasteriser's 30 threads and some 70 MB in the process
// for good, which is what the software path is there to spare. No answer
// within 5 s counts as no.
bool gl_runs_on_the_cpu() {
  int fds[2];
  if (::pipe(fds) != 0) {
    return false;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string name;
    if (SDL_Init(SDL_INIT_VIDEO) == 0) {
      SDL_Window* window = SDL_CreateWindow("", 0, 0, 1, 1, SDL_WINDOW_HIDDEN | SDL_WINDOW_OPENGL);
      if (window && SDL_GL_CreateContext(window)) {
        name = gl_renderer_name();
      }
    }
    const ssize_t written = ::write(fds[1], name.data(), name.size());
    ::_exit(written == static_cast<ssize_t>(name.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string name;
  if (pid > 0) {
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
    pollfd answer{fds[0], POLLIN, 0};
    char buffer[256];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || ::poll(&answer, 1, static_cast<int>(left)) <= 0) {
        break; // no answer in time (or an interrupted wait): the renderer stays
      }
      const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n <= 0) {
        break;
      }
      name.append(buffer, static_cast<size_t>(n));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ::close(fds[0]);
  for (const char* rasteriser : {"llvmpipe", "softpipe", "swrast"}) {
    if (name.find(rasteriser) != std::string::npos) {
      return true;
    }
  }
  return false;
}

} // namespace

bool open_window(const Options& options, std::string& error) {
  assert(state.window == nullptr && "open_window is called once, before the program runs");
  state.scaling = options.scaling;
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1"); // main installs its own
  SDL_SetHint(SDL_HINT_RENDER_VSYNC, "0");       // presents never wait for the display
  SDL_SetHint(SDL_HINT_VIDEO_MINIMIZE_ON_FOCUS_LOSS, "0");
  SDL_SetHint(SDL_HINT_APP_NAME, "Zindrel");
  // Without a GPU renderer the window's surface is shown by X directly, not
  // through OpenGL (unless the environment says otherwise).
  SDL_SetHintWithPriority(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0", SDL_HINT_DEFAULT);
  const char* render_driver = std::getenv("SDL_RENDER_DRIVER");
  const bool cpu_gl = !(render_driver && *render_driver) && gl_runs_on_the_cpu();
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
  // A GPU renderer scales with textures; without one (or with
  // SDL_RENDER_DRIVER=software) the CPU scales into the window's surface.
  // So it does when OpenGL runs on the CPU, unless SDL_RENDER_DRIVER chose a
  // renderer.
  state.renderer = cpu_gl ? nullptr : SDL_CreateRenderer(state.window, -1, 0);
  SDL_RendererInfo info;
  if (state.renderer && (SDL_GetRendererInfo(state.renderer, &info) != 0 || !(info.flags & SDL_RENDERER_ACCELERATED))) {
    SDL_DestroyRenderer(state.renderer);
    state.renderer = nullptr;
  }
  if (state.renderer) {
    state.max_texture_w = info.max_texture_width;
    state.max_texture_h = info.max_texture_height;
    state.render_targets = SDL_RenderTargetSupported(state.renderer) == SDL_TRUE;
  } else if (!SDL_GetWindowSurface(state.window)) {
    error = std::string("cannot draw in the window: ") + SDL_GetError();
    SDL_DestroyWindow(state.window);
    state.window = nullptr;
    SDL_Quit();
    return false;
  }
  SDL_StopTextInput();
  SDL_EventState(SDL_TEXTINPUT, SDL_IGNORE);
  SDL_EventState(SDL_TEXTEDITING, SDL_IGNORE);
  SDL_EventState(SDL_MOUSEMOTION, SDL_IGNORE);
  SDL_EventState(SDL_MOUSEBUTTONDOWN, SDL_IGNORE);
  SDL_EventState(SDL_MOUSEBUTTONUP, SDL_IGNORE);
  SDL_EventState(SDL_MOUSEWHEEL, SDL_IGNORE);
  open_pads(options.pad_mappings);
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
    std::fprintf(state.trace, "R %s\n", state.renderer ? info.name : "software");
  }
  state.dirty = true;

  Backend backend;
  backend.sleep_ms = sleep_ms;
  backend.wait_event = wait_event;
  backend.poll = poll;
  backend.clock_seed = clock_seed;
  set_backend(backend);
  return true;
}

void set_title(const std::string& title) {
  if (state.window) {
    SDL_SetWindowTitle(state.window, title.c_str());
  }
}

void close_window() {
  close_pads();
  drop_textures();
  if (state.renderer) {
    SDL_DestroyRenderer(state.renderer);
  }
  if (state.window) {
    SDL_DestroyWindow(state.window);
  }
  if (state.trace) {
    std::fclose(state.trace);
  }
  state = WindowState{};
  SDL_Quit();
}

} // namespace platform::sdl
