// room_bench: what rooms cost on one zindrel-server, on 127.0.0.1.
//
//   build/bench/room_bench [--server 'PATH [OPTION]...']... [--client-threads K]
//                          [SECONDS] [N...]
//
// For each N (default 1 100 300 500 1000), a fresh zindrel-server (with
// the options given after its path, e.g. --threads 4) and N rooms, each
// with four players and two spectators: real WebSocket clients
// (libwebsockets, on K threads of this process, default 8, each with an
// epoll loop of its own) which make the handshake, start a four-player
// match from the owner's keys, steer (each player turns every 400 ms) and
// read the stream. Rooms are made at 100 a second; once all are playing,
// SECONDS (default 10) are measured:
//   - each room's tick period as its first spectator receives it (the gaps
//     of 5 ms or more between the room's messages): p50 and p99 over every
//     room, and the worst room's p99. A message is timed when its client's
//     loop wakes to it: the first moment after the kernel's wait (epoll)
//     that found it ready, taken once for every message that wait brought.
//     A client on a machine of its own would read it then; here one thread
//     serves hundreds of clients, and the time after it has served those
//     before it (when it was read) is also given, as "p99 read";
//   - then, while STALL_ROOMS more rooms are made (10 a second), the
//     longest gap between two messages of any room already playing, beside
//     the longest while measuring: what starting a room stalls the others;
//   - whether any client fell behind (its last wait more than a second
//     behind its room's) or was dropped;
//   - the bytes and messages per second each client receives;
//   - the memory of a room: the proportional set size (PSS) of the room
//     processes and the server, over N;
//   - CPU while measuring, as a share of one core: the server's (all its
//     threads), the room processes' per room, and this program's own (its
//     clients).
// With --server given more than once, each N runs on each server in turn
// (side by side: the same machine, the same minute).

#include <dirent.h>
#include <libwebsockets.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <uv.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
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
struct Worker;

struct Client {
  Room* room = nullptr;
  int index = 0;            // 0 the owner, 1-3 players, 4-5 spectators
  lws* wsi = nullptr;
  bool established = false; // the WebSocket is open: a message may go at once
  bool welcomed = false;
  bool closed = false;
  std::deque<std::vector<uint8_t>> out;
  std::vector<uint8_t> partial;
  uint64_t bytes = 0;       // received while measuring
  uint64_t messages = 0;    // received while measuring
  uint64_t last_wait = 0;   // the stream is complete through this wait
  double last_message_ms = 0; // when its loop woke to the last message
  double last_read_ms = 0;    // when the last message was read
  std::vector<double> gaps; // measuring spectator: gaps of 5 ms or more
  std::vector<double> read_gaps; // the same, between the times read
  double ramp_gap = 0;      // its longest gap while more rooms were made
  double longest_gap = 0;   // its longest gap while measuring
  double next_turn_ms = 0;
  int turn = 0;
};

struct Room {
  Worker* worker = nullptr;
  std::string code;
  Client clients[6];
  bool joined_others = false;
  bool joined_spectators = false;
  bool started = false;
  bool extra = false;       // one of the rooms made to measure the stall
};

// Rooms made, after the measuring, to see what making one costs the others.
inline constexpr int STALL_ROOMS = 20;

// One thread of clients: its own event loop and libwebsockets context, and
// the rooms it drives.
struct Worker {
  uv_loop_t loop;
  lws_context* context = nullptr;
  uv_timer_t stepper;
  // The loop's wait for its descriptors lies between these two: what the
  // wait brings is timed once, at its first callback.
  uv_prepare_t before_wait;
  uv_check_t after_wait;
  bool in_wait_callbacks = false;
  double woke_ms = -1;
  std::vector<std::unique_ptr<Room>> rooms;
  size_t opened = 0;        // rooms asked for so far, one every interval
  std::atomic<size_t> limit{0};
  std::atomic<double> interval_ms{10};
  double next_open_ms = 0;
};

struct BenchState {
  std::string host;
  int port = 0;
  std::atomic<bool> measuring{false};
  std::atomic<bool> done{false};
  std::atomic<int> started{0};
  std::atomic<bool> ramping{false};
};

BenchState bench;

void send(Client& c, const std::vector<uint8_t>& message) {
  // With nothing before it, a message goes at once, as the server sends
  // its own: a turn to write would cost this process two changes of its
  // poll set and a pass of its loop for every key (the kernel's buffer
  // takes it; what it does not, libwebsockets keeps and sends first).
  if (c.wsi && c.established && c.out.empty() && !lws_partial_buffered(c.wsi)) {
    thread_local std::vector<uint8_t> frame;
    frame.resize(LWS_PRE + message.size());
    std::memcpy(frame.data() + LWS_PRE, message.data(), message.size());
    if (lws_write(c.wsi, frame.data() + LWS_PRE, message.size(), LWS_WRITE_BINARY) < static_cast<int>(message.size())) {
      c.closed = true;
    }
    return;
  }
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
  info.context = c.room->worker->context;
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
  const bool measuring = bench.measuring.load(std::memory_order_relaxed);
  if (measuring) {
    c.bytes += size;
    c.messages++;
  }
  const double read = now_ms();
  Worker& w = *c.room->worker;
  if (w.in_wait_callbacks && w.woke_ms < 0) {
    w.woke_ms = read;
  }
  const double now = w.in_wait_callbacks ? w.woke_ms : read;
  if (c.index == 4 && c.last_message_ms > 0 && now - c.last_message_ms >= 5 && measuring) {
    c.gaps.push_back(now - c.last_message_ms);
    c.longest_gap = std::max(c.longest_gap, now - c.last_message_ms);
  }
  if (c.index == 4 && c.last_read_ms > 0 && read - c.last_read_ms >= 5 && measuring) {
    c.read_gaps.push_back(read - c.last_read_ms);
  }
  if (c.index == 4 && c.last_message_ms > 0 && !c.room->extra && bench.ramping.load(std::memory_order_relaxed)) {
    c.ramp_gap = std::max(c.ramp_gap, now - c.last_message_ms);
  }
  c.last_message_ms = now;
  c.last_read_ms = read;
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
    if (c) {
      c->established = true;
      if (!c->out.empty()) {
        lws_callback_on_writable(wsi);
      }
    }
    return 0;
  case LWS_CALLBACK_CLIENT_RECEIVE: {
    if (!c) {
      return 0;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(in);
    const bool whole = lws_is_final_fragment(wsi) && lws_remaining_packet_payload(wsi) == 0;
    if (whole && c->partial.empty()) {
      on_message(*c, bytes, len); // the usual case: a message in one piece
      return 0;
    }
    c->partial.insert(c->partial.end(), bytes, bytes + len);
    if (whole) {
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
      // Not the end of the run, where every connection closes.
      c->closed = c->closed || !bench.done;
      c->wsi = nullptr;
      c->established = false;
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
// code is known, the match once everyone is welcomed, then steering; and
// the worker's next room, at its interval.
void step_rooms(Worker& w) {
  const double now = now_ms();
  if (w.opened < w.limit && now >= w.next_open_ms) {
    connect(w.rooms[w.opened]->clients[0], "/room/new");
    w.opened++;
    w.next_open_ms = now + w.interval_ms;
  }
  for (size_t r = 0; r < w.opened; ++r) {
    Room* room = w.rooms[r].get();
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
    if (room->joined_spectators && !room->started) {
      bool all = true;
      for (const Client& c : room->clients) {
        all = all && c.welcomed;
      }
      if (all) {
        room->started = true;
        bench.started += room->extra ? 0 : 1;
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

// The rooms' steps every 5 ms (a timer of the worker's own loop); between
// them the loop sleeps until a message comes.
void step(uv_timer_t* timer) {
  step_rooms(*static_cast<Worker*>(timer->data));
}

void before_wait(uv_prepare_t* handle) {
  Worker& w = *static_cast<Worker*>(handle->data);
  w.in_wait_callbacks = true;
  w.woke_ms = -1;
}

void after_wait(uv_check_t* handle) {
  static_cast<Worker*>(handle->data)->in_wait_callbacks = false;
}

// A worker's loop and context, made on the main thread (one at a time).
// Its table of connections is as large as the limit of open files (the
// default), so that libwebsockets finds a connection by its descriptor
// at once: a smaller fd_limit_per_thread makes it search the whole table
// for every event, a twentieth of this program's time at 1,000 rooms.
bool open_worker(Worker* w) {
  uv_loop_init(&w->loop);
  lws_context_creation_info info;
  std::memset(&info, 0, sizeof(info));
  info.port = CONTEXT_PORT_NO_LISTEN;
  info.protocols = PROTOCOLS;
  info.gid = -1;
  info.uid = -1;
  void* loops[] = {&w->loop};
  info.options = LWS_SERVER_OPTION_LIBUV;
  info.foreign_loops = loops;
  w->context = lws_create_context(&info);
  if (!w->context) {
    std::fprintf(stderr, "room_bench: cannot make a libwebsockets context\n");
    return false;
  }
  uv_timer_init(&w->loop, &w->stepper);
  w->stepper.data = w;
  uv_prepare_init(&w->loop, &w->before_wait);
  w->before_wait.data = w;
  uv_check_init(&w->loop, &w->after_wait);
  w->after_wait.data = w;
  return true;
}

// A worker's thread: its loop until the run is done, then its context
// closed (its connections with it).
void work(Worker* w) {
  uv_timer_start(&w->stepper, step, 5, 5);
  uv_prepare_start(&w->before_wait, before_wait);
  uv_check_start(&w->after_wait, after_wait);
  while (!bench.done) {
    uv_run(&w->loop, UV_RUN_ONCE);
  }
  uv_timer_stop(&w->stepper);
  uv_prepare_stop(&w->before_wait);
  uv_check_stop(&w->after_wait);
  uv_close(reinterpret_cast<uv_handle_t*>(&w->stepper), nullptr);
  uv_close(reinterpret_cast<uv_handle_t*>(&w->before_wait), nullptr);
  uv_close(reinterpret_cast<uv_handle_t*>(&w->after_wait), nullptr);
  lws_context_destroy(w->context);
  w->context = nullptr;
  for (int i = 0; i < 1000 && uv_run(&w->loop, UV_RUN_NOWAIT) != 0; ++i) {
    usleep(1000);
  }
  uv_loop_close(&w->loop);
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

// The server's room processes (its children).
std::vector<pid_t> children(pid_t server) {
  std::vector<pid_t> found;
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
      found.push_back(pid);
    }
  }
  if (proc) {
    closedir(proc);
  }
  return found;
}

// The server and its room processes.
long family_pss_kb(pid_t server) {
  long total = pss_kb(server);
  for (pid_t pid : children(server)) {
    total += pss_kb(pid);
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
  double read_p99 = 0;    // the tick p99 by the times messages were read
  double ramp_gap = 0;
  double longest_gap = 0;
  int behind = 0;
  int dropped = 0;
  double bytes_per_client = 0;
  double messages_per_client = 0;
  double kb_per_room = 0;
  double server_cpu = 0; // shares of one core
  double room_cpu = 0;   // per room
  double bench_cpu = 0;
};

// User and system time of a process so far, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);
  if (text.rfind(')') == std::string::npos) {
    return 0;
  }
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

double cpu_seconds(const std::vector<pid_t>& pids) {
  double total = 0;
  for (pid_t pid : pids) {
    total += cpu_seconds(pid);
  }
  return total;
}

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string word; in >> word;) {
    out.push_back(word);
  }
  return out;
}

Result run(const std::string& command, int n, double seconds, int threads) {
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
    // The server goes when this program does, whatever ends it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    dup2(out[1], 1);
    close(out[0]);
    std::vector<std::string> args = words(command);
    args.insert(args.begin() + 1, {"--port", "0", "--bind", "127.0.0.1", "--web-dir", site, "--per-address", "0",
                                   "--rooms-per-address", "0", "--max-rooms", std::to_string(n + STALL_ROOMS + 10)});
    std::vector<char*> argv;
    for (std::string& a : args) {
      argv.push_back(&a[0]);
    }
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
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

  bench.measuring = false;
  bench.done = false;
  bench.started = 0;
  bench.ramping = false;
  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < threads; ++t) {
    workers.push_back(std::make_unique<Worker>());
  }
  for (int r = 0; r < n + STALL_ROOMS; ++r) {
    Worker& w = *workers[static_cast<size_t>(r % threads)];
    auto room = std::make_unique<Room>();
    room->worker = &w;
    room->extra = r >= n;
    w.limit += r < n ? 1 : 0;
    for (int i = 0; i < 6; ++i) {
      room->clients[i].room = room.get();
      room->clients[i].index = i;
    }
    w.rooms.push_back(std::move(room));
  }
  std::vector<std::thread> running;
  for (auto& w : workers) {
    w->interval_ms = 10.0 * threads; // 100 rooms a second in all
    if (!open_worker(w.get())) {
      std::exit(1);
    }
  }
  for (auto& w : workers) {
    running.emplace_back(work, w.get());
  }
  // Every match under way (the last room's start delay included).
  const double until = now_ms() + 60000 + n * 10.0;
  while (bench.started < n && now_ms() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  result.playing = bench.started;
  std::this_thread::sleep_for(std::chrono::milliseconds(6000));
  const std::vector<pid_t> rooms = children(server);
  const double cpu_before = cpu_seconds(server);
  const double rooms_before = cpu_seconds(rooms);
  const double self_before = cpu_seconds(getpid());
  bench.measuring = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  bench.measuring = false;
  result.server_cpu = (cpu_seconds(server) - cpu_before) / seconds;
  result.room_cpu = (cpu_seconds(rooms) - rooms_before) / seconds / n;
  result.bench_cpu = (cpu_seconds(getpid()) - self_before) / seconds;
  result.kb_per_room = static_cast<double>(family_pss_kb(server)) / n;
  // More rooms, ten a second, while the others play on.
  bench.ramping = true;
  for (auto& w : workers) {
    w->interval_ms = 100.0 * threads;
    w->limit = w->rooms.size();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(STALL_ROOMS * 100 + 1000));
  bench.ramping = false;
  bench.done = true;
  for (std::thread& t : running) {
    t.join();
  }

  std::vector<double> gaps;
  std::vector<double> read_gaps;
  std::vector<double> room_p99;
  uint64_t bytes = 0;
  uint64_t messages = 0;
  int clients = 0;
  for (const auto& w : workers) {
    for (const auto& room : w->rooms) {
      if (room->extra) {
        continue;
      }
      uint64_t latest = 0;
      for (const Client& c : room->clients) {
        latest = std::max(latest, c.last_wait);
      }
      for (const Client& c : room->clients) {
        bytes += c.bytes;
        messages += c.messages;
        ++clients;
        result.dropped += c.closed ? 1 : 0;
        // A tick's waits are two or three: a second behind is some 100.
        result.behind += latest - c.last_wait > 100 ? 1 : 0;
      }
      result.ramp_gap = std::max(result.ramp_gap, room->clients[4].ramp_gap);
      result.longest_gap = std::max(result.longest_gap, room->clients[4].longest_gap);
      const std::vector<double>& g = room->clients[4].gaps;
      gaps.insert(gaps.end(), g.begin(), g.end());
      read_gaps.insert(read_gaps.end(), room->clients[4].read_gaps.begin(), room->clients[4].read_gaps.end());
      room_p99.push_back(percentile(g, 0.99));
    }
  }
  result.p50 = percentile(gaps, 0.5);
  result.p99 = percentile(gaps, 0.99);
  result.read_p99 = percentile(read_gaps, 0.99);
  result.worst_p99 = room_p99.empty() ? 0 : *std::max_element(room_p99.begin(), room_p99.end());
  result.bytes_per_client = static_cast<double>(bytes) / clients / seconds;
  result.messages_per_client = static_cast<double>(messages) / clients / seconds;

  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  fclose(first);
  std::string remove = "rm -rf " + dir;
  if (std::system(remove.c_str()) != 0) {
    std::fprintf(stderr, "room_bench: cannot remove %s\n", dir.c_str());
  }
  return result;
}

double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

} // namespace

int main(int argc, char** argv) {
  std::vector<std::string> servers;
  int threads = 8;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--server" && i + 1 < argc) {
      servers.push_back(argv[++i]);
    } else if (a == "--client-threads" && i + 1 < argc) {
      threads = std::max(1, std::atoi(argv[++i]));
    } else {
      args.push_back(a);
    }
  }
  if (servers.empty()) {
    servers.push_back(ZINDREL_SERVER);
  }
  const double seconds = !args.empty() ? std::atof(args[0].c_str()) : 10.0;
  std::vector<int> sizes;
  for (size_t i = 1; i < args.size(); ++i) {
    sizes.push_back(std::atoi(args[i].c_str()));
  }
  if (sizes.empty()) {
    sizes = {1, 100, 300, 500, 1000};
  }
  // Six sockets a room here, and as many in the server.
  struct rlimit files {};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  lws_set_log_level(LLL_ERR, nullptr);
  signal(SIGPIPE, SIG_IGN);
  for (size_t s = 0; s < servers.size(); ++s) {
    std::printf("server %c: %s\n", static_cast<char>('A' + s), servers[s].c_str());
  }
  std::printf("%s %6s %7s %8s %8s %9s %8s %8s %8s %6s %7s %8s %7s %7s %10s %9s %9s %6s\n", "srv", "rooms", "playing",
              "tick p50", "tick p99", "worst p99", "p99 read", "longest", "stall", "behind", "dropped", "B/s/client", "msg/s", "kB/room",
              "server CPU", "room CPU", "bench CPU", "load");
  for (int n : sizes) {
    for (size_t s = 0; s < servers.size(); ++s) {
      const Result r = run(servers[s], n, seconds, threads);
      std::printf("%3c %6d %7d %8.3f %8.3f %9.3f %8.3f %8.1f %8.1f %6d %7d %8.0f %7.1f %7.0f %9.1f%% %8.2f%% %8.1f%% %6.1f\n",
                  static_cast<char>('A' + s), r.rooms, r.playing, r.p50, r.p99, r.worst_p99, r.read_p99, r.longest_gap, r.ramp_gap, r.behind,
                  r.dropped,
                  r.bytes_per_client, r.messages_per_client, r.kb_per_room, 100 * r.server_cpu, 100 * r.room_cpu,
                  100 * r.bench_cpu, load_average());
      std::fflush(stdout);
    }
  }
  return 0;
}
