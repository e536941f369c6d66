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
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/protocol.h"
#include "platform/net/rules_fingerprint.h"
#include "platform/replay/replay.h"
#include "net_relay.h"
#include "process_support.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using platform::replay::Record;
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

  pid_t host(const std::string& script, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--host", std::to_string(port), "--seed", "11"};
    args.insert(args.end(), extra.begin(), extra.end());
    const pid_t pid = start("host", script, args);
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

TEST_F(NetPlay, KilledGuestHasItsKeysReleasedAndMayJoinAgain) {
  host(host_script(2, 12000));
  guest("guest", "1000 press Down\n"); // held when it is killed
  await_joined("guest");
  std::this_thread::sleep_for(3000ms);
  ::kill(running["guest"], SIGKILL);
  finish("guest");
  // The host gives a silent peer up within 5 s.
  ASSERT_TRUE(await_line("host", "player 2 (127.0.0.1", 8s)) << err("host");
  guest("again", arrows_script(300));
  ASSERT_EQ(finish("host"), 0) << err("host");
  ASSERT_EQ(finish("again"), 0) << err("again");
  EXPECT_NE(err("host").find("player 2 (127.0.0.1"), std::string::npos) << err("host");
  EXPECT_NE(err("again").find("as player 2"), std::string::npos) << err("again");
  expect_agrees("again");
  // S went down once for the killed guest and came up without it; the
  // second guest's Down pressed it again.
  int downs = 0;
  int ups = 0;
  for (const Record& r : recording("host").records) {
    downs += (r.kind == Record::KEY_DOWN && r.key == SLOT_KEYS[1][2]) ? 1 : 0;
    ups += (r.kind == Record::KEY_UP && r.key == SLOT_KEYS[1][2]) ? 1 : 0;
  }
  EXPECT_EQ(downs, 2);
  EXPECT_EQ(ups, 2);
}

TEST_F(NetPlay, GuestOfAKilledHostSaysSoAndEnds) {
  host("500 press 2\n600 release 2\n");
  guest("guest", arrows_script(2000));
  std::this_thread::sleep_for(3000ms);
  ::kill(running["host"], SIGKILL);
  finish("host");
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_EQ(finish("guest", 15s), 6) << err("guest");
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 8s);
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
  };
  for (const BadRun& r : runs) {
    SCOPED_TRACE(r.name);
    const test_support::RunResult result = test_support::run_headless("", r.args);
    EXPECT_EQ(result.status, r.status) << result.err;
    EXPECT_NE(result.err.find(r.says), std::string::npos) << result.err;
  }
  EXPECT_EQ(finish("host"), 0) << err("host");
}

// ---- Handshakes and hostile peers --------------------------------------------

// A peer of the test's own, speaking ENet to the host.
struct RawPeer {
  ENetHost* host = nullptr;
  ENetPeer* peer = nullptr;
  bool connected = false;
  bool disconnected = false;
  std::vector<std::vector<uint8_t>> received;

  explicit RawPeer(uint16_t port) {
    host = enet_host_create(nullptr, 1, 1, 0, 0);
    ENetAddress address;
    enet_address_set_host(&address, "127.0.0.1");
    address.port = port;
    peer = enet_host_connect(host, &address, 1, 0);
  }
  ~RawPeer() { enet_host_destroy(host); }

  void service(std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    ENetEvent event;
    while (std::chrono::steady_clock::now() < until) {
      if (enet_host_service(host, &event, 5) <= 0) {
        continue;
      }
      if (event.type == ENET_EVENT_TYPE_CONNECT) {
        connected = true;
      } else if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
        disconnected = true;
      } else if (event.type == ENET_EVENT_TYPE_RECEIVE) {
        received.emplace_back(event.packet->data, event.packet->data + event.packet->dataLength);
        enet_packet_destroy(event.packet);
      }
    }
  }

  // Services until a message of that type came (or the span passed).
  const std::vector<uint8_t>* await(uint8_t type, std::chrono::milliseconds span = 3000ms) {
    const auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until && !disconnected) {
      for (const auto& m : received) {
        if (!m.empty() && m[0] == type) {
          return &m;
        }
      }
      service(10ms);
    }
    for (const auto& m : received) {
      if (!m.empty() && m[0] == type) {
        return &m;
      }
    }
    return nullptr;
  }

  void send(const std::vector<uint8_t>& bytes) {
    enet_peer_send(peer, 0, enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE));
    enet_host_flush(host);
  }

  // The handshake up to the welcome (or a refusal): what the host answered.
  uint8_t hello(platform::net::Hello h) {
    const std::vector<uint8_t>* challenge = await(platform::net::MSG_CHALLENGE);
    if (!challenge) {
      return 0;
    }
    send(platform::net::encode_hello(h));
    for (int i = 0; i < 300 && !disconnected; ++i) {
      service(10ms);
      for (const auto& m : received) {
        if (m[0] == platform::net::MSG_WELCOME || m[0] == platform::net::MSG_REFUSE) {
          return m[0] == platform::net::MSG_REFUSE ? static_cast<uint8_t>(0x80 | m[1]) : m[0];
        }
      }
    }
    return 0;
  }
};

class NetHandshake : public NetPlay {
protected:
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
  host("10000 press Esc\n10100 release Esc\n", {"--password", password});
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
    if (c.proof) {
      h.proof = platform::net::password_proof(platform::net::password_key(password), ch.nonce);
    }
    EXPECT_EQ(peer.hello(h), c.answer);
    peer.service(200ms);
    EXPECT_NE(err("host").find(c.host_says), std::string::npos) << err("host");
  }
  // Real peers: a wrong password is told why; the right one joins.
  guest("wrong", "", {"--password", "incorrect"});
  EXPECT_EQ(finish("wrong", 10s), 5);
  EXPECT_NE(err("wrong").find("the password is missing or wrong"), std::string::npos) << err("wrong");
  guest("right", "", {"--watch", "--password", password});
  ASSERT_EQ(finish("host"), 0) << err("host");
  ASSERT_EQ(finish("right"), 0) << err("right");
  // The password is nowhere in what the host wrote.
  for (const char* file : {"err.txt", "out.txt", "run.zrp", "state.log"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(read_text(folder("host") + "/" + file).find(password), std::string::npos);
  }
}

TEST_F(NetHandshake, PeerSaysWhyAHostOfAnotherVersionRefusedIt) {
  // The test is the host here: it speaks version 7 and refuses the peer.
  ENetAddress address;
  enet_address_set_host(&address, "127.0.0.1");
  address.port = port;
  ENetHost* server = enet_host_create(&address, 4, 1, 0, 0);
  ASSERT_NE(server, nullptr);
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
  EXPECT_NE(err("guest").find("the host speaks network protocol version 7, this program version 1"),
            std::string::npos)
      << err("guest");
}

TEST_F(NetHandshake, JunkOversizedAndRudePeersAreDroppedAndTheGameGoesOn) {
  host(host_script(2, 7000));
  guest("guest", arrows_script(2500));
  std::this_thread::sleep_for(1000ms);
  // Raw datagrams: random junk of every size, and some beyond any MTU.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  std::mt19937 random(5);
  for (int i = 0; i < 300; ++i) {
    std::vector<uint8_t> junk(1 + random() % 1400);
    for (uint8_t& b : junk) {
      b = static_cast<uint8_t>(random());
    }
    ::sendto(fd, junk.data(), junk.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }
  for (size_t size : {5000u, 9000u, 65000u}) {
    std::vector<uint8_t> big(size, 0xAB);
    ::sendto(fd, big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }
  ::close(fd);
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
      {"an unknown type", true, {{99, 1, 2}}},
      {"a host's message", true, {platform::net::encode_welcome(1)}},
      {"a direction out of range", true, {{platform::net::MSG_DIRECTION, 9}}},
      {"a second hello", true, {platform::net::encode_hello(watcher)}},
      {"an oversized message", true, {std::vector<uint8_t>(5000, platform::net::MSG_DIRECTION)}},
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
      peer.send(m);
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
      peer.send(platform::net::encode_direction(i % 4, true));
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
  EXPECT_NE(err("host").find("too many messages"), std::string::npos) << err("host");
  EXPECT_NE(err("host").find("unknown type 99"), std::string::npos) << err("host");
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
