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
//   the program's options -> prepare -> install the backend -> begin ->
//   zindrel_main -> finish.
// Recording wraps the backend to see how the run ends; playback wraps it to
// feed the events, to pace them (through the backend's sleep_ms only), to
// keep live keys out (Esc stops the playback) and to serve the recorded files
// (writes during playback go nowhere).
//
// The recording's contents and its file are format.h's.
// Limitations: a stop signal that arrives just after a wait has returned
// from its backend is recorded as arriving at the next wait.
#pragma once

#include <cstdint>
#include <string>

#include "platform/replay/format.h"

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
  // The host's clock in ms for Clock::REAL, where it is not the steady
  // clock (a page's, which stands still while the page is hidden); nullptr:
  // the steady clock. Its reading at begin is the run's zero.
  uint64_t (*host_clock_ms)() = nullptr;
  // Record the run in memory even without --record (a network host).
  bool keep_run = false;
};

// Before the backend is installed: loads and checks the whole recording to
// play, or checks that the recording can be written. False with a reason.
bool prepare(const Args& args, std::string& error);

// After the backend is installed (and reset_machine), before zindrel_main:
// starts what prepare set up; does nothing without --record or --replay.
// Playback sets the seed, the allocation limit and the files of the run.
void begin();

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

// ---- Network play (net/) -----------------------------------------------------

// The run recorded so far (a recording), or the one played; after finish it
// holds how the run ended.
const Recording& run();

// A playback fed live from the network instead of a file: the records come
// in while the run plays, and its pace is the stream's, not the recorded
// times'.
struct Live {
  // Returns once the stream is complete through `wait` (every record of
  // that wait and before is in) or its end is known; may throw Shutdown.
  // wait_start: called at the start of that wait, before its input.
  void (*await)(uint64_t wait, bool wait_start) = nullptr;
  // The peer's own keyboard (kinds as for the input gate); it never
  // reaches the program.
  void (*key)(int kind, int key, bool down) = nullptr;
};
// Instead of begin, after prepare (which may name a file to record the run
// to): plays start (its seed, allocation limit and records so far) live.
void begin_live(const Recording& start, const Live& live);
// The next record of the stream. False where the run is recorded and its
// records would take more than a recording may hold (MAX_RECORDING_SIZE);
// without a recording, the records played are let go.
bool live_add(Record record);
void live_end(const Ending& ending);  // how the streamed run ended

} // namespace platform::replay
