// The backends' copy of the screen they last showed (backend.h).

#include <cstring>

#include "platform/backend.h"

namespace platform {

// Compares the live screen with the caller's copy and refreshes the copy when the mode or shown
// content differs; true means a redraw is due.
bool update_screen_copy(ScreenCopy& copy) {
  const int mode = video_mode();
  if (mode == MODE_GRAPHICS) {
    if (copy.mode == mode && std::memcmp(copy.vram, video_ram, sizeof(copy.vram)) == 0 &&
        std::memcmp(copy.dac, dac, sizeof(copy.dac)) == 0) {
      return false;
    }
    std::memcpy(copy.vram, video_ram, sizeof(copy.vram));
    std::memcpy(copy.dac, dac, sizeof(copy.dac));
  } else {
    // The dac is left out because render_screen colours text from TEXT_COLOURS, so a palette
    // change alone returns false here.
    if (copy.mode == mode && std::memcmp(copy.text, text_screen, sizeof(copy.text)) == 0) {
      return false;
    }
    std::memcpy(copy.text, text_screen, sizeof(copy.text));
  }
  copy.mode = mode;
  return true;
}

} // namespace platform
