// Recording a run and playing it back exactly.
//
// The game's state changes only between the program's waits, and input is
// delivered only inside them (backend.h), so a run is given by its seed, the
// files it read and, for every input event, the wait at which it arrived. A
// recording holds those, the time of each event (for playback at the
// recorded speed) and how the run ended. Playing it back feeds the same
// events at the same waits: every wait sees the same raster, palette and
// text screen as in the recorded run.
//
// Use from a main, around app::zindrel_main():
//   take_args (optional) -> prepare -> install the backend -> begin ->
//   zindrel_main -> finish.
// Recording wraps the backend to see how the run ends; playback wraps it to
// feed the events, to pace them (through the backend's sleep_ms only), to
// keep live keys out (Esc stops the playback) and to serve the recorded files
// (writes during playback go nowhere).
//
// The recording's contents and its file are replay_format.h's.
// Limitations: a stop signal that arrives just after a wait has returned
// from its backend is recorded as arriving at the next wait.
#pragma once

#include <cstdint>
#include <string>

#include "platform/replay_format.h"

namespace platform::replay {

// FNV-1a (64 bits) of the video mode, video memory, DAC and text screen.
uint64_t state_hash();

struct Args {
  std::string record_path;  // --record FILE
  std::string replay_path;  // --replay FILE
  // For recording: the seed to use instead of the backend's clock seed.
  bool seeded = false;
  uint32_t seed = 0;
  uint64_t alloc_limit = 0; // the run's set_alloc_limit, for the recording
  // The recording's clock in ms; nullptr: the host's clock (Clock::REAL).
  uint64_t (*clock_ms)() = nullptr;
};

// Takes "--record FILE" and "--replay FILE" out of argv, so that the
// backend's own parser sees only its options. False with a reason on a
// missing value or when both are given.
bool take_args(int& argc, char** argv, Args& args, std::string& error);

// Before the backend is installed: loads and checks the whole recording to
// play, or checks that the recording can be written. False with a reason.
bool prepare(const Args& args, std::string& error);

// After the backend is installed (and reset_machine), before zindrel_main:
// starts what prepare set up; does nothing without --record or --replay.
// Playback sets the seed, the allocation limit and the files of the run.
void begin();

bool playing();
bool recording();
// During playback: the wait just begun lies past the recorded run's end, so
// the playback stops it before its backend runs (the recorded stop request
// came between two waits). For loggers that see every wait first.
bool stop_due();

// After zindrel_main has returned its status: writes the recording, or
// checks that the playback ended as the recording did. Returns the status to
// exit with: status itself, 2 when the recording cannot be written, 4 when
// the playback went out of step; prints a reason after "program: ". A
// playback stopped by Esc or a stop request ends with status, silently.
int finish(int status, const char* program);

void reset_replay(); // back to idle, hooks removed (tests)

} // namespace platform::replay
