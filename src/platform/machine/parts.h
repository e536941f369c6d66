// What the parts of the machine (machine.cpp, keyboard.cpp, random.cpp,
// files.cpp) ask of each other; nothing outside this folder includes it.
#pragma once

namespace platform {

// One wait of read_key for a key: counts as a wait, sees a stop request.
void wait_for_key_event();

// Each part back to its program-start state, for reset_machine.
void reset_keyboard();
void reset_random();
void reset_files();

} // namespace platform
