// net_bench: what network play costs, on 127.0.0.1.
//
//   build/bench/net_bench [SECONDS]
//
// 1. The host's tick period, alone and with three peers (the host runs in
//    this process and notes the microsecond at which every wait of its match
//    begins, and the time its network layer and recorder add to each wait):
//    four computer players alone and with three spectators; four players
//    steering, alone (the host's keyboard turns all four) and with three
//    guests that each turn their own at the same times.
// 2. Bytes per second per peer in a four-player match whose three guests
//    steer (ENet's UDP payload, both ways, during the match).
// 3. Catch-up: an hour of four humans steering, recorded on the headless
//    machine, then played live at full speed as a late peer runs it.
// 4. A guest's key to its own screen at 0, 50, 150 and 300 ms round trip
//    (a relay holds every datagram half of that each way): from the key at
//    the guest to the guest's wait that shows its effect.
// 5. Taps lost on a lossy line (2 % and 10 % of datagrams lost, 50 ms round
//    trip): a guest taps its keys (held 40 ms each); a tap is lost when the
//    host never has it down at a tick (its press and release in one wait,
//    or no press at all).
// 6. A flood of junk (random datagrams of 1-200 bytes from four addresses
//    of 127.0.0.0/8) through a guest's match: the datagrams the host's
//    socket dropped for a full receive buffer, and whether the guest lost
//    its connection.
// 7. A pre-handshake CONNECT that is never answered: the bytes that come
//    back over 15 s against its own.
// 8. Spectators from one address joining a long game again and again (each
//    takes the catch-up and vanishes), for 20 s: the bytes it pulls against
//    the bytes it sends.
// 9. The tag on every datagram of a session (SipHash-2-4 under its key)
//    beside ENet's CRC-32, for datagrams of 24 to 1,400 bytes.
// SECONDS (default 10) is the length of each match. Sections can be picked:
// net_bench SECONDS 6 7 8.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/entry.h"
#include "platform/backend.h"
#include "platform/headless/headless.h"
#include "platform/net/net.h"
#include "platform/replay/replay.h"
#include "programs/session.h"
#include "net_relay.h"
#include "platform/net/rules_fingerprint.h"
#include "raw_peer.h"
#include "process_support.h"
#include "test_support.h"

namespace {

using namespace platform;
using Clock = std::chrono::steady_clock;

// ---- The host in this process ----------------------------------------------

struct Timing {
  Backend inner;
  Clock::time_point origin;
  std::vector<uint64_t> at_us; // when each sleep began
  std::vector<int> ms;         // what it asked for
  net::Traffic match_start;    // at the match's start delay
  net::Traffic match_end;      // at its last tick
  uint64_t match_start_us = 0;
  uint64_t match_end_us = 0;
  // The cost of the layers between the program and the machine (the
  // network's host and the recorder): each wait's time less the machine's.
  Backend machine;             // the headless machine itself
  uint64_t machine_us = 0;     // time inside it during the current wait
  std::vector<double> layers_us;
};

Timing timing;

uint64_t micros() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - timing.origin).count());
}

template <typename Wait>
void in_machine(Wait wait) {
  const uint64_t start = micros();
  wait();
  timing.machine_us += micros() - start;
}

void machine_sleep(int ms) {
  in_machine([ms]() { timing.machine.sleep_ms(ms); });
}
void machine_wait_event() {
  in_machine([]() { timing.machine.wait_event(); });
}
void machine_poll() {
  in_machine([]() { timing.machine.poll(); });
}

template <typename Wait>
void whole_wait(Wait wait) {
  timing.machine_us = 0;
  const uint64_t start = micros();
  wait();
  timing.layers_us.push_back(static_cast<double>(micros() - start - timing.machine_us));
}

void outer_wait_event() {
  whole_wait([]() { timing.inner.wait_event(); });
}
void outer_poll() {
  whole_wait([]() { timing.inner.poll(); });
}

inline constexpr int START_DELAY_MS = 1500;

void timed_sleep(int ms) {
  const uint64_t now = micros();
  timing.at_us.push_back(now);
  timing.ms.push_back(ms);
  if (ms == START_DELAY_MS) {
    timing.match_start = net::traffic();
    timing.match_start_us = now;
  } else if (ms >= 5 && ms <= 23) {
    timing.match_end = net::traffic();
    timing.match_end_us = now;
  }
  whole_wait([ms]() { timing.inner.sleep_ms(ms); });
}

struct Guest {
  std::string name;
  std::string script;
  std::vector<std::string> extra; // --watch, or --join's target
};

struct HostRun {
  std::vector<replay::Record> records;
  std::vector<pid_t> guests;
};

std::string work_dir;

// Runs the host with its script on port; the guests start once it listens.
HostRun run_host(const std::string& script, uint16_t port, const std::vector<Guest>& guests) {
  HostRun out;
  std::vector<headless::ScriptEvent> events;
  std::string error;
  if (!headless::parse_script(script, "host", events, error)) {
    std::fprintf(stderr, "net_bench: %s\n", error.c_str());
    std::exit(1);
  }
  app::reset_program_state();
  replay::Args args;
  args.seeded = true;
  args.seed = 3;
  net::prepare_run(args, error);
  replay::prepare(args, error);
  net::Options options;
  options.mode = net::Options::Mode::HOST;
  options.port = port;
  net::Wiring wiring;
  wiring.program = "net_bench host";
  wiring.player_key = programs::bound_key;
  wiring.slot_is_computer = programs::slot_is_computer;
  int status = 0;
  if (!net::open(options, wiring, error, status)) {
    std::fprintf(stderr, "net_bench: %s\n", error.c_str());
    std::exit(1);
  }
  for (const Guest& g : guests) {
    const std::string dir = work_dir + "/" + g.name;
    test_support::write_bytes(dir + ".txt", std::vector<uint8_t>(g.script.begin(), g.script.end()));
    std::vector<std::string> a = g.extra;
    if (std::find(a.begin(), a.end(), "--join") == a.end()) {
      a.insert(a.begin(), {"--join", "127.0.0.1:" + std::to_string(port)});
    }
    a.insert(a.end(), {"--script", dir + ".txt", "--state-log", dir + ".log"});
    out.guests.push_back(test_support::start_headless(a, work_dir, dir + ".out", dir + ".err"));
  }
  headless::Options hopt;
  hopt.real_time = true;
  headless::install(events, hopt);
  set_fixed_seed(3);
  timing = Timing{};
  timing.origin = Clock::now();
  timing.machine = layer_waits(machine_sleep, machine_wait_event, machine_poll);
  net::begin();
  timing.inner = layer_waits(timed_sleep, outer_wait_event, outer_poll);
  const int program_status = app::zindrel_main();
  status = replay::finish(program_status, "net_bench");
  out.records = replay::run().records;
  net::finish(status);
  for (pid_t pid : out.guests) {
    test_support::wait_for_exit(pid, std::chrono::seconds(20));
  }
  return out;
}

uint16_t next_port = 0;

uint16_t port() {
  if (next_port == 0) {
    next_port = static_cast<uint16_t>(30000 + (::getpid() % 5000) * 4);
  }
  return next_port++;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

// The match's tick periods (ms) and how much each overran its delay.
void tick_periods(std::vector<double>& periods, std::vector<double>& late) {
  for (size_t i = 1; i < timing.at_us.size(); ++i) {
    const int ms = timing.ms[i - 1];
    if (ms >= 5 && ms <= 23 && timing.ms[i] == ms) {
      const double period = static_cast<double>(timing.at_us[i] - timing.at_us[i - 1]) / 1000.0;
      periods.push_back(period);
      late.push_back(period - ms);
    }
  }
}

std::string computer_match(int seconds) {
  return "100 press F1\n150 release F1\n200 press F2\n250 release F2\n300 press F3\n350 release F3\n"
         "400 press F4\n450 release F4\n1000 press 4\n1100 release 4\n" +
         std::to_string(3000 + seconds * 1000) + " press Esc\n" + std::to_string(3300 + seconds * 1000) +
         " release Esc\n" + std::to_string(4800 + seconds * 1000) + " press Esc\n" +
         std::to_string(4900 + seconds * 1000) + " release Esc\n";
}

// A player's script: its keys for Down, Right, Up and Left in turn, one
// every period ms; a guest steers with the arrows.
inline constexpr const char* ARROWS[4] = {"Down", "Right", "Up", "Left"};

std::string steering(uint64_t from, uint64_t to, uint64_t period, uint64_t hold,
                     const char* const (&keys)[4] = ARROWS) {
  std::string s;
  int k = 0;
  for (uint64_t t = from; t + hold < to; t += period, ++k) {
    s += std::to_string(t) + " press " + keys[k % 4] + "\n" + std::to_string(t + hold) + " release " + keys[k % 4] +
         "\n";
  }
  return s;
}

// The host's own keys of players 2-4 for Down, Right, Up and Left.
inline constexpr const char* SLOT_KEYS[3][4] = {
    {"S", "D", "W", "A"},
    {"K", "L", "I", "J"},
    {"N5", "N6", "N8", "N4"},
};

// Player g + 2's turns in the steered match.
std::string player_steering(int g, int seconds, const char* const (&keys)[4] = ARROWS) {
  return steering(4000 + 100 * static_cast<uint64_t>(g), 3000 + static_cast<uint64_t>(seconds) * 1000, 400, 150, keys);
}

// A four-player match: the host's keyboard starts it and ends it.
std::string four_player_match(int seconds) {
  return "1000 press 4\n1100 release 4\n" + std::to_string(3000 + seconds * 1000) + " press Esc\n" +
         std::to_string(3300 + seconds * 1000) + " release Esc\n" + std::to_string(4800 + seconds * 1000) +
         " press Esc\n" + std::to_string(4900 + seconds * 1000) + " release Esc\n";
}

// Lines of a script in the order of their times.
std::string merged(const std::string& a, const std::string& b) {
  std::vector<std::pair<uint64_t, std::string>> lines;
  std::istringstream in(a + b);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) {
      lines.push_back({std::stoull(line), line});
    }
  }
  std::stable_sort(lines.begin(), lines.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::string out;
  for (const auto& l : lines) {
    out += l.second + "\n";
  }
  return out;
}

void report_ticks(const char* what) {
  std::vector<double> periods;
  std::vector<double> late;
  tick_periods(periods, late);
  std::fprintf(stderr, "host tick, %s: %zu ticks, period p50 %.3f ms p99 %.3f ms; overrun p50 %.3f ms p99 %.3f ms "
               "max %.3f ms\n",
               what, periods.size(), percentile(periods, 0.5), percentile(periods, 0.99), percentile(late, 0.5),
               percentile(late, 0.99), percentile(late, 1.0));
  std::fprintf(stderr, "  network host and recorder in each of its %zu waits: p50 %.1f us, p99 %.1f us, max %.1f us\n",
               timing.layers_us.size(), percentile(timing.layers_us, 0.5), percentile(timing.layers_us, 0.99),
               percentile(timing.layers_us, 1.0));
}

void bench_ticks(int seconds) {
  // Four computer players, alone and with three spectators.
  for (int watchers : {0, 3}) {
    std::vector<Guest> list;
    for (int g = 0; g < watchers; ++g) {
      list.push_back(Guest{"watch" + std::to_string(g), "", {"--watch"}});
    }
    run_host(computer_match(seconds), port(), list);
    report_ticks(watchers == 0 ? "four computer players, alone" : "four computer players, three spectators");
  }
  // Four humans steering: alone the host's keyboard turns players 2-4 too,
  // with three guests each guest turns its own at the same times.
  std::string alone;
  std::vector<Guest> guests;
  for (int g = 0; g < 3; ++g) {
    alone = merged(alone, player_steering(g, seconds, SLOT_KEYS[g]));
    guests.push_back(Guest{"steer" + std::to_string(g), player_steering(g, seconds), {}});
  }
  run_host(merged(four_player_match(seconds), alone), port(), {});
  report_ticks("four players steering, alone");
  run_host(four_player_match(seconds), port(), guests);
  report_ticks("four players steering, three of them guests");
}

void bench_bytes(int seconds) {
  std::vector<Guest> list;
  for (int g = 0; g < 3; ++g) {
    list.push_back(Guest{"player" + std::to_string(g), player_steering(g, seconds), {}});
  }
  const std::string script = four_player_match(seconds);
  const HostRun run = run_host(script, port(), list);
  const double span = static_cast<double>(timing.match_end_us - timing.match_start_us) / 1e6;
  const double sent = static_cast<double>(timing.match_end.sent - timing.match_start.sent) / 3 / span;
  const double received = static_cast<double>(timing.match_end.received - timing.match_start.received) / 3 / span;
  size_t keys = 0;
  for (const replay::Record& r : run.records) {
    keys += r.kind == replay::Record::KEY_DOWN ? 1 : 0;
  }
  std::fprintf(stderr, "four-player match, three guests steering: %.0f bytes/s to each guest, %.0f bytes/s from each "
              "(%.1f s of match, %zu key presses in all)\n",
              sent, received, span, keys);
}

// ---- Catch-up ------------------------------------------------------------------

void no_key(int, int, bool) {}
void known(uint64_t, bool) {}

void bench_catch_up() {
  // An hour of four humans, each turning every second or so.
  std::string script = "1000 press 4\n1100 release 4\n";
  static const char* KEYS[4][4] = {
      {"Down", "Right", "Up", "Left"}, {"S", "D", "W", "A"}, {"K", "L", "I", "J"}, {"N5", "N6", "N8", "N4"}};
  std::vector<std::pair<uint64_t, std::string>> lines;
  uint64_t state = 12345;
  for (int p = 0; p < 4; ++p) {
    int k = 0;
    for (uint64_t t = 4000 + 250 * static_cast<uint64_t>(p); t < 3600000; ++k) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      const char* key = KEYS[p][k % 4];
      lines.push_back({t, std::string("press ") + key});
      lines.push_back({t + 120, std::string("release ") + key});
      t += 700 + (state >> 33) % 800;
    }
  }
  std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [t, line] : lines) {
    script += std::to_string(t) + " " + line + "\n";
  }
  std::vector<headless::ScriptEvent> events;
  std::string error;
  headless::parse_script(script, "hour", events, error);
  app::reset_program_state();
  replay::Args args;
  args.seeded = true;
  args.seed = 5;
  args.keep_run = true;
  args.clock_ms = headless::now_ms;
  replay::prepare(args, error);
  headless::Options options;
  options.max_ms = 3600000;
  headless::install(events, options);
  replay::begin();
  auto t0 = Clock::now();
  const int status = app::zindrel_main();
  replay::finish(status, "net_bench");
  const double record_s = std::chrono::duration<double>(Clock::now() - t0).count();
  const uint64_t hour_waits = wait_count();
  const replay::Recording hour = replay::run();
  const size_t bytes = replay::encode(hour).size();
  replay::reset_replay();

  app::reset_program_state();
  replay::Args live_args;
  replay::prepare(live_args, error);
  headless::install({}, headless::Options{});
  replay::Live live;
  live.await = known;
  live.key = no_key;
  t0 = Clock::now();
  replay::begin_live(hour, live);
  replay::live_end(hour.ending);
  const int live_status = app::zindrel_main();
  const int checked = replay::finish(live_status, "net_bench");
  const double live_s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::fprintf(stderr, "catch-up after an hour of four humans (%llu waits, %zu records, a %zu-byte stream): played "
               "live in %.3f s (status %d, %llu waits; recording it took %.3f s)\n",
               static_cast<unsigned long long>(hour_waits), hour.records.size(), bytes, live_s, checked,
               static_cast<unsigned long long>(wait_count()), record_s);
}

// ---- Key to picture --------------------------------------------------------------

void bench_latency(int rtt_ms) {
  const uint16_t host_port = port();
  uint16_t join_port = host_port;
  std::unique_ptr<test_support::Relay> relay;
  if (rtt_ms > 0) {
    join_port = port();
    relay = std::make_unique<test_support::Relay>(join_port, host_port, rtt_ms * 500, 0, 0);
  }
  // The guest turns every 600 ms from 4.5 s on; the host's match runs 10 s.
  const uint64_t first = 4500;
  const uint64_t every = 600;
  const int presses = 10;
  Guest guest{"latency", steering(first, first + every * presses, every, 200),
              {"--join", "127.0.0.1:" + std::to_string(join_port)}};
  const std::string script = "500 press 2\n600 release 2\n12000 press Esc\n12300 release Esc\n13800 press Esc\n"
                             "13900 release Esc\n";
  const HostRun run = run_host(script, host_port, {guest});
  // The waits at which the host handled the guest's presses.
  std::vector<uint64_t> waits;
  for (const replay::Record& r : run.records) {
    if (r.kind == replay::Record::KEY_DOWN && (r.key == 31 || r.key == 32 || r.key == 17 || r.key == 30)) {
      waits.push_back(r.wait);
    }
  }
  // The guest's log: at which of its times it reached each wait.
  std::vector<uint64_t> reached;
  {
    std::istringstream in(test_support::read_text(work_dir + "/latency.log"));
    std::string w, ms, st, chain;
    while (in >> w >> ms >> st >> chain) {
      if (w != "end") {
        const uint64_t n = std::stoull(w);
        if (reached.size() <= n) {
          reached.resize(n + 1, 0);
        }
        reached[n] = std::stoull(ms);
      }
    }
  }
  std::vector<double> latency;
  for (size_t k = 0; k < waits.size() && k < static_cast<size_t>(presses); ++k) {
    const uint64_t shown = waits[k] + 1; // the tick after that wait shows the turn
    if (shown < reached.size()) {
      latency.push_back(static_cast<double>(reached[shown]) - static_cast<double>(first + every * k));
    }
  }
  std::fprintf(stderr, "key to the guest's own screen at %3d ms round trip: %zu presses, p50 %.0f ms, max %.0f ms "
              "(goal: round trip + one tick of <= 23 ms + one refresh)\n",
              rtt_ms, latency.size(), percentile(latency, 0.5), percentile(latency, 1.0));
}

// ---- Taps on a lossy line ---------------------------------------------------------

void bench_taps(int loss_percent) {
  const uint16_t host_port = port();
  const uint16_t join_port = port();
  test_support::Relay relay(join_port, host_port, 25000, 0, loss_percent);
  const uint64_t first = 4500;
  const uint64_t every = 250;
  const int taps = 48;
  Guest guest{"taps", steering(first, first + every * taps, every, 40),
              {"--join", "127.0.0.1:" + std::to_string(join_port)}};
  const std::string script = "500 press 2\n600 release 2\n18000 press Esc\n18300 release Esc\n19800 press Esc\n"
                             "19900 release Esc\n";
  const HostRun run = run_host(script, host_port, {guest});
  // Player 2's keys: W D S A.
  int down_at_a_tick = 0;
  uint64_t down_wait[256] = {};
  bool down[256] = {};
  for (const replay::Record& r : run.records) {
    if (r.key != 31 && r.key != 32 && r.key != 17 && r.key != 30) {
      continue;
    }
    if (r.kind == replay::Record::KEY_DOWN) {
      down[r.key] = true;
      down_wait[r.key] = r.wait;
    } else if (r.kind == replay::Record::KEY_UP && down[r.key]) {
      down[r.key] = false;
      down_at_a_tick += r.wait > down_wait[r.key] ? 1 : 0;
    }
  }
  std::fprintf(stderr, "taps at %2d %% loss, 50 ms round trip: %d of %d lost (%.1f %%; the relay dropped %d of %d "
               "datagrams)\n",
               loss_percent, taps - down_at_a_tick, taps, 100.0 * (taps - down_at_a_tick) / taps, relay.dropped(),
               relay.dropped() + relay.passed());
}

// ---- Hostile traffic ----------------------------------------------------------------

void bench_flood(long per_second) {
  const uint16_t host_port = port();
  long sent = 0;
  long dropped = 0;
  std::thread attack([&]() {
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    const long before = test_support::socket_drops(host_port);
    sent = test_support::flood(host_port, per_second, std::chrono::milliseconds(5000));
    dropped = test_support::socket_drops(host_port) - before;
  });
  Guest guest{"flooded", steering(4500, 10500, 300, 100), {}};
  const std::string script = "500 press 2\n600 release 2\n12000 press Esc\n12300 release Esc\n13800 press Esc\n"
                             "13900 release Esc\n";
  run_host(script, host_port, {guest});
  attack.join();
  const std::string err = test_support::read_text(work_dir + "/flooded.err");
  std::fprintf(stderr, "a flood of %ld junk datagrams/s for 5 s: the host's socket dropped %ld of %ld (%.1f %%); the "
               "guest %s\n",
               per_second, dropped, sent, sent > 0 ? 100.0 * static_cast<double>(dropped) / static_cast<double>(sent) : 0.0,
               err.find("trying to come back") != std::string::npos ? "lost its connection" : "kept its connection");
}

void bench_connect_bytes() {
  const uint16_t host_port = port();
  size_t connect_bytes = 0;
  size_t back = 0;
  int datagrams = 0;
  std::thread attack([&]() {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    ENetAddress own;
    enet_address_set_host_ip(&own, "127.0.0.2");
    own.port = 0;
    ENetHost* attacker = enet_host_create(&own, 1, 1, 0, 0);
    platform::net::guard_datagrams(attacker);
    ENetAddress to;
    enet_address_set_host_ip(&to, "127.0.0.1");
    to.port = host_port;
    enet_host_connect(attacker, &to, 1, 0);
    enet_host_flush(attacker);
    connect_bytes = attacker->totalSentData;
    // Never serviced again: what the host sends back waits in its socket.
    uint8_t buffer[2048];
    for (int i = 0; i < 150; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      for (ssize_t got; (got = ::recv(attacker->socket, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0;) {
        back += static_cast<size_t>(got);
        ++datagrams;
      }
    }
    enet_host_destroy(attacker);
  });
  run_host("17500 press Esc\n17600 release Esc\n", host_port, {});
  attack.join();
  std::fprintf(stderr, "a CONNECT of %zu bytes never answered: %zu bytes back in %d datagrams over 15 s (%.1fx)\n",
               connect_bytes, back, datagrams,
               connect_bytes > 0 ? static_cast<double>(back) / static_cast<double>(connect_bytes) : 0.0);
}

void bench_spectator_joins(int game_s) {
  const uint16_t host_port = port();
  int welcomed = 0;
  int refused = 0;
  double sent = 0;
  double pulled = 0;
  double join_sent = 0; // the first join alone
  double join_pulled = 0;
  std::thread attack([&]() {
    std::this_thread::sleep_for(std::chrono::milliseconds(4000 + 1000 * game_s));
    platform::net::Hello watcher;
    watcher.rules = platform::net::RULES_FINGERPRINT;
    watcher.role = platform::net::Role::SPECTATOR;
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < until) {
      test_support::RawPeer peer(host_port, "127.0.0.2");
      const bool in = peer.hello(watcher) == platform::net::MSG_WELCOME;
      if (in) {
        ++welcomed;
        peer.service(std::chrono::milliseconds(500)); // the catch-up
      } else {
        ++refused;
      }
      sent += static_cast<double>(peer.host->totalSentData);
      pulled += static_cast<double>(peer.host->totalReceivedData);
      if (in && welcomed == 1) {
        join_sent = static_cast<double>(peer.host->totalSentData);
        join_pulled = static_cast<double>(peer.host->totalReceivedData);
      }
    } // each vanishes without a word
  });
  // Four players, steered from the host's keyboard every 131 ms each.
  const int total_s = game_s + 24;
  std::string script = four_player_match(total_s);
  for (int g = 0; g < 3; ++g) {
    script = merged(script, steering(4000 + 30 * static_cast<uint64_t>(g), 3000 + 1000 * static_cast<uint64_t>(total_s),
                                     131, 50, SLOT_KEYS[g]));
  }
  const HostRun run = run_host(script, host_port, {});
  attack.join();
  std::fprintf(stderr, "spectators from one address joining a %d s game for 20 s (%zu records in all): %d welcomed, "
               "%d turned away; %.0f bytes pulled for %.0f sent (%.1fx, %.0f bytes/s); one join alone: %.0f for %.0f "
               "(%.1fx)\n",
               game_s, run.records.size(), welcomed, refused, pulled, sent, sent > 0 ? pulled / sent : 0.0, pulled / 20,
               join_pulled, join_sent, join_sent > 0 ? join_pulled / join_sent : 0.0);
}

// ---- The datagram tag --------------------------------------------------------------

void bench_tags() {
  platform::net::DatagramKey key = {};
  platform::net::random_bytes(key.data(), key.size());
  std::vector<uint8_t> datagram(1400);
  platform::net::random_bytes(datagram.data(), datagram.size());
  for (size_t size : {size_t{24}, size_t{64}, size_t{300}, size_t{1400}}) {
    const int count = 1000000;
    uint32_t sum = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
      datagram[0] = static_cast<uint8_t>(i);
      sum += platform::net::datagram_tag(key, datagram.data(), size);
    }
    const auto t1 = std::chrono::steady_clock::now();
    ENetBuffer buffer;
    buffer.data = datagram.data();
    buffer.dataLength = size;
    for (int i = 0; i < count; ++i) {
      datagram[0] = static_cast<uint8_t>(i);
      sum += enet_crc32(&buffer, 1);
    }
    const auto t2 = std::chrono::steady_clock::now();
    std::fprintf(stderr, "a datagram of %zu bytes: its tag %.0f ns, ENet's CRC-32 %.0f ns (%u)\n", size,
                 std::chrono::duration<double, std::nano>(t1 - t0).count() / count,
                 std::chrono::duration<double, std::nano>(t2 - t1).count() / count, sum & 1);
  }
}

} // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 10;
  work_dir = test_support::make_temp_dir();
  // The program's own console output (the exit notices) goes nowhere; the
  // figures go to standard error.
  if (!std::freopen("/dev/null", "w", stdout)) {
    return 1;
  }
  std::vector<int> sections;
  for (int i = 2; i < argc; ++i) {
    sections.push_back(std::atoi(argv[i]));
  }
  auto wanted = [&sections](int n) { return sections.empty() || std::find(sections.begin(), sections.end(), n) != sections.end(); };
  if (wanted(1)) {
    bench_ticks(seconds);
  }
  if (wanted(2)) {
    bench_bytes(seconds);
  }
  if (wanted(3)) {
    bench_catch_up();
  }
  for (int rtt : {0, 50, 150, 300}) {
    if (wanted(4)) {
      bench_latency(rtt);
    }
  }
  for (int loss : {2, 10}) {
    if (wanted(5)) {
      bench_taps(loss);
    }
  }
  for (long rate : {5000L, 20000L, 50000L}) {
    if (wanted(6)) {
      bench_flood(rate);
    }
  }
  if (wanted(7)) {
    bench_connect_bytes();
  }
  if (wanted(8)) {
    bench_spectator_joins(60);
  }
  if (wanted(9)) {
    bench_tags();
  }
  return 0;
}
