// The web page backend: shows the emulated PC on a canvas and feeds it the
// browser's keyboard, with the program's waits paced by the page's clock and
// yielding to the browser (the build uses ASYNCIFY). What it does, as a
// checklist, stands at the top of web_backend.cpp; the page's side (the
// canvas, the buttons, the `zindrel` object) is in page.js.
#pragma once

#include <string>

namespace platform::web {

// What the next run of the program is.
enum class RunKind {
  PLAY = 0,     // the game as usual
  RECORD = 1,   // the game, recorded into RECORDING_PATH
  PLAYBACK = 2, // the recording in PLAYBACK_PATH played back
  ROOM = 3,     // a room of the server that served the page (web_room.h)
};

inline constexpr char RECORDING_PATH[] = "/tmp/recording.zrp";
inline constexpr char PLAYBACK_PATH[] = "/tmp/playback.zrp";

struct RunRequest {
  RunKind kind = RunKind::PLAY;
  bool fast = false; // PLAYBACK: as fast as the page can, not at the recorded speed
  double fast_until = 0.0; // fast: only for this many ms of the recording (0: all of it)
  std::string room;        // ROOM: its code, or "new" for a new room
  bool watch = false;      // ROOM: as a spectator
  std::string password;    // ROOM: its password ("" none; a new room gets it)
};

// Asks for a run (one under way ends as by quitting, without its notice).
void request_run(const RunRequest& request);

// Registers the page's key, focus and visibility handlers. Called by main once.
void open_page();

// Waits (yielding to the browser) until the page asks for a run: the first
// run at once, later ones when the player starts again, records or picks a
// recording. Called by main between runs.
RunRequest next_run();

// Makes the page the machine's backend for a run of this kind and copies the
// key file from the browser's storage into the working folder. Called by main
// after reset_machine, before the recorder or the playback wraps it.
void begin_run(const RunRequest& request);

// The machine's clock in ms: the page's clock without the time the
// machine's clock stood still (a hidden page, a paused playback). Never
// goes back. A recording's host clock (replay::Args::host_clock_ms).
uint64_t machine_ms();

// Keeps the key file the run wrote and shows the run's end in the page: the
// exit notice (what the program printed) with a way to start again, and the
// recording to download. Called by main with the run's exit status.
void end_run(int status);

} // namespace platform::web
