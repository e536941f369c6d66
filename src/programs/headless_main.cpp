// zindrel-headless: the whole program on the headless machine, driven by a
// script of timed key events, writing dumps of the screen on request. It
// records runs (--record) and plays recordings back at full speed
// (--replay), and makes pictures of a run (--png-every, --gif). With --host
// or --join it plays over the network in real time (platform/net).

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "app/entry.h"
#include "platform/backend.h"
#include "platform/headless/headless.h"
#include "platform/net/net.h"
#include "platform/host/program_info.h"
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
struct OptionRow {
  const char* name;
  const char* value; // the value's name in the help
  uint64_t min;
  uint64_t max;
  uint64_t step;
  const char* takes; // what a bad value is told it takes
  const char* help;
  void (*set)(RunArgs& run, const char* text, uint64_t number);
};

inline constexpr uint64_t ANY = UINT64_MAX;

inline constexpr OptionRow OPTIONS[] = {
    {"--seed", "N", 0, UINT32_MAX, 1, "a number 0-4294967295", "seed the random generator with N, not the clock",
     [](RunArgs& r, const char*, uint64_t n) {
       r.seed = n;
       r.seeded = true;
     }},
    {"--script", "FILE", 0, 0, 1, "a file name", "input events, one a line ('-': standard input)",
     [](RunArgs& r, const char* t, uint64_t) { r.script_path = t; }},
    {"--dump-dir", "DIR", 0, 0, 1, "a folder name", "where dumps and PNG frames go (default: .)",
     [](RunArgs& r, const char* t, uint64_t) { r.options.dump_dir = t; }},
    {"--max-ms", "N", 1, ANY, 1, "a positive number", "end with status 3 once the virtual clock passes N",
     [](RunArgs& r, const char*, uint64_t n) { r.options.max_ms = n; }},
    {"--alloc-limit", "BYTES", 1, ANY, 1, "a positive number of bytes", "allocations beyond this total fail",
     [](RunArgs& r, const char*, uint64_t n) { r.alloc_limit = n; }},
    {"--palette-log", "FILE", 0, 0, 1, "a file name", "a line for every palette entry written",
     [](RunArgs& r, const char* t, uint64_t) { r.options.palette_log = t; }},
    {"--record", "FILE", 0, 0, 1, "a file name", "record the run into FILE",
     [](RunArgs& r, const char* t, uint64_t) { r.replay_args.record_path = t; }},
    {"--replay", "FILE", 0, 0, 1, "a file name", "play the recording FILE back at full speed",
     [](RunArgs& r, const char* t, uint64_t) { r.replay_args.replay_path = t; }},
    {"--state-log", "FILE", 0, 0, 1, "a file name", "a line of the screen's state at every wait",
     [](RunArgs& r, const char* t, uint64_t) { r.options.state_log = t; }},
    {"--png-every", "MS", 1, ANY, 1, "a positive number of milliseconds", "a PNG frame every MS ms",
     [](RunArgs& r, const char*, uint64_t n) { r.options.png_every = n; }},
    {"--gif", "FILE", 0, 0, 1, "a file name", "an animated GIF of the run",
     [](RunArgs& r, const char* t, uint64_t) { r.options.gif_path = t; }},
    {"--gif-every", "MS", 20, 100000, 10, "a multiple of 10 milliseconds, 20 to 100000",
     "a GIF frame every MS ms (default: 100)", [](RunArgs& r, const char*, uint64_t n) { r.options.gif_every = n; }},
    {"--frames-from", "MS", 0, ANY, 1, "a number of milliseconds", "frames only from this time on",
     [](RunArgs& r, const char*, uint64_t n) { r.options.frames_from = n; }},
    {"--frames-to", "MS", 0, ANY, 1, "a number of milliseconds", "frames only up to this time",
     [](RunArgs& r, const char*, uint64_t n) { r.options.frames_to = n; }},
};

const OptionRow* find_option(const std::string& name) {
  for (const OptionRow& row : OPTIONS) {
    if (name == row.name) {
      return &row;
    }
  }
  return nullptr;
}

void print_help() {
  std::printf("Usage: %s [OPTION]...\n"
              "Run Zindrel on a headless machine with a virtual clock, driven by a script\n"
              "of timed key events; record runs and play recordings back.\n\n",
              PROGRAM);
  for (const OptionRow& row : OPTIONS) {
    const std::string left = std::string(row.name) + " " + row.value;
    std::printf("      %-20s %s\n", left.c_str(), row.help);
  }
  std::printf("      --host [PORT]        host a network game (port %d by default); real time\n"
              "      --join HOST[:PORT]   join a network game as a player; real time\n"
              "      --join LINK          join a room of zindrel-server by its invite link\n"
              "      --new-room URL       make a room on the zindrel-server at URL and join it\n"
              "      --watch              with --join: as a spectator\n"
              "      --password WORD      the network game's password (or ZINDREL_PASSWORD)\n"
              "      --room CODE          run a room's game (zindrel-server starts these)\n",
              platform::net::DEFAULT_PORT);
  std::printf("  -h, --help               display this help and exit\n");
  std::printf("      --version            output version information and exit\n");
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

// Fills run from argv. Returns -1 to go on, or the status to exit with.
int parse_options(int argc, char** argv, RunArgs& run) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      print_help();
      return 0;
    }
    if (arg == "--version") {
      std::fputs(platform::version_text(PROGRAM).c_str(), stdout);
      return 0;
    }
    const OptionRow* row = find_option(arg);
    if (!row) {
      return usage_error(arg.rfind("-", 0) == 0 ? "unknown option " + arg : "unknown argument " + arg);
    }
    if (i + 1 >= argc) {
      return usage_error("missing value after " + arg);
    }
    const char* text = argv[++i];
    uint64_t number = 0;
    const bool bad = row->max != 0 ? !parse_number(text, row->max, number) || number < row->min ||
                                         number % row->step != 0
                                   : *text == '\0';
    if (bad) {
      return usage_error(arg + " takes " + row->takes);
    }
    row->set(run, text, number);
  }
  return -1;
}

// Opens path for writing once, so that a bad path fails before the run.
bool writable(const std::string& path, const char* what) {
  std::FILE* probe = std::fopen(path.c_str(), "w");
  if (!probe) {
    std::fprintf(stderr, "%s: cannot write the %s %s: %s\n", PROGRAM, what, path.c_str(), std::strerror(errno));
    return false;
  }
  std::fclose(probe);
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

int main(int argc, char** argv) {
  using namespace platform;
  net::Options net_options;
  {
    std::string error;
    if (!net::take_args(argc, argv, net_options, error)) {
      return usage_error(error);
    }
  }
  const bool networked = net_options.mode != net::Options::Mode::OFF;
  RunArgs run;
  const int parsed = parse_options(argc, argv, run);
  if (parsed >= 0) {
    return parsed;
  }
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
