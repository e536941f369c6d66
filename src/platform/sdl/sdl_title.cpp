// The window's title: the parts' texts kept side by side and put together
// whenever one changes.

#include "platform/sdl/sdl_title.h"

#include <SDL.h>

#include "platform/sdl/sdl_backend.h"

namespace platform::sdl {

namespace {

inline constexpr int TITLE_PARTS = 2;
inline constexpr char TITLE[] = "Zindrel";
inline constexpr char SEPARATOR[] = " - ";

struct TitleState {
  SDL_Window* window = nullptr;     // where the title shows; nullptr: nowhere yet
  std::string parts[TITLE_PARTS];   // each part's text, by TitlePart
  std::string shown;                // the title last set on the window
};

TitleState state;

void show() {
  const std::string title = composed_title();
  if (state.window && title != state.shown) {
    SDL_SetWindowTitle(state.window, title.c_str());
    state.shown = title;
  }
}

} // namespace

void set_title_part(TitlePart part, const std::string& text) {
  state.parts[static_cast<int>(part)] = text;
  show();
}

void show_title_on(SDL_Window* window) {
  state.window = window;
  state.shown = window ? SDL_GetWindowTitle(window) : "";
  show();
}

std::string composed_title() {
  std::string title = TITLE;
  for (const std::string& part : state.parts) {
    if (!part.empty()) {
      title += SEPARATOR + part;
    }
  }
  return title;
}

void reset_title() {
  state = TitleState{};
}

// Network play hands over whole titles ("Zindrel - host on port ..."); its
// part is what follows the program's name.
void set_title(const std::string& title) {
  const std::string prefix = std::string(TITLE) + SEPARATOR;
  set_title_part(TitlePart::NETWORK, title.rfind(prefix, 0) == 0 ? title.substr(prefix.size())
                                     : title == TITLE                ? ""
                                                                     : title);
}

} // namespace platform::sdl
