// The headless machine: the emulated PC with a virtual clock and scripted
// input. Waits take no real time; input events arrive at their scripted
// virtual times, and dumps of the screen are written at theirs. It also
// makes pictures of a run (PNG frames, an animated GIF) and a log of the
// screen at every wait.
//
// Limitations: no picture is shown; sound does not exist; a busy loop that
// polls the keys (wait_for_input) jumps straight to the next scripted event.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/headless/dump.h"
#include "platform/headless/script.h"

namespace platform::headless {

struct Options {
  uint64_t max_ms = 0;           // 0: no limit; else end with status 3 past it
  std::string dump_dir = ".";    // where dumps are written
  std::string palette_log;       // file for palette writes; empty: none
  std::string state_log;         // file for a line per wait (attach_state_log); empty: none
  uint64_t png_every = 0;        // ms between PNG frames written to dump_dir; 0: none
  std::string gif_path;          // animated GIF of the run; empty: none
  uint64_t gif_every = 100;      // ms between GIF frames
  uint64_t frames_from = 0;      // frames only for times from ... (ms)
  uint64_t frames_to = UINT64_MAX; // ... up to this
  // Network play: every wait takes its length in real time, and the
  // script's times are real milliseconds since the start.
  bool real_time = false;
  bool endless = false;   // real time without a script: waits for input until stopped
  bool plain_sleeps = false; // real time: one plain sleep to each deadline, no naps before it
};

// Makes the headless machine the backend, with the clock at 0 and these
// events to come. Resets the emulated PC to its program-start state.
void install(const std::vector<ScriptEvent>& events, const Options& options);

// Pictures: PNG frame k shows the screen at time k * png_every, GIF frames
// come every gif_every ms; the frame for time T is taken when the clock
// first moves past T (after every event at T), or at the end of the run.
// PNG frames are named frame-NNNNNN.png after k.
//
// The state log has a line "<wait> <ms> <state> <chain>" at the start of
// every wait, before its input, and "end <status> <state> <chain>" at the
// end: state is replay::state_hash() of the screen, chain an FNV-1a hash of
// all lines so far (without their chain field), both in 16 hex digits. Two
// runs that show the same screen at every wait end with the same chain.
//
// Called by the runner once the backend is complete (after replay::begin):
// the state log wraps the backend so that it sees every wait first.
void attach_state_log();
// At the end of the run: the last frames, the GIF closed, the state log's
// end line, the logs closed. False with a reason if a log, a dump or a
// picture could not be written whole.
bool finish_run(int status, std::string& error);

// Adds an event to come (its time must not lie before the last one's).
void push_event(const ScriptEvent& event);
uint64_t now_ms();

} // namespace platform::headless
