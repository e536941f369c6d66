// Gamepads in the window, on SDL's virtual joysticks and the dummy video
// driver: the d-pad and the left stick steer a player through the key state
// exactly as the player's keys do, slots go by first button, unplugging
// releases and plugging in again restores, a rebinding moves the pad, the
// setup screen's buttons, and a whole run steered by a pad recorded in the
// window and played back by zindrel-headless.

#include <gtest/gtest.h>

#include <SDL.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/entry.h"
#include "input/bindings.h"
#include "input/keyboard.h"
#include "platform/backend.h"
#include "platform/machine.h"
#include "platform/pads/pads.h"
#include "platform/replay/replay.h"
#include "platform/net/net.h"
#include "platform/replay/player.h"
#include "platform/sdl/sdl_backend.h"
#include "platform/sdl/sdl_status.h"
#include "programs/session.h"
#include "snake/body.h"
#include "snake/human.h"
#include "process_support.h"
#include "test_support.h"

namespace {

inline constexpr uint32_t COLOURS[4] = {0xFF0000, 0x00FF00, 0xFFFF00, 0xDDF2DD};

// A virtual game controller; what SDL set on it lands in its fields.
struct VirtualPad {
  SDL_Joystick* joystick = nullptr;
  SDL_JoystickID id = -1;
  uint32_t led = 0;       // last colour set, 0xRRGGBB
  int player_index = -2;  // last player index set; -2: none
};

int SDLCALL set_led(void* userdata, Uint8 r, Uint8 g, Uint8 b) {
  static_cast<VirtualPad*>(userdata)->led = static_cast<uint32_t>(r) << 16 | static_cast<uint32_t>(g) << 8 | b;
  return 0;
}

void SDLCALL set_player_index(void* userdata, int player_index) {
  static_cast<VirtualPad*>(userdata)->player_index = player_index;
}

// Lets the backend pump its events (a wait of the program).
void pump() {
  platform::delay_ms(2);
}

int device_index_of(SDL_JoystickID id) {
  for (int i = 0; i < SDL_NumJoysticks(); ++i) {
    if (SDL_JoystickGetDeviceInstanceID(i) == id) {
      return i;
    }
  }
  return -1;
}

// Plugs in a controller named name; its product id (and so its identity and
// the name SDL's mapping gives it) comes from the name's last letter.
void plug(VirtualPad& pad, const char* name, bool then_pump = true) {
  SDL_VirtualJoystickDesc desc{};
  desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
  desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
  desc.naxes = SDL_CONTROLLER_AXIS_MAX;
  desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
  desc.vendor_id = 0x1234;
  desc.product_id = static_cast<Uint16>(0x5600 + name[std::strlen(name) - 1]);
  desc.name = name;
  desc.userdata = &pad;
  desc.SetLED = set_led;
  desc.SetPlayerIndex = set_player_index;
  const int index = SDL_JoystickAttachVirtualEx(&desc);
  ASSERT_GE(index, 0) << SDL_GetError();
  pad.joystick = SDL_JoystickOpen(index);
  ASSERT_NE(pad.joystick, nullptr) << SDL_GetError();
  pad.id = SDL_JoystickInstanceID(pad.joystick);
  if (then_pump) {
    pump();
  }
}

void unplug(VirtualPad& pad) {
  const int index = device_index_of(pad.id);
  ASSERT_GE(index, 0);
  SDL_JoystickClose(pad.joystick);
  ASSERT_EQ(SDL_JoystickDetachVirtual(index), 0) << SDL_GetError();
  pad.joystick = nullptr;
  pump();
}

void button(VirtualPad& pad, SDL_GameControllerButton b, bool down) {
  ASSERT_EQ(SDL_JoystickSetVirtualButton(pad.joystick, b, down ? 1 : 0), 0) << SDL_GetError();
  pump();
}

void tap(VirtualPad& pad, SDL_GameControllerButton b) {
  button(pad, b, true);
  button(pad, b, false);
}

void stick(VirtualPad& pad, int x, int y) {
  ASSERT_EQ(SDL_JoystickSetVirtualAxis(pad.joystick, SDL_CONTROLLER_AXIS_LEFTX, static_cast<Sint16>(x)), 0);
  ASSERT_EQ(SDL_JoystickSetVirtualAxis(pad.joystick, SDL_CONTROLLER_AXIS_LEFTY, static_cast<Sint16>(y)), 0);
  pump();
}

// Bits 1 << d of the player's four direction keys (0 up ... 3 left) held.
unsigned keys_held(int player) {
  unsigned bits = 0;
  for (int d = 0; d < 4; ++d) {
    const input::KeyCode key = input::key_bindings.keys[4 * player + d];
    if (key < input::KEY_STATE_SIZE && input::key_down[key]) {
      bits |= 1u << d;
    }
  }
  return bits;
}

// The title of the one window open.
std::string title() {
  for (Uint32 id = 1; id < 64; ++id) {
    if (SDL_Window* window = SDL_GetWindowFromID(id)) {
      return SDL_GetWindowTitle(window);
    }
  }
  return "(no window)";
}

class SdlPads : public ::testing::Test {
protected:
  void SetUp() override {
    test_support::fresh_machine();
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    std::string error;
    ASSERT_TRUE(platform::sdl::open_window(platform::sdl::Options{}, error)) << error;
    platform::set_pad_players(input::key_bindings.keys, COLOURS);
    input::install_keys(); // as in a match
  }
  void TearDown() override {
    for (VirtualPad* pad : {&a, &b, &c}) {
      if (pad->joystick) {
        unplug(*pad);
      }
    }
    input::remove_keys();
    platform::sdl::close_window();
  }
  VirtualPad a, b, c;
};

// The heading steer_human leaves after one look at the key state.
char steered(char heading) {
  display::FieldPos segs[4] = {};
  char dir = heading;
  snake::steer_human(segs, 4, dir, 0, 4);
  return dir;
}

TEST_F(SdlPads, DpadAndStickSteerThroughTheKeyStateAsTheKeysDo) {
  struct Case {
    const char* name;
    unsigned dpad;  // d-pad buttons held, 1 << direction
    int x, y;       // left stick
    char heading;
    unsigned keys;  // the player's keys that must be held
    char expected;  // the heading after the player's step
  };
  const Case cases[] = {
      {"nothing", 0, 0, 0, snake::DIR_RIGHT, 0, snake::DIR_RIGHT},
      {"d-pad up", 1, 0, 0, snake::DIR_RIGHT, 1, snake::DIR_UP},
      {"d-pad left and down: down is looked at first", 12, 0, 0, snake::DIR_RIGHT, 12, snake::DIR_DOWN},
      {"d-pad straight back", 8, 0, 0, snake::DIR_RIGHT, 8, snake::DIR_RIGHT},
      {"stick inside the dead zone", 0, 5000, -5000, snake::DIR_LEFT, 0, snake::DIR_LEFT},
      {"stick right, a little up", 0, 32000, -8000, snake::DIR_UP, 2, snake::DIR_RIGHT},
      {"stick diagonal up-right: up first", 0, 23000, -23000, snake::DIR_LEFT, 3, snake::DIR_UP},
      {"stick diagonal up-right heading down: up is straight back and hides right", 0, 23000, -23000,
       snake::DIR_DOWN, 3, snake::DIR_DOWN},
      {"stick diagonal down-left heading right: down", 0, -20000, 20000, snake::DIR_RIGHT, 12, snake::DIR_DOWN},
      {"stick full left", 0, -32768, 0, snake::DIR_UP, 8, snake::DIR_LEFT},
      {"d-pad up and stick down", 1, 0, 32767, snake::DIR_LEFT, 5, snake::DIR_UP},
  };
  plug(a, "Pad A");
  tap(a, SDL_CONTROLLER_BUTTON_A); // claims player 1
  const SDL_GameControllerButton dpad[4] = {SDL_CONTROLLER_BUTTON_DPAD_UP, SDL_CONTROLLER_BUTTON_DPAD_RIGHT,
                                            SDL_CONTROLLER_BUTTON_DPAD_DOWN, SDL_CONTROLLER_BUTTON_DPAD_LEFT};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int d = 0; d < 4; ++d) {
      button(a, dpad[d], (c.dpad >> d) & 1);
    }
    stick(a, c.x, c.y);
    EXPECT_EQ(keys_held(0), c.keys);
    const char by_pad = steered(c.heading);
    EXPECT_EQ(by_pad, c.expected);
    // The same keys held on the keyboard, the pad at rest.
    for (int d = 0; d < 4; ++d) {
      button(a, dpad[d], false);
    }
    stick(a, 0, 0);
    ASSERT_EQ(keys_held(0), 0u);
    SDL_Event event{};
    const SDL_Scancode arrows[4] = {SDL_SCANCODE_UP, SDL_SCANCODE_RIGHT, SDL_SCANCODE_DOWN, SDL_SCANCODE_LEFT};
    for (int pass = 0; pass < 2; ++pass) {
      for (int d = 0; d < 4; ++d) {
        if ((c.keys >> d) & 1) {
          event.type = pass == 0 ? SDL_KEYDOWN : SDL_KEYUP;
          event.key.state = pass == 0 ? SDL_PRESSED : SDL_RELEASED;
          event.key.keysym.scancode = arrows[d];
          SDL_PushEvent(&event);
        }
      }
      pump();
      if (pass == 0) {
        EXPECT_EQ(keys_held(0), c.keys);
        EXPECT_EQ(steered(c.heading), by_pad);
      }
    }
  }
}

TEST_F(SdlPads, SlotsGoByFirstButtonAndTheTitleAndLightsSaySo) {
  plug(a, "Pad A");
  plug(b, "Pad B");
  plug(c, "Pad C");
  stick(a, 32767, 0); // moving a stick claims nothing and presses nothing
  EXPECT_EQ(platform::pad_player(a.id), -1);
  EXPECT_EQ(keys_held(0), 0u);
  EXPECT_EQ(title(), "Zindrel");
  stick(a, 0, 0);

  tap(c, SDL_CONTROLLER_BUTTON_X);
  tap(a, SDL_CONTROLLER_BUTTON_DPAD_UP);
  tap(b, SDL_CONTROLLER_BUTTON_START);
  EXPECT_EQ(platform::pad_player(c.id), 0);
  EXPECT_EQ(platform::pad_player(a.id), 1);
  EXPECT_EQ(platform::pad_player(b.id), 2);
  EXPECT_EQ(title(), "Zindrel - player 1: Pad C, player 2: Pad A, player 3: Pad B");
  EXPECT_EQ(c.player_index, 0);
  EXPECT_EQ(a.player_index, 1);
  EXPECT_EQ(b.player_index, 2);
  EXPECT_EQ(c.led, COLOURS[0]);
  EXPECT_EQ(a.led, COLOURS[1]);
  EXPECT_EQ(b.led, COLOURS[2]);

  button(a, SDL_CONTROLLER_BUTTON_DPAD_RIGHT, true);
  button(c, SDL_CONTROLLER_BUTTON_DPAD_DOWN, true);
  EXPECT_EQ(keys_held(0), 4u);
  EXPECT_EQ(keys_held(1), 2u);
  EXPECT_EQ(keys_held(2), 0u);
  button(a, SDL_CONTROLLER_BUTTON_DPAD_RIGHT, false);
  button(c, SDL_CONTROLLER_BUTTON_DPAD_DOWN, false);
}

TEST_F(SdlPads, UnpluggingReleasesAtOnceAndPluggingInAgainGivesTheSlotBack) {
  plug(a, "Pad A");
  plug(b, "Pad B");
  tap(a, SDL_CONTROLLER_BUTTON_A);
  tap(b, SDL_CONTROLLER_BUTTON_A);
  button(a, SDL_CONTROLLER_BUTTON_DPAD_UP, true);
  stick(a, -32768, 0);
  button(a, SDL_CONTROLLER_BUTTON_BACK, true);
  ASSERT_EQ(keys_held(0), 9u);
  ASSERT_TRUE(input::key_down[input::KEY_ESC]);

  unplug(a); // pad B now has device index 0: it must still be pad B
  EXPECT_EQ(keys_held(0), 0u);
  EXPECT_FALSE(input::key_down[input::KEY_ESC]);
  EXPECT_EQ(title(), "Zindrel - player 1: Pad A (unplugged), player 2: Pad B");
  button(b, SDL_CONTROLLER_BUTTON_DPAD_LEFT, true);
  EXPECT_EQ(keys_held(1), 8u);
  EXPECT_EQ(keys_held(0), 0u);
  button(b, SDL_CONTROLLER_BUTTON_DPAD_LEFT, false);

  plug(c, "Pad C"); // a new pad does not take the unplugged pad's slot
  tap(c, SDL_CONTROLLER_BUTTON_A);
  EXPECT_EQ(platform::pad_player(c.id), 2);

  plug(a, "Pad A"); // a new instance id, the same device
  EXPECT_EQ(platform::pad_player(a.id), 0);
  EXPECT_EQ(a.player_index, 0);
  EXPECT_EQ(a.led, COLOURS[0]);
  EXPECT_EQ(title(), "Zindrel - player 1: Pad A, player 2: Pad B, player 3: Pad C");
  EXPECT_EQ(keys_held(0), 0u); // nothing is held from before
  button(a, SDL_CONTROLLER_BUTTON_DPAD_DOWN, true);
  EXPECT_EQ(keys_held(0), 4u);
  button(a, SDL_CONTROLLER_BUTTON_DPAD_DOWN, false);
}

TEST_F(SdlPads, ARebindingMovesThePad) {
  plug(a, "Pad A");
  plug(b, "Pad B");
  tap(a, SDL_CONTROLLER_BUTTON_A);
  tap(b, SDL_CONTROLLER_BUTTON_A);
  button(b, SDL_CONTROLLER_BUTTON_DPAD_UP, true);
  ASSERT_TRUE(input::key_down[17]); // W
  input::key_bindings.keys[4 * 1 + 0] = 16; // player 2's up becomes Q
  pump();
  EXPECT_FALSE(input::key_down[17]);
  EXPECT_TRUE(input::key_down[16]);
  button(b, SDL_CONTROLLER_BUTTON_DPAD_UP, false);
  EXPECT_FALSE(input::key_down[16]);
  // A binding no key can have presses nothing.
  input::key_bindings.keys[4 * 1 + 1] = 255;
  button(b, SDL_CONTROLLER_BUTTON_DPAD_RIGHT, true);
  EXPECT_FALSE(platform::pads_hold_key(255));
  EXPECT_EQ(keys_held(1), 0u);
  button(b, SDL_CONTROLLER_BUTTON_DPAD_RIGHT, false);
}

TEST_F(SdlPads, AKeyHeldByTheKeyboardAndAPadGoesUpWhenBothLetGo) {
  plug(a, "Pad A");
  tap(a, SDL_CONTROLLER_BUTTON_A);
  SDL_Event event{};
  event.type = SDL_KEYDOWN;
  event.key.state = SDL_PRESSED;
  event.key.keysym.scancode = SDL_SCANCODE_UP;
  SDL_PushEvent(&event);
  pump();
  button(a, SDL_CONTROLLER_BUTTON_DPAD_UP, true);
  event.type = SDL_KEYUP;
  event.key.state = SDL_RELEASED;
  SDL_PushEvent(&event);
  pump();
  EXPECT_EQ(keys_held(0), 1u);
  button(a, SDL_CONTROLLER_BUTTON_DPAD_UP, false);
  EXPECT_EQ(keys_held(0), 0u);
}

TEST_F(SdlPads, OnTheSetupScreenStartAndBackPressWhatTheKeyboardWould) {
  input::remove_keys(); // the ordinary queue, as on the setup screen
  plug(a, "Pad A");
  plug(b, "Pad B");
  tap(a, SDL_CONTROLLER_BUTTON_DPAD_UP); // claims player 1, presses nothing here
  stick(a, 0, 32767);
  stick(a, 0, 0);
  EXPECT_TRUE(platform::key_queue_empty());
  tap(a, SDL_CONTROLLER_BUTTON_START);
  EXPECT_EQ(platform::read_key(), '1'); // one pad steers: a match for one
  tap(b, SDL_CONTROLLER_BUTTON_START);  // claims player 2 and starts
  EXPECT_EQ(platform::read_key(), '2');
  tap(b, SDL_CONTROLLER_BUTTON_BACK);
  EXPECT_EQ(platform::read_key(), 27);
  EXPECT_TRUE(platform::key_queue_empty());
  input::install_keys();
}

// In network play the first pad steers this machine's own player: with its
// own keys (here W D S A, not the game's player-1 arrows), shown as the
// game's player it is (player 2, green), and Start asks for a match of
// everyone there (three players). Out of network play, as before.
TEST_F(SdlPads, InNetworkPlayAPadSteersTheMachinesOwnPlayer) {
  plug(a, "Pad A");
  const int own_keys[4] = {17, 32, 31, 30};
  platform::pads_steer_network_player(1, own_keys, 3);
  tap(a, SDL_CONTROLLER_BUTTON_X);
  pump();
  EXPECT_EQ(title(), "Zindrel - player 2: Pad A");
  EXPECT_EQ(a.player_index, 1);
  EXPECT_EQ(a.led, COLOURS[1]);
  button(a, SDL_CONTROLLER_BUTTON_DPAD_UP, true);
  EXPECT_TRUE(input::key_down[17]);
  EXPECT_EQ(keys_held(0), 0u); // the arrows stay up
  button(a, SDL_CONTROLLER_BUTTON_DPAD_UP, false);
  EXPECT_FALSE(input::key_down[17]);
  input::remove_keys(); // the setup screen
  tap(a, SDL_CONTROLLER_BUTTON_START);
  EXPECT_EQ(platform::read_key(), '3');
  input::install_keys();

  platform::pads_steer_network_player(-1, own_keys, 0);
  pump();
  EXPECT_EQ(title(), "Zindrel - player 1: Pad A");
  EXPECT_EQ(a.led, COLOURS[0]);
  button(a, SDL_CONTROLLER_BUTTON_DPAD_UP, true);
  EXPECT_EQ(keys_held(0), 1u);
  button(a, SDL_CONTROLLER_BUTTON_DPAD_UP, false);
}

// In network play the machine is one player, and every pad steers it,
// whichever is picked up: the second pad too presses the machine's own
// keys (I L K J here, neither player 1's nor player 2's), and both show as
// the game's player it is (player 2, green; SDL gives a player's number to
// one pad only, the other gets another). A key both pads hold goes up
// when the last lets go; the second pad's Start asks for the match of
// everyone there. Out of network play they are players 1 and 2 again.
TEST_F(SdlPads, InNetworkPlayEveryPadSteersTheMachinesOwnPlayer) {
  plug(a, "Pad A");
  plug(b, "Pad B");
  const int own_keys[4] = {23, 38, 37, 36};
  platform::pads_steer_network_player(1, own_keys, 3);
  tap(a, SDL_CONTROLLER_BUTTON_X);
  tap(b, SDL_CONTROLLER_BUTTON_X);
  pump();
  EXPECT_EQ(title(), "Zindrel - player 2: Pad A, Pad B");
  EXPECT_TRUE(a.player_index == 1 || b.player_index == 1) << a.player_index << " " << b.player_index;
  EXPECT_EQ(a.led, COLOURS[1]);
  EXPECT_EQ(b.led, COLOURS[1]);
  button(b, SDL_CONTROLLER_BUTTON_DPAD_UP, true);
  EXPECT_TRUE(input::key_down[23]);
  EXPECT_EQ(keys_held(0) | keys_held(1), 0u); // the game's players' own keys stay up
  stick(b, 32767, 0);
  EXPECT_TRUE(input::key_down[38]);
  stick(b, 0, 0);
  button(a, SDL_CONTROLLER_BUTTON_DPAD_UP, true);
  button(b, SDL_CONTROLLER_BUTTON_DPAD_UP, false);
  EXPECT_TRUE(input::key_down[23]); // pad A still holds it
  button(a, SDL_CONTROLLER_BUTTON_DPAD_UP, false);
  EXPECT_FALSE(input::key_down[23]);
  input::remove_keys(); // the setup screen
  tap(b, SDL_CONTROLLER_BUTTON_START);
  EXPECT_EQ(platform::read_key(), '3');
  input::install_keys();

  platform::pads_steer_network_player(-1, own_keys, 0);
  pump();
  EXPECT_EQ(title(), "Zindrel - player 1: Pad A, player 2: Pad B");
  EXPECT_EQ(a.led, COLOURS[0]);
  EXPECT_EQ(b.led, COLOURS[1]);
  button(b, SDL_CONTROLLER_BUTTON_DPAD_UP, true);
  EXPECT_EQ(keys_held(1), 1u);
  button(b, SDL_CONTROLLER_BUTTON_DPAD_UP, false);
}

// A joystick SDL has no mapping for becomes a pad through the user's file.
TEST(SdlPadMappings, AMappingsFileMakesAJoystickAPad) {
  test_support::fresh_machine();
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  SDL_VirtualJoystickDesc desc{};
  desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
  desc.type = SDL_JOYSTICK_TYPE_UNKNOWN;
  desc.naxes = 2;
  desc.nbuttons = 8;
  desc.vendor_id = 0x4321;
  desc.product_id = 0x8765;
  desc.name = "Odd Stick";
  std::string error;
  platform::sdl::Options options;
  ASSERT_TRUE(platform::sdl::open_window(options, error)) << error;
  char guid[64];
  int index = SDL_JoystickAttachVirtualEx(&desc);
  ASSERT_GE(index, 0) << SDL_GetError();
  SDL_JoystickGetGUIDString(SDL_JoystickGetDeviceGUID(index), guid, sizeof(guid));
  EXPECT_FALSE(SDL_IsGameController(index));
  SDL_JoystickDetachVirtual(index);
  platform::sdl::close_window();

  const std::string dir = test_support::make_temp_dir();
  const std::string file = dir + "/gamecontrollerdb.txt";
  const std::string line = std::string("# a comment\n") + guid +
                           ",Mapped Stick,a:b0,back:b1,start:b2,dpup:b3,dpright:b4,dpdown:b5,dpleft:b6,"
                           "leftx:a0,lefty:a1,platform:Linux,\n";
  test_support::write_bytes(file, std::vector<uint8_t>(line.begin(), line.end()));
  options.pad_mappings = file;
  ASSERT_TRUE(platform::sdl::check_options(options, error)) << error;
  ASSERT_TRUE(platform::sdl::open_window(options, error)) << error;
  platform::set_pad_players(input::key_bindings.keys, COLOURS);
  input::install_keys();
  index = SDL_JoystickAttachVirtualEx(&desc);
  ASSERT_GE(index, 0) << SDL_GetError();
  EXPECT_TRUE(SDL_IsGameController(index));
  SDL_Joystick* joystick = SDL_JoystickOpen(index);
  const SDL_JoystickID id = SDL_JoystickInstanceID(joystick);
  pump();
  SDL_JoystickSetVirtualButton(joystick, 4, 1); // mapped as d-pad right
  pump();
  EXPECT_EQ(platform::pad_player(id), 0);
  EXPECT_EQ(keys_held(0), 2u);
  EXPECT_EQ(title(), "Zindrel - player 1: Mapped Stick");
  SDL_JoystickClose(joystick);
  SDL_JoystickDetachVirtual(device_index_of(id));
  pump();
  EXPECT_EQ(keys_held(0), 0u);
  input::remove_keys();
  platform::sdl::close_window();
}

// ---- A whole run steered by a pad ---------------------------------------------

struct PadStep;

struct Drive {
  platform::Backend inner;
  VirtualPad pad;
  VirtualPad second; // plugged in when the steps use it
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point phase_start;
  int phase = 0;
  std::vector<std::pair<uint64_t, uint64_t>> states; // (wait, state hash) at the start of every wait
  const std::vector<PadStep>* steps = nullptr; // what the pad does
};

Drive drive;

void set_button(SDL_Joystick* pad, SDL_GameControllerButton b, bool down) {
  SDL_JoystickSetVirtualButton(pad, b, down ? 1 : 0);
}

// One step of a pad's play: once its wait is over (a time since the step
// before, or the match's start or end), the pad's button goes down or up
// and its stick moves.
struct PadStep {
  enum Wait { AFTER, IN_MATCH, OUT_OF_MATCH } wait;
  int ms;                          // AFTER: since the step before
  int button;                      // an SDL_GameControllerButton, or -1
  bool down;
  int stick_x = NO_STICK;          // the left stick's x, or NO_STICK: as it is
  int pad = 0;                     // 0: the first pad, 1: the second
  static constexpr int NO_STICK = 1 << 20;
};

// Plays on the pad alone: Start (a match for one), the d-pad down, the stick
// left, Back held until the match ends, then Back on the setup screen.
const std::vector<PadStep> PLAY_ALONE = {
    {PadStep::AFTER, 300, SDL_CONTROLLER_BUTTON_START, true},
    {PadStep::AFTER, 100, SDL_CONTROLLER_BUTTON_START, false},
    {PadStep::IN_MATCH, 0, -1, false},
    {PadStep::AFTER, 3800, SDL_CONTROLLER_BUTTON_DPAD_DOWN, true},
    {PadStep::AFTER, 300, SDL_CONTROLLER_BUTTON_DPAD_DOWN, false},
    {PadStep::AFTER, 300, -1, false, -32000},
    {PadStep::AFTER, 300, SDL_CONTROLLER_BUTTON_BACK, true, 0},
    {PadStep::OUT_OF_MATCH, 0, SDL_CONTROLLER_BUTTON_BACK, false},
    {PadStep::AFTER, 500, SDL_CONTROLLER_BUTTON_BACK, true},
    {PadStep::AFTER, 100, SDL_CONTROLLER_BUTTON_BACK, false},
};

// Plays player 2 of a room on two pads: the first's first press (the
// d-pad, on the setup screen, where it presses nothing) gives it its
// player; in the owner's match the second pad, picked up, turns up; back on
// the setup screen, the first pad's Back (Esc) leaves.
const std::vector<PadStep> PLAY_IN_A_ROOM = {
    {PadStep::AFTER, 300, SDL_CONTROLLER_BUTTON_DPAD_DOWN, true},
    {PadStep::AFTER, 100, SDL_CONTROLLER_BUTTON_DPAD_DOWN, false},
    {PadStep::IN_MATCH, 0, -1, false},
    // past the match's start delay
    {PadStep::AFTER, 2000, SDL_CONTROLLER_BUTTON_DPAD_UP, true, PadStep::NO_STICK, 1},
    {PadStep::AFTER, 300, SDL_CONTROLLER_BUTTON_DPAD_UP, false, PadStep::NO_STICK, 1},
    {PadStep::OUT_OF_MATCH, 0, -1, false},
    {PadStep::AFTER, 500, SDL_CONTROLLER_BUTTON_BACK, true},
    {PadStep::AFTER, 100, SDL_CONTROLLER_BUTTON_BACK, false},
};

// The pad's next step (drive.steps), if its wait is over.
void play_step() {
  const auto now = std::chrono::steady_clock::now();
  if (drive.phase < static_cast<int>(drive.steps->size())) {
    const PadStep& step = (*drive.steps)[static_cast<size_t>(drive.phase)];
    const bool graphics = platform::video_mode() == platform::MODE_GRAPHICS;
    const bool due = step.wait == PadStep::IN_MATCH       ? graphics
                     : step.wait == PadStep::OUT_OF_MATCH ? !graphics
                                                          : now - drive.phase_start > std::chrono::milliseconds(step.ms);
    if (due) {
      SDL_Joystick* pad = step.pad == 1 ? drive.second.joystick : drive.pad.joystick;
      if (step.stick_x != PadStep::NO_STICK) {
        SDL_JoystickSetVirtualAxis(pad, SDL_CONTROLLER_AXIS_LEFTX, static_cast<Sint16>(step.stick_x));
      }
      if (step.button >= 0) {
        set_button(pad, static_cast<SDL_GameControllerButton>(step.button), step.down);
      }
      ++drive.phase;
      drive.phase_start = now;
    }
  }
  if (now - drive.start > std::chrono::seconds(40)) {
    platform::request_shutdown(); // never hang: the checks below then fail
  }
}

void note_wait() {
  drive.states.emplace_back(platform::wait_count(), platform::replay::state_hash());
  play_step();
}

void driven_sleep(int ms) {
  note_wait();
  drive.inner.sleep_ms(ms);
}
void driven_wait_event() {
  note_wait();
  drive.inner.wait_event();
}
void driven_poll() {
  note_wait();
  drive.inner.poll();
}

// Plugs in the pad and puts the driven backend over the window's: from
// the program's first wait (which sees the pad arrive) on, the pad plays
// steps and every wait's state is noted.
void start_driving(const std::vector<PadStep>& steps) {
  drive = Drive{};
  plug(drive.pad, "Pad A", false);
  for (const PadStep& step : steps) {
    if (step.pad == 1 && !drive.second.joystick) {
      plug(drive.second, "Pad B", false);
    }
  }
  drive.inner = platform::current_backend();
  platform::Backend driven = drive.inner;
  driven.sleep_ms = driven_sleep;
  driven.wait_event = driven_wait_event;
  driven.poll = driven_poll;
  platform::set_backend(driven);
  drive.steps = &steps;
  drive.start = drive.phase_start = std::chrono::steady_clock::now();
}

// The recording played back by zindrel-headless: how many of its waits
// began with the screen the driven run had at that wait. Every wait must
// agree; with run_left the run may have stopped before the recording's end.
size_t waits_as_played(const std::string& recording, bool run_left) {
  const auto played = test_support::run_headless("", {"--replay", recording, "--state-log", "state.log"});
  EXPECT_EQ(played.status, 0) << played.err;
  std::istringstream log(test_support::read_text(played.dir + "/state.log"));
  std::string line;
  size_t compared = 0;
  size_t at = 0;
  while (std::getline(log, line)) {
    unsigned long long wait = 0;
    unsigned long long ms = 0;
    unsigned long long hash = 0;
    if (std::sscanf(line.c_str(), "%llu %llu %llx", &wait, &ms, &hash) != 3) {
      continue; // the end line
    }
    while (at < drive.states.size() && drive.states[at].first < wait) {
      ++at;
    }
    if (at == drive.states.size()) {
      EXPECT_TRUE(run_left) << "the run saw no wait " << wait;
      break;
    }
    if (drive.states[at].first != wait || drive.states[at].second != hash) {
      ADD_FAILURE() << "wait " << wait << " differs";
      break;
    }
    ++compared;
  }
  return compared;
}

TEST(SdlPadProgram, ARunSteeredByAPadPlaysBackExactlyWithoutAPad) {
  const std::string dir = test_support::make_temp_dir();
  char old_dir[4096];
  ASSERT_NE(getcwd(old_dir, sizeof(old_dir)), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  test_support::fresh_machine();
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  platform::replay::Args args;
  args.record_path = dir + "/pad.zrp";
  std::string error;
  ASSERT_TRUE(platform::replay::prepare(args, error)) << error;
  ASSERT_TRUE(platform::sdl::open_window(platform::sdl::Options{}, error)) << error;
  start_driving(PLAY_ALONE);
  platform::replay::begin();
  const int status = platform::replay::finish(app::zindrel_main(), "zindrel");
  SDL_JoystickClose(drive.pad.joystick);
  SDL_JoystickDetachVirtual(device_index_of(drive.pad.id));
  platform::sdl::close_window();
  platform::replay::reset_replay();
  ASSERT_EQ(chdir(old_dir), 0);
  ASSERT_EQ(status, 0);
  ASSERT_GE(drive.phase, 9) << "the run did not go through every step";
  EXPECT_EQ(drive.pad.player_index, 0);
  EXPECT_EQ(drive.pad.led, 0xFF0000u) << "player 1's snake is red";

  // The recording holds the pad's keys: "1", grey down and left, Esc.
  platform::replay::Recording recording;
  ASSERT_TRUE(platform::replay::load(args.record_path, recording, error)) << error;
  std::vector<int> pressed;
  for (const auto& record : recording.records) {
    if (record.kind == platform::replay::Record::KEY_DOWN) {
      pressed.push_back(record.key);
    }
  }
  EXPECT_EQ(pressed, (std::vector<int>{2, 208, 203, 1, 1}));

  // Played back without a pad: the same screen at every wait.
  EXPECT_GT(waits_as_played(args.record_path, false), 200u);
}

// ---- A pad in a room --------------------------------------------------------

// The first line of the file that holds text, once it does (within 10 s),
// from text on; "" if it never does.
std::string line_from(const std::string& path, const std::string& text) {
  for (int tries = 0; tries < 200; ++tries) {
    const std::string all = test_support::read_text(path);
    const size_t at = all.find(text);
    const size_t end = at == std::string::npos ? at : all.find('\n', at);
    if (end != std::string::npos) {
      return all.substr(at, end - at);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}

// The window joins a room of a real zindrel-server by its invite link, as
// `zindrel --join LINK` does, with two pads: either steers the window's
// snake (player 2), both show that player, the first's Back leaves the
// room, and the window's run is the room's.
TEST(SdlPadProgram, APadSteersTheWindowsSnakeInARoom) {
  const std::string dir = test_support::make_temp_dir();
  for (const char* sub : {"/site", "/rec", "/owner", "/window"}) {
    ASSERT_EQ(::mkdir((dir + sub).c_str(), 0755), 0);
  }
  test_support::write_bytes(dir + "/site/index.html", {'<', 'p', '>'});
  const pid_t server = test_support::start_program({ZINDREL_SERVER, "--port", "0", "--bind", "127.0.0.1", "--web-dir",
                                                   dir + "/site", "--record-dir", dir + "/rec"},
                                                  dir, dir + "/out.txt", dir + "/err.txt");
  const std::string url = line_from(dir + "/out.txt", "http://");
  ASSERT_NE(url, "") << test_support::read_text(dir + "/err.txt");
  // The owner starts a match of two, ends it (Esc held), and, alone again,
  // ends the game.
  const std::string script = "1500 press 2\n1600 release 2\n6000 press Esc\n6300 release Esc\n"
                             "9000 press Esc\n9100 release Esc\n";
  test_support::write_bytes(dir + "/owner/script.txt", std::vector<uint8_t>(script.begin(), script.end()));
  const pid_t owner = test_support::start_headless({"--new-room", url, "--script", "script.txt"}, dir + "/owner",
                                                   dir + "/owner/out.txt", dir + "/owner/err.txt");
  std::string link = line_from(dir + "/owner/err.txt", "invite others with ");
  ASSERT_NE(link, "") << test_support::read_text(dir + "/owner/err.txt");
  link = link.substr(link.find("http://"));
  link = link.substr(0, link.find_first_of(" \t"));

  // The window's start of a network run (sdl_main), with a pad plugged in.
  // Its own key file binds its player 1 to W D S A, not to the room's
  // arrows: its pad steers with those, as its keyboard does.
  test_support::write_bytes(dir + "/window/" + input::KEY_FILE_NAME,
                            test_support::read_bytes(std::string(ZINDREL_TEST_DATA) + "/bindings_custom.cfg"));
  char old_dir[4096];
  ASSERT_NE(getcwd(old_dir, sizeof(old_dir)), nullptr);
  ASSERT_EQ(chdir((dir + "/window").c_str()), 0);
  test_support::fresh_machine();
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  platform::net::OptionReading reading;
  platform::net::Options net;
  std::string error;
  ASSERT_TRUE(platform::net::take_join(reading, link.c_str(), error)) << error;
  ASSERT_TRUE(platform::net::end_options(reading, net, error)) << error;
  platform::replay::Args args;
  args.record_path = dir + "/window/run.zrp";
  platform::net::Wiring wiring;
  wiring.show_title = platform::sdl::set_title;
  wiring.show_status = platform::sdl::set_net_status;
  programs::StartFault fault;
  ASSERT_TRUE(programs::start_run(net, args, wiring, fault)) << fault.message;
  ASSERT_TRUE(platform::sdl::open_window(platform::sdl::Options{}, error)) << error;
  start_driving(PLAY_IN_A_ROOM);
  platform::player_begin(false, false, 0.0);
  platform::net::begin();
  const std::string joined_title = title();
  const int program_status = app::zindrel_main();
  platform::player_end_run();
  const std::string last_title = title();
  const int status = programs::finish_run(program_status, "zindrel", platform::sdl::close_window);
  ASSERT_EQ(chdir(old_dir), 0);
  EXPECT_EQ(status, 0);
  EXPECT_GE(drive.phase, 7) << "the run did not go through every step"; // Back down left it
  EXPECT_NE(joined_title.find("player 2 here"), std::string::npos) << joined_title;
  // The pads show the player they steer: player 2, green.
  EXPECT_NE(last_title.find("player 2: Pad A, Pad B"), std::string::npos) << last_title;
  EXPECT_TRUE(drive.pad.player_index == 1 || drive.second.player_index == 1)
      << drive.pad.player_index << " " << drive.second.player_index;
  EXPECT_EQ(drive.pad.led, 0x00FF00u);
  EXPECT_EQ(drive.second.led, 0x00FF00u);

  EXPECT_EQ(test_support::wait_for_exit(owner, std::chrono::seconds(30)), 0)
      << test_support::read_text(dir + "/owner/err.txt");
  // The owner's Esc, alone, ended the room, which wrote its recording.
  for (int tries = 0; tries < 100 && test_support::read_text(dir + "/err.txt").find(" closed") == std::string::npos;
       ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(server, SIGTERM);
  test_support::wait_for_exit(server, std::chrono::seconds(20));
  const std::vector<std::string> records = test_support::folder_entries(dir + "/rec");
  ASSERT_EQ(records.size(), 1u) << test_support::read_text(dir + "/err.txt");
  const std::string room = dir + "/rec/" + records[0];

  // The second pad's up went into the room as player 2's up (W), nothing
  // as player 1's arrows (which the room binds player 1 to, and which the
  // window would have ignored).
  platform::replay::Recording recording;
  ASSERT_TRUE(platform::replay::load(room, recording, error)) << error;
  int ups = 0;
  int arrows = 0;
  for (const auto& record : recording.records) {
    if (record.kind == platform::replay::Record::KEY_DOWN) {
      ups += record.key == 17 ? 1 : 0;
      arrows += record.key >= 200 ? 1 : 0;
    }
  }
  EXPECT_EQ(ups, 1);
  EXPECT_EQ(arrows, 0);
  // The room's recording, played back, shows the window's screen at every
  // wait the window played.
  EXPECT_GT(waits_as_played(room, true), 200u);
}

} // namespace
