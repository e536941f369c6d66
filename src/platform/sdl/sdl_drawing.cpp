// The window's drawing. With a GPU renderer, by textures (the screen blown
// up by whole factors into a render target, then linear into the box); with
// none, the CPU scales straight into the window's surface (sdl_picture.h)
// and sends only the rows that changed. Every frame is built from video
// memory through the DAC as it stands (render_screen), so a palette write
// shows at once on every pixel of that value. Presents never wait for the
// display's vsync; at most one per display refresh.

#include "platform/sdl/sdl_drawing.h"

#include <SDL.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/backend.h"
#include "platform/sdl/sdl_status.h"

namespace platform::sdl {

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// Changed rows are sent to the window in at most this many bands.
inline constexpr int MAX_UPDATE_RUNS = 8;
// A picture held back for this long is presented even if that makes a sleep late.
inline constexpr Clock::duration MAX_PRESENT_HOLD = milliseconds(100);

struct DrawingState {
  SDL_Window* window = nullptr;
  SDL_Renderer* renderer = nullptr;
  std::string renderer_name;              // the renderer's name, while there is one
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
  Clock::duration refresh = microseconds(16667); // one refresh of the display
  Clock::duration present_cost = microseconds(1000); // running mean of a present's cost
  Clock::time_point last_present{};       // when the last present started
  bool presented = false;                 // a present has happened
  bool dirty = true;                      // the window lacks the picture as it stands
  ScreenCopy shown;                       // the machine state of the picture
  std::vector<uint32_t> convert;          // surface path: the box before conversion, if needed
  std::vector<uint32_t> last_frame;       // surface path: the rendered screen last shown
  int last_w = 0;                         // its width
  SDL_Surface* last_surface = nullptr;    // the window surface it went to, and its size
  int last_surface_w = 0;
  int last_surface_h = 0;
  bool redraw_all = true;                 // the window needs the whole picture again
  std::vector<uint32_t> strip;            // the status strip's pixels, as last drawn
  SDL_Texture* strip_texture = nullptr;   // renderer path: the strip, and its size
  int strip_w = 0;
  int strip_h = 0;
};

DrawingState state;
uint32_t frame_pixels[RENDER_MAX_PIXELS]; // scratch: the screen as rendered for a present

void drop_textures() {
  if (state.screen) {
    SDL_DestroyTexture(state.screen);
  }
  if (state.prescaled) {
    SDL_DestroyTexture(state.prescaled);
  }
  if (state.strip_texture) {
    SDL_DestroyTexture(state.strip_texture);
  }
  state.strip_texture = nullptr;
  state.strip_w = state.strip_h = 0;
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

// Keeps texture at w x h, made anew (with its access and scaling) when the
// size changed; false when none could be made.
bool ensure_texture(SDL_Texture*& texture, int& texture_w, int& texture_h, SDL_TextureAccess access,
                    SDL_ScaleMode mode, int w, int h) {
  if (texture && texture_w == w && texture_h == h) {
    return true;
  }
  if (texture) {
    SDL_DestroyTexture(texture);
  }
  texture = make_texture(access, w, h, mode);
  texture_w = texture ? w : 0;
  texture_h = texture ? h : 0;
  return texture != nullptr;
}

bool ensure_screen_texture(int w, int h) {
  return ensure_texture(state.screen, state.screen_w, state.screen_h, SDL_TEXTUREACCESS_STREAMING,
                        SDL_ScaleModeNearest, w, h);
}

bool ensure_prescaled_texture(int w, int h) {
  return ensure_texture(state.prescaled, state.prescaled_w, state.prescaled_h, SDL_TEXTUREACCESS_TARGET,
                        SDL_ScaleModeLinear, w, h);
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

// The status strip, w x h pixels, into state.strip.
void draw_strip_pixels(int w, int h) {
  state.strip.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
  draw_strip(state.strip.data(), w, w, h);
}

// The renderer path: the strip as a texture of its own, below the picture.
void strip_on_renderer(int out_w, int out_h, int strip) {
  if (!state.strip_texture || state.strip_w != out_w || state.strip_h != strip) {
    if (state.strip_texture) {
      SDL_DestroyTexture(state.strip_texture);
    }
    state.strip_texture = make_texture(SDL_TEXTUREACCESS_STREAMING, out_w, strip, SDL_ScaleModeNearest);
    state.strip_w = state.strip_texture ? out_w : 0;
    state.strip_h = state.strip_texture ? strip : 0;
    if (!state.strip_texture) {
      return;
    }
  }
  draw_strip_pixels(out_w, strip);
  SDL_UpdateTexture(state.strip_texture, nullptr, state.strip.data(), out_w * static_cast<int>(sizeof(uint32_t)));
  const SDL_Rect dst = {0, out_h - strip, out_w, strip};
  SDL_RenderCopy(state.renderer, state.strip_texture, nullptr, &dst);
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
  const int strip = strip_height(out_w, out_h);
  const Box box = screen_box(out_w, out_h - strip);
  SDL_Texture* source = scaled_source(box);
  SDL_SetRenderDrawColor(state.renderer, 0, 0, 0, 255);
  SDL_RenderClear(state.renderer);
  const SDL_Rect dst = {box.x, box.y, box.w, box.h};
  SDL_RenderCopy(state.renderer, source, nullptr, &dst);
  if (strip > 0) {
    strip_on_renderer(out_w, out_h, strip);
  }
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
  const int strip = strip_height(surface->w, surface->h);
  const Box box = screen_box(surface->w, surface->h - strip);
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
  if (whole && strip > 0) {
    draw_strip_pixels(surface->w, strip);
    uint8_t* row = pixels + (surface->h - strip) * surface->pitch;
    SDL_ConvertPixels(surface->w, strip, SDL_PIXELFORMAT_RGB888, state.strip.data(), surface->w * 4, format, row,
                      surface->pitch);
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

} // namespace

PresentTimes present() {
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
  return PresentTimes{start, end};
}

void note_screen() {
  if (update_screen_copy(state.shown)) {
    state.dirty = true;
  }
}

bool picture_dirty() {
  return state.dirty;
}

void picture_lost() {
  state.dirty = true;
  state.redraw_all = true;
}

void textures_lost() {
  drop_textures();
  state.dirty = true;
}

Clock::time_point next_present_time() {
  return state.presented ? state.last_present + state.refresh : Clock::time_point{};
}

bool present_due(Clock::time_point now) {
  return state.dirty && now >= next_present_time();
}

// Inside a sleep a present is made only if it should end well before the
// deadline (twice its usual cost), so the sleep keeps its time.
bool present_fits(Clock::time_point now, Clock::time_point deadline, Clock::duration spare) {
  return now + 2 * state.present_cost + spare <= deadline || now - state.last_present >= MAX_PRESENT_HOLD;
}

void read_refresh_rate() {
  SDL_DisplayMode mode;
  const int display = SDL_GetWindowDisplayIndex(state.window);
  const int hz = display >= 0 && SDL_GetCurrentDisplayMode(display, &mode) == 0 ? mode.refresh_rate : 0;
  state.refresh = microseconds(1000000 / (hz > 0 ? hz : 60));
}

bool open_drawing(SDL_Window* window, Scaling scaling, bool use_renderer, std::string& error) {
  state.window = window;
  state.scaling = scaling;
  // A GPU renderer scales with textures; without one (or with
  // SDL_RENDER_DRIVER=software) the CPU scales into the window's surface.
  state.renderer = use_renderer ? SDL_CreateRenderer(window, -1, 0) : nullptr;
  SDL_RendererInfo info;
  if (state.renderer && (SDL_GetRendererInfo(state.renderer, &info) != 0 || !(info.flags & SDL_RENDERER_ACCELERATED))) {
    SDL_DestroyRenderer(state.renderer);
    state.renderer = nullptr;
  }
  if (state.renderer) {
    state.renderer_name = info.name;
    state.max_texture_w = info.max_texture_width;
    state.max_texture_h = info.max_texture_height;
    state.render_targets = SDL_RenderTargetSupported(state.renderer) == SDL_TRUE;
  } else if (!SDL_GetWindowSurface(window)) {
    error = std::string("cannot draw in the window: ") + SDL_GetError();
    state = DrawingState{};
    return false;
  }
  state.dirty = true;
  return true;
}

std::string drawing_name() {
  return state.renderer ? state.renderer_name : "software";
}

void close_drawing() {
  drop_textures();
  if (state.renderer) {
    SDL_DestroyRenderer(state.renderer);
  }
  state = DrawingState{};
}

} // namespace platform::sdl
