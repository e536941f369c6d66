// zindrel-server on libwebsockets: one event loop for the HTTP requests,
// the WebSocket clients and the rooms' channels (adopted as raw
// descriptors), so that nothing here ever blocks on one of them.
//
// [SECTION] State
// [SECTION] Rooms: start, end, housekeeping
// [SECTION] Clients: queues and limits
// [SECTION] Callbacks: HTTP, WebSocket, room channel
// [SECTION] Run

#include "server/server.h"

#include <fcntl.h>
#include <libwebsockets.h>
#include <signal.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <uv.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/net/invite.h"
#include "platform/net/protocol.h"
#include "platform/net/room_channel.h"
#include "server/site.h"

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

struct ServerState {
  Config config;
  lws_context* context = nullptr;
  lws_vhost* vhost = nullptr;
  SteadyClock::time_point start;
  std::map<std::string, std::unique_ptr<Room>> rooms;
  std::map<std::string, PerAddress> addresses;
  std::vector<pid_t> stopping_pids; // room processes still to reap
  lws_sorted_usec_list_t housekeeping = {};
  bool stopping = false;
  double stop_ms = 0;
};

ServerState state;

double now_ms() {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - state.start).count();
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
  if (!direct && c.out_bytes + size + unsent_bytes(c) > state.config.client_queue) {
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
    static std::vector<uint8_t> frame(LWS_PRE + net::MAX_LINK_MESSAGE);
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

PerAddress& per_address(const std::string& address) {
  PerAddress& a = state.addresses[address];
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

// Closes every descriptor from `from` on (in a forked child, before exec).
void close_from(int from) {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, from, ~0u, 0) == 0) {
    return;
  }
#endif
  const long last = ::sysconf(_SC_OPEN_MAX);
  for (long fd = from; fd < last; ++fd) {
    ::close(static_cast<int>(fd));
  }
}

// A new room: its process started on one end of a socket pair, the other
// adopted into the event loop. nullptr with a note on failure.
Room* start_room() {
  std::string code;
  for (int tries = 0; tries < 8 && (code.empty() || state.rooms.count(code)); ++tries) {
    code = net::make_room_code();
    if (!code.empty() && state.config.code_mark) {
      code[0] = state.config.code_mark;
    }
  }
  if (code.empty() || state.rooms.count(code)) {
    note("cannot make a room code (the random source failed)");
    return nullptr;
  }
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
  if (!state.config.record_dir.empty()) {
    record = state.config.record_dir + "/" + timestamp() + "-" + code + ".zrp";
  }
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) {
    note("cannot make a room's channel: " + std::string(std::strerror(errno)));
    std::filesystem::remove_all(room->dir);
    return nullptr;
  }
  const int buffer = 1024 * 1024;
  for (int fd : fds) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
  }
  std::vector<std::string> args = {state.config.room_program, "--room", code};
  if (!record.empty()) {
    args.insert(args.end(), {"--record", record});
  }
  std::vector<char*> argv;
  for (std::string& a : args) {
    argv.push_back(&a[0]);
  }
  argv.push_back(nullptr);
  const std::string home = "HOME=" + room->dir;
  const std::string config_home = "XDG_CONFIG_HOME=" + room->dir;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The room's process: its channel on descriptor 3, nothing else of the
    // server's, its own process group (a terminal's Ctrl-C reaches the
    // server, which ends the rooms itself), a folder of its own.
    int channel = fds[1];
    if (channel != net::ROOM_CHANNEL_FD) {
      if (::dup2(channel, net::ROOM_CHANNEL_FD) < 0) {
        ::_exit(127);
      }
    } else {
      ::fcntl(channel, F_SETFD, 0);
    }
    const int flags = ::fcntl(net::ROOM_CHANNEL_FD, F_GETFL);
    ::fcntl(net::ROOM_CHANNEL_FD, F_SETFL, flags & ~O_NONBLOCK);
    close_from(net::ROOM_CHANNEL_FD + 1);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      if (null > 2) {
        ::close(null);
      }
    }
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (::chdir(room->dir.c_str()) != 0) {
      ::_exit(127);
    }
    ::putenv(const_cast<char*>(home.c_str()));
    ::putenv(const_cast<char*>(config_home.c_str()));
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid < 0) {
    note("cannot start a room's process: " + std::string(std::strerror(errno)));
    ::close(fds[0]);
    std::filesystem::remove_all(room->dir);
    return nullptr;
  }
  room->pid = pid;
  room->fd = fds[0];
  lws_sock_file_fd_type fd;
  fd.filefd = fds[0];
  room->channel = lws_adopt_descriptor_vhost(state.vhost, LWS_ADOPT_RAW_FILE_DESC, fd, "zindrel-room-channel", nullptr);
  if (!room->channel) {
    note("cannot watch a room's channel");
    ::kill(pid, SIGKILL);
    state.stopping_pids.push_back(pid);
    std::filesystem::remove_all(room->dir);
    return nullptr;
  }
  Room* r = room.get();
  lws_set_opaque_user_data(room->channel, r);
  room->empty_since_ms = now_ms();
  state.rooms[code] = std::move(room);
  note("room " + code + " opened" + (record.empty() ? "" : ", recording into " + record));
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
  state.stopping_pids.push_back(room->pid);
  std::error_code ignored;
  std::filesystem::remove_all(room->dir, ignored);
  note("room " + room->code + " closed");
  state.rooms.erase(room->code);
}

void reap_children() {
  for (size_t i = 0; i < state.stopping_pids.size();) {
    int status = 0;
    const pid_t pid = ::waitpid(state.stopping_pids[i], &status, WNOHANG);
    if (pid == state.stopping_pids[i] || (pid < 0 && errno == ECHILD)) {
      if (pid > 0 && WIFSIGNALED(status) && WTERMSIG(status) != SIGTERM) {
        note("a room's process ended by signal " + std::to_string(WTERMSIG(status)));
      }
      state.stopping_pids.erase(state.stopping_pids.begin() + static_cast<long>(i));
    } else {
      ++i;
    }
  }
}

void housekeeping(lws_sorted_usec_list_t*) {
  const double now = now_ms();
  for (auto& [code, room] : state.rooms) {
    if (room->clients.empty() && now - room->empty_since_ms >= state.config.idle_seconds * 1000.0) {
      stop_room(*room);
    }
    if (room->stop_sent_ms >= 0 && now - room->stop_sent_ms > ROOM_STOP_MS) {
      ::kill(room->pid, SIGKILL);
    }
  }
  for (auto it = state.addresses.begin(); it != state.addresses.end();) {
    it = now - it->second.minute_ms >= 60000 ? state.addresses.erase(it) : std::next(it);
  }
  reap_children();
  lws_sul_schedule(state.context, 0, &state.housekeeping, housekeeping, 250 * LWS_US_PER_MS);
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
  if (!state.config.behind_proxy || (address.rfind("127.", 0) != 0 && address != "::1")) {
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
  PerAddress& limits = per_address(c->address);
  const std::string uri = header(wsi, WSI_TOKEN_GET_URI);
  if (state.stopping) {
    refuse_client(*c, net::Refusal::CLOSED);
    return;
  }
  if (state.config.per_address > 0 && ++limits.connections > state.config.per_address) {
    if (limits.connections == state.config.per_address + 1) {
      note("refusing connections from " + c->address + " for a while: too many");
    }
    refuse_client(*c, net::Refusal::BUSY);
    return;
  }
  Room* room = nullptr;
  if (uri == "/room/new") {
    if (static_cast<int>(state.rooms.size()) >= state.config.max_rooms) {
      refuse_client(*c, net::Refusal::ROOMS_FULL);
      return;
    }
    if (state.config.rooms_per_address > 0 && ++limits.rooms > state.config.rooms_per_address) {
      refuse_client(*c, net::Refusal::BUSY);
      return;
    }
    room = start_room();
    if (!room) {
      refuse_client(*c, net::Refusal::ROOMS_FULL);
      return;
    }
  } else if (uri.rfind("/room/", 0) == 0) {
    const std::string code = net::normalise_room_code(uri.substr(6));
    const auto it = state.rooms.find(code);
    if (code.empty() || it == state.rooms.end() || it->second->stop_sent_ms >= 0) {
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
  static std::vector<uint8_t> buffer(BATCH * SLOT);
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

// A stop signal, seen in the event loop (its handler is libuv's).
void on_stop_signal(uv_signal_t*, int) {
  if (!state.stopping) {
    state.stopping = true;
    state.stop_ms = now_ms();
  }
}

} // namespace

// ---------------------------------------------------------------------------
// [SECTION] Run
// ---------------------------------------------------------------------------

int run(const Config& config) {
  state.config = config;
  state.start = SteadyClock::now();
  // Each room takes a descriptor, each client another.
  struct rlimit files {};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  lws_set_log_level(LLL_ERR, nullptr);
  lws_context_creation_info info;
  std::memset(&info, 0, sizeof(info));
  info.port = config.port;
  info.iface = config.bind.empty() ? nullptr : config.bind.c_str();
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
  // One event loop on epoll (libuv's) for every connection and channel:
  // a wake-up costs what is ready, not every descriptor. Stop signals are
  // watched in the loop itself.
  uv_loop_t loop;
  uv_loop_init(&loop);
  static constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
  uv_signal_t signals[3];
  for (size_t i = 0; i < 3; ++i) {
    uv_signal_init(&loop, &signals[i]);
    uv_signal_start(&signals[i], on_stop_signal, STOP_SIGNALS[i]);
  }
  ::signal(SIGPIPE, SIG_IGN);
  void* loops[] = {&loop};
  info.options |= LWS_SERVER_OPTION_LIBUV;
  info.foreign_loops = loops;
  state.context = lws_create_context(&info);
  if (!state.context) {
    std::fprintf(stderr, "zindrel-server: cannot listen on %s port %d (is it in use? is libwebsockets' libuv "
                 "support, libwebsockets-evlib-uv, installed?)\n",
                 config.bind.empty() ? "every address" : config.bind.c_str(), config.port);
    return 1;
  }
  state.vhost = lws_get_vhost_by_name(state.context, "default");
  const int port = state.vhost ? lws_get_vhost_listen_port(state.vhost) : config.port;
  std::string shown = config.bind.empty() ? "[::]" : config.bind;
  if (shown.find(':') != std::string::npos && shown[0] != '[') {
    shown = "[" + shown + "]";
  }
  std::printf("http://%s:%d/\n", shown.c_str(), port);
  std::fflush(stdout);
  lws_sul_schedule(state.context, 0, &state.housekeeping, housekeeping, 250 * LWS_US_PER_MS);
  bool stopped_rooms = false;
  while (true) {
    uv_run(&loop, UV_RUN_ONCE);
    if (state.stopping) {
      if (!stopped_rooms) {
        note("stopping: ending every room");
        for (auto& [code, room] : state.rooms) {
          stop_room(*room);
        }
        stopped_rooms = true;
      }
      if ((state.rooms.empty() && state.stopping_pids.empty()) || now_ms() - state.stop_ms > ROOM_STOP_MS + 2000) {
        break;
      }
      reap_children();
    }
  }
  for (auto& [code, room] : state.rooms) {
    ::kill(room->pid, SIGKILL);
    ::waitpid(room->pid, nullptr, 0);
  }
  lws_context_destroy(state.context);
  state.context = nullptr;
  for (uv_signal_t& s : signals) {
    uv_close(reinterpret_cast<uv_handle_t*>(&s), nullptr);
  }
  // What lws and the signals close finishes in the loop (bounded).
  for (int i = 0; i < 1000 && uv_run(&loop, UV_RUN_NOWAIT) != 0; ++i) {
    ::usleep(1000);
  }
  uv_loop_close(&loop);
  return 0;
}

} // namespace server
