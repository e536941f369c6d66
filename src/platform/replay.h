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
// The file format (all numbers unsigned LEB128 varints unless said):
//   "ZRPL"  version  seed  alloc_limit  clock
//   records, each: type  wait_delta  ms_delta  fields
//     1 key down, 2 key up: key (KeyCode 1-254, or 256 for Pause)
//     3 raw byte: byte (0-255)
//     4 file read: name_length name  present  data_length data
//     0 the end (once, last): how (0 exit, 1 stopped in its wait)  status
//       notice  state (8 bytes, little-endian)
//   CRC-32 of everything before it (4 bytes, little-endian)
// wait_delta and ms_delta count from the record before (from 0 for the
// first). Limitations: a stop signal that arrives just after a wait has
// returned from its backend is recorded as arriving at the next wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::replay {

inline constexpr char MAGIC[4] = {'Z', 'R', 'P', 'L'};
inline constexpr uint64_t FORMAT_VERSION = 1;
inline constexpr size_t MAX_FILE_DATA = 65536;         // a file read keeps its first 64 KiB
inline constexpr size_t MAX_NAME_LENGTH = 255;
inline constexpr size_t MAX_RECORDING_SIZE = 64 << 20; // larger files are refused unread

enum class Clock : uint8_t {
  VIRTUAL = 0, // the headless machine's milliseconds
  REAL = 1,    // host milliseconds since the run began
};

// One input event or file read of a recorded run.
struct Record {
  enum Kind : uint8_t { KEY_DOWN = 1, KEY_UP = 2, RAW_BYTE = 3, FILE_READ = 4 };
  Kind kind = KEY_DOWN;
  uint64_t wait = 0;         // wait_count() when it happened (input: 1 or more)
  uint64_t ms = 0;           // the recording's clock then
  int key = 0;               // KEY_DOWN, KEY_UP: KeyCode or KEY_PAUSE; RAW_BYTE: the byte
  std::string name;          // FILE_READ: the name the program opened
  bool present = false;      // FILE_READ: whether it could be opened
  std::vector<uint8_t> data; // FILE_READ: its first MAX_FILE_DATA bytes
};

// How the recorded run ended.
struct Ending {
  enum How : uint8_t {
    EXIT = 0, // the program ended by itself after wait `wait`; reaching the
              // next wait means the stop request came between the waits
    STOP = 1, // a stop (Shutdown) ended wait `wait`, after its input
  };
  How how = EXIT;
  uint64_t wait = 0;
  uint64_t ms = 0;
  int status = 0;           // the program's exit status, 0-255
  bool with_notice = false; // STOP: the Shutdown's with_notice
  uint64_t state = 0;       // state_hash() when the program had ended
};

struct Recording {
  uint32_t seed = 0;        // what seed_random_from_clock uses
  uint64_t alloc_limit = 0; // set_alloc_limit of the run; 0: none
  Clock clock = Clock::VIRTUAL;
  std::vector<Record> records; // in the order they happened
  Ending ending;
};

// ---- The file format -------------------------------------------------------

std::vector<uint8_t> encode(const Recording& recording);
// Checks the whole of data; on any fault returns false with a reason naming
// the byte offset, and leaves recording unspecified.
bool decode(const uint8_t* data, size_t size, Recording& recording, std::string& error);
// Reads and decodes a file; errors start with the path.
bool load(const std::string& path, Recording& recording, std::string& error);
// Writes a file through a temporary in the same folder and a rename.
bool save(const std::string& path, const Recording& recording, std::string& error);

// FNV-1a (64 bits) of the video mode, video memory, DAC and text screen.
uint64_t state_hash();

// ---- Recording and playing back a run -------------------------------------

struct Args {
  std::string record_path;  // --record FILE
  std::string replay_path;  // --replay FILE
  // For recording: the seed to use instead of the backend's clock seed.
  bool seeded = false;
  uint32_t seed = 0;
  uint64_t alloc_limit = 0; // the run's set_alloc_limit, for the recording
  // The recording's clock in ms; nullptr: the host's clock (Clock::REAL).
  uint64_t (*clock_ms)() = nullptr;
  // Record the run in memory even without --record (a network host).
  bool keep_run = false;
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
void live_add(Record record);         // the next record of the stream
void live_end(const Ending& ending);  // how the streamed run ended

} // namespace platform::replay
