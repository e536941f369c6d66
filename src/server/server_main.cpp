// zindrel-server: serves the web page and runs rooms of network games that
// the page, the window and zindrel-headless join by an invite link.

#include <getopt.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/host/program_info.h"
#include "platform/net/invite.h"
#include "server/server.h"
#include "server/site.h"

namespace {

inline constexpr char PROGRAM[] = "zindrel-server";

// The default of --threads: half of the processors this process may run
// on (the rooms' processes need the other half), at most
// MAX_DEFAULT_THREADS.
inline constexpr int MAX_DEFAULT_THREADS = 8;

// Counts the processors in the affinity mask rather than those of the whole machine, so a process
// pinned to 6 of 64 gets 3 threads. If the mask cannot be read, a count of 2 is assumed, which
// gives 1. The outer max matters for a single processor: 1 / 2 is 0, and --threads itself accepts
// nothing below 1. With 32 processors the half is 16 and the cap makes it 8.
int default_threads() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int count = ::sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? CPU_COUNT(&cpus) : 2;
  return std::max(1, std::min(MAX_DEFAULT_THREADS, count / 2));
}

// Hands back the exit status 2 so that main can return the call directly. The failed start-up
// checks further down in main use the same status.
int usage_error(const std::string& reason) {
  std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", PROGRAM, reason.c_str(), PROGRAM);
  return 2;
}

// The defaults in this text are typed out by hand, except for the page folder and the thread
// numbers, so a changed default in Config has to be changed here too. The arguments after the text
// fill its four placeholders in order: program name, page folder, thread cap, and the thread count
// worked out for this machine.
void print_help() {
  std::printf("Usage: %s [OPTION]...\n"
              "Serve the Zindrel web page and rooms of network games that the page, the\n"
              "window (zindrel --join LINK) and zindrel-headless join by an invite link.\n\n"
              "      --port PORT          the HTTP port (default 29180; 0: any free port)\n"
              "      --bind ADDR          listen on this address only (default: every\n"
              "                           IPv6 and IPv4 address)\n"
              "      --record-dir DIR     record every room's game into DIR as a .zrp\n"
              "      --web-dir DIR        the built page (default %s)\n"
              "      --max-rooms N        rooms at once (default 2000)\n"
              "      --per-address N      connections a minute from one address (default 60;\n"
              "                           0: no limit)\n"
              "      --rooms-per-address N  new rooms a minute from one address (default 10;\n"
              "                           0: no limit)\n"
              "      --idle-close SECONDS an empty room closes after this long (default 60)\n"
              "      --client-queue BYTES what may wait for a client that reads slowly\n"
              "                           before it is dropped (default 2097152)\n"
              "      --behind-proxy       a reverse proxy on this machine names each client\n"
              "                           in X-Forwarded-For (for the per-address limits)\n"
              "      --code-mark SYMBOL   every room code starts with SYMBOL (0-9, A-Z but\n"
              "                           I, L, O, U), for a load balancer's routing\n"
              "      --threads N          service threads, each relaying its own rooms\n"
              "                           (1-64; default half the processors, at most %d:\n"
              "                           here %d)\n"
              "  -h, --help               display this help and exit\n"
              "      --version            output version information and exit\n\n"
              "The first line on standard output is the address served, as\n"
              "http://ADDR:PORT/. A stop signal ends every room (their recordings are\n"
              "written whole) and then the server.\n",
              PROGRAM, ZINDREL_WEB_DIR, MAX_DEFAULT_THREADS, default_threads());
  std::printf("\nReport bugs to: %s\n", platform::BUG_REPORT_ADDRESS);
}

// Accepts text only if all of it is a decimal number within min and max, both included. On failure
// out keeps its old value. The callers' limits all fit an int, the largest being 1 << 30, so the
// narrowing cast loses nothing.
bool parse_count(const char* text, long min, long max, int& out) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  // An overflow shows in errno, which is why it is cleared before the call. "80x" leaves end at
  // the x, and an empty text leaves end at its start, so both are refused.
  if (errno != 0 || !end || *end != '\0' || end == text || value < min || value > max) {
    return false;
  }
  out = static_cast<int>(value);
  return true;
}

// zindrel-headless beside this program (the build folder, or the installed
// programs' folder).
std::string room_program() {
  char self[PATH_MAX];
  // readlink writes no terminating zero, so one byte of the buffer is held back for it.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) {
    return "";
  }
  self[n] = '\0';
  std::string path = self;
  // Keeps everything up to and including the last slash: /usr/bin/zindrel-server gives
  // /usr/bin/zindrel-headless.
  return path.substr(0, path.rfind('/') + 1) + "zindrel-headless";
}

// stat follows symbolic links, so a link to a folder counts as a folder. A path that cannot be
// examined counts as none.
bool is_folder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

} // namespace

int main(int argc, char** argv) {
  // Numbering starts at 1000 to stay clear of the character values getopt_long also returns: 'h',
  // ':' and '?'.
  enum { PORT = 1000, BIND, RECORD_DIR, WEB_DIR, MAX_ROOMS, PER_ADDRESS, ROOMS_PER_ADDRESS, IDLE, QUEUE, PROXY, MARK, THREADS, VERSION };
  static const option LONG_OPTIONS[] = {
      {"port", required_argument, nullptr, PORT},
      {"bind", required_argument, nullptr, BIND},
      {"record-dir", required_argument, nullptr, RECORD_DIR},
      {"web-dir", required_argument, nullptr, WEB_DIR},
      {"max-rooms", required_argument, nullptr, MAX_ROOMS},
      {"per-address", required_argument, nullptr, PER_ADDRESS},
      {"rooms-per-address", required_argument, nullptr, ROOMS_PER_ADDRESS},
      {"idle-close", required_argument, nullptr, IDLE},
      {"client-queue", required_argument, nullptr, QUEUE},
      {"behind-proxy", no_argument, nullptr, PROXY},
      {"code-mark", required_argument, nullptr, MARK},
      {"threads", required_argument, nullptr, THREADS},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, VERSION},
      {nullptr, 0, nullptr, 0},
  };
  server::Config config;
  config.web_dir = ZINDREL_WEB_DIR;
  config.threads = default_threads();
  bool web_dir_given = false;
  // Silences getopt's own messages; the ':' and default cases below print them in this program's
  // form.
  opterr = 0;
  int opt;
  // The leading colon in ":h" makes a missing value come back as ':' instead of '?', so the two
  // errors can be told apart.
  while ((opt = getopt_long(argc, argv, ":h", LONG_OPTIONS, nullptr)) != -1) {
    switch (opt) {
    case PORT:
      if (!parse_count(optarg, 0, 65535, config.port)) {
        return usage_error(std::string("--port takes a port number 0-65535, not ") + optarg);
      }
      break;
    case BIND:
      // An empty address is refused because an empty bind in Config stands for every address.
      if (!*optarg) {
        return usage_error("--bind takes an address");
      }
      config.bind = optarg;
      break;
    case RECORD_DIR: config.record_dir = optarg; break;
    case WEB_DIR:
      config.web_dir = optarg;
      web_dir_given = true;
      break;
    case MAX_ROOMS:
      if (!parse_count(optarg, 1, 100000, config.max_rooms)) {
        return usage_error(std::string("--max-rooms takes a number 1-100000, not ") + optarg);
      }
      break;
    case PER_ADDRESS:
      if (!parse_count(optarg, 0, 1000000, config.per_address)) {
        return usage_error(std::string("--per-address takes a number 0-1000000, not ") + optarg);
      }
      break;
    case ROOMS_PER_ADDRESS:
      if (!parse_count(optarg, 0, 1000000, config.rooms_per_address)) {
        return usage_error(std::string("--rooms-per-address takes a number 0-1000000, not ") + optarg);
      }
      break;
    case IDLE:
      if (!parse_count(optarg, 1, 86400, config.idle_seconds)) {
        return usage_error(std::string("--idle-close takes a number of seconds 1-86400, not ") + optarg);
      }
      break;
    case QUEUE: {
      // Parsed into an int first because parse_count cannot write to the size_t field.
      int bytes = 0;
      if (!parse_count(optarg, 1024, 1 << 30, bytes)) {
        return usage_error(std::string("--client-queue takes a number of bytes 1024-1073741824, not ") + optarg);
      }
      config.client_queue = static_cast<size_t>(bytes);
      break;
    }
    case PROXY: config.behind_proxy = true; break;
    case MARK: {
      // Nine zeros pad a single symbol to ten characters, so it is judged as a whole room code; an
      // empty result is taken as a refusal. The first character of the normalised code is stored,
      // not the text as typed.
      const std::string code = platform::net::normalise_room_code(std::string(optarg) + "000000000");
      if (std::strlen(optarg) != 1 || code.empty()) {
        return usage_error(std::string("--code-mark takes one symbol of a room code, not ") + optarg);
      }
      config.code_mark = code[0];
      break;
    }
    case THREADS:
      if (!parse_count(optarg, 1, 64, config.threads)) {
        return usage_error(std::string("--threads takes a number 1-64, not ") + optarg);
      }
      break;
    // Help and version end the program as soon as they are reached, so a bad option before them
    // still fails and anything after them is not looked at.
    case 'h': print_help(); return 0;
    case VERSION: std::fputs(platform::version_text(PROGRAM).c_str(), stdout); return 0;
    case ':': return usage_error(std::string("missing value after ") + argv[optind - 1]);
    default: return usage_error(std::string("unknown option ") + argv[optind - 1]);
    }
  }
  // By default getopt_long moves plain arguments behind the options, so whatever is left from
  // optind on is an argument this program does not take.
  if (optind < argc) {
    return usage_error(std::string("unknown argument ") + argv[optind]);
  }
  // A relative path is made absolute while the current folder is still the one it was typed for.
  // If realpath fails the path stays as given, and the stat below reports the reason. The buffer
  // realpath allocates has to be freed here.
  if (!config.record_dir.empty() && config.record_dir[0] != '/') {
    // The rooms run in folders of their own.
    char* real = ::realpath(config.record_dir.c_str(), nullptr);
    if (real) {
      config.record_dir = real;
      std::free(real);
    }
  }
  struct stat record_folder {};
  if (!config.record_dir.empty() && ::stat(config.record_dir.c_str(), &record_folder) != 0) {
    std::fprintf(stderr, "%s: cannot use the record folder %s: %s\n", PROGRAM, config.record_dir.c_str(),
                 std::strerror(errno));
    return 2;
  }
  if (!config.record_dir.empty() && !is_folder(config.record_dir)) {
    std::fprintf(stderr, "%s: the record folder %s is not a folder\n", PROGRAM, config.record_dir.c_str());
    return 2;
  }
  // Creating a file in a folder needs search permission as well as write permission, hence both
  // flags.
  if (!config.record_dir.empty() && ::access(config.record_dir.c_str(), W_OK | X_OK) != 0) {
    std::fprintf(stderr, "%s: cannot write into the record folder %s\n", PROGRAM, config.record_dir.c_str());
    return 2;
  }
  // Without the page (it is built apart, with Emscripten) the rooms still
  // serve the windows and zindrel-headless; a folder asked for must hold it.
  std::string error;
  // The page is loaded before server::run starts, and a failure is fatal only if --web-dir was
  // given. Otherwise the placeholder replaces whatever the failed load left behind.
  if (!server::load_site(config.web_dir, error)) {
    if (web_dir_given) {
      std::fprintf(stderr, "%s: %s\n", PROGRAM, error.c_str());
      return 2;
    }
    std::fprintf(stderr, "%s: %s; serving rooms without the page\n", PROGRAM, error.c_str());
    server::load_placeholder_site();
  }
  config.room_program = room_program();
  // Checked at the start, so a missing room program ends the server with status 2 before it serves
  // anything.
  if (config.room_program.empty() || ::access(config.room_program.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "%s: cannot find zindrel-headless beside this program (%s)\n", PROGRAM,
                 config.room_program.c_str());
    return 2;
  }
  return server::run(config);
}
