// Dumps of the emulated screen, and PNG pictures.
#pragma once

#include <cstdint>
#include <string>

namespace platform::headless {

// Writes NAME.vram, NAME.dac, NAME.png and, in text mode, NAME.txt and
// NAME.attr into dir. Returns false with a reason on failure.
bool write_dump(const std::string& dir, const std::string& name, std::string& error);
bool write_png(const std::string& path, const uint32_t* pixels, int width, int height);

} // namespace platform::headless
