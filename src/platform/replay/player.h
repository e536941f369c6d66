// The controls of a playback, whatever shows it (the window's keys, the
// page's bar): pause, a step of one wait of the program, speeds from x0.25
// to x8 and seeking. A playback's time passes only through its backend's
// sleeps (replay.h), so the backend asks here in every sleep: whether the
// clock is held, whether the sleep takes no time (a seek runs fast to its
// time) and how long it lasts at the speed. Seeking back starts the
// recording again from its start, running fast to the time: that new run is
// the main's, which asks player_restart_due when a run ends.
//
// Everything runs on the program's one main flow.
#pragma once

#include <cstdint>

namespace platform {

// The speeds, slowest first; a playback starts at NORMAL_SPEED.
inline constexpr double PLAYBACK_SPEEDS[] = {0.25, 0.5, 1.0, 2.0, 4.0, 8.0};
static_assert(sizeof(PLAYBACK_SPEEDS) / sizeof(PLAYBACK_SPEEDS[0]) == 6, "x0.25 to x8");
inline constexpr int NORMAL_SPEED = 2;
// A seek by the arrow keys moves this far.
inline constexpr double SEEK_STEP_MS = 5000.0;

// At the start of a run: playing says whether it is a playback, which
// (fast) runs fast up to fast_until ms of the recording (0: all of it). A
// restart after player_restart_due keeps the pause and runs fast to the
// seek's time; any other run starts unpaused. The speed is kept.
void player_begin(bool playing, bool fast, double fast_until);

bool player_active();            // this run is a playback
double player_position();        // the recording's ms slept so far
bool player_paused();
int player_speed();              // index in PLAYBACK_SPEEDS

void player_pause(bool on);
void player_step();              // paused: runs to the start of the program's next wait
void player_set_speed(int index); // clamped to the table
// Seeks to ms of the recording: ahead by running fast to it; back by
// asking for a new run (player_restart_due), which the backend brings
// about by a stop request. Returns true if a restart is due.
bool player_seek(double ms);
bool player_restart_due();       // at the end of a run: run the recording again, fast to the seek's time
double player_seek_ms();         // how long the last seek took to reach its time (-1: none yet)

// The window's player keys (PC KeyCodes): Space pauses or plays on, "." steps
// (pausing first), the grey left and right arrows seek five seconds back and
// on, Home and End to the start and the end, "-" and "=" (and the keypad's)
// slower and faster. Returns true for such a key in a playback (the backend
// then keeps it from the program); a restart may be due after it.
bool player_key(int key, bool down, double length_ms);

// For a backend's sleep in a playback: whether the clock stands still now
// (paused, not stepping, not seeking); whether this sleep takes no time (a
// seek, or a playback as fast as possible); then player_slept(ms) counts it
// into the position and returns how long it lasts in real ms (0 when fast).
bool player_holds();
bool player_fast();
double player_slept(int ms);
// Called when a run ends: a seek to the end is over.
void player_end_run();

void reset_player(); // back to program-start values (tests)

} // namespace platform
