// Recording runs and playing them back: the recorder that wraps the backend
// while the program runs, and the playback that feeds the recorded input at
// its waits. The file itself is format.cpp's.
//
// [SECTION] State hash
// [SECTION] State
// [SECTION] Recording
// [SECTION] Playback
// [SECTION] Start and finish

#include "platform/replay/replay.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <utility>

#include "platform/backend.h"
#include "platform/host/files.h"

namespace platform::replay {

// ---------------------------------------------------------------------------
// [SECTION] State hash
// ---------------------------------------------------------------------------

namespace {

inline constexpr uint64_t FNV_OFFSET = 0xCBF29CE484222325ull;
inline constexpr uint64_t FNV_PRIME = 0x100000001B3ull;

uint64_t fnv(uint64_t hash, const uint8_t* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    hash = (hash ^ data[i]) * FNV_PRIME;
  }
  return hash;
}

} // namespace

uint64_t state_hash() {
  const uint8_t mode = static_cast<uint8_t>(video_mode());
  uint64_t hash = fnv(FNV_OFFSET, &mode, 1);
  hash = fnv(hash, video_ram, VIDEO_RAM_SIZE);
  hash = fnv(hash, &dac[0][0], sizeof(dac));
  for (const auto& row : text_screen) {
    for (const TextCell& cell : row) {
      const uint8_t bytes[2] = {cell.ch, cell.attr};
      hash = fnv(hash, bytes, 2);
    }
  }
  return hash;
}

// ---------------------------------------------------------------------------
// [SECTION] State
// ---------------------------------------------------------------------------

namespace {

enum class Mode { IDLE, RECORDING, PLAYING };

struct ReplayState {
  Args args;                     // what prepare was given
  bool prepared = false;         // prepare succeeded
  Mode mode = Mode::IDLE;
  Backend inner;                 // the backend that begin wrapped
  Recording run;                 // the recording being made, or the one played
                                 // (of which only the file reads)
  std::chrono::steady_clock::time_point start; // zero of Clock::REAL
  uint64_t host_start = 0;       // ... by args.host_clock_ms
  std::deque<std::vector<uint8_t>> served;      // file contents behind open streams
  // Recording
  bool stopped = false;          // a Shutdown came out of a wait
  Ending stop;                   // that wait, its time and notice flag
  // Playback
  std::vector<uint8_t> bytes;    // the recording's file, read on as it plays
  RecordCursor cursor;           // after the next input event
  RecordCursor first;            // before the recording's first record
  // Per name the program opened: after the file read of that name served
  // last (the file reads stay in bytes, however many there are).
  std::vector<std::pair<std::string, RecordCursor>> file_cursors;
  Record next;                   // the next input event to feed
  bool input_left = false;       // next holds one
  std::vector<bool> file_used;   // per file read: already served
  uint64_t played_ms = 0;        // the playback's clock: the time let pass
  bool feeding = false;          // recorded input is being delivered
  bool user_stop = false;        // Esc, a closed window or a stop signal
  std::string out_of_step;       // the first sign of leaving the recording
  std::string ran_out;           // why the playback ended the run (status 3)
  // Live playback (network play): run holds the records as they come in,
  // those played let go unless the run is recorded
  Live live;                     // live.await set: a live playback
  size_t live_next = 0;          // the first record of run not yet looked at for input
  size_t live_bytes = 0;         // about what the records kept take
  bool live_ended = false;       // live_end came
};

ReplayState state;

uint64_t clock_now() {
  if (state.args.clock_ms) {
    return state.args.clock_ms();
  }
  if (state.args.host_clock_ms) {
    return state.args.host_clock_ms() - state.host_start;
  }
  const auto elapsed = std::chrono::steady_clock::now() - state.start;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// A stream over a file's recorded first bytes, as open_file would give it.
std::FILE* serve(const Record& r) {
  if (!r.present) {
    return nullptr;
  }
  if (r.data.empty()) {
    return std::fopen("/dev/null", "rb");
  }
  state.served.push_back(r.data);
  std::vector<uint8_t>& bytes = state.served.back();
  return ::fmemopen(bytes.data(), bytes.size(), "rb");
}

// The next input event of the playback: from the file as it is read on, or
// live from the records as they came in.
bool next_event(Record& record) {
  if (!state.live.await) {
    return next_input(state.cursor, record);
  }
  const std::vector<Record>& records = state.run.records;
  while (state.live_next < records.size()) {
    const Record& r = records[state.live_next++];
    if (r.kind != Record::FILE_READ) {
      record = r;
      return true;
    }
  }
  return false;
}

void remove_hooks() {
  if (state.mode == Mode::IDLE) {
    return;
  }
  set_backend(state.inner);
  set_input_gate(nullptr);
  set_file_hooks(FileHooks{});
  if (state.mode == Mode::RECORDING) {
    set_input_observer(nullptr);
  }
  state.mode = Mode::IDLE;
}

} // namespace

// ---------------------------------------------------------------------------
// [SECTION] Recording
// ---------------------------------------------------------------------------

namespace {

void record_input(int kind, int key, bool down) {
  if (kind != 0 && kind != 1) {
    return;
  }
  Record r;
  r.kind = kind == 1 ? Record::RAW_BYTE : down ? Record::KEY_DOWN : Record::KEY_UP;
  r.wait = wait_count();
  r.ms = clock_now();
  r.key = key;
  state.run.records.push_back(r);
}

// The program reads exactly the bytes that go into the recording. Writes go
// to the disk as usual.
bool record_open(const char* name, const char* mode, std::FILE** stream) {
  if (!mode || mode[0] != 'r' || std::strlen(name) == 0 || std::strlen(name) > MAX_NAME_LENGTH) {
    return false;
  }
  Record r;
  r.kind = Record::FILE_READ;
  r.wait = wait_count();
  r.ms = clock_now();
  r.name = name;
  const std::string path = host_file_path(name);
  std::string refused;
  const int fd = link_may_be_followed(path, refused)
                     ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)
                     : -1;
  if (fd >= 0) {
    struct stat info;
    r.present = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    if (r.present) {
      r.data.resize(MAX_FILE_DATA);
      size_t done = 0;
      while (done < r.data.size()) {
        const ssize_t n = ::read(fd, r.data.data() + done, r.data.size() - done);
        if (n < 0 && errno == EINTR) {
          continue;
        }
        if (n <= 0) {
          break;
        }
        done += static_cast<size_t>(n);
      }
      r.data.resize(done);
    }
    ::close(fd);
  }
  *stream = serve(r);
  if (r.present && !*stream) {
    r.present = false;
    r.data.clear();
  }
  state.run.records.push_back(std::move(r));
  return true;
}

// Runs one wait of the wrapped backend; a stop that ends it (thrown inside
// the backend, or requested while it ran) is noted with this wait.
template <typename Wait>
void recorded_wait(Wait wait) {
  try {
    wait();
    check_shutdown();
  } catch (const Shutdown& shutdown) {
    if (!state.stopped) {
      state.stopped = true;
      state.stop.how = Ending::STOP;
      state.stop.wait = wait_count();
      state.stop.ms = clock_now();
      state.stop.with_notice = shutdown.with_notice;
    }
    throw;
  }
}

void record_sleep(int ms) {
  recorded_wait([ms]() { state.inner.sleep_ms(ms); });
}

void record_wait_event() {
  recorded_wait([]() { state.inner.wait_event(); });
}

void record_poll() {
  recorded_wait([]() { state.inner.poll(); });
}

} // namespace

// ---------------------------------------------------------------------------
// [SECTION] Playback
// ---------------------------------------------------------------------------

namespace {

// Lets the backend sleep until the playback clock reaches ms. A stop that
// comes out of it was not recorded: it is the user's.
void pass_to(uint64_t ms) {
  if (state.live.await) {
    state.played_ms = std::max(state.played_ms, ms); // the stream sets the pace
    return;
  }
  const uint64_t end_ms = state.run.ending.ms;
  if (state.run.clock == Clock::VIRTUAL && ms > end_ms) {
    // The recorded run had ended by then: the program runs on where the
    // recorded one did not (a playback that would never end, too).
    pass_to(end_ms);
    state.out_of_step = "the clock passed the recorded run's end at " + std::to_string(end_ms) + " ms";
    throw Shutdown{0, false};
  }
  while (state.played_ms < ms) {
    const uint64_t step = std::min<uint64_t>(ms - state.played_ms, INT_MAX / 2);
    try {
      state.inner.sleep_ms(static_cast<int>(step));
    } catch (const Shutdown&) {
      state.user_stop = true;
      throw;
    }
    state.played_ms += step;
  }
}

// A look at the backend without letting time pass (the window keeps drawing
// and reading its events).
void pump() {
  try {
    state.inner.sleep_ms(0);
  } catch (const Shutdown&) {
    state.user_stop = true;
    throw;
  }
}

// Live: the stream complete through wait. A stop that comes out of it ends
// the run where the stream stopped: there is nothing to compare.
void await_live(uint64_t wait, bool wait_start) {
  try {
    state.live.await(wait, wait_start);
  } catch (const Shutdown&) {
    state.user_stop = true;
    throw;
  }
}

void feed(const Record& r) {
  state.feeding = true;
  if (r.kind == Record::RAW_BYTE) {
    const uint8_t byte = static_cast<uint8_t>(r.key);
    raw_bytes(&byte, 1);
  } else {
    key_event(r.key, r.kind == Record::KEY_DOWN);
  }
  state.feeding = false;
}

[[noreturn]] void run_out(const std::string& reason) {
  state.ran_out = reason;
  throw Shutdown{3, false};
}

// One wait of the program: the recorded input of this wait at its recorded
// times, the recorded stop if it came here, then the rest of a delay. A
// look (a wait for a key, a poll) with nothing recorded for it ends a
// playback of the headless clock, where every such wait got input; with
// the host's clock it lets a millisecond pass, as the window's poll does.
void play_wait(int delay, bool look) {
  const uint64_t wait = wait_count();
  const bool live = state.live.await != nullptr;
  if (live) {
    await_live(wait, true);
    if (!state.input_left) {
      state.input_left = next_event(state.next);
    }
  }
  const Ending& end = state.run.ending;
  if (end.how == Ending::EXIT && wait > end.wait) {
    // The recorded program never came back from wait end.wait: the stop
    // request arrived before this wait began.
    throw Shutdown{0, true};
  }
  const uint64_t begin = state.played_ms;
  bool passed = false;
  bool fed = false;
  while (state.input_left && state.next.wait == wait) {
    passed = passed || state.next.ms > state.played_ms;
    pass_to(state.next.ms);
    feed(state.next);
    fed = true;
    state.input_left = next_event(state.next);
  }
  if (end.how == Ending::STOP && wait == end.wait) {
    pass_to(end.ms);
    throw Shutdown{end.with_notice ? 0 : end.status, end.with_notice};
  }
  if (live) {
    if (!fed) {
      pump();
    }
    return;
  }
  if (look && !fed) {
    if (state.run.clock == Clock::VIRTUAL) {
      run_out(state.input_left ? "the program waits for a key at wait " + std::to_string(wait) +
                                     ", where the recording has no input"
                               : "the program waits for a key and the recording has no more input");
    }
    pass_to(state.played_ms + 1);
    return;
  }
  if (delay > 0 && begin + static_cast<uint64_t>(delay) > state.played_ms) {
    pass_to(begin + static_cast<uint64_t>(delay));
  } else if (!passed) {
    pump();
  }
}

void play_sleep(int ms) {
  play_wait(ms, false);
}

void play_look() {
  play_wait(0, true);
}

// Live keys never reach the program; Esc stops the playback.
bool play_gate(int kind, int key, bool down) {
  if (state.feeding) {
    return true;
  }
  if (state.live.key) {
    state.live.key(kind, key, down);
    return false;
  }
  if (kind == 0 && key == 1 && down) {
    state.user_stop = true;
    request_shutdown();
  }
  return false;
}

// The next file read of name in the recording's file, searched from after
// the one served last; false if there is none.
bool next_file_read(const char* name, Record& record) {
  auto found = std::find_if(state.file_cursors.begin(), state.file_cursors.end(),
                            [name](const auto& entry) { return entry.first == name; });
  if (found == state.file_cursors.end()) {
    state.file_cursors.push_back({name, state.first});
    found = state.file_cursors.end() - 1;
  }
  while (next_record(found->second, record)) {
    if (record.kind == Record::FILE_READ && record.name == name) {
      return true;
    }
  }
  return false;
}

// Files read come from the recording, in the order the run read them;
// files written go nowhere.
bool play_open(const char* name, const char* mode, std::FILE** stream) {
  if (!mode || mode[0] != 'r') {
    *stream = std::fopen("/dev/null", "wb");
    return true;
  }
  Record read;
  if (!state.live.await && next_file_read(name, read)) {
    *stream = serve(read);
    return true;
  }
  // Live, the file's record may still be on its way: it is in once the
  // stream is complete through the next wait.
  for (int look = 0; look < 2 && state.live.await; ++look) {
    const std::vector<Record>& records = state.run.records;
    for (size_t i = 0; i < records.size(); ++i) {
      if (records[i].kind == Record::FILE_READ && !state.file_used[i] && records[i].name == name) {
        state.file_used[i] = true;
        *stream = serve(records[i]);
        return true;
      }
    }
    if (!state.live.await || state.live_ended || look == 1) {
      break;
    }
    await_live(wait_count() + 1, false);
  }
  if (state.out_of_step.empty()) {
    state.out_of_step = std::string("the program read ") + name + ", which the recorded run did not";
  }
  *stream = nullptr;
  return true;
}

bool play_replace(const char*, const void*, size_t, bool* ok) {
  *ok = true;
  return true;
}

// Why a finished playback does not match its recording; empty if it does.
std::string playback_fault(int status) {
  if (!state.out_of_step.empty()) {
    return state.out_of_step;
  }
  const Ending& end = state.run.ending;
  size_t left = state.input_left ? 1 : 0;
  if (state.live.await) {
    for (size_t i = state.live_next; i < state.run.records.size(); ++i) {
      left += state.run.records[i].kind == Record::FILE_READ ? 0 : 1;
    }
  } else {
    RecordCursor cursor = state.cursor;
    Record record;
    for (bool more = state.input_left && next_input(cursor, record); more; more = next_input(cursor, record)) {
      ++left;
    }
  }
  if (left != 0) {
    return "the program ended at wait " + std::to_string(wait_count()) + " with " + std::to_string(left) +
           " recorded input events still to come";
  }
  const uint64_t waits = wait_count();
  const bool waits_match = end.how == Ending::STOP ? waits == end.wait : (waits == end.wait || waits == end.wait + 1);
  if (!waits_match) {
    return "the program ended at wait " + std::to_string(waits) + ", the recorded run at wait " +
           std::to_string(end.wait);
  }
  if (status != end.status) {
    return "exit status " + std::to_string(status) + ", the recorded run's was " + std::to_string(end.status);
  }
  if (state_hash() != end.state) {
    return "the screen at the end differs from the recorded run's";
  }
  return "";
}

} // namespace

// ---------------------------------------------------------------------------
// [SECTION] Start and finish
// ---------------------------------------------------------------------------

namespace {

// The playback's hooks, with the run's seed, allocation limit and files.
void start_playback(Backend& wrapper) {
  state.mode = Mode::PLAYING;
  state.file_used.assign(state.run.records.size(), false);
  set_fixed_seed(state.run.seed);
  set_alloc_limit(static_cast<size_t>(state.run.alloc_limit));
  wrapper.sleep_ms = play_sleep;
  wrapper.wait_event = play_look;
  wrapper.poll = play_look;
  set_input_gate(play_gate);
  FileHooks hooks;
  hooks.open = play_open;
  hooks.replace = play_replace;
  set_file_hooks(hooks);
}

} // namespace

bool prepare(const Args& args, std::string& error) {
  reset_replay();
  if (!args.record_path.empty() && !args.replay_path.empty()) {
    error = "--record and --replay cannot be used together";
    return false;
  }
  if (!args.replay_path.empty()) {
    std::string reason;
    if (!read_file(args.replay_path, state.bytes, error)) {
      return false;
    }
    if (!decode(state.bytes.data(), state.bytes.size(), state.run, reason, Keep::NONE, &state.cursor)) {
      error = args.replay_path + ": " + reason;
      return false;
    }
    state.first = state.cursor;
  }
  state.args = args;
  if (!args.record_path.empty()) {
    // As the save at the end will write it: a regular file (also through a
    // link) or a new name, never a folder, a device or a pipe.
    std::string reason;
    if (!check_save(args.record_path, reason)) {
      error = "cannot write the recording " + args.record_path + ": " + reason;
      if (reason == "not a regular file") {
        error += " (a recording goes to a new name or over one)";
      }
      return false;
    }
  }
  state.prepared = true;
  return true;
}

void begin() {
  assert(state.mode == Mode::IDLE && "begin is called once per run, after prepare");
  if (!state.prepared || (state.args.record_path.empty() && state.args.replay_path.empty() && !state.args.keep_run)) {
    return;
  }
  state.inner = current_backend();
  assert(state.inner.sleep_ms && state.inner.wait_event && state.inner.poll && "install the backend before begin");
  state.start = std::chrono::steady_clock::now();
  state.host_start = state.args.host_clock_ms ? state.args.host_clock_ms() : 0;
  Backend wrapper = state.inner;
  if (!state.args.replay_path.empty()) {
    state.input_left = next_input(state.cursor, state.next);
    start_playback(wrapper);
  } else {
    state.mode = Mode::RECORDING;
    uint32_t seed = state.args.seed;
    if (!state.args.seeded) {
      seed = state.inner.clock_seed ? state.inner.clock_seed() : static_cast<uint32_t>(std::time(nullptr));
    }
    set_fixed_seed(seed);
    state.run.seed = seed;
    state.run.alloc_limit = state.args.alloc_limit;
    state.run.clock = state.args.clock_ms ? Clock::VIRTUAL : Clock::REAL;
    wrapper.sleep_ms = record_sleep;
    wrapper.wait_event = record_wait_event;
    wrapper.poll = record_poll;
    set_input_observer(record_input);
    FileHooks hooks;
    hooks.open = record_open;
    set_file_hooks(hooks);
  }
  set_backend(wrapper);
}

bool stop_due() {
  return state.mode == Mode::PLAYING && state.run.ending.how == Ending::EXIT && wait_count() > state.run.ending.wait;
}

int finish(int status, const char* program) {
  const Mode mode = state.mode;
  if (mode == Mode::IDLE) {
    return status;
  }
  if (mode == Mode::RECORDING) {
    Ending end = state.stopped ? state.stop : Ending{};
    if (!state.stopped) {
      end.how = Ending::EXIT;
      end.wait = wait_count();
      end.ms = clock_now();
    }
    end.status = status & 0xFF;
    end.state = state_hash();
    state.run.ending = end;
    remove_hooks();
    std::string error;
    if (!state.args.record_path.empty() && !save(state.args.record_path, state.run, error)) {
      std::fprintf(stderr, "%s: %s\n", program, error.c_str());
      return 2;
    }
    return status;
  }
  if (!state.ran_out.empty()) {
    remove_hooks();
    std::fprintf(stderr, "%s: %s\n", program, state.ran_out.c_str());
    return status;
  }
  const bool live = state.live.await != nullptr;
  // A stop request (a signal, Esc) that the machine took between two waits
  // is the user's as well.
  state.user_stop = state.user_stop || stopped_by_request();
  if (live && !state.live_ended && !state.user_stop) {
    // The program ended by itself, as the host's did: the host's word on
    // how the run ended follows.
    try {
      state.live.await(UINT64_MAX, false);
    } catch (const Shutdown&) {
    }
  }
  const std::string fault = state.user_stop || (live && !state.live_ended) ? std::string() : playback_fault(status);
  if (live && !state.live_ended) {
    // The stream stopped before its end: the recording ends here.
    Ending& end = state.run.ending;
    end = Ending{};
    end.how = state.user_stop ? Ending::STOP : Ending::EXIT;
    end.wait = wait_count();
    end.ms = state.run.records.empty() ? 0 : state.run.records.back().ms;
    end.status = status & 0xFF;
    end.with_notice = status == 0; // a stop request ends with the exit notice, a lost stream without
    end.state = state_hash();
  }
  remove_hooks();
  if (live && !state.args.record_path.empty()) {
    std::string error;
    if (!save(state.args.record_path, state.run, error)) {
      std::fprintf(stderr, "%s: %s\n", program, error.c_str());
      return 2;
    }
  }
  if (!fault.empty()) {
    std::fprintf(stderr, "%s: the playback went out of step with the recording: %s\n", program, fault.c_str());
    return 4;
  }
  return status;
}

void reset_replay() {
  remove_hooks();
  state = ReplayState{};
}

const Recording& run() {
  return state.run;
}

void begin_live(const Recording& start, const Live& live) {
  assert(state.mode == Mode::IDLE && live.await && "begin_live is called once per run, after prepare");
  state.inner = current_backend();
  assert(state.inner.sleep_ms && state.inner.wait_event && state.inner.poll && "install the backend before begin_live");
  state.start = std::chrono::steady_clock::now();
  state.host_start = state.args.host_clock_ms ? state.args.host_clock_ms() : 0;
  state.live = live;
  state.live_ended = false;
  state.live_next = 0;
  state.run = start;
  state.live_bytes = 0;
  for (const Record& r : start.records) {
    state.live_bytes += r.name.size() + r.data.size() + sizeof(Record);
  }
  // Until the stream says how the run ended, its end lies beyond every wait.
  state.run.ending = Ending{};
  state.run.ending.wait = UINT64_MAX;
  state.input_left = next_event(state.next);
  Backend wrapper = state.inner;
  start_playback(wrapper);
  set_backend(wrapper);
}

namespace {

// Once this many records have been looked at, a live playback that records
// nothing lets them go.
inline constexpr size_t FORGET_AFTER = 256;

// Lets go of the records before live_next that are played: the input events
// and the file reads served, and those of a wait long past (a faithful run
// opens its file at the wait it was read in). The last record stays, as the
// stream's place.
void forget_played() {
  std::vector<Record>& records = state.run.records;
  const size_t end = std::min(state.live_next, records.size() - 1);
  const uint64_t now = wait_count();
  size_t kept = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    const bool played = i < end && (r.kind != Record::FILE_READ || state.file_used[i] || r.wait + 1 < now);
    if (played) {
      state.live_bytes -= std::min(state.live_bytes, r.name.size() + r.data.size() + sizeof(Record));
      continue;
    }
    if (kept != i) {
      records[kept] = std::move(records[i]);
      state.file_used[kept] = state.file_used[i];
    }
    if (i == state.live_next) {
      state.live_next = kept;
    }
    ++kept;
  }
  if (state.live_next >= records.size()) {
    state.live_next = kept;
  }
  records.resize(kept);
  state.file_used.resize(kept);
}

} // namespace

bool live_add(Record record) {
  assert(state.live.await && "live_add is for a live playback");
  const bool keep_all = !state.args.record_path.empty();
  state.live_bytes += record.name.size() + record.data.size() + sizeof(Record);
  if (keep_all && state.live_bytes > MAX_RECORDING_SIZE) {
    return false;
  }
  state.run.records.push_back(std::move(record));
  state.file_used.push_back(false);
  if (!keep_all && state.live_next >= FORGET_AFTER) {
    forget_played();
  }
  return true;
}

void live_end(const Ending& ending) {
  assert(state.live.await && "live_end is for a live playback");
  state.run.ending = ending;
  state.live_ended = true;
}

} // namespace platform::replay
