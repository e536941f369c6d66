// room_latency_bench: a player's key to its own screen, in a room of
// zindrel-server and on the LAN's ENet path, side by side, on 127.0.0.1.
//
//   build/bench/room_latency_bench [RTT_MS...]   (default 0 50 150)
//
// For each round trip: a host (zindrel-headless --host) or a room (its
// owner zindrel-headless --new-room) starts a two-player match; the guest,
// a zindrel-headless that joins through a relay that holds everything half
// the round trip each way (UDP for ENet, TCP for the room's WebSocket),
// turns every 600 ms, ten times. The latency of a turn is from the key at
// the guest to the guest's wait that shows it (the tick after the host's
// wait that took the key), as net_bench measures it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/replay/replay.h"
#include "net_relay.h"
#include "process_support.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Times how long a scripted key takes to show on the screen of the player who pressed it, over two
// network paths in turn. Each bench function picks free loopback ports, puts a delaying relay in
// front of the host or server when the round trip is above zero, starts the processes with timed
// key scripts and waits for them to exit. The figures are worked out afterwards from files: a
// recording gives the wait at which each key was taken, the guest's state log the time it reached
// the next one. These files live under work_dir, which main sets before each pair of runs.
uint16_t free_port(int type) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t n = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A TCP relay on 127.0.0.1: each connection to listen_port goes on to
// target_port, every byte held delay_ms in each direction.
class TcpRelay {
public:
  // The thread starts last, once the socket is listening, so a guest can connect as soon as the
  // constructor returns.
  TcpRelay(uint16_t listen_port, uint16_t target_port, int delay_ms) : target_(target_port), delay_ms_(delay_ms) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(listen_port);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(listener_, 8);
    thread_ = std::thread([this] { accept_loop(); });
  }
  // The accept thread is joined first because it alone appends to pipes_; after that the vector no
  // longer changes and can be walked. The listener is closed last, since accept_loop polls it
  // until it ends.
  ~TcpRelay() {
    stop_ = true;
    thread_.join();
    for (std::thread& t : pipes_) {
      t.join();
    }
    ::close(listener_);
  }

private:
  void accept_loop() {
    while (!stop_) {
      pollfd p = {listener_, POLLIN, 0};
      // The 20 ms timeout bounds how long an idle loop takes to see stop_.
      if (::poll(&p, 1, 20) <= 0) {
        continue;
      }
      const int client = ::accept(listener_, nullptr, nullptr);
      const int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a = {};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(target_);
      if (client < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      pipes_.emplace_back([this, client, server] { pipe(client, server); });
    }
  }

  // Both directions of one connection, each byte held delay_ms.
  void pipe(int client, int server) {
    struct Held {
      Clock::time_point due;
      int to;
      std::vector<char> bytes;
    };
    // One queue serves both directions: the delay is the same for each, so due times never
    // decrease from front to back and only the front needs checking.
    std::deque<Held> held;
    bool open = true;
    // When either side closes, reading ends both ways, but chunks already held are still sent when
    // due before the sockets close. Setting stop_ drops them.
    while (!stop_ && (open || !held.empty())) {
      int timeout = 5;
      if (!held.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(held.front().due - Clock::now());
        // Waits for the front chunk, at most 5 ms so that stop_ is noticed: 25 ms left gives 5,
        // 3.7 ms gives 3, and less than 1 ms gives 0, which polls without sleeping.
        timeout = static_cast<int>(std::max<long>(0, std::min<long>(5, left.count())));
      }
      pollfd p[2] = {{client, static_cast<short>(open ? POLLIN : 0), 0}, {server, static_cast<short>(open ? POLLIN : 0), 0}};
      ::poll(p, 2, timeout);
      for (int i = 0; i < 2 && open; ++i) {
        // Hang-ups and errors also lead to recv, whose result of 0 or less is what ends the
        // connection.
        if (p[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          char buffer[65536];
          const ssize_t n = ::recv(p[i].fd, buffer, sizeof(buffer), 0);
          if (n <= 0) {
            open = false;
            break;
          }
          held.push_back({Clock::now() + std::chrono::milliseconds(delay_ms_), i == 0 ? server : client,
                          std::vector<char>(buffer, buffer + n)});
        }
      }
      // MSG_NOSIGNAL makes a send to a closed peer fail instead of ending the bench with SIGPIPE.
      while (!held.empty() && held.front().due <= Clock::now()) {
        ::send(held.front().to, held.front().bytes.data(), held.front().bytes.size(), MSG_NOSIGNAL);
        held.pop_front();
      }
    }
    ::close(client);
    ::close(server);
  }

  uint16_t target_;
  int delay_ms_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> pipes_;
};

std::string work_dir;

// Each process gets a folder of its own under work_dir, where the bench functions later look for
// run.zrp and state.log. The script's stream is a temporary, so the file is closed before the
// process starts.
pid_t start(const std::string& name, const std::string& script, std::vector<std::string> args) {
  const std::string home = work_dir + "/" + name;
  ::mkdir(home.c_str(), 0755);
  std::ofstream(home + "/script.txt") << script;
  args.insert(args.end(), {"--script", "script.txt", "--state-log", "state.log", "--record", "run.zrp"});
  return test_support::start_headless(args, home, home + "/out.txt", home + "/err.txt");
}

std::string err_of(const std::string& name) {
  return test_support::read_text(work_dir + "/" + name + "/err.txt");
}

// In milliseconds: press k falls at 7000 + 600k, so the tenth is at 12400 and released at 12600,
// before HOST_SCRIPT presses Esc at 15000.
inline constexpr uint64_t FIRST = 7000;
inline constexpr uint64_t EVERY = 600;
inline constexpr int PRESSES = 10;
// The host's (or owner's) script: a match of two from 3 s, ended at 15 s.
inline constexpr char HOST_SCRIPT[] =
    "3000 press 2\n3100 release 2\n15000 press Esc\n15300 release Esc\n16800 press Esc\n16900 release Esc\n";

// The keys go round in a circle, so each press is a quarter turn from the one before, never a
// repeat or a reversal. For k = 5 the lines are "10000 press Right" and "10200 release Right".
std::string guest_script() {
  static const char* KEYS[4] = {"Down", "Right", "Up", "Left"};
  std::string s;
  for (int k = 0; k < PRESSES; ++k) {
    const uint64_t t = FIRST + EVERY * static_cast<uint64_t>(k);
    s += std::to_string(t) + " press " + KEYS[k % 4] + "\n" + std::to_string(t + 200) + " release " + KEYS[k % 4] + "\n";
  }
  return s;
}

// From the host's recording and the guest's state log: each turn's latency.
std::vector<double> latencies(const std::string& recording, const std::string& guest_log) {
  platform::replay::Recording run;
  std::string error;
  std::vector<double> out;
  if (!platform::replay::load(recording, run, error)) {
    std::fprintf(stderr, "room_latency_bench: %s\n", error.c_str());
    return out;
  }
  // Keys are matched to presses by position: the k-th key-down kept here is taken as the guest's
  // press k.
  std::vector<uint64_t> waits;
  for (const platform::replay::Record& r : run.records) {
    if (r.kind == platform::replay::Record::KEY_DOWN && (r.key == 31 || r.key == 32 || r.key == 17 || r.key == 30)) {
      waits.push_back(r.wait);
    }
  }
  // Indexed by wait number: the millisecond at which the guest reached that wait. Numbers absent
  // from the log stay 0.
  std::vector<uint64_t> reached;
  std::istringstream in(test_support::read_text(guest_log));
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
  for (size_t k = 0; k < waits.size() && k < static_cast<size_t>(PRESSES); ++k) {
    // If press 2, made at 8200, was taken at wait 300 and the guest reached wait 301 at 8290, the
    // turn took 90 ms. A turn whose next wait lies beyond the log is left out, so fewer than ten
    // may be reported. Both times become doubles before the subtraction, because an unsigned
    // difference below zero would wrap.
    const uint64_t shown = waits[k] + 1;
    if (shown < reached.size()) {
      out.push_back(static_cast<double>(reached[shown]) - static_cast<double>(FIRST + EVERY * k));
    }
  }
  return out;
}

void report(const char* path, int rtt, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) {
    std::printf("%-6s %4d ms round trip: no turns measured\n", path, rtt);
    return;
  }
  // Index size / 2 is the upper middle value: the sixth smallest of ten.
  std::printf("%-6s %4d ms round trip: %zu turns, p50 %.0f ms, max %.0f ms\n", path, rtt, v.size(), v[v.size() / 2],
              v.back());
  // Empties the buffer before a later fork in bench_room, whose child would otherwise print its
  // copy of this text again when freopen flushes stdout.
  std::fflush(stdout);
}

void bench_enet(int rtt) {
  const uint16_t host_port = free_port(SOCK_DGRAM);
  uint16_t join_port = host_port;
  // Declared outside the if block because the relay has to outlive both processes.
  std::unique_ptr<test_support::Relay> relay;
  if (rtt > 0) {
    join_port = free_port(SOCK_DGRAM);
    // Half the round trip in microseconds: 50 ms gives 25000.
    relay = std::make_unique<test_support::Relay>(join_port, host_port, rtt * 500, 0, 0);
  }
  const pid_t host = start("enet-host", HOST_SCRIPT, {"--host", std::to_string(host_port), "--seed", "3"});
  std::this_thread::sleep_for(500ms);
  const pid_t guest = start("enet-guest", guest_script(), {"--join", "127.0.0.1:" + std::to_string(join_port)});
  test_support::wait_for_exit(host, 40s);
  test_support::wait_for_exit(guest, 40s);
  report("ENet", rtt, latencies(work_dir + "/enet-host/run.zrp", work_dir + "/enet-guest/state.log"));
}

void bench_room(int rtt) {
  const std::string records = work_dir + "/rec" + std::to_string(rtt);
  const std::string site = work_dir + "/site";
  ::mkdir(records.c_str(), 0755);
  ::mkdir(site.c_str(), 0755);
  std::ofstream(site + "/index.html") << "<!doctype html>";
  const uint16_t port = free_port(SOCK_STREAM);
  const pid_t server = ::fork();
  if (server == 0) {
    const std::string p = std::to_string(port);
    if (!std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr)) {
      ::_exit(127);
    }
    ::execl(ZINDREL_SERVER, ZINDREL_SERVER, "--port", p.c_str(), "--bind", "127.0.0.1", "--web-dir", site.c_str(),
            "--record-dir", records.c_str(), "--idle-close", "1", nullptr);
    ::_exit(127);
  }
  std::this_thread::sleep_for(300ms);
  uint16_t join_port = port;
  std::unique_ptr<TcpRelay> relay;
  if (rtt > 0) {
    join_port = free_port(SOCK_STREAM);
    relay = std::make_unique<TcpRelay>(join_port, port, rtt / 2);
  }
  // The owner connects straight to the server; only the guest's link below uses the relay's port.
  const pid_t owner = start("room-owner", HOST_SCRIPT, {"--new-room", "http://127.0.0.1:" + std::to_string(port) + "/"});
  std::smatch match;
  std::string text;
  const std::regex code("room=([0-9A-Z-]+)");
  // Rereads the owner's stderr every 10 ms, for about two seconds at most, until the room code
  // appears. match holds iterators into text, so text must stay unchanged until match[1] is read
  // below.
  for (int i = 0; i < 200 && !std::regex_search(text = err_of("room-owner"), match, code); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  const std::string link = "http://127.0.0.1:" + std::to_string(join_port) + "/?room=" + match[1].str();
  const pid_t guest = start("room-guest", guest_script(), {"--join", link});
  test_support::wait_for_exit(owner, 40s);
  test_support::wait_for_exit(guest, 40s);
  std::this_thread::sleep_for(1500ms); // the room's recording is written as it closes
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  // Listed only after waitpid, when the server has ended. The waits come from the server's
  // recording here, not from the owner's run.zrp.
  const std::vector<std::string> names = test_support::folder_entries(records);
  report("room", rtt, names.empty() ? std::vector<double>{}
                                    : latencies(records + "/" + names[0], work_dir + "/room-guest/state.log"));
}

} // namespace

int main(int argc, char** argv) {
  std::vector<int> rtts;
  for (int i = 1; i < argc; ++i) {
    rtts.push_back(std::atoi(argv[i]));
  }
  if (rtts.empty()) {
    rtts = {0, 50, 150};
  }
  for (int rtt : rtts) {
    work_dir = test_support::make_temp_dir();
    bench_enet(rtt);
    bench_room(rtt);
  }
  return 0;
}
