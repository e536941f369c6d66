// The window backend in-process, on SDL's dummy video driver: key events
// through to the receiver and the ordinary queue, focus loss, closing, the
// picture in the window's surface, and the command line.

#include <gtest/gtest.h>

#include <SDL.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/backend.h"
#include "platform/machine.h"
#include "platform/sdl/sdl_backend.h"
#include "platform/sdl/sdl_title.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes received;

void record(uint8_t byte) {
  received.push_back(byte);
}

void push_key(SDL_Scancode scancode, bool down, bool repeat = false, Uint16 mod = KMOD_NONE) {
  SDL_Event event{};
  event.type = down ? SDL_KEYDOWN : SDL_KEYUP;
  event.key.state = down ? SDL_PRESSED : SDL_RELEASED;
  event.key.repeat = repeat ? 1 : 0;
  event.key.keysym.scancode = scancode;
  event.key.keysym.mod = mod;
  ASSERT_EQ(SDL_PushEvent(&event), 1) << SDL_GetError();
}

void push_window_event(Uint8 what) {
  SDL_Event event{};
  event.type = SDL_WINDOWEVENT;
  event.window.event = what;
  ASSERT_EQ(SDL_PushEvent(&event), 1) << SDL_GetError();
}

class SdlBackend : public ::testing::Test {
protected:
  void SetUp() override {
    test_support::fresh_machine();
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    std::string error;
    ASSERT_TRUE(platform::sdl::open_window(platform::sdl::Options{}, error)) << error;
    received.clear();
  }
  void TearDown() override {
    platform::restore_key_handler();
    platform::sdl::close_window();
  }
};

TEST_F(SdlBackend, KeysReachTheReceiverAndLosingTheFocusReleasesThoseHeld) {
  platform::install_key_handler(record);
  push_key(SDL_SCANCODE_UP, true);
  push_key(SDL_SCANCODE_W, true);
  push_key(SDL_SCANCODE_UP, true, true); // auto-repeat: the make code again
  push_key(SDL_SCANCODE_PAUSE, true);
  push_key(SDL_SCANCODE_PAUSE, false);   // Pause sends nothing on release
  push_window_event(SDL_WINDOWEVENT_FOCUS_LOST);
  push_key(SDL_SCANCODE_UP, false);      // already released by the focus loss
  platform::delay_ms(1);
  const Bytes expected = {
      0xE0, 0x48, 0x11, 0xE0, 0x48, 0xE1, 0x1D, 0x45, 0xE1, 0x9D, 0xC5, // presses
      0x91, 0xE0, 0xC8,                                                 // focus lost: W and up go up
  };
  EXPECT_EQ(received, expected);
}

TEST_F(SdlBackend, AltEnterStillReachesTheGameAsTwoKeys) {
  platform::install_key_handler(record);
  push_key(SDL_SCANCODE_LALT, true);
  push_key(SDL_SCANCODE_RETURN, true, false, KMOD_LALT);
  push_key(SDL_SCANCODE_RETURN, false, false, KMOD_LALT);
  push_key(SDL_SCANCODE_LALT, false);
  platform::delay_ms(1);
  EXPECT_EQ(received, (Bytes{0x38, 0x1C, 0x9C, 0xB8}));
}

TEST_F(SdlBackend, WithoutAReceiverKeysGoToTheOrdinaryQueue) {
  push_key(SDL_SCANCODE_1, true);
  push_key(SDL_SCANCODE_1, false);
  push_key(SDL_SCANCODE_F1, true);
  EXPECT_EQ(platform::read_key(), '1');
  EXPECT_EQ(platform::read_key(), 0);
  EXPECT_EQ(platform::read_key(), 59);
}

TEST_F(SdlBackend, ClosingTheWindowEndsEveryKindOfWaitAsQuittingDoes) {
  for (int wait = 0; wait < 3; ++wait) {
    SCOPED_TRACE(wait);
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    ASSERT_EQ(SDL_PushEvent(&quit), 1);
    try {
      if (wait == 0) {
        platform::delay_ms(1000);
      } else if (wait == 1) {
        platform::read_key();
      } else {
        platform::wait_for_input();
      }
      ADD_FAILURE() << "the wait did not end the program";
    } catch (const platform::Shutdown& shutdown) {
      EXPECT_TRUE(shutdown.with_notice);
      EXPECT_EQ(shutdown.status, 0);
    }
  }
}

TEST_F(SdlBackend, ASleepNeverEndsEarly) {
  for (int ms : {0, 1, 7, 23}) {
    SCOPED_TRACE(ms);
    const auto start = std::chrono::steady_clock::now();
    platform::delay_ms(ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(ms));
  }
}

// The window's own pixels at the middle of the 4:3 box.
uint32_t surface_pixel_at_centre() {
  SDL_Window* window = SDL_GetKeyboardFocus();
  for (Uint32 id = 1; !window && id < 100; ++id) {
    window = SDL_GetWindowFromID(id);
  }
  SDL_Surface* surface = window ? SDL_GetWindowSurface(window) : nullptr;
  if (!surface || surface->format->BytesPerPixel != 4) {
    ADD_FAILURE() << "no 32-bit window surface";
    return 0;
  }
  const auto* pixels = static_cast<const uint8_t*>(surface->pixels);
  const uint32_t pixel = *reinterpret_cast<const uint32_t*>(pixels + (surface->h / 2) * surface->pitch + (surface->w / 2) * 4);
  Uint8 r = 0;
  Uint8 g = 0;
  Uint8 b = 0;
  SDL_GetRGB(pixel, surface->format, &r, &g, &b);
  return static_cast<uint32_t>(r) << 16 | static_cast<uint32_t>(g) << 8 | b;
}

TEST_F(SdlBackend, EveryFrameShowsTheVideoMemoryThroughThePaletteAsItStands) {
  platform::set_video_mode(platform::MODE_GRAPHICS);
  std::fill(platform::video_ram, platform::video_ram + 64000, uint8_t{9});
  platform::dac_select(9);
  platform::dac_write(0);
  platform::dac_write(0);
  platform::dac_write(63);
  platform::delay_ms(40);
  EXPECT_EQ(surface_pixel_at_centre(), 0x0000FFu);
  platform::dac_select(9); // only the palette changes
  platform::dac_write(63);
  platform::dac_write(32);
  platform::dac_write(1);
  platform::delay_ms(40);
  EXPECT_EQ(surface_pixel_at_centre(), 0xFF8204u); // round(c * 255 / 63)
  platform::set_video_mode(platform::MODE_TEXT);
  platform::set_text_attr(0x4E); // yellow on red
  platform::clear_screen();
  platform::delay_ms(40);
  EXPECT_EQ(surface_pixel_at_centre(), 0xAA0000u);
}

// Network play and the pads each own a part of the title; neither
// overwrites the other, whichever reports last.
TEST_F(SdlBackend, TheTitleShowsNetworkPlayAndThePadsSideBySide) {
  struct Case {
    const char* name;
    const char* network; // as network play hands it over
    const char* pads;    // the pads' summary
    const char* expected;
  };
  const Case CASES[] = {
      {"neither", "Zindrel", "", "Zindrel"},
      {"pads alone", "Zindrel", "player 1: Pad A", "Zindrel - player 1: Pad A"},
      {"network alone", "Zindrel - watching", "", "Zindrel - watching"},
      {"both", "Zindrel - host on port 29170 - player 1 here", "player 1: Pad A",
       "Zindrel - host on port 29170 - player 1 here - player 1: Pad A"},
  };
  SDL_Window* window = nullptr;
  for (Uint32 id = 1; id < 64 && !window; ++id) {
    window = SDL_GetWindowFromID(id);
  }
  ASSERT_NE(window, nullptr);
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    for (bool network_last : {false, true}) {
      SCOPED_TRACE(network_last ? "network last" : "pads last");
      platform::sdl::set_title("Zindrel");
      platform::sdl::set_title_part(platform::sdl::TitlePart::PADS, "");
      if (network_last) {
        platform::sdl::set_title_part(platform::sdl::TitlePart::PADS, c.pads);
        platform::sdl::set_title(c.network);
      } else {
        platform::sdl::set_title(c.network);
        platform::sdl::set_title_part(platform::sdl::TitlePart::PADS, c.pads);
      }
      EXPECT_STREQ(SDL_GetWindowTitle(window), c.expected);
    }
  }
}

// zindrel's command line as a user meets it: the program run with args and
// ZINDREL_SCALE (nullptr: unset), its status and standard error. Every case
// ends before a window would open.
struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

ProgramRun run_window_program(const std::vector<std::string>& args, const char* env_scale) {
  const std::string dir = test_support::make_temp_dir();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!std::freopen((dir + "/out").c_str(), "w", stdout) || !std::freopen((dir + "/err").c_str(), "w", stderr) ||
        ::chdir(dir.c_str()) != 0) {
      ::_exit(127);
    }
    env_scale ? ::setenv("ZINDREL_SCALE", env_scale, 1) : ::unsetenv("ZINDREL_SCALE");
    ::unsetenv("ZINDREL_PASSWORD");
    ::unsetenv("DISPLAY"); // no window can open, should a case get that far
    std::vector<std::string> all = {ZINDREL_WINDOW};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : all) {
      argv.push_back(&arg[0]);
    }
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ProgramRun run;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = test_support::read_text(dir + "/out");
  run.err = test_support::read_text(dir + "/err");
  return run;
}

TEST(SdlOptions, EveryOptionTakesItsValueBothWaysAndBadOnesAreRefused) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* env_scale;
    int status;
    const char* err; // a part of standard error; "" for none
  };
  const Case CASES[] = {
      {"version", {"--version"}, nullptr, 0, ""},
      {"scale and version", {"--scale", "nearest", "--version"}, nullptr, 0, ""},
      {"scale with = and version", {"--scale=nearest", "--version"}, nullptr, 0, ""},
      {"good environment", {"--version"}, "nearest", 0, ""},
      {"option over a bad environment is still refused", {"--scale=sharp", "--version"}, "smooth", 2,
       "ZINDREL_SCALE must be sharp or nearest, not \"smooth\""},
      {"bad value", {"--scale", "blurry"}, nullptr, 2, "--scale takes sharp or nearest, not \"blurry\""},
      {"bad value with =", {"--scale=blurry"}, nullptr, 2, "--scale takes sharp or nearest, not \"blurry\""},
      {"missing value", {"--scale"}, nullptr, 2, "missing value after --scale"},
      {"unknown option", {"-x"}, nullptr, 2, "unknown option -x\nTry 'zindrel --help' for more information."},
      {"unknown argument", {"nearest"}, nullptr, 2, "unknown argument nearest"},
      {"no value for a flag", {"--user-config=yes"}, nullptr, 2, "--user-config takes no value"},
      {"pad mappings without a file", {"--pad-mappings"}, nullptr, 2, "missing value after --pad-mappings"},
      {"pad mappings that cannot be read", {"--pad-mappings=/nonexistent/db.txt"}, nullptr, 2,
       "cannot read the pad mappings file /nonexistent/db.txt"},
      {"record and replay, both forms", {"--record=a.zrp", "--replay", "b.zrp"}, nullptr, 2,
       "--record and --replay cannot be used together"},
      {"record twice", {"--record", "a.zrp", "--record=b.zrp"}, nullptr, 2, "--record is given twice"},
      {"record without a file", {"--record="}, nullptr, 2, "missing file after --record"},
      {"host with = and a playback", {"--host=4000", "--replay", "b.zrp"}, nullptr, 2,
       "--replay cannot be used with --host or --join"},
      {"host with its port as the next word", {"--host", "4000", "--replay=b.zrp"}, nullptr, 2,
       "--replay cannot be used with --host or --join"},
      {"host with a bad port", {"--host=0"}, nullptr, 2, "--host takes a port number 1-65535, not 0"},
      {"join without a host", {"--join"}, nullptr, 2, "missing HOST[:PORT] after --join"},
      {"watch without join", {"--watch"}, nullptr, 2, "--watch goes with --join"},
      {"watch with a value", {"--join=a", "--watch=yes"}, nullptr, 2, "--watch takes no value"},
      {"join with a bad name after =", {"--join=a;b"}, nullptr, 2,
       "--join takes a host name or IPv4 address, not a;b"},
      {"join twice, both forms", {"--join=a", "--join", "b"}, nullptr, 2, "--join is given twice"},
      {"password without a word", {"--host", "--password"}, nullptr, 2, "missing password after --password"},
      {"password after = without a role", {"--password=word"}, nullptr, 2, "--password goes with --host or --join"},
      {"new room without a URL", {"--new-room"}, nullptr, 2, "missing URL after --new-room"},
      {"new room, then join", {"--new-room", "http://127.0.0.1:1/", "--join=h"}, nullptr, 2,
       "--join cannot be used with --new-room"},
      {"room with a bad code after =", {"--room=!!"}, nullptr, 2, "--room takes a room code, not !!"},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = run_window_program(c.args, c.env_scale);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (*c.err) {
      EXPECT_NE(run.err.find(std::string("zindrel: ") + c.err), std::string::npos) << run.err;
    } else {
      EXPECT_EQ(run.err, "");
    }
  }
}

// The help is the table's: every option on a line of its own, as --help has
// always printed it.
TEST(SdlOptions, HelpListsEveryOption) {
  const ProgramRun run = run_window_program({"--help"}, nullptr);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out.rfind("Usage: zindrel [OPTION]...\n", 0), 0u) << run.out;
  for (const char* line : {"\n      --scale MODE         sharp: whole-multiple nearest, then smooth to the\n"
                           "                             window (the default); nearest: nearest-neighbour\n",
                           "\n      --record FILE        write a recording",
                           "\n      --pad-mappings FILE  extra gamepad mappings",
                           "\n      --host [PORT]        let others join this game over the network (port 29170\n",
                           "\n      --join HOST[:PORT]   join a network game", "\n      --watch              with --join",
                           "\n      --password WORD      the network game's password",
                           "\n  -h, --help               display this help and exit\n",
                           "\n      --version            output version information and exit\n",
                           "\nEnvironment: ZINDREL_SCALE=sharp|nearest"}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line;
  }
}

TEST(SdlOptions, ScalingNamesAndTheEnvironment) {
  using platform::sdl::Scaling;
  Scaling scaling = Scaling::SHARP;
  EXPECT_TRUE(platform::sdl::parse_scaling("nearest", scaling));
  EXPECT_EQ(scaling, Scaling::NEAREST);
  EXPECT_TRUE(platform::sdl::parse_scaling("sharp", scaling));
  EXPECT_EQ(scaling, Scaling::SHARP);
  EXPECT_FALSE(platform::sdl::parse_scaling("Sharp", scaling));
  EXPECT_FALSE(platform::sdl::parse_scaling("", scaling));
  setenv("ZINDREL_SCALE", "nearest", 1);
  platform::sdl::Options options;
  std::string error;
  EXPECT_TRUE(platform::sdl::read_environment(options, error)) << error;
  EXPECT_EQ(options.scaling, Scaling::NEAREST);
  unsetenv("ZINDREL_SCALE");
}

// The pad mappings file, named on the command line or by
// ZINDREL_PAD_MAPPINGS, is read when the options are checked, before any
// window opens: only a regular file of a sensible size, never blocking, and
// a clear reason otherwise.
TEST(SdlOptions, PadMappingsComeFromASmallRegularFile) {
  const std::string dir = test_support::make_temp_dir();
  const std::string good = dir + "/db.txt";
  const std::string line = "03000000de2800000112000001000000,Test Pad,a:b0,b:b1,platform:Linux,\n";
  test_support::write_bytes(good, Bytes(line.begin(), line.end()));
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Held open at both ends, so that a reader that waits for data blocks
  // rather than the open.
  const int fifo_fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fifo_fd, 0);
  const std::string huge = dir + "/huge.txt";
  test_support::write_bytes(huge, {});
  ASSERT_EQ(::truncate(huge.c_str(), off_t{3} << 29), 0); // 1.5 GiB, sparse
  struct Case {
    const char* name;
    std::string option; // --pad-mappings ("": none)
    std::string env;    // ZINDREL_PAD_MAPPINGS ("": unset)
    const char* reason; // a part of the error; nullptr: accepted
  };
  const Case cases[] = {
      {"a regular file", good, "", nullptr},
      {"a regular file from the environment", "", good, nullptr},
      {"a named pipe", fifo, "", "not a regular file"},
      {"a named pipe from the environment", "", fifo, "not a regular file"},
      {"a folder", dir, "", "not a regular file"},
      {"a file of 1.5 GiB", huge, "", "larger than"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.env.empty()) {
      unsetenv("ZINDREL_PAD_MAPPINGS");
    } else {
      setenv("ZINDREL_PAD_MAPPINGS", c.env.c_str(), 1);
    }
    platform::sdl::Options options;
    std::string error;
    ASSERT_TRUE(platform::sdl::read_environment(options, error)) << error;
    if (!c.option.empty()) {
      options.pad_mappings = c.option;
    }
    const auto start = std::chrono::steady_clock::now();
    const bool ok = platform::sdl::check_options(options, error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "it read the file whole";
    EXPECT_EQ(ok, c.reason == nullptr) << error;
    if (c.reason) {
      EXPECT_NE(error.find("pad mappings file"), std::string::npos) << error;
      EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    } else {
      EXPECT_EQ(options.pad_mapping_text, line);
    }
  }
  unsetenv("ZINDREL_PAD_MAPPINGS");
  ::close(fifo_fd);
}

} // namespace
