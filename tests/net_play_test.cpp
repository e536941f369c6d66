// Network play end to end: real zindrel-headless processes on 127.0.0.1,
// each with its own script and folder, a host and its peers. Every peer's
// state log must agree with the host's at every wait (same waits, same
// screens; the times differ), and every recording of one game is the same.

#include <arpa/inet.h>
#include <enet/enet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/link.h"
#include "platform/net/protocol.h"
#include "platform/net/rules_fingerprint.h"
#include "platform/replay/replay.h"
#include "net_relay.h"
#include "raw_peer.h"
#include "process_support.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using platform::replay::Record;
using test_support::RawPeer;
using test_support::read_text;

// A UDP port on 127.0.0.1 that nothing is bound to just now.
uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t size = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// One line of a state log: the wait (or "end" and the status) and the screen's hash.
struct LogLine {
  std::string wait;
  std::string state;
  bool operator==(const LogLine& o) const { return wait == o.wait && state == o.state; }
};

struct Timed {
  uint64_t ms = 0;
  std::string wait;
};

std::vector<LogLine> state_log(const std::string& path, std::vector<Timed>* times = nullptr) {
  std::vector<LogLine> lines;
  std::istringstream in(read_text(path));
  std::string first, second, state, chain;
  while (in >> first >> second >> state >> chain) {
    lines.push_back(first == "end" ? LogLine{"end " + second, state} : LogLine{first, state});
    if (times && first != "end") {
      times->push_back(Timed{std::stoull(second), first});
    }
  }
  return lines;
}

// The player keys of the built-in bindings, by slot: up, right, down, left.
inline constexpr int KEY_F2 = 60;

inline constexpr int SLOT_KEYS[4][4] = {
    {200, 205, 208, 203}, // player 1: arrows
    {17, 32, 31, 30},     // player 2: W D S A
    {23, 38, 37, 36},     // player 3: I L K J
    {72, 77, 76, 75},     // player 4: keypad 8 6 5 4
};

class NetPlay : public ::testing::Test {
protected:
  std::string dir = test_support::make_temp_dir();
  uint16_t port = free_port();
  std::map<std::string, pid_t> running;

  void TearDown() override {
    for (auto& [name, pid] : running) {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
      }
    }
  }

  std::string folder(const std::string& name) { return dir + "/" + name; }

  // Starts a peer named name in its own folder with its script; it keeps a
  // state log and a recording there.
  pid_t start(const std::string& name, const std::string& script, std::vector<std::string> args,
              const std::vector<uint8_t>& key_file = {}) {
    const std::string home = folder(name);
    ::mkdir(home.c_str(), 0755);
    test_support::write_bytes(home + "/script.txt", std::vector<uint8_t>(script.begin(), script.end()));
    if (!key_file.empty()) {
      test_support::write_bytes(home + "/zindrel.cfg", key_file);
    }
    args.insert(args.end(), {"--script", "script.txt", "--state-log", "state.log", "--record", "run.zrp"});
    const pid_t pid = test_support::start_headless(args, home, home + "/out.txt", home + "/err.txt");
    running[name] = pid;
    return pid;
  }

  pid_t host(const std::string& script, std::vector<std::string> extra = {},
             const std::vector<uint8_t>& key_file = {}) {
    std::vector<std::string> args = {"--host", std::to_string(port), "--seed", "11"};
    args.insert(args.end(), extra.begin(), extra.end());
    const pid_t pid = start("host", script, args, key_file);
    await_line("host", "hosting on port");
    return pid;
  }

  pid_t guest(const std::string& name, const std::string& script, std::vector<std::string> extra = {},
              const std::vector<uint8_t>& key_file = {}) {
    std::vector<std::string> args = {"--join", "127.0.0.1:" + std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    return start(name, script, args, key_file);
  }

  int finish(const std::string& name, std::chrono::milliseconds limit = 30s) {
    const int status = test_support::wait_for_exit(running[name], limit);
    running[name] = 0;
    return status;
  }

  std::string err(const std::string& name) { return read_text(folder(name) + "/err.txt"); }

  // Waits (limit at most) until the peer's messages hold text.
  bool await_line(const std::string& name, const std::string& text, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (err(name).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) {
        return false;
      }
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // Waits until the peer says it joined (slots go in the order of joining).
  void await_joined(const std::string& name) { await_line(name, "join"); }
  std::vector<LogLine> log(const std::string& name) { return state_log(folder(name) + "/state.log"); }

  platform::replay::Recording recording(const std::string& name) {
    platform::replay::Recording run;
    std::string error;
    EXPECT_TRUE(platform::replay::load(folder(name) + "/run.zrp", run, error)) << name << ": " << error;
    return run;
  }

  // Every line of the peer's log is the host's line for the same wait.
  void expect_agrees(const std::string& name) {
    const std::vector<LogLine> host_log = log("host");
    const std::vector<LogLine> peer_log = log(name);
    ASSERT_GT(host_log.size(), 100u);
    ASSERT_EQ(peer_log.size(), host_log.size()) << name << "\n" << err(name);
    for (size_t i = 0; i < host_log.size(); ++i) {
      ASSERT_EQ(peer_log[i], host_log[i]) << name << " differs at line " << i + 1;
    }
    EXPECT_EQ(test_support::read_bytes(folder(name) + "/run.zrp"), test_support::read_bytes(folder("host") + "/run.zrp"))
        << name << "'s recording differs from the host's";
  }

  // How often the host's recording has each key pressed.
  std::map<int, int> presses(const std::string& name = "host") {
    std::map<int, int> count;
    for (const Record& r : recording(name).records) {
      if (r.kind == Record::KEY_DOWN) {
        ++count[r.key];
      }
    }
    return count;
  }
};

// Scripted peers press their keys from here on: the match's first tick
// comes some 3.8 s after the host's key (the setup screen's fade and the
// match's start delay).
inline constexpr int MATCH_MS = 4200;

// A host script: a match of `players` from 0.5 s, Esc held at `end_ms`, and
// quitting from the setup screen after its fade.
std::string host_script(int players, int end_ms) {
  return "500 press " + std::to_string(players) + "\n600 release " + std::to_string(players) + "\n" +
         std::to_string(end_ms) + " press Esc\n" + std::to_string(end_ms + 300) + " release Esc\n" +
         std::to_string(end_ms + 1500) + " press Esc\n" + std::to_string(end_ms + 1600) + " release Esc\n";
}

// A peer's script: its arrows, down then left, during the match.
std::string arrows_script(int from_ms) {
  return std::to_string(from_ms) + " press Down\n" + std::to_string(from_ms + 100) + " release Down\n" +
         std::to_string(from_ms + 600) + " press Left\n" + std::to_string(from_ms + 700) + " release Left\n";
}

TEST_F(NetPlay, TwoPeersAgreeAtEveryWaitAndTheGuestSteersPlayerTwo) {
  // Player 2 is a computer player until the guest takes the slot.
  // The guest joins on the setup screen, after the host's F2: the host
  // starts the match 2 s after its start, time enough for the guest's
  // start on a busy machine.
  host(std::string("100 press F2\n150 release F2\n") +
       "2000 press 2\n2100 release 2\n8000 press Esc\n8300 release Esc\n9500 press Esc\n9600 release Esc\n");
  std::this_thread::sleep_for(500ms);
  guest("guest", arrows_script(MATCH_MS + 1500));
  ASSERT_TRUE(await_line("guest", "joined", 1200ms)) << err("guest");
  ASSERT_EQ(finish("host"), 0) << err("host");
  ASSERT_EQ(finish("guest"), 0) << err("guest");
  expect_agrees("guest");
  EXPECT_NE(err("guest").find("joined 127.0.0.1:" + std::to_string(port) + " as player 2"), std::string::npos);
  EXPECT_NE(err("guest").find("the host ended the game"), std::string::npos);
  // The guest's arrows became player 2's keys on the host, and nothing else.
  std::map<int, int> keys = presses();
  EXPECT_EQ(keys[SLOT_KEYS[1][2]], 1);
  EXPECT_EQ(keys[SLOT_KEYS[1][3]], 1);
  EXPECT_EQ(keys[SLOT_KEYS[0][2]], 0);
  EXPECT_EQ(keys[KEY_F2], 2); // the host's, and the host's again for the guest
  // The guest's recording plays back as the game went; without the
  // guest's keys the same run shows other screens: they steered.
  const test_support::RunResult replayed =
      test_support::run_headless("", {"--replay", folder("guest") + "/run.zrp", "--state-log", dir + "/replay.log"});
  EXPECT_EQ(replayed.status, 0) << replayed.err;
  EXPECT_EQ(state_log(dir + "/replay.log"), log("host"));
  platform::replay::Recording without = recording("host");
  std::vector<Record> kept;
  for (const Record& r : without.records) {
    if (r.key != SLOT_KEYS[1][2] && r.key != SLOT_KEYS[1][3]) {
      kept.push_back(r);
    }
  }
  without.records = kept;
  std::string error;
  ASSERT_TRUE(platform::replay::save(dir + "/without.zrp", without, error)) << error;
  test_support::run_headless("", {"--replay", dir + "/without.zrp", "--state-log", dir + "/without.log"});
  EXPECT_NE(state_log(dir + "/without.log"), log("host"));
}

TEST_F(NetPlay, FourPeersEachSteerTheirOwnPlayer) {
  host(host_script(4, 6500));
  // The third guest steers with its own key file: player 1 on I J K L.
  std::vector<uint8_t> key_file = {23, 38, 37, 36, 17, 32, 31, 30, 200, 205, 208, 203, 72, 77, 76, 75};
  uint16_t sum = 0;
  for (uint8_t k : key_file) {
    sum = static_cast<uint16_t>(sum + k);
  }
  key_file.push_back(static_cast<uint8_t>(sum));
  key_file.push_back(static_cast<uint8_t>(sum >> 8));
  guest("guest2", arrows_script(MATCH_MS));
  await_joined("guest2");
  guest("guest3", arrows_script(MATCH_MS));
  await_joined("guest3");
  guest("guest4", "4200 press K\n4300 release K\n4800 press J\n4900 release J\n5000 press Down\n", {}, key_file);
  ASSERT_EQ(finish("host"), 0) << err("host");
  for (const char* name : {"guest2", "guest3", "guest4"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(finish(name), 0) << err(name);
    expect_agrees(name);
  }
  EXPECT_NE(err("guest4").find("as player 4"), std::string::npos) << err("guest4");
  std::map<int, int> keys = presses();
  for (int slot = 1; slot < 4; ++slot) {
    SCOPED_TRACE(slot + 1);
    EXPECT_EQ(keys[SLOT_KEYS[slot][2]], 1); // down
    EXPECT_EQ(keys[SLOT_KEYS[slot][3]], 1); // left
  }
  EXPECT_EQ(keys[SLOT_KEYS[3][0]], 0); // guest 4's arrow Down is no key of its own
}

// A key file: the given keys for players 1-4 (up, right, down, left) and
// its checksum.
std::vector<uint8_t> key_file_of(const std::vector<uint8_t>& keys) {
  std::vector<uint8_t> file = keys;
  uint16_t sum = 0;
  for (uint8_t k : keys) {
    sum = static_cast<uint16_t>(sum + k);
  }
  file.push_back(static_cast<uint8_t>(sum));
  file.push_back(static_cast<uint8_t>(sum >> 8));
  return file;
}

TEST_F(NetPlay, GuestsKeysNeverReachTheHostsSetupScreenOrKeyDialog) {
  // The host binds player 2 to 4, B, R and C: on the setup screen they
  // start a four-player match, switch the blocks and the reverse option on,
  // and open the key dialog.
  const std::vector<uint8_t> keys = key_file_of({200, 205, 208, 203, 5, 48, 19, 46, 23, 38, 37, 36, 72, 77, 76, 75});
  const std::string guest_keys = "1500 press Up\n1550 release Up\n1800 press Right\n1850 release Right\n"
                                 "2100 press Down\n2150 release Down\n2400 press Left\n2450 release Left\n";
  struct Case {
    const char* name;
    std::string host_script;
    uint8_t player1_up; // in the host's key file afterwards
    int own_presses;    // of player 2's keys by the host's own keyboard
  };
  const Case cases[] = {
      {"the setup screen and its options", "4000 press Esc\n4100 release Esc\n", 200, 0},
      // The host redefines player 1 as Q W E T while the guest presses.
      {"the key dialog",
       "300 press C\n350 release C\n400 press 1\n450 release 1\n3000 press Q\n3050 release Q\n3400 press W\n"
       "3450 release W\n3800 press E\n3850 release E\n4200 press T\n4250 release T\n4700 press Esc\n"
       "4750 release Esc\n5200 press Esc\n5300 release Esc\n",
       16, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    port = free_port();
    host(c.host_script, {}, keys);
    guest("guest", guest_keys);
    ASSERT_TRUE(await_line("guest", "joined", 3s)) << err("guest");
    ASSERT_EQ(finish("host"), 0) << err("host");
    finish("guest");
    std::map<int, int> keys_down = presses();
    EXPECT_EQ(keys_down[5] + keys_down[48] + keys_down[19] + keys_down[46], c.own_presses);
    EXPECT_EQ(test_support::read_bytes(folder("host") + "/zindrel.cfg")[0], c.player1_up);
  }
}

TEST_F(NetPlay, PeerJoiningMidMatchCatchesUpAndAgrees) {
  host(host_script(2, 7000));
  guest("guest", arrows_script(MATCH_MS));
  std::this_thread::sleep_for(5000ms); // well into the match
  guest("late", "100 press Down\n200 release Down\n", {"--watch"});
  ASSERT_EQ(finish("host"), 0) << err("host");
  ASSERT_EQ(finish("guest"), 0) << err("guest");
  ASSERT_EQ(finish("late"), 0) << err("late");
  expect_agrees("guest");
  expect_agrees("late");
  EXPECT_NE(err("late").find("watching the game"), std::string::npos) << err("late");
  EXPECT_EQ(presses()[SLOT_KEYS[1][2]], 1); // the spectator's Down went nowhere
}

TEST_F(NetPlay, ABigKeyFileAndALongBusyRunReachEveryPeerWhole) {
  // The host's key file is 20 KB (its read is part of the run), and a key
  // goes down and up every 4 ms for 7 s: the catch-up of a late spectator
  // is some 40 KB and comes in pieces.
  const std::string match = host_script(2, 9000);
  const size_t start_lines = match.find("9000");
  std::string script = match.substr(0, start_lines);
  for (int t = 1000; t < 8000; t += 4) {
    script += std::to_string(t) + " press X\n" + std::to_string(t + 2) + " release X\n";
  }
  script += match.substr(start_lines);
  host(script, {}, std::vector<uint8_t>(20000, 0x2D));
  guest("guest", arrows_script(MATCH_MS));
  ASSERT_TRUE(await_line("guest", "joined", 5s)) << err("guest") << err("host");
  std::this_thread::sleep_for(7000ms);
  guest("late", "", {"--watch"});
  ASSERT_EQ(finish("host"), 0) << err("host");
  ASSERT_EQ(finish("guest"), 0) << err("guest");
  ASSERT_EQ(finish("late"), 0) << err("late");
  expect_agrees("guest");
  expect_agrees("late");
  EXPECT_GT(presses()[45], 1000);
}

TEST_F(NetPlay, KilledGuestHasItsKeysReleasedAndItsPlaceKept) {
  host(host_script(3, 11000));
  // Held from the setup screen on: it goes down when the match starts
  // (some 4.3 s in), before the host can have found the guest dead.
  guest("guest", "1000 press Down\n");
  await_joined("guest");
  std::this_thread::sleep_for(3000ms);
  ::kill(running["guest"], SIGKILL);
  finish("guest");
  // The host gives a silent peer up within 5 s, and keeps its place for
  // its return: a new guest gets the next one.
  ASSERT_TRUE(await_line("host", "player 2 (127.0.0.1", 8s)) << err("host");
  guest("again", arrows_script(300));
  ASSERT_EQ(finish("host"), 0) << err("host");
  ASSERT_EQ(finish("again"), 0) << err("again");
  EXPECT_NE(err("host").find("left; its place is kept"), std::string::npos) << err("host");
  EXPECT_NE(err("again").find("as player 3"), std::string::npos) << err("again");
  expect_agrees("again");
  // S went down once for the killed guest and came up without it; the
  // second guest's Down pressed player 3's.
  std::map<int, int> ups;
  for (const Record& r : recording("host").records) {
    ups[r.key] += r.kind == Record::KEY_UP ? 1 : 0;
  }
  std::map<int, int> downs = presses();
  EXPECT_EQ(downs[SLOT_KEYS[1][2]], 1);
  EXPECT_EQ(ups[SLOT_KEYS[1][2]], 1);
  EXPECT_EQ(downs[SLOT_KEYS[2][2]], 1);
}

TEST_F(NetPlay, AGuestCutOffForSecondsComesBackIntoItsOwnPlace) {
  // The line goes dead for 6 s in the match (longer than the 2-5 s after
  // which both sides give the connection up); the guest comes back by
  // itself, as player 2 again, and its screen agrees with the host's.
  const uint16_t relay_port = free_port();
  test_support::Relay relay(relay_port, port, 5000, 0, 0);
  host(host_script(2, 16000));
  start("guest", arrows_script(MATCH_MS) + "13000 press Right\n13100 release Right\n",
        {"--join", "127.0.0.1:" + std::to_string(relay_port)});
  ASSERT_TRUE(await_line("guest", "joined", 5s)) << err("guest");
  std::this_thread::sleep_for(5000ms);
  relay.set_loss(100);
  std::this_thread::sleep_for(6000ms);
  relay.set_loss(0);
  ASSERT_EQ(finish("host"), 0) << err("host");
  ASSERT_EQ(finish("guest"), 0) << err("guest") << err("host");
  EXPECT_NE(err("guest").find("came back into the game"), std::string::npos) << err("guest");
  EXPECT_NE(err("host").find("came back as player 2"), std::string::npos) << err("host");
  expect_agrees("guest");
  EXPECT_EQ(presses()[SLOT_KEYS[1][1]], 1); // its Right after it came back
}

TEST_F(NetPlay, AStoppedGuestLeavesAtOnceTellsTheHostAndEndsAsItself) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    port = free_port();
    host(host_script(2, 9000));
    guest("guest", "1000 press Down\n"); // held when it stops
    await_joined("guest");
    std::this_thread::sleep_for(2500ms);
    ::kill(running["guest"], signal);
    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_EQ(finish("guest", 15s), 0) << err("guest");
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 2s);
    // Told, the host lets the player go at once; untold, it would take
    // ENet's 5 s to give a silent peer up.
    EXPECT_TRUE(await_line("host", "player 2 (127.0.0.1", 3s)) << err("host");
    EXPECT_NE(err("guest").find("left the game"), std::string::npos) << err("guest");
    // Its recording is whole and plays back to the stop.
    const test_support::RunResult replayed =
        test_support::run_headless("", {"--replay", folder("guest") + "/run.zrp"});
    EXPECT_EQ(replayed.status, 0) << replayed.err;
    ::kill(running["host"], SIGKILL);
    finish("host");
  }
}

TEST_F(NetPlay, GuestOfAKilledHostSaysSoAndEnds) {
  host("500 press 2\n600 release 2\n");
  guest("guest", arrows_script(2000));
  std::this_thread::sleep_for(3000ms);
  ::kill(running["host"], SIGKILL);
  finish("host");
  // The guest notices within 5 s and then tries to come back for 10 s.
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_EQ(finish("guest", 25s), 6) << err("guest");
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 18s);
  EXPECT_NE(err("guest").find("the connection to the host was lost"), std::string::npos) << err("guest");
  // Its recording ends where its game did, and plays back so.
  const test_support::RunResult replayed = test_support::run_headless("", {"--replay", folder("guest") + "/run.zrp"});
  EXPECT_EQ(replayed.status, 6) << replayed.err;
}

struct BadRun {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* says;
};

TEST_F(NetPlay, BadNetworkOptionsAndABusyPortAreRefusedClearly) {
  host("3000 press Esc\n3100 release Esc\n");
  const std::string busy = std::to_string(port);
  const BadRun runs[] = {
      {"the port is taken", {"--host", busy}, 5, "cannot listen on port"},
      {"host and join", {"--host", "--join", "127.0.0.1"}, 2, "--host and --join cannot be used together"},
      {"watch alone", {"--watch"}, 2, "--watch goes with --join"},
      {"a playback", {"--host", "--replay", "x.zrp"}, 2, "--replay cannot be used with --host or --join"},
      {"a seed for a peer", {"--join", "127.0.0.1:" + busy, "--seed", "3"}, 2, "seed and the allocation limit"},
      {"a bad port", {"--join", "127.0.0.1:70000"}, 2, "port number 1-65535"},
      {"an IPv6 address and port", {"--join", "[::1]:" + busy}, 2, "speaks IPv4 only"},
      {"an IPv6 address", {"--join", "::1"}, 2, "speaks IPv4 only"},
  };
  for (const BadRun& r : runs) {
    SCOPED_TRACE(r.name);
    const test_support::RunResult result = test_support::run_headless("", r.args);
    EXPECT_EQ(result.status, r.status) << result.err;
    EXPECT_NE(result.err.find(r.says), std::string::npos) << result.err;
  }
  EXPECT_EQ(finish("host"), 0) << err("host");
  EXPECT_NE(err("host").find("others join at UDP port " + busy), std::string::npos) << err("host");
}

// ---- Handshakes and hostile peers --------------------------------------------


class NetHandshake : public NetPlay {
protected:
  // The peer joins the host's game as player 2, into its match.
  bool join_match(RawPeer& peer) {
    platform::net::Hello player;
    player.rules = platform::net::RULES_FINGERPRINT;
    if (peer.hello(player) != platform::net::MSG_WELCOME) {
      return false;
    }
    peer.service(5000ms);
    return true;
  }

  void SetUp() override { ASSERT_EQ(enet_initialize(), 0); }
  void TearDown() override {
    NetPlay::TearDown();
    enet_deinitialize();
  }
};

inline constexpr uint8_t REFUSED = 0x80;

TEST_F(NetHandshake, WrongVersionRulesAndPasswordAreRefusedOnBothSides) {
  const std::string password = "correct-horse-battery";
  // The host stays long enough for every case below on a busy machine.
  const pid_t host_pid = host("10000 press Esc\n10100 release Esc\n", {"--password", password});
  // The process list shows blanks where the password was.
  const auto command_line = [](pid_t pid) { return read_text("/proc/" + std::to_string(pid) + "/cmdline"); };
  EXPECT_NE(command_line(host_pid).find("--password"), std::string::npos) << command_line(host_pid);
  EXPECT_EQ(command_line(host_pid).find(password), std::string::npos) << command_line(host_pid);
  std::this_thread::sleep_for(300ms);
  struct Case {
    const char* name;
    uint16_t version;
    uint64_t rules;
    bool proof;
    uint8_t answer;
    const char* host_says;
  };
  const Case cases[] = {
      {"another version", 99, platform::net::RULES_FINGERPRINT, true,
       REFUSED | static_cast<uint8_t>(platform::net::Refusal::VERSION), "protocol version 99"},
      {"other rules", platform::net::PROTOCOL_VERSION, platform::net::RULES_FINGERPRINT ^ 1, true,
       REFUSED | static_cast<uint8_t>(platform::net::Refusal::RULES), "another build of the game"},
      {"no password", platform::net::PROTOCOL_VERSION, platform::net::RULES_FINGERPRINT, false,
       REFUSED | static_cast<uint8_t>(platform::net::Refusal::PASSWORD), "password is missing or wrong"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer(port);
    platform::net::Hello h;
    h.version = c.version;
    h.rules = c.rules;
    const std::vector<uint8_t>* challenge = peer.await(platform::net::MSG_CHALLENGE);
    ASSERT_NE(challenge, nullptr);
    platform::net::Challenge ch;
    std::string error;
    ASSERT_TRUE(platform::net::decode_challenge(challenge->data(), challenge->size(), ch, error));
    EXPECT_TRUE(ch.password);
    EXPECT_EQ(peer.hello(h, c.proof ? password : ""), c.answer);
    peer.service(200ms);
    EXPECT_NE(err("host").find(c.host_says), std::string::npos) << err("host");
  }
  // Real peers: a wrong password is told why, and the next try from its
  // address waits, longer after each wrong one; the right one joins once
  // the wait is over.
  guest("soon", "", {"--password", password});
  EXPECT_EQ(finish("soon", 10s), 5);
  EXPECT_NE(err("soon").find("too many wrong passwords"), std::string::npos) << err("soon");
  std::this_thread::sleep_for(700ms);
  guest("wrong", "", {"--password", "incorrect"});
  EXPECT_EQ(finish("wrong", 10s), 5);
  EXPECT_NE(err("wrong").find("the password is missing or wrong"), std::string::npos) << err("wrong");
  EXPECT_NE(err("host").find("2 in a row from 127.0.0.1"), std::string::npos) << err("host");
  std::this_thread::sleep_for(1200ms);
  const pid_t right = guest("right", "", {"--watch", "--password=" + password});
  EXPECT_TRUE(await_line("host", "joined as a spectator")) << err("host");
  EXPECT_NE(command_line(right).find("--password="), std::string::npos) << command_line(right);
  EXPECT_EQ(command_line(right).find(password), std::string::npos) << command_line(right);
  // The password is nowhere in what the host wrote.
  for (const char* file : {"err.txt", "out.txt", "run.zrp", "state.log"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(read_text(folder("host") + "/" + file).find(password), std::string::npos);
  }
}

TEST_F(NetHandshake, TheLinkGivesNoRoundTripUntilItHasMeasuredOne) {
  // A host of the test's own; the program's link connects to it.
  ENetAddress address;
  enet_address_set_host(&address, "127.0.0.1");
  address.port = port;
  ENetHost* server = enet_host_create(&address, 1, 1, 0, 0);
  ASSERT_NE(server, nullptr);
  platform::net::guard_datagrams(server);
  const platform::net::Link& link = platform::net::enet_link();
  std::string error;
  const int conn = link.connect("127.0.0.1", port, error);
  ASSERT_GE(conn, 0) << error;
  // Services both ends for span; true once the link had an event of kind.
  auto both = [&](std::chrono::milliseconds span, platform::net::LinkEvent::Kind kind) {
    bool seen = false;
    ENetEvent event;
    platform::net::LinkEvent got;
    for (const auto until = std::chrono::steady_clock::now() + span; std::chrono::steady_clock::now() < until;) {
      if (enet_host_service(server, &event, 1) > 0 && event.type == ENET_EVENT_TYPE_RECEIVE) {
        enet_packet_destroy(event.packet);
      }
      seen = seen || (link.receive(got, 1) && got.kind == kind);
      if (seen && kind == platform::net::LinkEvent::CONNECT) {
        return true;
      }
    }
    return seen;
  };
  ASSERT_TRUE(both(3000ms, platform::net::LinkEvent::CONNECT));
  // Connected, but nothing of the link's has been acknowledged yet: ENet's
  // starting guess is no figure.
  EXPECT_EQ(link.round_trip_ms(conn), -1);
  ASSERT_TRUE(link.send(conn, {1, 2, 3}));
  link.flush();
  both(300ms, platform::net::LinkEvent::NONE);
  const int measured = link.round_trip_ms(conn);
  EXPECT_GE(measured, 0);
  EXPECT_LT(measured, 250); // a round trip on this machine, not the guess of 500 ms
  link.close();
  enet_host_destroy(server);
}

TEST_F(NetHandshake, PeerSaysWhyAHostOfAnotherVersionRefusedIt) {
  // The test is the host here: it speaks version 7 and refuses the peer.
  ENetAddress address;
  enet_address_set_host(&address, "127.0.0.1");
  address.port = port;
  ENetHost* server = enet_host_create(&address, 4, 1, 0, 0);
  ASSERT_NE(server, nullptr);
  platform::net::guard_datagrams(server);
  guest("guest", "");
  bool refused = false;
  const auto until = std::chrono::steady_clock::now() + 5s;
  ENetEvent event;
  while (!refused && std::chrono::steady_clock::now() < until) {
    if (enet_host_service(server, &event, 10) <= 0) {
      continue;
    }
    if (event.type == ENET_EVENT_TYPE_CONNECT) {
      platform::net::Challenge c;
      c.version = 7;
      std::vector<uint8_t> bytes = platform::net::encode_challenge(c);
      enet_peer_send(event.peer, 0, enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE));
    } else if (event.type == ENET_EVENT_TYPE_RECEIVE) {
      EXPECT_EQ(event.packet->data[0], platform::net::MSG_HELLO);
      enet_packet_destroy(event.packet);
      const std::vector<uint8_t> bytes = {platform::net::MSG_REFUSE,
                                          static_cast<uint8_t>(platform::net::Refusal::VERSION), 7, 0};
      enet_peer_send(event.peer, 0, enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE));
      enet_peer_disconnect_later(event.peer, 0);
      refused = true;
    }
  }
  for (int i = 0; i < 50; ++i) {
    enet_host_service(server, &event, 10);
  }
  EXPECT_EQ(finish("guest", 10s), 5);
  enet_host_destroy(server);
  EXPECT_NE(err("guest").find("the host speaks network protocol version 7, this program version " +
                              std::to_string(platform::net::PROTOCOL_VERSION)),
            std::string::npos)
      << err("guest");
}

TEST_F(NetHandshake, ProgramsWhoseDatagramsCarryNoTagAndThisOneSayWhyTheyCannotMeet) {
  // Older programs speak ENet without the datagram tag: neither side can
  // read the other's datagrams at all, so each says what may be wrong.
  host("4000 press Esc\n4100 release Esc\n");
  const uint16_t old_port = free_port();
  ENetAddress address;
  enet_address_set_host(&address, "127.0.0.1");
  address.port = old_port;
  ENetHost* old_host = enet_host_create(&address, 1, 1, 0, 0);
  ASSERT_NE(old_host, nullptr);
  ENetHost* old_peer = enet_host_create(nullptr, 1, 1, 0, 0);
  ASSERT_NE(old_peer, nullptr);
  address.port = port;
  enet_host_connect(old_peer, &address, 1, 0);
  start("guest", "", {"--join", "127.0.0.1:" + std::to_string(old_port)});
  ENetEvent event;
  bool connected = false;
  for (const auto until = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < until;) {
    connected = connected || (enet_host_service(old_peer, &event, 5) > 0 && event.type == ENET_EVENT_TYPE_CONNECT);
    connected = connected || (enet_host_service(old_host, &event, 5) > 0 && event.type == ENET_EVENT_TYPE_CONNECT);
  }
  EXPECT_FALSE(connected);
  EXPECT_NE(finish("guest"), 0);
  EXPECT_NE(err("guest").find("a host older than network protocol version " +
                              std::to_string(platform::net::TAGGED_VERSION) + " cannot answer this program"),
            std::string::npos)
      << err("guest");
  ASSERT_EQ(finish("host"), 0) << err("host");
  EXPECT_NE(err("host").find("a program of an older version tried to join from 127.0.0.1"), std::string::npos)
      << err("host");
  enet_host_destroy(old_peer);
  enet_host_destroy(old_host);
}

TEST_F(NetHandshake, JunkOversizedAndRudePeersAreDroppedAndTheGameGoesOn) {
  host(host_script(2, 8000));
  guest("guest", arrows_script(2500));
  std::this_thread::sleep_for(1000ms);
  // A flood of junk datagrams from other addresses, through the guest's
  // keys: the host reads them all, and the guest's own datagrams are not
  // lost behind them in a full receive buffer.
  const long before = test_support::socket_drops(port);
  const long sent = test_support::flood(port, 50000, 3000ms);
  const long dropped = test_support::socket_drops(port) - before;
  EXPECT_LT(dropped, sent / 10) << "of " << sent << " datagrams";
  // ENet peers that break the rules after (or before) their handshake.
  struct Rude {
    const char* name;
    bool hello_first;
    std::vector<std::vector<uint8_t>> messages;
  };
  platform::net::Hello player;
  player.rules = platform::net::RULES_FINGERPRINT;
  platform::net::Hello watcher = player;
  watcher.role = platform::net::Role::SPECTATOR;
  const Rude rudes[] = {
      {"a direction before its hello", false, {platform::net::encode_direction(1, true)}},
      {"an unknown type", true, {{99, 1}}},
      {"a host's message", true, {platform::net::encode_welcome(1)}},
      {"a direction out of range", true, {{platform::net::MSG_DIRECTION, 9}}},
      {"a second proof", true, {{platform::net::MSG_AUTH}}},
      {"an oversized message", false, {std::vector<uint8_t>(5000, platform::net::MSG_DIRECTION)}},
  };
  for (const Rude& r : rudes) {
    SCOPED_TRACE(r.name);
    RawPeer peer(port);
    if (r.hello_first) {
      ASSERT_EQ(peer.hello(watcher), platform::net::MSG_WELCOME);
    } else {
      ASSERT_NE(peer.await(platform::net::MSG_CHALLENGE), nullptr);
    }
    for (const auto& m : r.messages) {
      if (r.hello_first) {
        peer.send_sealed(m);
      } else {
        peer.send(m);
      }
    }
    const auto until = std::chrono::steady_clock::now() + 6s;
    while (!peer.disconnected && std::chrono::steady_clock::now() < until) {
      peer.service(20ms);
    }
    EXPECT_TRUE(peer.disconnected);
  }
  {
    SCOPED_TRACE("a flood of directions");
    RawPeer peer(port);
    ASSERT_EQ(peer.hello(player), platform::net::MSG_WELCOME);
    for (int i = 0; i < 400 && !peer.disconnected; ++i) {
      peer.send_sealed(platform::net::encode_direction(i % 4, true));
    }
    const auto until = std::chrono::steady_clock::now() + 6s;
    while (!peer.disconnected && std::chrono::steady_clock::now() < until) {
      peer.service(20ms);
    }
    EXPECT_TRUE(peer.disconnected);
  }
  ASSERT_EQ(finish("host"), 0) << err("host");
  ASSERT_EQ(finish("guest"), 0) << err("guest");
  expect_agrees("guest");
  EXPECT_EQ(err("guest").find("trying to come back"), std::string::npos) << err("guest");
  EXPECT_NE(err("host").find("too many messages"), std::string::npos) << err("host");
  EXPECT_NE(err("host").find("unknown type 99"), std::string::npos) << err("host");
}

// An ENet host of the test's own on a loopback address of its own
// (127.0.0.0/8 is all this machine's), with room for count connections.
ENetHost* attacker(const char* from, size_t count) {
  ENetAddress address;
  enet_address_set_host_ip(&address, from);
  address.port = 0;
  ENetHost* host = enet_host_create(&address, count, 1, 0, 0);
  platform::net::guard_datagrams(host);
  return host;
}

void connect_all(ENetHost* from, uint16_t port, size_t count) {
  ENetAddress to;
  enet_address_set_host_ip(&to, "127.0.0.1");
  to.port = port;
  for (size_t i = 0; i < count; ++i) {
    enet_host_connect(from, &to, 1, 0);
  }
  enet_host_flush(from);
}

TEST_F(NetHandshake, HalfOpenAndSilentConnectionsLockNobodyOut) {
  host(host_script(2, 9000));
  // One CONNECT never answered, from an address of its own: what comes back
  // to it (while the rest goes on) stays under three times its size.
  ENetHost* lone = attacker("127.0.0.9", 1);
  connect_all(lone, port, 1);
  const size_t connect_bytes = lone->totalSentData;
  std::atomic<bool> stop{false};
  std::thread attack([this, &stop]() {
    // 100 connections from one socket that never answer the host.
    ENetHost* silent = attacker("127.0.0.2", 100);
    connect_all(silent, port, 100);
    // Connections that finish ENet's handshake and then say nothing.
    ENetHost* mute = attacker("127.0.0.3", 20);
    connect_all(mute, port, 20);
    // Waves of 20 unanswered connections from other addresses, one a second.
    std::vector<ENetHost*> waves;
    ENetEvent event;
    for (int i = 0; i < 80 && !stop; ++i) {
      if (i % 10 == 0) {
        const std::string from = "127.0.0." + std::to_string(10 + i / 10);
        waves.push_back(attacker(from.c_str(), 20));
        connect_all(waves.back(), port, 20);
      }
      while (enet_host_service(mute, &event, 0) > 0) {
        if (event.type == ENET_EVENT_TYPE_RECEIVE) {
          enet_packet_destroy(event.packet);
        }
      }
      std::this_thread::sleep_for(100ms);
    }
    for (ENetHost* h : waves) {
      enet_host_destroy(h);
    }
    enet_host_destroy(mute);
    enet_host_destroy(silent);
  });
  std::this_thread::sleep_for(500ms);
  guest("guest2", "");
  const bool joined2 = await_line("guest2", "joined", 6s);
  guest("guest3", "");
  const bool joined3 = await_line("guest3", "joined", 6s);
  guest("watcher", "", {"--watch"});
  const bool watching = await_line("watcher", "watching", 6s);
  stop = true;
  attack.join();
  size_t back = 0;
  uint8_t buffer[2048];
  for (ssize_t got; (got = ::recv(lone->socket, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0;) {
    back += static_cast<size_t>(got);
  }
  enet_host_destroy(lone);
  EXPECT_GT(back, 0u);
  EXPECT_LT(back, 3 * connect_bytes) << "for a CONNECT of " << connect_bytes << " bytes";
  EXPECT_TRUE(joined2) << err("guest2") << err("host");
  EXPECT_TRUE(joined3) << err("guest3");
  EXPECT_TRUE(watching) << err("watcher");
  ASSERT_EQ(finish("host"), 0) << err("host");
  for (const char* name : {"guest2", "guest3", "watcher"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(finish(name), 0) << err(name);
  }
  // The host says what is going on.
  EXPECT_NE(err("host").find("did not finish the link's handshake"), std::string::npos) << err("host");
  EXPECT_NE(err("host").find("no handshake in time"), std::string::npos) << err("host");
}

TEST_F(NetHandshake, OneAddressJoinsOnlySoOften) {
  // Each join costs the host the whole run so far: six at once from one
  // address, then one every ten seconds.
  host("3000 press Esc\n3100 release Esc\n");
  platform::net::Hello watcher;
  watcher.rules = platform::net::RULES_FINGERPRINT;
  watcher.role = platform::net::Role::SPECTATOR;
  std::vector<uint8_t> answers;
  for (int i = 0; i < 7; ++i) {
    RawPeer peer(port);
    answers.push_back(peer.hello(watcher));
  }
  const uint8_t busy = REFUSED | static_cast<uint8_t>(platform::net::Refusal::BUSY);
  EXPECT_EQ(answers, (std::vector<uint8_t>{platform::net::MSG_WELCOME, platform::net::MSG_WELCOME,
                                           platform::net::MSG_WELCOME, platform::net::MSG_WELCOME,
                                           platform::net::MSG_WELCOME, platform::net::MSG_WELCOME, busy}));
  ASSERT_EQ(finish("host"), 0) << err("host");
  EXPECT_NE(err("host").find("too many joins from 127.0.0.1"), std::string::npos) << err("host");
}

TEST_F(NetHandshake, APlayersOwnTapsTurnAndForgedOrReplayedMessagesAreDropped) {
  host(host_script(2, 7000));
  RawPeer peer(port);
  ASSERT_TRUE(join_match(peer));
  // A lost press is sent again with its release behind it: the host gets
  // both at once. The press must be down at a tick all the same.
  std::vector<uint8_t> first_press;
  for (int d : {2, 1, 0, 3}) {
    const std::vector<uint8_t> press = platform::net::seal(peer.channel, platform::net::MSG_SEALED_PEER,
                                                           platform::net::encode_direction(d, true));
    first_press = first_press.empty() ? press : first_press;
    peer.send(press);
    peer.send_sealed(platform::net::encode_direction(d, false));
    peer.service(200ms);
  }
  // What someone who knows the player's address, port and link ids can put
  // on its connection: none of it presses a key or drops the player.
  platform::net::Channel stranger;
  const uint8_t nonce[platform::net::NONCE_SIZE] = {};
  ASSERT_TRUE(platform::net::make_channel(false, platform::net::new_key_pair(), platform::net::new_key_pair().public_key,
                                          platform::net::Key{}, nonce, sizeof(nonce), stranger));
  std::vector<uint8_t> bent = platform::net::seal(peer.channel, platform::net::MSG_SEALED_PEER,
                                                  platform::net::encode_direction(1, true));
  bent.back() ^= 1;
  struct Forgery {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const Forgery forgeries[] = {
      {"a direction in the clear", platform::net::encode_direction(1, true)},
      {"a direction under other keys",
       platform::net::seal(stranger, platform::net::MSG_SEALED_PEER, platform::net::encode_direction(1, true))},
      {"its own press again", first_press},
      {"a press with one bit changed", bent},
      {"junk of a wrong size", std::vector<uint8_t>(40, platform::net::MSG_SEALED_PEER)},
      {"a hello", platform::net::encode_hello(platform::net::Hello{})},
  };
  for (const Forgery& f : forgeries) {
    SCOPED_TRACE(f.name);
    peer.send(f.bytes);
    peer.service(50ms);
    EXPECT_FALSE(peer.disconnected);
  }
  ASSERT_EQ(finish("host"), 0) << err("host");
  EXPECT_FALSE(peer.disconnected);
  std::map<int, uint64_t> down_at;
  std::map<int, int> downs;
  int taps = 0;
  for (const Record& r : recording("host").records) {
    if (r.key != SLOT_KEYS[1][0] && r.key != SLOT_KEYS[1][1] && r.key != SLOT_KEYS[1][2] && r.key != SLOT_KEYS[1][3]) {
      continue;
    }
    if (r.kind == Record::KEY_DOWN) {
      down_at[r.key] = r.wait;
      ++downs[r.key];
    } else if (r.kind == Record::KEY_UP) {
      ++taps;
      EXPECT_GT(r.wait, down_at[r.key]) << "key " << r.key << " went down and up in one wait";
    }
  }
  EXPECT_EQ(taps, 4);
  for (int d = 0; d < 4; ++d) {
    EXPECT_EQ(downs[SLOT_KEYS[1][d]], 1) << "direction " << d; // its own tap, and no forged one
  }
  EXPECT_NE(err("host").find("that did not open"), std::string::npos) << err("host");
}

TEST_F(NetHandshake, ForgedDatagramsOfTheLinkItselfDropNobody) {
  host(host_script(2, 7000));
  RawPeer peer(port);
  ASSERT_TRUE(join_match(peer));
  // ENet's own commands on the player's connection, from its address and
  // port with its ids, each as ENet without a checksum sends it and with
  // ENet's CRC-32: the host takes none of them for the player's.
  struct Forgery {
    const char* name;
    std::vector<uint8_t> command;
  };
  const Forgery forgeries[] = {
      {"a ping", {ENET_PROTOCOL_COMMAND_PING | ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE, 0xFF, 0x40, 0x00}},
      {"an acknowledgement", {ENET_PROTOCOL_COMMAND_ACKNOWLEDGE, 0, 0, 0, 0x00, 0x08, 0x12, 0x00}},
      {"a disconnect", {ENET_PROTOCOL_COMMAND_DISCONNECT, 0xFF, 0, 0, 0, 0, 0, 0}},
  };
  for (const Forgery& f : forgeries) {
    for (bool checked : {false, true}) {
      SCOPED_TRACE(std::string(f.name) + (checked ? " with ENet's CRC-32" : " without a check"));
      peer.forge(checked, f.command);
      peer.service(100ms);
      EXPECT_FALSE(peer.disconnected);
    }
  }
  // The player is still there, and its own tap still turns it.
  peer.send_sealed(platform::net::encode_direction(2, true));
  peer.service(100ms);
  peer.send_sealed(platform::net::encode_direction(2, false));
  peer.service(300ms);
  const std::string said = err("host"); // the peer stops answering from here on
  ASSERT_EQ(finish("host"), 0) << err("host");
  EXPECT_FALSE(peer.disconnected);
  EXPECT_EQ(said.find(" left"), std::string::npos) << said;
  int downs = 0;
  for (const Record& r : recording("host").records) {
    downs += r.kind == Record::KEY_DOWN && r.key == SLOT_KEYS[1][2] ? 1 : 0;
  }
  EXPECT_EQ(downs, 1);
}

// ---- Latency, jitter and loss ------------------------------------------------

TEST_F(NetPlay, ThroughALossySlowRelayEveryScreenAgreesAndTheHostKeepsItsPace) {
  const uint16_t relay_port = free_port();
  test_support::Relay relay(relay_port, port, 100000, 30000, 5);
  host(host_script(2, 5000));
  start("guest", arrows_script(2500), {"--join", "127.0.0.1:" + std::to_string(relay_port)});
  ASSERT_EQ(finish("host"), 0) << err("host");
  ASSERT_EQ(finish("guest"), 0) << err("guest") << err("host") << log("guest").size() << " of " << log("host").size()
                                << " waits, relay passed " << relay.passed() << " dropped " << relay.dropped();
  expect_agrees("guest");
  EXPECT_GT(relay.dropped(), 0);
  EXPECT_EQ(presses()[SLOT_KEYS[1][2]], 1);
  // The host never waits for its guest: a host that did would spend a
  // round trip through the relay (at least 140 ms) at every message, and
  // more at every loss. Beyond the start delay and the fade's pause no wait
  // of the host took that long. (How close its ticks keep to their period
  // is measured in bench/net_bench, not here: a busy machine delays any
  // process by some milliseconds now and then.)
  std::vector<Timed> times;
  state_log(folder("host") + "/state.log", &times);
  int long_waits = 0;
  for (size_t i = 1; i < times.size(); ++i) {
    long_waits += times[i].ms - times[i - 1].ms >= 140 ? 1 : 0;
  }
  EXPECT_LE(long_waits, 3);
}

} // namespace
