// zindrel-headless: the whole program on the headless machine, driven by a
// script of timed key events, writing dumps of the screen on request. It
// records runs (--record) and plays recordings back at full speed
// (--replay), and makes pictures of a run (--png-every, --gif). With --host
// or --join it plays over the network in real time (platform/net).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "app/entry.h"
#include "input/bindings.h"
#include "platform/backend.h"
#include "platform/host/command_line.h"
#include "platform/headless/headless.h"
#include "platform/net/net.h"
#include "platform/host/program_info.h"
#include "platform/machine.h"
#include "platform/replay/replay.h"
#include "programs/session.h"

namespace {

using platform::headless::parse_number;

inline constexpr char PROGRAM[] = "zindrel-headless";

// What the options ask for.
struct RunArgs {
  platform::headless::Options options;
  bool seeded = false;
  uint64_t seed = 0;
  uint64_t alloc_limit = 0;
  std::string script_path;
  platform::replay::Args replay_args;
};

// One option: a number in [min, max] (a multiple of step) or, with max 0, a
// file or folder name. set stores it.
struct OptionRule {
  uint64_t min;
  uint64_t max;
  uint64_t step;
  const char* takes; // what a bad value is told it takes
  void (*set)(RunArgs& run, const char* text, uint64_t number);
};

inline constexpr uint64_t ANY = UINT64_MAX;

struct HeadlessOption {
  platform::OptionRow row;
  OptionRule rule;
};

using platform::OptionRow;

inline constexpr HeadlessOption OPTIONS[] = {
    {{"seed", 0, OptionRow::REQUIRED, "N", "seed the random generator with N, not the clock", "value"},
     {0, UINT32_MAX, 1, "a number 0-4294967295", [](RunArgs& r, const char*, uint64_t n) {
        r.seed = n;
        r.seeded = true;
      }}},
    {{"script", 0, OptionRow::REQUIRED, "FILE", "input events, one a line ('-': standard input)", "value"},
     {0, 0, 1, "a file name", [](RunArgs& r, const char* t, uint64_t) { r.script_path = t; }}},
    {{"dump-dir", 0, OptionRow::REQUIRED, "DIR", "where dumps and PNG frames go (default: .)", "value"},
     {0, 0, 1, "a folder name", [](RunArgs& r, const char* t, uint64_t) { r.options.dump_dir = t; }}},
    {{"max-ms", 0, OptionRow::REQUIRED, "N", "end with status 3 once the virtual clock passes N", "value"},
     {1, ANY, 1, "a positive number", [](RunArgs& r, const char*, uint64_t n) { r.options.max_ms = n; }}},
    {{"alloc-limit", 0, OptionRow::REQUIRED, "BYTES", "allocations beyond this total fail", "value"},
     {1, ANY, 1, "a positive number of bytes", [](RunArgs& r, const char*, uint64_t n) { r.alloc_limit = n; }}},
    {{"palette-log", 0, OptionRow::REQUIRED, "FILE", "a line for every palette entry written", "value"},
     {0, 0, 1, "a file name", [](RunArgs& r, const char* t, uint64_t) { r.options.palette_log = t; }}},
    {{"record", 0, OptionRow::REQUIRED, "FILE", "record the run into FILE", "value"},
     {0, 0, 1, "a file name", [](RunArgs& r, const char* t, uint64_t) { r.replay_args.record_path = t; }}},
    {{"replay", 0, OptionRow::REQUIRED, "FILE", "play the recording FILE back at full speed", "value"},
     {0, 0, 1, "a file name", [](RunArgs& r, const char* t, uint64_t) { r.replay_args.replay_path = t; }}},
    {{"state-log", 0, OptionRow::REQUIRED, "FILE", "a line of the screen's state at every wait", "value"},
     {0, 0, 1, "a file name", [](RunArgs& r, const char* t, uint64_t) { r.options.state_log = t; }}},
    {{"png-every", 0, OptionRow::REQUIRED, "MS", "a PNG frame every MS ms", "value"},
     {1, ANY, 1, "a positive number of milliseconds", [](RunArgs& r, const char*, uint64_t n) {
        r.options.png_every = n;
      }}},
    {{"gif", 0, OptionRow::REQUIRED, "FILE", "an animated GIF of the run", "value"},
     {0, 0, 1, "a file name", [](RunArgs& r, const char* t, uint64_t) { r.options.gif_path = t; }}},
    {{"gif-every", 0, OptionRow::REQUIRED, "MS", "a GIF frame every MS ms (default: 100)", "value"},
     {20, 100000, 10, "a multiple of 10 milliseconds, 20 to 100000",
      [](RunArgs& r, const char*, uint64_t n) { r.options.gif_every = n; }}},
    {{"frames-from", 0, OptionRow::REQUIRED, "MS", "frames only from this time on", "value"},
     {0, ANY, 1, "a number of milliseconds", [](RunArgs& r, const char*, uint64_t n) { r.options.frames_from = n; }}},
    {{"frames-to", 0, OptionRow::REQUIRED, "MS", "frames only up to this time", "value"},
     {0, ANY, 1, "a number of milliseconds", [](RunArgs& r, const char*, uint64_t n) { r.options.frames_to = n; }}},
};
inline constexpr size_t OPTION_COUNT = sizeof(OPTIONS) / sizeof(OPTIONS[0]);

// The whole table: the runner's options, the network's, help and version.
enum : size_t { NETWORK_FIRST = OPTION_COUNT, HELP = NETWORK_FIRST + programs::NETWORK_OPTION_COUNT, VERSION = HELP + 1 };

std::vector<OptionRow> option_table() {
  std::vector<OptionRow> rows;
  for (const HeadlessOption& option : OPTIONS) {
    rows.push_back(option.row);
  }
  static const std::string host_help =
      "host a network game (port " + std::to_string(platform::net::DEFAULT_PORT) + " by default); real time";
  for (const OptionRow& row : programs::network_options(host_help.c_str(), "join a network game as a player; real time",
                                                        "with --join: as a spectator")) {
    rows.push_back(row);
  }
  rows.push_back({"help", 'h', OptionRow::NONE, "", "display this help and exit", ""});
  rows.push_back({"version", 0, OptionRow::NONE, "", "output version information and exit", ""});
  return rows;
}

void print_help(const std::vector<OptionRow>& rows) {
  std::printf("Usage: %s [OPTION]...\n"
              "Run Zindrel on a headless machine with a virtual clock, driven by a script\n"
              "of timed key events; record runs and play recordings back.\n\n",
              PROGRAM);
  std::fputs(platform::option_help(rows.data(), rows.size()).c_str(), stdout);
  std::printf("\nThe exit status is the program's own; 2 for a bad option or file (before the\n"
              "run), or an output that could not be written (after it); 3 when the script,\n"
              "the recording's input or the time limit ran out; 4 when a playback (or a\n"
              "network peer) went out of step, 5 when a peer could not join, 6 when its\n"
              "host went away.\n");
  std::printf("\nReport bugs to: %s\n", platform::BUG_REPORT_ADDRESS);
}

int usage_error(const std::string& reason) {
  std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", PROGRAM, reason.c_str(), PROGRAM);
  return 2;
}

// What the command line asks for, as it is read.
struct Reading {
  RunArgs* run = nullptr;
  platform::net::OptionReading network; // the network's options
  bool help = false;
  bool version = false;
};

bool take_option(void* context, const OptionRow& row, size_t index, const char* text, std::string& error) {
  Reading& reading = *static_cast<Reading*>(context);
  if (index == HELP || index == VERSION) {
    (index == HELP ? reading.help : reading.version) = true;
    return true;
  }
  if (index >= NETWORK_FIRST) {
    return programs::take_network_option(reading.network, index - NETWORK_FIRST, text, error);
  }
  const OptionRule& rule = OPTIONS[index].rule;
  uint64_t number = 0;
  const bool bad = rule.max != 0 ? !parse_number(text, rule.max, number) || number < rule.min ||
                                       number % rule.step != 0
                                 : *text == '\0';
  if (bad) {
    error = std::string("--") + row.name + " takes " + rule.takes;
    return false;
  }
  rule.set(*reading.run, text, number);
  return true;
}

// Fills run and the network's options from argv. Returns -1 to go on, or the
// status to exit with.
int parse_options(int argc, char** argv, RunArgs& run, platform::net::Options& net_options) {
  const std::vector<OptionRow> rows = option_table();
  Reading reading;
  reading.run = &run;
  std::string error;
  if (!platform::read_command_line(argc, argv, rows.data(), rows.size(), take_option, &reading, error)) {
    return usage_error(error);
  }
  if (reading.help) {
    print_help(rows);
    return 0;
  }
  if (reading.version) {
    std::fputs(platform::version_text(PROGRAM).c_str(), stdout);
    return 0;
  }
  if (!platform::net::end_options(reading.network, net_options, error)) {
    return usage_error(error);
  }
  return -1;
}

// Opens path for writing once, so that a bad path fails before the run.
bool writable(const std::string& path, const char* what) {
  // Opened without truncating, and a file made only for the check removed
  // again: a run refused later loses nothing.
  const int probe = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (probe >= 0 || errno != ENOENT) {
    if (probe < 0 && errno != ENXIO) { // ENXIO: a pipe that has no reader yet
      std::fprintf(stderr, "%s: cannot write the %s %s: %s\n", PROGRAM, what, path.c_str(), std::strerror(errno));
      return false;
    }
    if (probe >= 0) {
      ::close(probe);
    }
    return true;
  }
  const int made = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
  if (made < 0 && errno == EEXIST) {
    return true; // a link to nothing: the run's own open makes the file it leads to
  }
  if (made < 0) {
    std::fprintf(stderr, "%s: cannot write the %s %s: %s\n", PROGRAM, what, path.c_str(), std::strerror(errno));
    return false;
  }
  ::close(made);
  ::unlink(path.c_str());
  return true;
}

// What a path names: an existing file by its device and inode (so also
// through a link), a new one by its folder's real path and its name.
// Character devices (/dev/null and the like) are no one's file: "".
std::string file_identity(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISCHR(info.st_mode)) {
      return "";
    }
    return "inode " + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
  }
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  char* real = ::realpath(dir.c_str(), nullptr);
  const std::string id = "path " + std::string(real ? real : dir.c_str()) + "/" +
                         (slash == std::string::npos ? path : path.substr(slash + 1));
  std::free(real);
  return id;
}

struct NamedFile {
  std::string what; // as the message names it
  std::string path;
};

// No output may be an input or another output: checked before anything is
// opened for writing.
bool files_apart(const std::vector<NamedFile>& inputs, const std::vector<NamedFile>& outputs) {
  std::vector<std::pair<std::string, const NamedFile*>> seen;
  for (const NamedFile& input : inputs) {
    seen.push_back({file_identity(input.path), &input});
  }
  for (const NamedFile& output : outputs) {
    const std::string id = file_identity(output.path);
    for (const auto& [other_id, other] : seen) {
      if (!id.empty() && id == other_id) {
        std::fprintf(stderr, "%s: the %s %s is the same file as the %s %s\n", PROGRAM, output.what.c_str(),
                     output.path.c_str(), other->what.c_str(), other->path.c_str());
        return false;
      }
    }
    seen.push_back({id, &output});
  }
  return true;
}

// Standard output lost what the program printed. A reader that went away
// (a closed pipe) ends the run as a stop signal does, and is no fault.
bool stdout_lost() {
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) {
    return false;
  }
  struct stat info {};
  return !(::fstat(1, &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)));
}

} // namespace

namespace {

// The whole run, from the options to the exit status.
int run_program(int argc, char** argv) {
  using namespace platform;
  net::Options net_options;
  RunArgs run;
  const int parsed = parse_options(argc, argv, run, net_options);
  if (parsed >= 0) {
    return parsed;
  }
  const bool networked = net_options.mode != net::Options::Mode::OFF;
  headless::Options& options = run.options;
  replay::Args& replay_args = run.replay_args;

  const bool replaying = !replay_args.replay_path.empty();
  if (!replay_args.record_path.empty() && replaying) {
    return usage_error("--record and --replay cannot be used together");
  }
  if (replaying && (run.seeded || run.alloc_limit != 0)) {
    return usage_error("--replay takes the seed and the allocation limit from the recording");
  }
  if (options.frames_to < options.frames_from) {
    return usage_error("--frames-to lies before --frames-from");
  }
  if (net_options.mode == net::Options::Mode::JOIN && (run.seeded || run.alloc_limit != 0)) {
    return usage_error("--join takes the seed and the allocation limit from the host");
  }

  struct stat dir_info {};
  if (::stat(options.dump_dir.c_str(), &dir_info) != 0 || !S_ISDIR(dir_info.st_mode)) {
    std::fprintf(stderr, "%s: the dump folder %s is not a folder\n", PROGRAM, options.dump_dir.c_str());
    return 2;
  }

  std::vector<headless::ScriptEvent> events;
  const std::string& script_path = run.script_path;
  if (!script_path.empty()) {
    std::string text;
    std::string error;
    if (!headless::read_script(script_path, text, error) ||
        !headless::parse_script(text, script_path, events, error)) {
      std::fprintf(stderr, "%s: %s\n", PROGRAM, error.c_str());
      return 2;
    }
    for (const headless::ScriptEvent& event : events) {
      if (replaying && event.kind != headless::ScriptEvent::DUMP) {
        std::fprintf(stderr, "%s: %s:%d: with --replay a script holds only dump lines\n", PROGRAM,
                     script_path.c_str(), event.line);
        return 2;
      }
    }
  }
  std::vector<NamedFile> inputs;
  std::vector<NamedFile> outputs;
  if (!script_path.empty() && script_path != "-") {
    inputs.push_back({"script", script_path});
  }
  if (replaying) {
    inputs.push_back({"recording", replay_args.replay_path});
  } else {
    // The key file is read and saved by the run itself (a playback's go
    // nowhere): no other output may be it.
    inputs.push_back({"key file", host_file_path(input::KEY_FILE_NAME)});
  }
  const std::pair<const char*, const std::string*> NAMED_OUTPUTS[] = {
      {"recording", &replay_args.record_path},
      {"state log", &options.state_log},
      {"palette log", &options.palette_log},
      {"GIF", &options.gif_path},
  };
  for (const auto& [what, path] : NAMED_OUTPUTS) {
    if (!path->empty()) {
      outputs.push_back({what, *path});
    }
  }
  for (const headless::ScriptEvent& event : events) {
    if (event.kind == headless::ScriptEvent::DUMP) {
      for (const char* extension : {".vram", ".dac", ".png", ".txt", ".attr"}) {
        outputs.push_back({"dump", options.dump_dir + "/" + event.name + extension});
      }
    }
  }
  if (!files_apart(inputs, outputs)) {
    return 2;
  }
  if ((!options.palette_log.empty() && !writable(options.palette_log, "palette log")) ||
      (!options.state_log.empty() && !writable(options.state_log, "state log")) ||
      (!options.gif_path.empty() && !writable(options.gif_path, "GIF"))) {
    return 2;
  }
  replay_args.seeded = run.seeded;
  replay_args.seed = static_cast<uint32_t>(run.seed);
  replay_args.alloc_limit = run.alloc_limit;
  // In network play the clock is real, and so are the recording's times.
  replay_args.clock_ms = networked ? nullptr : headless::now_ms;
  net::Wiring wiring;
  wiring.program = PROGRAM;
  programs::StartFault fault;
  if (!programs::start_run(net_options, replay_args, wiring, fault)) {
    if (fault.usage) {
      return usage_error(fault.message);
    }
    std::fprintf(stderr, "%s: %s\n", PROGRAM, fault.message.c_str());
    return fault.status;
  }
  if (networked) {
    options.real_time = true;
    // A room's process has no script: it runs until its server stops it.
    options.endless = net_options.mode == net::Options::Mode::HOST && !net_options.room.empty() && events.empty();
    // A server runs many rooms, whose players see the network's jitter
    // anyway: a room sleeps plainly to each deadline (the timer slack is
    // 1 us), without the naps that make a lone host's ticks exact.
    options.plain_sleeps = options.endless;
  }

  headless::install(events, options);
  if (run.seeded) {
    set_fixed_seed(static_cast<uint32_t>(run.seed));
  }
  if (run.alloc_limit != 0) {
    set_alloc_limit(static_cast<size_t>(run.alloc_limit));
  }
  install_stop_signals();
  net::begin(); // replay::begin, and the network's part when there is one
  headless::attach_state_log();
  const int program_status = app::zindrel_main();
  const bool lost_stdout = stdout_lost();
  // From here on, a lost output ends the run with status 2.
  int status = programs::finish_run(program_status, PROGRAM);
  std::string error;
  if (!headless::finish_run(program_status, error)) {
    std::fprintf(stderr, "%s: %s\n", PROGRAM, error.c_str());
    status = 2;
  }
  if (lost_stdout) {
    std::fprintf(stderr, "%s: cannot write standard output\n", PROGRAM);
    status = 2;
  }
  return status;
}

} // namespace

int main(int argc, char** argv) {
  // Before anything else: a stop signal during the start waits for the
  // handlers, and then ends the run as quitting does.
  platform::block_stop_signals();
  try {
    return run_program(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "%s: out of memory\n", PROGRAM);
    return 2;
  }
}
