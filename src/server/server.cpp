// zindrel-server on libwebsockets: several service threads, each with an
// event loop and a libwebsockets context of its own for the HTTP requests,
// the WebSocket clients and the rooms' channels (adopted as raw
// descriptors), so that nothing here ever blocks on one of them. A room,
// its channel and every client of it belong to the thread that started
// the room: the acceptor (acceptor.h) hands each new connection to the
// thread of the room its request names, anything else to the least loaded
// one. What the threads share (the room codes, the count of rooms, the
// per-address limits, the stop) is behind one mutex.
//
// [SECTION] State
// [SECTION] Rooms: start, end, housekeeping
// [SECTION] Clients: queues and limits
// [SECTION] Callbacks: HTTP, WebSocket, room channel
// [SECTION] Threads: the service threads and the routing of connections
// [SECTION] Run

#include "server/server.h"

#include <fcntl.h>
#include <libwebsockets.h>
#include <signal.h>
#include <spawn.h>
#include <linux/sockios.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <uv.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/invite.h"
#include "platform/net/protocol.h"
#include "platform/net/room_channel.h"
#include "server/acceptor.h"
#include "server/reach.h"
#include "server/site.h"

extern char** environ;

namespace server {

// ---------------------------------------------------------------------------
// [SECTION] State
// ---------------------------------------------------------------------------

namespace {

namespace net = platform::net;
using SteadyClock = std::chrono::steady_clock;

// The kernel's send buffer for each client: small, so that a client that
// stops reading is found out soon and thousands of clients cost little.
inline constexpr int CLIENT_SOCKET_BUFFER = 16 * 1024;
// What may wait for a room's process before the room counts as hung.
inline constexpr size_t ROOM_QUEUE_BYTES = 1024 * 1024;
// Connections one room may have at once: its players and spectators, and a
// few being refused.
inline constexpr size_t ROOM_CLIENTS = net::MAX_PLAYERS + net::MAX_SPECTATORS + 4;
// Of those, one address may hold half: idle connections from one address
// (which the room turns away only once it reads them) must not take every
// place, so that the room's other peers get in.
inline constexpr size_t ROOM_CLIENTS_PER_ADDRESS = ROOM_CLIENTS / 2;
// A client's messages: a bucket of BURST refilled at RATE a second (the
// room's own check is stricter; this one keeps a flood off the channel).
inline constexpr double CLIENT_RATE = 100.0;
inline constexpr double CLIENT_BURST = 200.0;
// A room's process has this long to end after SIGTERM before SIGKILL.
inline constexpr double ROOM_STOP_MS = 10000;

struct Room;

struct Client {
  lws* wsi = nullptr;
  Room* room = nullptr;
  uint32_t id = 0;
  std::string address;
  std::deque<std::vector<uint8_t>> out; // each with LWS_PRE bytes in front
  size_t out_bytes = 0;
  std::vector<uint8_t> partial;         // a message that came in fragments
  double tokens = CLIENT_BURST;
  double last_ms = 0;
  bool closing = false;                 // close once the queue is written
  bool left = false;                    // it closed the WebSocket itself
  bool close_sent = false;              // the close is under way
  bool close_frame_sent = false;        // and its close frame queued
  lws_close_status close_status = LWS_CLOSE_STATUS_NORMAL;
  std::string close_reason;
};

struct Room {
  std::string code;
  pid_t pid = -1;
  lws* channel = nullptr;
  int fd = -1;
  std::map<uint32_t, Client*> clients;
  uint32_t next_id = 1;
  std::deque<std::vector<uint8_t>> out;
  size_t out_bytes = 0;
  double empty_since_ms = 0;
  double stop_sent_ms = -1;             // SIGTERM sent at this time
  std::string dir;                      // its working folder
};

struct PerAddress {
  double minute_ms = 0; // the start of the minute counted
  int connections = 0;
  int rooms = 0;
};

// The per-session data that libwebsockets keeps for each connection.
struct Session {
  Client* client;             // WebSocket
  const SiteFile* file;       // HTTP: the body being sent
  const std::vector<uint8_t>* body;
  size_t sent;
};

// A service thread: its event loop and libwebsockets context, the rooms
// it started, their channels and every client of them.
struct Shard {
  int index = 0;
  uv_loop_t loop;
  uv_async_t wake;                   // connections handed over, or the stop
  lws_context* context = nullptr;
  lws_vhost* vhost = nullptr;
  std::thread thread;
  // Connections the acceptor hands over; once closed, it hands none.
  std::mutex inbox_mutex;
  std::vector<int> inbox;
  bool inbox_closed = false;
  // What the acceptor weighs to choose the least loaded thread.
  std::atomic<int> room_count{0};
  std::atomic<int> client_count{0};
  // The thread's own.
  std::map<std::string, std::unique_ptr<Room>> rooms;
  std::vector<pid_t> stopping_pids;  // room processes still to reap
  lws_sorted_usec_list_t housekeeping = {};
  bool stopped_rooms = false;
};

// What every thread shares.
struct SharedState {
  Config config;
  SteadyClock::time_point start;
  std::vector<std::unique_ptr<Shard>> shards;
  std::mutex mutex;                  // guards codes, addresses, rooms
  std::map<std::string, int> codes;  // every room's code: its thread
  std::map<std::string, PerAddress> addresses;
  int rooms = 0;                     // against --max-rooms
  std::atomic<bool> stopping{false};
  std::atomic<double> stop_ms{0};
  std::atomic<int> finished{0};      // threads that have ended
  int finished_fd = -1;              // an eventfd: a thread ended
};

SharedState shared;
// The shard of this service thread.
thread_local Shard* here = nullptr;

double now_ms() {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - shared.start).count();
}

void note(const std::string& text) {
  std::fprintf(stderr, "zindrel-server: %s\n", text.c_str());
  std::fflush(stderr);
}

} // namespace

// ---------------------------------------------------------------------------
// [SECTION] Clients: queues and limits
// ---------------------------------------------------------------------------

namespace {

// What the kernel holds for a client and has not seen it take.
size_t unsent_bytes(Client& c) {
  int unsent = 0;
  return ::ioctl(lws_get_socket_fd(c.wsi), SIOCOUTQ, &unsent) == 0 && unsent > 0 ? static_cast<size_t>(unsent) : 0;
}

void queue_to_client(Client& c, const uint8_t* data, size_t size) {
  if (c.closing) {
    return;
  }
  const bool direct = c.out.empty() && !lws_partial_buffered(c.wsi) && size <= net::MAX_LINK_MESSAGE;
  // A client that reads slowly: everything that waits for it counts, in
  // the kernel too (a message goes straight to the kernel while it takes
  // them).
  if (!direct && c.out_bytes + size + unsent_bytes(c) > shared.config.client_queue) {
    note("dropped " + c.address + " in room " + (c.room ? c.room->code : "?") + ": it stopped reading");
    c.out.clear();
    c.out_bytes = 0;
    c.closing = true;
    c.close_status = LWS_CLOSE_STATUS_POLICY_VIOLATION;
    c.close_reason = "too far behind";
    lws_set_timeout(c.wsi, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_ASYNC);
    return;
  }
  // With nothing before it, a message goes at once: a wake-up for the
  // connection's turn to write would cost more than the write (the
  // kernel's buffer takes it; what it does not take, libwebsockets keeps
  // and sends first).
  if (direct) {
    thread_local std::vector<uint8_t> frame(LWS_PRE + net::MAX_LINK_MESSAGE);
    std::memcpy(frame.data() + LWS_PRE, data, size);
    if (lws_write(c.wsi, frame.data() + LWS_PRE, size, LWS_WRITE_BINARY) < static_cast<int>(size)) {
      c.closing = true;
      c.close_sent = true;
      lws_set_timeout(c.wsi, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_ASYNC);
    }
    return;
  }
  std::vector<uint8_t> buffer(LWS_PRE + size);
  std::memcpy(buffer.data() + LWS_PRE, data, size);
  c.out.push_back(std::move(buffer));
  c.out_bytes += size;
  lws_callback_on_writable(c.wsi);
}

void queue_to_client(Client& c, const std::vector<uint8_t>& message) {
  queue_to_client(c, message.data(), message.size());
}

// Ends a client's connection once what is queued for it is written.
void close_client(Client& c, lws_close_status status, const std::string& reason) {
  if (c.closing) {
    return;
  }
  c.closing = true;
  c.close_status = status;
  c.close_reason = reason;
  lws_callback_on_writable(c.wsi);
}

// A refusal the client's program shows, then the end of the connection.
void refuse_client(Client& c, net::Refusal reason) {
  queue_to_client(c, net::encode_refuse(reason));
  close_client(c, LWS_CLOSE_STATUS_NORMAL, net::refusal_text(reason, net::PROTOCOL_VERSION));
}

bool take_client_message(Client& c) {
  const double now = now_ms();
  c.tokens = std::min(CLIENT_BURST, c.tokens + (now - c.last_ms) * CLIENT_RATE / 1000.0);
  c.last_ms = now;
  if (c.tokens < 1.0) {
    return false;
  }
  c.tokens -= 1.0;
  return true;
}

// An address's counts this minute (with shared.mutex held).
PerAddress& per_address(const std::string& address) {
  PerAddress& a = shared.addresses[address];
  if (now_ms() - a.minute_ms >= 60000) {
    a = PerAddress{};
    a.minute_ms = now_ms();
  }
  return a;
}

} // namespace

// ---------------------------------------------------------------------------
// [SECTION] Rooms: start, end, housekeeping
// ---------------------------------------------------------------------------

namespace {

void queue_to_room(Room& room, const std::vector<uint8_t>& packet) {
  if (!room.channel || room.stop_sent_ms >= 0) {
    return;
  }
  if (room.out_bytes + packet.size() > ROOM_QUEUE_BYTES) {
    note("room " + room.code + " stopped reading its channel; ending it");
    ::kill(room.pid, SIGKILL);
    room.stop_sent_ms = now_ms();
    return;
  }
  // With nothing before it, a packet goes at once (the channel's buffer
  // takes it): a turn to write would cost two changes of the poll set and
  // a pass of the loop for each key a player sends. A failure other than a
  // full buffer means the process has gone, which its channel's hang-up
  // tells.
  if (room.out.empty()) {
    const ssize_t n = ::send(room.fd, packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      return;
    }
  }
  room.out.push_back(packet);
  room.out_bytes += packet.size();
  lws_callback_on_writable(room.channel);
}

std::string timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local {};
  ::localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof(text), "%Y%m%d-%H%M%S", &local);
  return text;
}

// A new room's code and its place among the server's rooms, taken under
// the lock; "" when --max-rooms are running (or the random source failed,
// with a note).
std::string reserve_room() {
  std::lock_guard<std::mutex> lock(shared.mutex);
  if (shared.rooms >= shared.config.max_rooms) {
    return "";
  }
  std::string code;
  for (int tries = 0; tries < 8 && (code.empty() || shared.codes.count(code)); ++tries) {
    code = net::make_room_code();
    if (!code.empty() && shared.config.code_mark) {
      code[0] = shared.config.code_mark;
    }
  }
  if (code.empty() || shared.codes.count(code)) {
    note("cannot make a room code (the random source failed)");
    return "";
  }
  shared.codes[code] = here->index;
  shared.rooms++;
  here->room_count++;
  return code;
}

void release_room(const std::string& code) {
  std::lock_guard<std::mutex> lock(shared.mutex);
  shared.codes.erase(code);
  shared.rooms--;
  here->room_count--;
}

// The room's process, started with posix_spawn (glibc's shares the
// server's memory until the exec, so the thread does not stall however
// large the server is): its channel on descriptor 3 and nothing else of
// the server's, its own process group (a terminal's Ctrl-C reaches the
// server, which ends the rooms itself), a folder of its own. -1 with
// errno on failure.
pid_t spawn_room(const std::vector<std::string>& args, const std::string& dir, int channel) {
  std::vector<char*> argv;
  for (const std::string& a : args) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  const std::string home = "HOME=" + dir;
  const std::string config_home = "XDG_CONFIG_HOME=" + dir;
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "HOME=", 5) != 0 && std::strncmp(*e, "XDG_CONFIG_HOME=", 16) != 0) {
      env.push_back(*e);
    }
  }
  env.push_back(const_cast<char*>(home.c_str()));
  env.push_back(const_cast<char*>(config_home.c_str()));
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // dup2 onto itself clears close-on-exec.
  posix_spawn_file_actions_adddup2(&actions, channel, net::ROOM_CHANNEL_FD);
  posix_spawn_file_actions_addclosefrom_np(&actions, net::ROOM_CHANNEL_FD + 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&actions, 0, 1);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int status = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (status != 0) {
    errno = status;
    return -1;
  }
  return pid;
}

// A new room of this thread under code (reserved): its process started on
// one end of a socket pair, the other adopted into the event loop.
// nullptr with a note on failure.
Room* start_room(const std::string& code) {
  auto room = std::make_unique<Room>();
  room->code = code;
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/zindrel-room-XXXXXX";
  if (!::mkdtemp(&pattern[0])) {
    note("cannot make a folder for a room in " + pattern + ": " + std::strerror(errno));
    return nullptr;
  }
  room->dir = pattern;
  std::string record;
  if (!shared.config.record_dir.empty()) {
    record = shared.config.record_dir + "/" + timestamp() + "-" + code + ".zrp";
  }
  // The room's end blocks; the server's does not.
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    note("cannot make a room's channel: " + std::string(std::strerror(errno)) +
         (errno == EMFILE || errno == ENFILE ? " (the limit of open files, ulimit -Hn, is reached)" : ""));
    std::filesystem::remove_all(room->dir);
    return nullptr;
  }
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  const int buffer = 1024 * 1024;
  for (int fd : fds) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
  }
  std::vector<std::string> args = {shared.config.room_program, "--room", code};
  if (!record.empty()) {
    args.insert(args.end(), {"--record", record});
  }
  const pid_t pid = spawn_room(args, room->dir, fds[1]);
  const int spawn_error = errno;
  ::close(fds[1]);
  if (pid < 0) {
    note("cannot start a room's process: " + std::string(std::strerror(spawn_error)));
    ::close(fds[0]);
    std::filesystem::remove_all(room->dir);
    return nullptr;
  }
  room->pid = pid;
  room->fd = fds[0];
  lws_sock_file_fd_type fd;
  fd.filefd = fds[0];
  room->channel = lws_adopt_descriptor_vhost(here->vhost, LWS_ADOPT_RAW_FILE_DESC, fd, "zindrel-room-channel", nullptr);
  if (!room->channel) {
    note("cannot watch a room's channel");
    ::kill(pid, SIGKILL);
    here->stopping_pids.push_back(pid);
    std::filesystem::remove_all(room->dir);
    return nullptr;
  }
  Room* r = room.get();
  lws_set_opaque_user_data(room->channel, r);
  room->empty_since_ms = now_ms();
  here->rooms[code] = std::move(room);
  note("room " + code + " opened on thread " + std::to_string(here->index + 1) +
       (record.empty() ? "" : ", recording into " + record));
  return r;
}

void stop_room(Room& room) {
  if (room.stop_sent_ms < 0) {
    room.stop_sent_ms = now_ms();
    ::kill(room.pid, SIGTERM);
  }
}

// The room's channel closed: its process ended (or is ending). Its clients
// go too, each after what was already queued for it.
void room_gone(Room* room) {
  for (auto& [id, client] : room->clients) {
    client->room = nullptr;
    if (!client->closing) {
      refuse_client(*client, net::Refusal::CLOSED);
    }
  }
  room->clients.clear();
  here->stopping_pids.push_back(room->pid);
  std::error_code ignored;
  std::filesystem::remove_all(room->dir, ignored);
  note("room " + room->code + " closed");
  const std::string code = room->code;
  here->rooms.erase(code);
  release_room(code);
}

void reap_children() {
  for (size_t i = 0; i < here->stopping_pids.size();) {
    int status = 0;
    const pid_t pid = ::waitpid(here->stopping_pids[i], &status, WNOHANG);
    if (pid == here->stopping_pids[i] || (pid < 0 && errno == ECHILD)) {
      if (pid > 0 && WIFSIGNALED(status) && WTERMSIG(status) != SIGTERM) {
        note("a room's process ended by signal " + std::to_string(WTERMSIG(status)));
      }
      here->stopping_pids.erase(here->stopping_pids.begin() + static_cast<long>(i));
    } else {
      ++i;
    }
  }
}

void housekeeping(lws_sorted_usec_list_t*) {
  const double now = now_ms();
  for (auto& [code, room] : here->rooms) {
    if (room->clients.empty() && now - room->empty_since_ms >= shared.config.idle_seconds * 1000.0) {
      stop_room(*room);
    }
    if (room->stop_sent_ms >= 0 && now - room->stop_sent_ms > ROOM_STOP_MS) {
      ::kill(room->pid, SIGKILL);
    }
  }
  if (here->index == 0) {
    std::lock_guard<std::mutex> lock(shared.mutex);
    for (auto it = shared.addresses.begin(); it != shared.addresses.end();) {
      it = now - it->second.minute_ms >= 60000 ? shared.addresses.erase(it) : std::next(it);
    }
  }
  reap_children();
  lws_sul_schedule(here->context, 0, &here->housekeeping, housekeeping, 250 * LWS_US_PER_MS);
}

} // namespace

// ---------------------------------------------------------------------------
// [SECTION] Callbacks: HTTP, WebSocket, room channel
// ---------------------------------------------------------------------------

namespace {

std::string header(lws* wsi, lws_token_indexes token) {
  const int length = lws_hdr_total_length(wsi, token);
  if (length <= 0 || length > 4096) {
    return "";
  }
  std::string value(static_cast<size_t>(length) + 1, '\0');
  lws_hdr_copy(wsi, &value[0], length + 1, token);
  value.resize(static_cast<size_t>(length));
  return value;
}

std::string peer_address(lws* wsi) {
  char name[128] = "?";
  lws_get_peer_simple(wsi, name, sizeof(name));
  // An IPv4 client of a socket that takes both is an IPv4 address.
  const std::string text = name;
  return text.rfind("::ffff:", 0) == 0 && text.find('.') != std::string::npos ? text.substr(7) : text;
}

// The client's address: the socket's, or behind a proxy on this machine
// the one the proxy names last.
std::string client_address(lws* wsi) {
  const std::string address = peer_address(wsi);
  if (!shared.config.behind_proxy || (address.rfind("127.", 0) != 0 && address != "::1")) {
    return address;
  }
  const std::string forwarded = header(wsi, WSI_TOKEN_X_FORWARDED_FOR);
  const size_t comma = forwarded.rfind(',');
  std::string last = forwarded.substr(comma == std::string::npos ? 0 : comma + 1);
  last.erase(0, last.find_first_not_of(' '));
  last.erase(last.find_last_not_of(' ') + 1);
  if (last.empty() || last.size() > 45 || last.find_first_not_of("0123456789abcdefABCDEF.:") != std::string::npos) {
    return address;
  }
  return last;
}

bool add_header(lws* wsi, const char* name, const std::string& value, unsigned char** p, unsigned char* end) {
  return lws_add_http_header_by_name(wsi, reinterpret_cast<const unsigned char*>(name),
                                     reinterpret_cast<const unsigned char*>(value.data()),
                                     static_cast<int>(value.size()), p, end) == 0;
}

// A request for a file of the page: its headers now, its body as the
// connection can take it. Returns nonzero to close the connection.
int serve_file(lws* wsi, Session& session, const char* uri) {
  const bool head = lws_hdr_total_length(wsi, WSI_TOKEN_HEAD_URI) > 0;
  if (!head && lws_hdr_total_length(wsi, WSI_TOKEN_GET_URI) <= 0) {
    return lws_return_http_status(wsi, HTTP_STATUS_METHOD_NOT_ALLOWED, nullptr) ? -1 : lws_http_transaction_completed(wsi);
  }
  const SiteFile* file = site_file(uri);
  if (!file) {
    if (lws_return_http_status(wsi, HTTP_STATUS_NOT_FOUND, nullptr)) {
      return -1;
    }
    return lws_http_transaction_completed(wsi);
  }
  unsigned char buffer[LWS_PRE + 1024];
  unsigned char* start = buffer + LWS_PRE;
  unsigned char* p = start;
  unsigned char* end = buffer + sizeof(buffer) - 1;
  // No name here carries a hash of its contents, so every load asks whether
  // a file changed (a new build replaces the old one at once) and gets a
  // 304 without a body when it did not.
  if (header(wsi, WSI_TOKEN_HTTP_IF_NONE_MATCH) == file->etag) {
    if (lws_add_http_common_headers(wsi, HTTP_STATUS_NOT_MODIFIED, file->type, 0, &p, end) ||
        !add_header(wsi, "etag:", file->etag, &p, end) || !add_header(wsi, "cache-control:", "no-cache", &p, end) ||
        lws_finalize_write_http_header(wsi, start, &p, end)) {
      return -1;
    }
    return lws_http_transaction_completed(wsi);
  }
  const bool gzip = !file->gzip.empty() && header(wsi, WSI_TOKEN_HTTP_ACCEPT_ENCODING).find("gzip") != std::string::npos;
  const std::vector<uint8_t>& body = gzip ? file->gzip : file->plain;
  if (lws_add_http_common_headers(wsi, HTTP_STATUS_OK, file->type, body.size(), &p, end) ||
      !add_header(wsi, "etag:", file->etag, &p, end) || !add_header(wsi, "cache-control:", "no-cache", &p, end) ||
      !add_header(wsi, "vary:", "Accept-Encoding", &p, end) ||
      !add_header(wsi, "x-content-type-options:", "nosniff", &p, end) ||
      (gzip && !add_header(wsi, "content-encoding:", "gzip", &p, end)) ||
      lws_finalize_write_http_header(wsi, start, &p, end)) {
    return -1;
  }
  if (head || body.empty()) {
    return lws_http_transaction_completed(wsi);
  }
  session.file = file;
  session.body = &body;
  session.sent = 0;
  lws_callback_on_writable(wsi);
  return 0;
}

int write_file_part(lws* wsi, Session& session) {
  if (!session.body) {
    return 0;
  }
  static constexpr size_t CHUNK = 16 * 1024;
  std::vector<uint8_t> buffer(LWS_PRE + CHUNK);
  const size_t left = session.body->size() - session.sent;
  const size_t n = std::min(left, CHUNK);
  std::memcpy(buffer.data() + LWS_PRE, session.body->data() + session.sent, n);
  const bool last = n == left;
  if (lws_write(wsi, buffer.data() + LWS_PRE, n, last ? LWS_WRITE_HTTP_FINAL : LWS_WRITE_HTTP) != static_cast<int>(n)) {
    return -1;
  }
  session.sent += n;
  if (last) {
    session.body = nullptr;
    return lws_http_transaction_completed(wsi) ? -1 : 0;
  }
  lws_callback_on_writable(wsi);
  return 0;
}

// A new WebSocket connection: /room/new makes a room, /room/CODE joins one.
void client_connected(lws* wsi, Session& session) {
  auto* c = new Client;
  session.client = c;
  c->wsi = wsi;
  c->address = client_address(wsi);
  c->last_ms = now_ms();
  const int fd = lws_get_socket_fd(wsi);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &CLIENT_SOCKET_BUFFER, sizeof(CLIENT_SOCKET_BUFFER));
  here->client_count++;
  const std::string uri = header(wsi, WSI_TOKEN_GET_URI);
  if (shared.stopping) {
    refuse_client(*c, net::Refusal::CLOSED);
    return;
  }
  const bool new_room = uri == "/room/new";
  bool busy = false;
  bool full = false;
  {
    // One address's counts, whichever thread its connections came to.
    std::lock_guard<std::mutex> lock(shared.mutex);
    PerAddress& limits = per_address(c->address);
    if (shared.config.per_address > 0 && ++limits.connections > shared.config.per_address) {
      if (limits.connections == shared.config.per_address + 1) {
        note("refusing connections from " + c->address + " for a while: too many");
      }
      busy = true;
    } else if (new_room && shared.rooms >= shared.config.max_rooms) {
      full = true;
    } else if (new_room && shared.config.rooms_per_address > 0 && ++limits.rooms > shared.config.rooms_per_address) {
      busy = true;
    }
  }
  if (busy || full) {
    refuse_client(*c, busy ? net::Refusal::BUSY : net::Refusal::ROOMS_FULL);
    return;
  }
  Room* room = nullptr;
  if (new_room) {
    const std::string code = reserve_room();
    room = code.empty() ? nullptr : start_room(code);
    if (!room) {
      if (!code.empty()) {
        release_room(code);
      }
      refuse_client(*c, net::Refusal::ROOMS_FULL);
      return;
    }
  } else if (uri.rfind("/room/", 0) == 0) {
    // The acceptor brought the room's clients to its thread.
    const std::string code = net::normalise_room_code(uri.substr(6));
    const auto it = here->rooms.find(code);
    if (code.empty() || it == here->rooms.end() || it->second->stop_sent_ms >= 0) {
      refuse_client(*c, net::Refusal::NO_ROOM);
      return;
    }
    room = it->second.get();
  } else {
    refuse_client(*c, net::Refusal::NO_ROOM);
    return;
  }
  size_t from_here = 0;
  for (const auto& entry : room->clients) {
    from_here += entry.second->address == c->address ? 1 : 0;
  }
  if (from_here >= ROOM_CLIENTS_PER_ADDRESS) {
    refuse_client(*c, net::Refusal::BUSY);
    return;
  }
  if (room->clients.size() >= ROOM_CLIENTS) {
    refuse_client(*c, net::Refusal::FULL);
    return;
  }
  c->room = room;
  c->id = room->next_id++;
  room->clients[c->id] = c;
  queue_to_client(*c, net::encode_room(room->code));
  std::vector<uint8_t> open = {static_cast<uint8_t>(uri == "/room/new" ? net::OPEN_MADE_ROOM : 0)};
  open.insert(open.end(), c->address.begin(), c->address.end());
  queue_to_room(*room, net::channel_packet(net::ChannelKind::OPEN, c->id, open.data(), open.size()));
}

void client_closed(Session& session) {
  Client* c = session.client;
  if (!c) {
    return;
  }
  session.client = nullptr;
  here->client_count--;
  if (Room* room = c->room) {
    room->clients.erase(c->id);
    const uint8_t left = net::CLOSE_LEFT;
    queue_to_room(*room, net::channel_packet(net::ChannelKind::CLOSE, c->id, c->left ? &left : nullptr, c->left ? 1 : 0));
    if (room->clients.empty()) {
      room->empty_since_ms = now_ms();
    }
  }
  delete c;
}

void client_received(lws* wsi, Client& c, const uint8_t* data, size_t size) {
  if (c.closing) {
    return;
  }
  if (!lws_frame_is_binary(wsi)) {
    close_client(c, LWS_CLOSE_STATUS_UNACCEPTABLE_OPCODE, "binary messages only");
    return;
  }
  if (c.partial.size() + size > net::MAX_PEER_MESSAGE) {
    close_client(c, LWS_CLOSE_STATUS_MESSAGE_TOO_LARGE, "message too large");
    return;
  }
  c.partial.insert(c.partial.end(), data, data + size);
  if (!lws_is_final_fragment(wsi) || lws_remaining_packet_payload(wsi) > 0) {
    return;
  }
  if (!take_client_message(c)) {
    note("dropped " + c.address + ": too many messages");
    close_client(c, LWS_CLOSE_STATUS_POLICY_VIOLATION, "too many messages");
    return;
  }
  if (c.room) {
    queue_to_room(*c.room, net::channel_packet(net::ChannelKind::DATA, c.id, c.partial.data(), c.partial.size()));
  }
  c.partial.clear();
}

int client_writeable(lws* wsi, Client& c) {
  if (!c.out.empty()) {
    std::vector<uint8_t>& front = c.out.front();
    const size_t size = front.size() - LWS_PRE;
    if (lws_write(wsi, front.data() + LWS_PRE, size, LWS_WRITE_BINARY) < static_cast<int>(size)) {
      return -1;
    }
    c.out_bytes -= size;
    c.out.pop_front();
    if (!c.out.empty() || c.closing) {
      lws_callback_on_writable(wsi);
    }
    return 0;
  }
  // The close goes from the connection's timer: Debian's libwebsockets on
  // libuv drops a connection whose callback asked to close it (returned
  // nonzero) before its close frame goes, except from the timer.
  if (c.closing && !c.close_sent) {
    c.close_sent = true;
    lws_set_timer_usecs(wsi, 0);
  }
  return 0;
}

// A peer that does not answer the close frame at once is not waited for.
inline constexpr lws_usec_t CLOSE_ANSWER_US = 200 * LWS_US_PER_MS;

// The connection's timer: the end of a client whose queue is written. The
// first time, the close frame is sent; the second, the connection ends
// (if the peer has not answered the close by then).
int client_timer(lws* wsi, Client& c) {
  if (!c.close_sent) {
    return 0;
  }
  if (!c.close_frame_sent) {
    c.close_frame_sent = true;
    lws_close_reason(wsi, c.close_status, reinterpret_cast<unsigned char*>(&c.close_reason[0]),
                     std::min<size_t>(c.close_reason.size(), 120));
    lws_set_timer_usecs(wsi, CLOSE_ANSWER_US);
  }
  return -1;
}

void room_packet(Room& room, const net::ChannelPacket& packet) {
  if (packet.kind == net::ChannelKind::DATA_MANY) {
    for (size_t i = 0; i < packet.connection; ++i) {
      const auto it = room.clients.find(net::channel_fanout_connection(packet, i));
      if (it != room.clients.end()) {
        queue_to_client(*it->second, packet.payload, packet.size);
      }
    }
    return;
  }
  const auto it = room.clients.find(packet.connection);
  if (it == room.clients.end()) {
    return; // a client that has gone already
  }
  Client& c = *it->second;
  if (packet.kind == net::ChannelKind::DATA) {
    queue_to_client(c, packet.payload, packet.size);
  } else if (packet.kind == net::ChannelKind::CLOSE) {
    close_client(c, LWS_CLOSE_STATUS_NORMAL, std::string(reinterpret_cast<const char*>(packet.payload),
                                                          std::min<size_t>(packet.size, 120)));
  }
}

// Everything the room's process sent, several packets a call. False once
// its end of the channel is closed (the process ended).
bool room_readable(Room& room) {
  static constexpr size_t BATCH = 8;
  static constexpr size_t SLOT = net::MAX_LINK_MESSAGE + net::CHANNEL_HEADER + 4 * net::CHANNEL_MAX_FANOUT;
  thread_local std::vector<uint8_t> buffer(BATCH * SLOT);
  iovec parts[BATCH];
  mmsghdr messages[BATCH];
  for (;;) {
    for (size_t i = 0; i < BATCH; ++i) {
      parts[i] = {buffer.data() + i * SLOT, SLOT};
      messages[i] = {};
      messages[i].msg_hdr.msg_iov = &parts[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = ::recvmmsg(room.fd, messages, BATCH, MSG_DONTWAIT, nullptr);
    if (n <= 0) {
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    }
    for (int i = 0; i < n; ++i) {
      // An empty packet: the other end is closed (a room sends none).
      if (messages[i].msg_len == 0) {
        return false;
      }
      net::ChannelPacket packet;
      if ((messages[i].msg_hdr.msg_flags & MSG_TRUNC) ||
          !net::parse_channel_packet(buffer.data() + i * SLOT, messages[i].msg_len, packet)) {
        note("room " + room.code + " sent a malformed packet; ending it");
        stop_room(room);
        return true;
      }
      room_packet(room, packet);
    }
    if (static_cast<size_t>(n) < BATCH) {
      return true;
    }
  }
}

void room_writeable(Room& room) {
  while (!room.out.empty()) {
    const std::vector<uint8_t>& front = room.out.front();
    const ssize_t n = ::send(room.fd, front.data(), front.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        lws_callback_on_writable(room.channel);
      }
      return;
    }
    room.out_bytes -= front.size();
    room.out.pop_front();
  }
}

int callback_main(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len) {
  Session* session = static_cast<Session*>(user);
  switch (reason) {
  case LWS_CALLBACK_HTTP: return serve_file(wsi, *session, static_cast<const char*>(in));
  case LWS_CALLBACK_HTTP_WRITEABLE: return write_file_part(wsi, *session);
  case LWS_CALLBACK_ESTABLISHED: client_connected(wsi, *session); return 0;
  case LWS_CALLBACK_CLOSED: client_closed(*session); return 0;
  case LWS_CALLBACK_WS_PEER_INITIATED_CLOSE:
    // A player that closes its WebSocket itself has left: the room need not
    // keep its place for its return.
    if (session->client) {
      session->client->left = true;
    }
    return 0;
  case LWS_CALLBACK_RECEIVE:
    if (session->client) {
      client_received(wsi, *session->client, static_cast<const uint8_t*>(in), len);
    }
    return 0;
  case LWS_CALLBACK_SERVER_WRITEABLE: return session->client ? client_writeable(wsi, *session->client) : 0;
  case LWS_CALLBACK_TIMER: return session->client ? client_timer(wsi, *session->client) : 0;
  default: return lws_callback_http_dummy(wsi, reason, user, in, len);
  }
}

int callback_channel(lws* wsi, lws_callback_reasons reason, void*, void*, size_t) {
  Room* room = static_cast<Room*>(lws_get_opaque_user_data(wsi));
  switch (reason) {
  case LWS_CALLBACK_RAW_RX_FILE:
    // A hang-up with nothing more to read: the process ended.
    return room && !room_readable(*room) ? -1 : 0;
  case LWS_CALLBACK_RAW_WRITEABLE_FILE:
    if (room) {
      room_writeable(*room);
    }
    return 0;
  case LWS_CALLBACK_RAW_CLOSE_FILE:
    if (room) {
      lws_set_opaque_user_data(wsi, nullptr);
      room_gone(room);
    }
    return 0;
  default: return 0;
  }
}

const lws_protocols PROTOCOLS[] = {
    {"zindrel", callback_main, sizeof(Session), static_cast<size_t>(net::MAX_PEER_MESSAGE) + 16, 0, nullptr, 0},
    {"zindrel-room-channel", callback_channel, 0, 0, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

// Connections the acceptor handed to this thread: libwebsockets adopts
// each (it reads the request the acceptor only looked at).
void take_connections(uv_async_t* wake) {
  Shard& s = *static_cast<Shard*>(wake->data);
  std::vector<int> fds;
  {
    std::lock_guard<std::mutex> lock(s.inbox_mutex);
    fds.swap(s.inbox);
  }
  for (int fd : fds) {
    if (!lws_adopt_socket_vhost(s.vhost, fd)) {
      note("cannot take a connection (libwebsockets refused it)");
    }
  }
}

} // namespace

// ---------------------------------------------------------------------------
// [SECTION] Threads: the service threads and the routing of connections
// ---------------------------------------------------------------------------

namespace {

// A service thread's loop and context, made on the main thread (one at a
// time). False with a message.
bool open_shard(Shard& s) {
  uv_loop_init(&s.loop);
  uv_async_init(&s.loop, &s.wake, take_connections);
  s.wake.data = &s;
  lws_context_creation_info info;
  std::memset(&info, 0, sizeof(info));
  // The acceptor listens; the thread serves what it is handed.
  info.port = CONTEXT_PORT_NO_LISTEN_SERVER;
  info.protocols = PROTOCOLS;
  info.gid = -1;
  info.uid = -1;
  // A slow client (headers dribbled in, an idle keep-alive) is let go.
  info.timeout_secs = 10;
  info.keepalive_timeout = 10;
  // A WebSocket silent for 20 s is pinged; one silent for 40 s is let go.
  static const lws_retry_bo_t RETRY = {nullptr, 0, 0, 20, 40, 0};
  info.retry_and_idle_policy = &RETRY;
  info.server_string = "zindrel-server";
  // On epoll (libuv's): a wake-up costs what is ready, not every
  // descriptor.
  void* loops[] = {&s.loop};
  info.options |= LWS_SERVER_OPTION_LIBUV;
  info.foreign_loops = loops;
  info.pcontext = &s.context;
  s.context = lws_create_context(&info);
  s.vhost = s.context ? lws_get_vhost_by_name(s.context, "default") : nullptr;
  if (!s.vhost) {
    std::fprintf(stderr, "zindrel-server: cannot start a service thread (is libwebsockets' libuv support, "
                 "libwebsockets-evlib-uv, installed?)\n");
    return false;
  }
  return true;
}

// A service thread: its loop until the stop has ended its rooms.
void serve(Shard* s) {
  here = s;
  lws_sul_schedule(s->context, 0, &s->housekeeping, housekeeping, 250 * LWS_US_PER_MS);
  while (true) {
    uv_run(&s->loop, UV_RUN_ONCE);
    if (shared.stopping) {
      if (!s->stopped_rooms) {
        for (auto& [code, room] : s->rooms) {
          stop_room(*room);
        }
        s->stopped_rooms = true;
      }
      if ((s->rooms.empty() && s->stopping_pids.empty()) || now_ms() - shared.stop_ms > ROOM_STOP_MS + 2000) {
        break;
      }
      reap_children();
    }
  }
  {
    std::lock_guard<std::mutex> lock(s->inbox_mutex);
    s->inbox_closed = true;
    for (int fd : s->inbox) {
      ::close(fd);
    }
    s->inbox.clear();
  }
  for (auto& [code, room] : s->rooms) {
    ::kill(room->pid, SIGKILL);
    ::waitpid(room->pid, nullptr, 0);
  }
  // On a foreign loop the context goes in steps: what lws closes finishes
  // in the loop (bounded), then a second call frees the rest; once it is
  // all gone, lws clears s->context (info.pcontext).
  lws_context_destroy(s->context);
  uv_close(reinterpret_cast<uv_handle_t*>(&s->wake), nullptr);
  for (int i = 0; i < 1000 && uv_run(&s->loop, UV_RUN_NOWAIT) != 0; ++i) {
    ::usleep(1000);
  }
  if (s->context) {
    lws_context_destroy(s->context);
  }
  for (int i = 0; i < 1000 && uv_run(&s->loop, UV_RUN_NOWAIT) != 0; ++i) {
    ::usleep(1000);
  }
  uv_loop_close(&s->loop);
  s->rooms.clear();
  shared.finished++;
  const uint64_t one = 1;
  if (::write(shared.finished_fd, &one, sizeof(one)) < 0) {
    note("cannot tell the acceptor that a service thread ended");
  }
}

// The path of a request line ("GET /room/CODE HTTP/1.1"), without its
// query, %-escapes undone as libwebsockets undoes them.
std::string request_path(const std::string& line) {
  const size_t from = line.find(' ');
  if (from == std::string::npos) {
    return "";
  }
  const size_t to = line.find_first_of(" ?#", from + 1);
  const std::string raw = line.substr(from + 1, to == std::string::npos ? std::string::npos : to - from - 1);
  std::string path;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size() && std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
      path += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      path += raw[i];
    }
  }
  return path;
}

// What the acceptor knows of its own recent hand-overs: new rooms not yet
// counted by their thread.
struct RoutingState {
  std::deque<std::pair<double, int>> recent_new; // (when, thread)
};

RoutingState routing;

// The thread that takes a connection that names no running room: for a new
// room the one with the fewest rooms (those just handed over counted), for
// anything else the one with the fewest clients.
Shard& least_loaded(bool new_room) {
  const double now = now_ms();
  while (!routing.recent_new.empty() && now - routing.recent_new.front().first > 2000) {
    routing.recent_new.pop_front();
  }
  std::vector<int> load(shared.shards.size(), 0);
  for (size_t i = 0; i < shared.shards.size(); ++i) {
    const Shard& s = *shared.shards[i];
    load[i] = new_room ? s.room_count.load() : s.client_count.load() + s.room_count.load();
  }
  if (new_room) {
    for (const auto& [when, index] : routing.recent_new) {
      load[static_cast<size_t>(index)]++;
    }
  }
  const size_t best = static_cast<size_t>(std::min_element(load.begin(), load.end()) - load.begin());
  if (new_room) {
    routing.recent_new.emplace_back(now, static_cast<int>(best));
  }
  return *shared.shards[best];
}

// The acceptor's hand-over: /room/CODE to the thread of room CODE,
// everything else to the least loaded thread.
void route(int fd, const std::string& request_line) {
  const std::string path = request_path(request_line);
  Shard* to = nullptr;
  if (path.rfind("/room/", 0) == 0 && path != "/room/new") {
    const std::string code = net::normalise_room_code(path.substr(6));
    std::lock_guard<std::mutex> lock(shared.mutex);
    const auto it = shared.codes.find(code);
    if (it != shared.codes.end()) {
      to = shared.shards[static_cast<size_t>(it->second)].get();
    }
  }
  if (!to) {
    to = &least_loaded(path == "/room/new");
  }
  std::lock_guard<std::mutex> lock(to->inbox_mutex);
  if (to->inbox_closed) {
    ::close(fd);
    return;
  }
  to->inbox.push_back(fd);
  uv_async_send(&to->wake);
}

void wake_every_shard() {
  for (auto& s : shared.shards) {
    std::lock_guard<std::mutex> lock(s->inbox_mutex);
    if (!s->inbox_closed) {
      uv_async_send(&s->wake);
    }
  }
}

} // namespace

// ---------------------------------------------------------------------------
// [SECTION] Run
// ---------------------------------------------------------------------------

int run(const Config& config) {
  shared.config = config;
  shared.start = SteadyClock::now();
  // Each room takes a descriptor (its channel) and each client another.
  struct rlimit files {};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  // A room of four players and two spectators: its channel and six clients.
  constexpr rlim_t ROOM_FILES = 7;
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY &&
      files.rlim_cur < static_cast<rlim_t>(config.max_rooms) * ROOM_FILES + 64) {
    note("open files are limited to " + std::to_string(files.rlim_cur) + " (ulimit -Hn): about " +
         std::to_string((files.rlim_cur - std::min<rlim_t>(files.rlim_cur, 64)) / ROOM_FILES) +
         " rooms of six can run at once, fewer than --max-rooms " + std::to_string(config.max_rooms));
  }
  // The stop signals come to the acceptor's loop (signalfd); every thread
  // blocks them, and the rooms' processes start with none blocked.
  sigset_t stops;
  sigemptyset(&stops);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    sigaddset(&stops, signal);
  }
  ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  const int signals = ::signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);
  shared.finished_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  Acceptor acceptor;
  std::string error;
  if (signals < 0 || shared.finished_fd < 0 || !open_listeners(config.bind, config.port, acceptor, error)) {
    std::fprintf(stderr, "zindrel-server: %s\n", error.empty() ? std::strerror(errno) : error.c_str());
    return 1;
  }
  lws_set_log_level(LLL_ERR, nullptr);
  for (int i = 0; i < std::max(1, config.threads); ++i) {
    auto s = std::make_unique<Shard>();
    s->index = i;
    here = s.get();
    const bool opened = open_shard(*s);
    shared.shards.push_back(std::move(s));
    if (!opened) {
      return 1;
    }
  }
  here = nullptr;
  std::string shown = config.bind.empty() ? "[::]" : config.bind;
  if (shown.find(':') != std::string::npos && shown[0] != '[') {
    shown = "[" + shown + "]";
  }
  std::printf("http://%s:%d/\n", shown.c_str(), acceptor.port);
  std::fflush(stdout);
  if (config.bind.empty()) {
    // [::] is no address to open the page at, nor to send invite links from.
    std::fprintf(stderr, "zindrel-server: %s\n", reach_text(acceptor.port).c_str());
  }
  for (auto& s : shared.shards) {
    s->thread = std::thread(serve, s.get());
  }
  acceptor.hand_off = route;
  acceptor.watched.emplace_back(signals, [&] {
    signalfd_siginfo info;
    while (::read(signals, &info, sizeof(info)) == sizeof(info)) {
      if (!shared.stopping) {
        note("stopping: ending every room");
        shared.stop_ms = now_ms();
        shared.stopping = true;
        wake_every_shard();
      }
    }
  });
  acceptor.watched.emplace_back(shared.finished_fd, [] {
    uint64_t count = 0;
    if (::read(shared.finished_fd, &count, sizeof(count)) < 0) {
      return;
    }
  });
  acceptor.done = [] { return shared.finished == static_cast<int>(shared.shards.size()); };
  run_acceptor(acceptor);
  for (auto& s : shared.shards) {
    s->thread.join();
  }
  shared.shards.clear();
  ::close(signals);
  ::close(shared.finished_fd);
  return 0;
}

} // namespace server
