// room_bench: what rooms cost on one zindrel-server, on 127.0.0.1.
//
//   build/bench/room_bench [SECONDS] [N...]
//
// For each N (default 1 100 250 500 1000), a fresh zindrel-server and N
// rooms, each with four players and two spectators: real WebSocket clients
// (libwebsockets) in this process, which make the handshake, start a
// four-player match from the owner's keys, steer (each player turns every
// 400 ms) and read the stream. Rooms are made at 100 a second; once all
// are playing, SECONDS (default 10) are measured:
//   - each room's tick period as its first spectator receives it (the gaps
//     of 5 ms or more between the room's messages): p50 and p99 over every
//     room, and the worst room's p99;
//   - whether any client fell behind (its last wait more than a second
//     behind its room's) or was dropped;
//   - the bytes per second each client receives;
//   - the memory of a room: the proportional set size (PSS) of the room
//     processes and the server, over N;
//   - the server's own CPU time while measuring, as a share of one core
//     (it relays every message in one thread).

#include <dirent.h>
#include <libwebsockets.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/net/protocol.h"
#include "platform/net/rules_fingerprint.h"
#include "platform/replay/replay.h"

namespace {

namespace net = platform::net;
using Clock = std::chrono::steady_clock;

double now_ms() {
  static const Clock::time_point origin = Clock::now();
  return std::chrono::duration<double, std::milli>(Clock::now() - origin).count();
}

struct Room;

struct Client {
  Room* room = nullptr;
  int index = 0;            // 0 the owner, 1-3 players, 4-5 spectators
  lws* wsi = nullptr;
  bool welcomed = false;
  bool closed = false;
  std::deque<std::vector<uint8_t>> out;
  std::vector<uint8_t> partial;
  uint64_t bytes = 0;       // received while measuring
  uint64_t last_wait = 0;   // the stream is complete through this wait
  double last_message_ms = 0;
  std::vector<double> gaps; // measuring spectator: gaps of 5 ms or more
  double next_turn_ms = 0;
  int turn = 0;
};

struct Room {
  std::string code;
  Client clients[6];
  bool joined_others = false;
  bool joined_spectators = false;
  bool started = false;
};

struct BenchState {
  lws_context* context = nullptr;
  std::string host;
  int port = 0;
  std::vector<std::unique_ptr<Room>> rooms;
  bool measuring = false;
};

BenchState bench;

void send(Client& c, const std::vector<uint8_t>& message) {
  std::vector<uint8_t> buffer(LWS_PRE + message.size());
  std::memcpy(buffer.data() + LWS_PRE, message.data(), message.size());
  c.out.push_back(std::move(buffer));
  if (c.wsi) {
    lws_callback_on_writable(c.wsi);
  }
}

void connect(Client& c, const std::string& path) {
  lws_client_connect_info info;
  std::memset(&info, 0, sizeof(info));
  info.context = bench.context;
  info.address = bench.host.c_str();
  info.port = bench.port;
  info.path = path.c_str();
  info.host = bench.host.c_str();
  info.origin = bench.host.c_str();
  info.protocol = "zindrel";
  info.userdata = &c;
  info.pwsi = &c.wsi;
  if (!lws_client_connect_via_info(&info)) {
    c.closed = true;
  }
}

void on_message(Client& c, const uint8_t* data, size_t size) {
  if (bench.measuring) {
    c.bytes += size;
  }
  const double now = now_ms();
  if (c.index == 4 && c.last_message_ms > 0 && now - c.last_message_ms >= 5 && bench.measuring) {
    c.gaps.push_back(now - c.last_message_ms);
  }
  c.last_message_ms = now;
  std::string error;
  const net::MessageRule* rule = net::check_message(data, size, net::Sender::HOST, error);
  if (!rule) {
    return;
  }
  Room& room = *c.room;
  switch (rule->type) {
  case net::MSG_ROOM:
    net::decode_room(data, size, room.code, error);
    break;
  case net::MSG_CHALLENGE: {
    net::Hello hello;
    hello.rules = net::RULES_FINGERPRINT;
    hello.role = c.index >= 4 ? net::Role::SPECTATOR : net::Role::PLAYER;
    send(c, net::encode_hello(hello));
    break;
  }
  case net::MSG_WELCOME: c.welcomed = true; break;
  case net::MSG_PROGRESS: {
    net::Position p;
    if (net::decode_position(data, size, p)) {
      c.last_wait = std::max(c.last_wait, p.wait);
    }
    break;
  }
  case net::MSG_STREAM: {
    platform::replay::Recording piece;
    if (platform::replay::decode(data + 1, size - 1, piece, error)) {
      c.last_wait = std::max(c.last_wait, piece.ending.wait);
    }
    break;
  }
  default: break;
  }
}

int callback(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len) {
  Client* c = static_cast<Client*>(user);
  switch (reason) {
  case LWS_CALLBACK_CLIENT_ESTABLISHED:
    if (c && !c->out.empty()) {
      lws_callback_on_writable(wsi);
    }
    return 0;
  case LWS_CALLBACK_CLIENT_RECEIVE: {
    if (!c) {
      return 0;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(in);
    c->partial.insert(c->partial.end(), bytes, bytes + len);
    if (lws_is_final_fragment(wsi) && lws_remaining_packet_payload(wsi) == 0) {
      on_message(*c, c->partial.data(), c->partial.size());
      c->partial.clear();
    }
    return 0;
  }
  case LWS_CALLBACK_CLIENT_WRITEABLE:
    if (c && !c->out.empty()) {
      std::vector<uint8_t>& front = c->out.front();
      const size_t size = front.size() - LWS_PRE;
      if (lws_write(wsi, front.data() + LWS_PRE, size, LWS_WRITE_BINARY) < static_cast<int>(size)) {
        return -1;
      }
      c->out.pop_front();
      if (!c->out.empty()) {
        lws_callback_on_writable(wsi);
      }
    }
    return 0;
  case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
  case LWS_CALLBACK_CLIENT_CLOSED:
    if (c) {
      c->closed = true;
      c->wsi = nullptr;
    }
    return 0;
  default: return lws_callback_http_dummy(wsi, reason, user, in, len);
  }
}

const lws_protocols PROTOCOLS[] = {
    {"zindrel", callback, 0, 0, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

// KeyCode of the digit 4 on the setup screen: a match of four players.
inline constexpr int KEY_4 = 5;

// Each room's next step: its other clients once the owner is in and the
// code is known, the match once everyone is welcomed, then steering.
void step_rooms() {
  const double now = now_ms();
  for (auto& room : bench.rooms) {
    Client& owner = room->clients[0];
    // The others join in two waves: a room lets at most four connections
    // from one address be in their handshake at once.
    if (!room->joined_others && owner.welcomed && !room->code.empty()) {
      room->joined_others = true;
      for (int i = 1; i < 4; ++i) {
        connect(room->clients[i], "/room/" + room->code);
      }
    }
    if (room->joined_others && !room->joined_spectators && room->clients[1].welcomed &&
        room->clients[2].welcomed && room->clients[3].welcomed) {
      room->joined_spectators = true;
      for (int i = 4; i < 6; ++i) {
        connect(room->clients[i], "/room/" + room->code);
      }
    }
    if (room->joined_others && !room->started) {
      bool all = true;
      for (const Client& c : room->clients) {
        all = all && c.welcomed;
      }
      if (all) {
        room->started = true;
        // Time for the setup screen to make the guests' slots human.
        for (int i = 0; i < 4; ++i) {
          room->clients[i].next_turn_ms = now + 4500 + 100 * i;
        }
        send(owner, net::encode_key(KEY_4, true));
        send(owner, net::encode_key(KEY_4, false));
      }
    }
    if (room->started) {
      for (int i = 0; i < 4; ++i) {
        Client& c = room->clients[i];
        if (now >= c.next_turn_ms) {
          // Turn right, then left: a square wave of turns.
          const int direction = (c.turn & 2) ? 3 : 1;
          send(c, net::encode_direction(direction, (c.turn & 1) == 0));
          c.turn++;
          c.next_turn_ms = now + ((c.turn & 1) ? 100 : 300);
        }
      }
    }
  }
}

// The rooms' steps every 5 ms; between them the loop sleeps in poll until
// a message comes.
lws_sorted_usec_list_t stepper;

void step(lws_sorted_usec_list_t*) {
  step_rooms();
  lws_sul_schedule(bench.context, 0, &stepper, step, 5 * LWS_US_PER_MS);
}

void service_for(double ms) {
  const double until = now_ms() + ms;
  while (now_ms() < until) {
    lws_service(bench.context, 0);
  }
}

// PSS in kB of a process, from /proc/PID/smaps_rollup.
long pss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "Pss:") {
      in >> value;
      return value;
    }
  }
  return 0;
}

// The server and its room processes (its children).
long family_pss_kb(pid_t server) {
  long total = pss_kb(server);
  DIR* proc = opendir("/proc");
  while (dirent* e = proc ? readdir(proc) : nullptr) {
    const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
    if (pid <= 0) {
      continue;
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const size_t close = text.rfind(')');
    if (close == std::string::npos) {
      continue;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    if (parent == server) {
      total += pss_kb(pid);
    }
  }
  if (proc) {
    closedir(proc);
  }
  return total;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) {
    return 0;
  }
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

struct Result {
  int rooms = 0;
  int playing = 0;
  double p50 = 0;
  double p99 = 0;
  double worst_p99 = 0;
  int behind = 0;
  int dropped = 0;
  double bytes_per_client = 0;
  double kb_per_room = 0;
  double server_cpu = 0; // share of one core
};

// User and system time of a process so far, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) {
    fields >> skip;
  }
  double user = 0;
  double system = 0;
  fields >> user >> system;
  return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

Result run(int n, double seconds) {
  Result result;
  result.rooms = n;
  char dir_template[] = "/tmp/zindrel-room-bench-XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  const std::string site = dir + "/site";
  mkdir(site.c_str(), 0755);
  std::ofstream(site + "/index.html") << "<!doctype html>";
  int out[2];
  if (pipe(out) != 0) {
    return result;
  }
  const pid_t server = fork();
  if (server == 0) {
    dup2(out[1], 1);
    close(out[0]);
    const std::string rooms = std::to_string(n + 10);
    execl(ZINDREL_SERVER, ZINDREL_SERVER, "--port", "0", "--bind", "127.0.0.1", "--web-dir", site.c_str(),
          "--per-address", "0", "--rooms-per-address", "0", "--max-rooms", rooms.c_str(), nullptr);
    _exit(127);
  }
  close(out[1]);
  char line[128] = {};
  FILE* first = fdopen(out[0], "r");
  if (!first || !fgets(line, sizeof(line), first)) {
    return result;
  }
  const std::string url = line;
  bench.host = "127.0.0.1";
  bench.port = std::atoi(url.substr(url.rfind(':') + 1).c_str());

  lws_context_creation_info info;
  std::memset(&info, 0, sizeof(info));
  info.port = CONTEXT_PORT_NO_LISTEN;
  info.protocols = PROTOCOLS;
  info.gid = -1;
  info.uid = -1;
  info.fd_limit_per_thread = static_cast<unsigned>(6 * n + 64);
  bench.context = lws_create_context(&info);
  std::memset(&stepper, 0, sizeof(stepper));
  lws_sul_schedule(bench.context, 0, &stepper, step, 5 * LWS_US_PER_MS);
  bench.rooms.clear();
  bench.measuring = false;
  for (int r = 0; r < n; ++r) {
    auto room = std::make_unique<Room>();
    for (int i = 0; i < 6; ++i) {
      room->clients[i].room = room.get();
      room->clients[i].index = i;
    }
    connect(room->clients[0], "/room/new");
    bench.rooms.push_back(std::move(room));
    if (r % 10 == 9) {
      service_for(100); // 100 rooms a second
    }
  }
  // Every match under way (the last room's start delay included).
  const double until = now_ms() + 60000;
  for (;;) {
    service_for(200);
    int started = 0;
    for (const auto& room : bench.rooms) {
      started += room->started ? 1 : 0;
    }
    if (started == n || now_ms() > until) {
      result.playing = started;
      break;
    }
  }
  service_for(6000);
  bench.measuring = true;
  const double cpu_before = cpu_seconds(server);
  service_for(seconds * 1000);
  result.server_cpu = (cpu_seconds(server) - cpu_before) / seconds;
  bench.measuring = false;
  result.kb_per_room = static_cast<double>(family_pss_kb(server)) / n;

  std::vector<double> gaps;
  std::vector<double> room_p99;
  uint64_t bytes = 0;
  int clients = 0;
  for (const auto& room : bench.rooms) {
    uint64_t latest = 0;
    for (const Client& c : room->clients) {
      latest = std::max(latest, c.last_wait);
    }
    for (const Client& c : room->clients) {
      bytes += c.bytes;
      ++clients;
      result.dropped += c.closed ? 1 : 0;
      // A tick's waits are two or three: a second behind is some 100.
      result.behind += latest - c.last_wait > 100 ? 1 : 0;
    }
    const std::vector<double>& g = room->clients[4].gaps;
    gaps.insert(gaps.end(), g.begin(), g.end());
    room_p99.push_back(percentile(g, 0.99));
  }
  result.p50 = percentile(gaps, 0.5);
  result.p99 = percentile(gaps, 0.99);
  result.worst_p99 = room_p99.empty() ? 0 : *std::max_element(room_p99.begin(), room_p99.end());
  result.bytes_per_client = static_cast<double>(bytes) / clients / seconds;

  lws_context_destroy(bench.context);
  bench.context = nullptr;
  bench.rooms.clear();
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  fclose(first);
  std::string remove = "rm -rf " + dir;
  if (std::system(remove.c_str()) != 0) {
    std::fprintf(stderr, "room_bench: cannot remove %s\n", dir.c_str());
  }
  return result;
}

} // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  std::vector<int> sizes;
  for (int i = 2; i < argc; ++i) {
    sizes.push_back(std::atoi(argv[i]));
  }
  if (sizes.empty()) {
    sizes = {1, 100, 250, 500, 1000};
  }
  lws_set_log_level(LLL_ERR, nullptr);
  signal(SIGPIPE, SIG_IGN);
  std::printf("%6s %8s %9s %9s %11s %7s %8s %13s %9s %11s\n", "rooms", "playing", "tick p50", "tick p99", "worst p99",
              "behind", "dropped", "bytes/s/client", "kB/room", "server CPU");
  for (int n : sizes) {
    const Result r = run(n, seconds);
    std::printf("%6d %8d %9.3f %9.3f %11.3f %7d %8d %13.0f %9.0f %10.0f%%\n", r.rooms, r.playing, r.p50, r.p99,
                r.worst_p99, r.behind, r.dropped, r.bytes_per_client, r.kb_per_room, 100 * r.server_cpu);
    std::fflush(stdout);
  }
  return 0;
}
