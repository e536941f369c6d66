// Dumps of the emulated screen, and PNG pictures.
#pragma once

#include <cstdint>
#include <string>

namespace platform::headless {

// Writes NAME.vram, NAME.dac, NAME.png and, in text mode, NAME.txt and
// NAME.attr into dir. Returns false with a reason naming the file and the
// cause on failure; the dump's files are then removed, none left half
// written.
bool write_dump(const std::string& dir, const std::string& name, std::string& error);
// Writes the picture as the PNG file path. False with the cause in reason
// (the system's words for a failed write) on failure; no file is left.
bool write_png(const std::string& path, const uint32_t* pixels, int width, int height, std::string& reason);

} // namespace platform::headless
