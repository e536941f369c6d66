// The recording file (.zrp): what it holds and how it is read and written.
// The format, field by field, is described in docs/headless.md ("The recording
// format"); encode and decode follow its tables row by row.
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

std::vector<uint8_t> encode(const Recording& recording);
// The bytes encode gives record when it follows before (nullptr: it comes
// first); a recording's header and ending add at most RECORDING_FRAME.
size_t record_size(const Record& record, const Record* before);
inline constexpr size_t RECORDING_FRAME = 64;
// The checksum's CRC-32 (zlib's) of size bytes.
uint32_t crc32(const uint8_t* data, size_t size);

// Where a reader stands in a recording's records: the next record's type,
// and the wait count and time of the record before.
struct RecordCursor {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
  uint64_t wait = 0;
  uint64_t ms = 0;
};

enum class Keep {
  ALL,  // every record into recording.records
  NONE, // none: they stay in the bytes, for next_input and next_record
};

// Checks the whole of data; on any fault returns false with a reason naming
// the byte offset, and leaves recording unspecified. A cursor, if given, is
// set before the first record (for next_input while data lives).
bool decode(const uint8_t* data, size_t size, Recording& recording, std::string& error, Keep keep = Keep::ALL,
            RecordCursor* cursor = nullptr);
// The next input event (key down or up, raw byte) of data that decode
// accepted, file reads passed over; false at the end record.
bool next_input(RecordCursor& cursor, Record& record);
// The next record of any kind (file reads too); false at the end record.
bool next_record(RecordCursor& cursor, Record& record);

// Reads a file that may be a recording (a regular file of at most
// MAX_RECORDING_SIZE bytes); errors start with the path.
bool read_file(const std::string& path, std::vector<uint8_t>& bytes, std::string& error);
// Reads and decodes a file; errors start with the path.
bool load(const std::string& path, Recording& recording, std::string& error);
// Writes a file as host/files.h's save_file does: through a temporary in the
// same folder and a rename, keeping what a file written over had.
bool save(const std::string& path, const Recording& recording, std::string& error);

} // namespace platform::replay
