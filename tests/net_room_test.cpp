// Rooms end to end: a real zindrel-server on 127.0.0.1 started by the test,
// real zindrel-headless peers that make and join rooms by their invite
// links, and hostile clients on raw sockets. Every peer's state log must
// agree with the room's own recording, played back, at every wait.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/invite.h"
#include "platform/net/protocol.h"
#include "platform/net/rules_fingerprint.h"
#include "platform/replay/replay.h"
#include "process_support.h"
#include "server/reach.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using platform::replay::Record;
using test_support::read_text;

// The wait and the screen's hash of every line of a state log.
std::vector<std::pair<std::string, std::string>> waits_and_screens(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> lines;
  std::istringstream in(read_text(path));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string wait, ms, screen, chain;
    if (fields >> wait >> ms >> screen >> chain) {
      lines.emplace_back(wait == "end" ? wait + " " + ms : wait, screen);
    }
  }
  return lines;
}

// How often each KeyCode went down in a recording (none, with a failure,
// when it does not load).
std::map<int, int> key_presses(const std::string& recording) {
  platform::replay::Recording run;
  std::string error;
  EXPECT_TRUE(platform::replay::load(recording, run, error)) << error;
  std::map<int, int> presses;
  for (const Record& r : run.records) {
    presses[r.key] += r.kind == Record::KEY_DOWN ? 1 : 0;
  }
  return presses;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A client on a raw TCP socket, for what no well-behaved program sends: it
// makes the WebSocket handshake by hand and frames what it is told to.
class RawClient {
public:
  // From the loopback address `from` (each hostile client its own, so that
  // the per-address limits of one do not touch another).
  RawClient(uint16_t port, const std::string& from, int receive_buffer = 0) : from_(from) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    }
    sockaddr_in source = {};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &source.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof(source));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  const std::string& from() const { return from_; }
  void send_text(const std::string& text) { ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }
  void send_bytes(const std::vector<uint8_t>& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

  // The upgrade request for path; true once the server answered 101.
  bool upgrade(const std::string& path) {
    send_text("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
              "Sec-WebSocket-Protocol: zindrel\r\n\r\n");
    const std::string head = read_until("\r\n\r\n", 3s);
    return head.find(" 101 ") != std::string::npos;
  }

  // One masked frame (a client's frames are masked) of opcode with payload.
  static std::vector<uint8_t> frame(uint8_t opcode, const std::vector<uint8_t>& payload, bool final = true) {
    std::vector<uint8_t> out = {static_cast<uint8_t>((final ? 0x80 : 0) | opcode)};
    const size_t n = payload.size();
    if (n < 126) {
      out.push_back(static_cast<uint8_t>(0x80 | n));
    } else if (n < 65536) {
      out.insert(out.end(), {0x80 | 126, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    } else {
      out.push_back(0x80 | 127);
      for (int i = 7; i >= 0; --i) {
        out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(n) >> (8 * i)));
      }
    }
    const uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
    out.insert(out.end(), mask, mask + 4);
    for (size_t i = 0; i < n; ++i) {
      out.push_back(payload[i] ^ mask[i % 4]);
    }
    return out;
  }

  // Everything the server sends within limit, or until it closes.
  std::string read_until(const std::string& end, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (received_.find(end) == std::string::npos && !closed_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        break;
      }
      pollfd p = {fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        continue;
      }
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      received_.append(buffer, static_cast<size_t>(n));
    }
    return received_;
  }

  // True once the server has closed the connection (within limit).
  bool closed_by_server(std::chrono::milliseconds limit) {
    read_until(std::string(1, '\0') + "never", limit);
    return closed_;
  }

  const std::string& received() const { return received_; }

private:
  std::string from_;
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string received_;
};

// A TCP relay on 127.0.0.1 in front of the server: each connection made to
// it goes on to the server, what it carries held for a delay each way (none
// at first); cut() ends every connection it carries at once (the peer's
// side with a reset, as a lost link), and new ones pass again. Told to, it
// gives up a connection whose one side was reset, as a proxy does when it
// next writes there, with whatever it still held for the other side.
class TcpRelay {
public:
  explicit TcpRelay(uint16_t server_port) : server_port_(server_port) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listen_, 8);
    socklen_t size = sizeof(address);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~TcpRelay() {
    stop_ = true;
    thread_.join();
    for (auto& [outside, inside] : pairs_) {
      ::close(outside);
      ::close(inside);
    }
    ::close(listen_);
  }
  uint16_t port() const { return port_; }
  // Ends the connections it carries now; true once they are gone.
  bool cut() {
    cut_ = true;
    return wait_until([&] { return !cut_; }, 2s);
  }
  int accepted() const { return accepted_; }
  // What each connection's peer sent through it so far, in the order they came.
  std::vector<std::string> from_peers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return from_peers_;
  }
  // From now on what it carries is held this long each way (in its order).
  void set_delay(std::chrono::milliseconds delay) { delay_ms_ = static_cast<int>(delay.count()); }
  // From now on a reset on either side drops the pair and what it holds.
  void drop_on_reset() { drop_on_reset_ = true; }
  int dropped() const { return dropped_; }

private:
  void run() {
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      if (cut_) {
        for (auto& [outside, inside] : pairs_) {
          const linger reset = {1, 0};
          ::setsockopt(outside, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
          ::close(outside);
          ::close(inside);
        }
        pairs_.clear();
        held_.clear();
        ending_.clear();
        cut_ = false;
      }
      const auto now = std::chrono::steady_clock::now();
      while (!held_.empty() && held_.front().due <= now) {
        const Held h = std::move(held_.front());
        held_.pop_front();
        if (!h.end) {
          if (::send(h.to, h.bytes.data(), h.bytes.size(), MSG_NOSIGNAL) < 0 && drop_on_reset_) {
            drop_pair_of(h.to);
          }
          continue;
        }
        // One side ended: once what it sent before has gone, so does the pair.
        for (auto p = pairs_.begin(); p != pairs_.end(); ++p) {
          if (p->first == h.to || p->second == h.to) {
            ::close(p->first);
            ::close(p->second);
            pairs_.erase(p);
            break;
          }
        }
        ending_.erase(h.to);
      }
      std::vector<pollfd> fds = {{listen_, POLLIN, 0}};
      for (const auto& [outside, inside] : pairs_) {
        // (a pair whose end is on its way is no longer read)
        const bool ending = ending_.count(outside) || ending_.count(inside);
        fds.push_back({ending ? -1 : outside, POLLIN, 0});
        fds.push_back({ending ? -1 : inside, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 10) <= 0) {
        continue;
      }
      if (fds[0].revents & POLLIN) {
        const int outside = ::accept(listen_, nullptr, nullptr);
        const int inside = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(server_port_);
        ::connect(inside, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        pairs_.emplace_back(outside, inside);
        ++accepted_;
        std::lock_guard<std::mutex> lock(mutex_);
        stream_of_[outside] = from_peers_.size();
        from_peers_.emplace_back();
      }
      std::vector<size_t> gone;
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
          continue;
        }
        const auto& pair = pairs_[(i - 1) / 2];
        const int to = fds[i].fd == pair.first ? pair.second : pair.first;
        char buffer[16384];
        const ssize_t n = ::recv(fds[i].fd, buffer, sizeof(buffer), 0);
        if (n > 0 && fds[i].fd == pair.first) {
          std::lock_guard<std::mutex> lock(mutex_);
          from_peers_[stream_of_[pair.first]].append(buffer, static_cast<size_t>(n));
        }
        if (n < 0 && drop_on_reset_) {
          drop_pair_of(fds[i].fd);
          gone.clear(); // (the pairs have moved: the next poll looks again)
          break;
        }
        const int delay_ms = delay_ms_;
        if (delay_ms > 0 || !held_.empty()) {
          const bool end = n <= 0;
          held_.push_back(Held{std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms), to,
                               end ? std::string() : std::string(buffer, static_cast<size_t>(n)), end});
          if (end) {
            ending_.insert(to);
          }
        } else if (n <= 0 || ::send(to, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
          gone.push_back((i - 1) / 2);
        }
      }
      for (auto it = gone.rbegin(); it != gone.rend(); ++it) {
        if (*it < pairs_.size() && (it + 1 == gone.rend() || *(it + 1) != *it)) {
          ::close(pairs_[*it].first);
          ::close(pairs_[*it].second);
          pairs_.erase(pairs_.begin() + static_cast<long>(*it));
        }
      }
    }
  }

  // Closes the pair that sock belongs to and drops what it holds for it.
  void drop_pair_of(int sock) {
    for (auto p = pairs_.begin(); p != pairs_.end(); ++p) {
      if (p->first == sock || p->second == sock) {
        const int a = p->first, b = p->second;
        held_.erase(std::remove_if(held_.begin(), held_.end(), [&](const Held& h) { return h.to == a || h.to == b; }),
                    held_.end());
        ending_.erase(a);
        ending_.erase(b);
        ::close(a);
        ::close(b);
        pairs_.erase(p);
        ++dropped_;
        return;
      }
    }
  }

  // Bytes on their way, in the order they are due.
  struct Held {
    std::chrono::steady_clock::time_point due;
    int to;
    std::string bytes;
    bool end = false; // the other side ended here: the pair goes
  };

  uint16_t server_port_;
  std::atomic<int> delay_ms_{0};
  uint16_t port_ = 0;
  int listen_ = -1;
  std::vector<std::pair<int, int>> pairs_;
  std::deque<Held> held_;
  std::set<int> ending_; // the sockets of pairs whose end is held
  std::atomic<bool> stop_{false};
  std::atomic<bool> cut_{false};
  std::atomic<bool> drop_on_reset_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> dropped_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> from_peers_;
  std::map<int, size_t> stream_of_; // a peer's socket: its entry of from_peers_
  std::thread thread_;
};

class Rooms : public ::testing::Test {
protected:
  std::string dir = test_support::make_temp_dir();
  pid_t server = 0;
  std::string url;
  uint16_t port = 0;
  std::map<std::string, pid_t> running;

  void TearDown() override {
    for (auto& [name, pid] : running) {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
    stop_server();
  }

  // The server on 127.0.0.1, any free port, recording into dir/rec, with a
  // page of its own (or the installed one, if any).
  void start_server(std::vector<std::string> extra = {}, bool own_page = true) {
    launch_server(extra, own_page);
    ASSERT_TRUE(wait_until([&] { return read_text(dir + "/server.out").find('\n') != std::string::npos; }, 5s))
        << read_text(dir + "/server.err");
    url = read_text(dir + "/server.out");
    url = url.substr(0, url.find('\n'));
    ASSERT_TRUE(url.rfind("http://127.0.0.1:", 0) == 0 || url.rfind("http://[::1]:", 0) == 0) << url;
    port = static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  }

  // The server's process with those options, its output going to
  // dir/server.out and dir/server.err.
  void launch_server(const std::vector<std::string>& extra, bool own_page = true) {
    const std::string site = dir + "/site";
    ::mkdir(site.c_str(), 0755);
    ::mkdir((dir + "/rec").c_str(), 0755);
    const std::string page = "<!doctype html><title>Zindrel</title>";
    test_support::write_bytes(site + "/index.html", std::vector<uint8_t>(page.begin(), page.end()));
    std::vector<std::string> args = {ZINDREL_SERVER, "--port", "0", "--bind", "127.0.0.1", "--record-dir", dir + "/rec"};
    if (own_page) {
      args.insert(args.end(), {"--web-dir", site});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    ::unlink((dir + "/server.out").c_str()); // a server started again writes its own
    server = test_support::start_program(args, dir, dir + "/server.out", dir + "/server.err");
  }

  // Stops the server with SIGTERM; its exit status.
  int stop_server() {
    if (server <= 0) {
      return -1;
    }
    ::kill(server, SIGTERM);
    const int status = test_support::wait_for_exit(server, 20s);
    server = 0;
    return status;
  }

  std::string server_err() { return read_text(dir + "/server.err"); }
  std::string folder(const std::string& name) { return dir + "/" + name; }
  std::string err(const std::string& name) { return read_text(folder(name) + "/err.txt"); }

  pid_t peer(const std::string& name, const std::string& script, std::vector<std::string> args) {
    const std::string home = folder(name);
    ::mkdir(home.c_str(), 0755);
    test_support::write_bytes(home + "/script.txt", std::vector<uint8_t>(script.begin(), script.end()));
    args.insert(args.end(), {"--script", "script.txt", "--state-log", "state.log", "--record", "run.zrp"});
    const pid_t pid = test_support::start_headless(args, home, home + "/out.txt", home + "/err.txt");
    running[name] = pid;
    return pid;
  }

  int finish(const std::string& name, std::chrono::milliseconds limit = 40s) {
    const int status = test_support::wait_for_exit(running[name], limit);
    running[name] = 0;
    return status;
  }

  // The invite link a peer was given, once it has joined.
  std::string invite_of(const std::string& name) {
    const std::string lead = "invite others with http://";
    std::string link;
    wait_until([&] {
      const std::string text = err(name);
      const size_t at = text.find(lead);
      if (at == std::string::npos) {
        return false;
      }
      const size_t from = at + lead.size() - std::string("http://").size();
      const size_t end = text.find_first_of(" \t\r\n", from);
      link = text.substr(from, end == std::string::npos ? std::string::npos : end - from);
      return true;
    }, 5s);
    return link;
  }

  // The process of the room with this code.
  pid_t room_process(const std::string& code) {
    for (const std::string& name : test_support::folder_entries("/proc")) {
      const pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
      std::string command = pid > 0 ? read_text("/proc/" + name + "/cmdline") : "";
      std::replace(command.begin(), command.end(), '\0', ' ');
      if (command.find("--room " + code) != std::string::npos) {
        return pid;
      }
    }
    return 0;
  }

  // The room's recording (there is one room) once it is written.
  std::string recording_path() {
    const std::vector<std::string> names = test_support::folder_entries(dir + "/rec");
    return names.size() == 1 ? dir + "/rec/" + names[0] : "";
  }

  // The room's recording played back by zindrel-headless: its waits and
  // screens (none, with a failure, when there is no recording or it does not
  // play back). The recording's path goes to `recording`.
  std::vector<std::pair<std::string, std::string>> room_log(std::string& recording) {
    recording = recording_path();
    EXPECT_NE(recording, "") << server_err();
    if (recording.empty()) {
      return {};
    }
    const test_support::RunResult replayed =
        test_support::run_headless("", {"--replay", recording, "--state-log", dir + "/room.log"});
    EXPECT_EQ(replayed.status, 0) << replayed.err;
    return waits_and_screens(dir + "/room.log");
  }
};

// One HTTP request on a raw socket; the whole answer (the server keeps the
// connection open: it is read for a moment).
std::string http_get(uint16_t port, const std::string& path, const std::string& headers = "") {
  RawClient c(port, "127.0.0.1");
  c.send_text("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n");
  return c.read_until("\r\n\r\n", 3s);
}

TEST_F(Rooms, ThePageIsServedWithItsTypeCompressedAndRevalidated) {
  start_server();
  // A script large enough to be worth compressing, beside the page.
  std::string script;
  while (script.size() < 20000) {
    script += "var zindrel = 1;\n";
  }
  test_support::write_bytes(dir + "/site/index.js", std::vector<uint8_t>(script.begin(), script.end()));
  stop_server();
  start_server(); // the page's folder is read at the start
  const std::string js = http_get(port, "/index.js", "Accept-Encoding: gzip, deflate\r\n");
  EXPECT_NE(js.find(" 200 "), std::string::npos) << js;
  EXPECT_NE(js.find("content-type: text/javascript"), std::string::npos) << js;
  EXPECT_NE(js.find("content-encoding: gzip"), std::string::npos) << js;
  EXPECT_NE(js.find("cache-control: no-cache"), std::string::npos) << js;
  EXPECT_NE(js.find("vary: Accept-Encoding"), std::string::npos) << js;
  const std::string plain = http_get(port, "/index.js");
  EXPECT_EQ(plain.find("content-encoding"), std::string::npos) << plain;
  EXPECT_NE(plain.find("content-length: " + std::to_string(script.size())), std::string::npos) << plain;
  const size_t at = js.find("etag: ");
  ASSERT_NE(at, std::string::npos) << js;
  const std::string etag = js.substr(at + 6, js.find("\r\n", at) - at - 6);
  EXPECT_NE(http_get(port, "/index.js", "If-None-Match: " + etag + "\r\n").find(" 304 "), std::string::npos);
  const std::string page = http_get(port, "/?room=ABCDE-FGHJK");
  EXPECT_NE(page.find(" 200 "), std::string::npos) << page;
  EXPECT_NE(page.find("content-type: text/html"), std::string::npos) << page;
  EXPECT_NE(http_get(port, "/../server.err").find(" 404 "), std::string::npos);
  // Where no page is installed (the package holds none), the server's own
  // page says so, as a page that the browser shows, not a download.
  stop_server();
  start_server({}, false);
  if (server_err().find("serving rooms without the page") != std::string::npos) {
    const std::string placeholder = http_get(port, "/");
    EXPECT_NE(placeholder.find("content-type: text/html"), std::string::npos) << placeholder;
  }
}

// A server on every address prints where to open the page: this machine's
// own addresses, since an invite link that names [::] reaches nobody.
TEST(ServerReach, NamesThisMachinesAddressesToOpenThePageAt) {
  const std::string text = server::reach_text(29180);
  const bool others = text.rfind("open the page at http://", 0) == 0 && text.find("http://127.0.0.1") > 30;
  EXPECT_TRUE(others || text == "only this machine reaches it: open the page at http://127.0.0.1:29180/") << text;
  EXPECT_NE(text.find("http://127.0.0.1:29180/"), std::string::npos) << text;
  EXPECT_EQ(text.find("[::]"), std::string::npos) << text;
  EXPECT_EQ(text.find("0.0.0.0"), std::string::npos) << text;
}

// Bad options end the server at once with a clear message; a port in use
// too (the acceptor's listening socket).
TEST_F(Rooms, TheServersOptionsAreChecked) {
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t size = sizeof(address);
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &size);
  const std::string busy = std::to_string(ntohs(address.sin_port));
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string says; // in its standard error, or with --help its output
  };
  const Row rows[] = {
      {{"--threads", "0"}, 2, "--threads takes a number 1-64, not 0"},
      {{"--threads", "65"}, 2, "--threads takes a number 1-64, not 65"},
      {{"--threads", "two"}, 2, "--threads takes a number 1-64, not two"},
      {{"--threads"}, 2, "missing value after --threads"},
      {{"--max-rooms", "0"}, 2, "--max-rooms takes a number 1-100000, not 0"},
      {{"--code-mark", "U"}, 2, "--code-mark takes one symbol of a room code, not U"},
      {{"--port", busy}, 1, "cannot listen on 127.0.0.1 port " + busy + ": Address already in use"},
      {{"--record-dir", dir + "/none"}, 2, "cannot use the record folder " + dir + "/none: No such file or directory"},
      {{"--record-dir", dir + "/server.err"}, 2, "the record folder " + dir + "/server.err is not a folder"},
      {{"--help"}, 0, "--threads N          service threads"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[0] + (row.args.size() > 1 ? " " + row.args[1] : ""));
    launch_server(row.args);
    EXPECT_EQ(test_support::wait_for_exit(server, 5s), row.status);
    server = 0;
    EXPECT_NE((row.status == 0 ? read_text(dir + "/server.out") : server_err()).find(row.says), std::string::npos)
        << server_err();
  }
  ::close(holder);
}

// Esc held ends a match; Esc again on the setup screen (after) quits, or
// in a room with others leaves it.
std::string quit_script(int from_ms, int after = 1500) {
  return std::to_string(from_ms) + " press Esc\n" + std::to_string(from_ms + 300) + " release Esc\n" +
         std::to_string(from_ms + after) + " press Esc\n" + std::to_string(from_ms + after + 100) + " release Esc\n";
}

TEST_F(Rooms, PeersJoinByLinkAgreeWithTheRoomAndTheRoomOutlivesItsOwner) {
  // On three service threads: every peer must reach the room's through the
  // acceptor.
  start_server({"--threads", "3"});
  // The owner makes the room and, once player 2 is there, starts a match of
  // two from the setup screen (its keys are the setup screen's).
  peer("owner", "2500 press 2\n2600 release 2\n", {"--new-room", url});
  const std::string link = invite_of("owner");
  ASSERT_NE(link, "") << err("owner") << server_err();
  platform::net::InviteLink invite;
  std::string error;
  ASSERT_TRUE(platform::net::parse_invite_link(link, invite, error)) << error;
  // Player 2 turns during the match, then, once the owner is gone, owns the
  // room: it ends the match and, once the watcher has left by its Esc on
  // the setup screen, the game.
  peer("second", "7000 press Up\n7100 release Up\n" + quit_script(11000, 2000), {"--join", link});
  peer("watcher", "12000 press Esc\n12100 release Esc\n", {"--join", link, "--watch"});
  ASSERT_TRUE(wait_until([&] { return err("second").find("as player 2") != std::string::npos; }, 5s)) << err("second");
  ASSERT_TRUE(wait_until([&] { return err("watcher").find("watching") != std::string::npos; }, 5s)) << err("watcher");
  std::this_thread::sleep_for(7s);
  ::kill(running["owner"], SIGTERM); // the owner closes its window mid-match
  finish("owner");
  ASSERT_EQ(finish("second"), 0) << err("second");
  ASSERT_EQ(finish("watcher"), 0) << err("watcher");
  ASSERT_TRUE(wait_until([&] { return server_err().find("room " + invite.code + " closed") != std::string::npos; }, 15s))
      << server_err();
  EXPECT_NE(server_err().find("player 2 (127.0.0.1) owns the room now"), std::string::npos) << server_err();

  // The room's recording, played back, is the game every peer saw.
  std::string recording;
  const auto room_log = this->room_log(recording);
  ASSERT_GT(room_log.size(), 500u);
  EXPECT_EQ(waits_and_screens(folder("second") + "/state.log"), room_log);
  EXPECT_EQ(test_support::read_bytes(folder("second") + "/run.zrp"), test_support::read_bytes(recording));
  // The owner and the watcher saw the same until they left.
  EXPECT_NE(err("watcher").find("left the room (Esc on the setup screen)"), std::string::npos) << err("watcher");
  for (const char* name : {"owner", "watcher"}) {
    SCOPED_TRACE(name);
    auto log = waits_and_screens(folder(name) + "/state.log");
    ASSERT_GT(log.size(), 100u);
    log.pop_back(); // cut short by the kill, or the end of a run stopped here
    ASSERT_LT(log.size(), room_log.size());
    EXPECT_TRUE(std::equal(log.begin(), log.end(), room_log.begin()));
  }

  // Player 2's Up became W (player 2's up) in the room; the owner's 2 and
  // the new owner's Esc came as keys.
  std::map<int, int> presses = key_presses(recording);
  EXPECT_EQ(presses[17], 1);  // W
  EXPECT_EQ(presses[3], 1);   // 2
  EXPECT_EQ(presses[1], 2);   // Esc, twice
  EXPECT_EQ(presses[200], 0); // player 2's arrow Up went as W, not as an arrow
}

// The messages a client sent after its upgrade request: its frames
// payloads, unmasked.
std::vector<std::string> client_messages(const std::string& sent) {
  std::vector<std::string> messages;
  size_t at = sent.find("\r\n\r\n");
  at = at == std::string::npos ? sent.size() : at + 4;
  while (at + 2 <= sent.size()) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(sent[i]); };
    size_t n = byte(at + 1) & 0x7F;
    size_t head = 2;
    if (n == 126 && at + 4 <= sent.size()) {
      n = (byte(at + 2) << 8) | byte(at + 3);
      head = 4;
    } else if (n == 127) {
      break; // none of the handshake's
    }
    if (!(byte(at + 1) & 0x80) || at + head + 4 + n > sent.size()) {
      break;
    }
    std::string payload = sent.substr(at + head + 4, n);
    for (size_t i = 0; i < n; ++i) {
      payload[i] = static_cast<char>(payload[i] ^ sent[at + head + i % 4]);
    }
    messages.push_back(payload);
    at += head + 4 + n;
  }
  return messages;
}

// A player whose link to the server goes in the middle of a match comes
// back through the server with the token it was given into its own snake:
// its later turn is player 2's, and its screen stays the room's all along.
TEST_F(Rooms, APlayerWhoseLinkWentComesBackIntoItsOwnSnake) {
  start_server();
  // A room with a password, which coming back gives again.
  peer("owner", "2500 press 2\n2600 release 2\n", {"--new-room", url, "--password", "sesame"});
  const std::string link = invite_of("owner");
  ASSERT_NE(link, "") << err("owner") << server_err();
  platform::net::InviteLink invite;
  std::string error;
  ASSERT_TRUE(platform::net::parse_invite_link(link, invite, error)) << error;
  TcpRelay relay(port);
  const std::string relayed = "http://127.0.0.1:" + std::to_string(relay.port()) + "/?room=" + invite.code;
  // Once the owner has gone, player 2 owns the room, alone: it ends the
  // match and the game.
  peer("second", "9000 press Up\n9100 release Up\n" + quit_script(12000), {"--join", relayed, "--password", "sesame"});
  ASSERT_TRUE(wait_until([&] { return err("second").find("as player 2") != std::string::npos; }, 5s)) << err("second");
  std::this_thread::sleep_for(4s); // into the match
  ASSERT_TRUE(relay.cut());
  ASSERT_TRUE(wait_until([&] { return err("second").find("came back into the game") != std::string::npos; }, 10s))
      << err("second") << server_err();
  EXPECT_EQ(relay.accepted(), 2);
  ::kill(running["owner"], SIGTERM);
  EXPECT_EQ(finish("owner"), 0) << err("owner");
  ASSERT_EQ(finish("second"), 0) << err("second");
  ASSERT_TRUE(wait_until([&] { return server_err().find("room " + invite.code + " closed") != std::string::npos; }, 15s))
      << server_err();
  EXPECT_NE(server_err().find("came back as player 2"), std::string::npos) << server_err();
  EXPECT_EQ(server_err().find("sesame"), std::string::npos) << "the password went into the log";
  // Neither connection carried the password: each proved it with a proof
  // of its own connection's nonce.
  std::vector<std::string> proofs;
  for (const std::string& sent : relay.from_peers()) {
    const std::vector<std::string> messages = client_messages(sent);
    ASSERT_FALSE(messages.empty());
    for (const std::string& m : messages) {
      EXPECT_EQ(m.find("sesame"), std::string::npos) << "the password crossed the WebSocket";
      if (static_cast<uint8_t>(m[0]) == platform::net::MSG_PASSWORD) {
        EXPECT_EQ(m.size(), 2 + platform::net::KEY_SIZE);
        EXPECT_EQ(m[1], static_cast<char>(platform::net::PasswordKind::PROOF));
        proofs.push_back(m);
      }
    }
  }
  ASSERT_EQ(proofs.size(), 2u);
  EXPECT_NE(proofs[0], proofs[1]);

  std::string recording;
  EXPECT_EQ(waits_and_screens(folder("second") + "/state.log"), room_log(recording));
  ASSERT_NE(recording, "");
  EXPECT_EQ(key_presses(recording)[17], 1); // W: player 2's up
}

// A player that leaves on purpose, by its Esc on the setup screen or closed
// by a signal, is gone from the room at once, its place free for others,
// even through a proxy that gives up a connection whose player's end was
// reset with whatever it still held of it (nginx does so once it next
// writes to that player): the close frame must have reached the server
// before the player lets go of its socket.
TEST_F(Rooms, APlayerThatLeavesThroughAProxyLeavesRatherThanIsLost) {
  start_server();
  peer("owner", "60000 press Esc\n", {"--new-room", url});
  const std::string link = invite_of("owner");
  ASSERT_NE(link, "") << err("owner") << server_err();
  platform::net::InviteLink invite;
  std::string error;
  ASSERT_TRUE(platform::net::parse_invite_link(link, invite, error)) << error;
  TcpRelay proxy(port);
  proxy.set_delay(150ms);
  proxy.drop_on_reset();
  const std::string relayed = "http://127.0.0.1:" + std::to_string(proxy.port()) + "/?room=" + invite.code;
  peer("esc", "2500 press Esc\n2600 release Esc\n", {"--join", relayed});
  ASSERT_TRUE(wait_until([&] { return err("esc").find("as player 2") != std::string::npos; }, 5s)) << err("esc");
  peer("signal", "", {"--join", relayed});
  ASSERT_TRUE(wait_until([&] { return err("signal").find("as player 3") != std::string::npos; }, 5s))
      << err("signal");
  ASSERT_EQ(finish("esc", 10s), 0) << err("esc");
  EXPECT_NE(err("esc").find("left the room (Esc on the setup screen)"), std::string::npos) << err("esc");
  ::kill(running["signal"], SIGTERM);
  ASSERT_EQ(finish("signal", 10s), 0) << err("signal");
  for (const char* player : {"2", "3"}) {
    SCOPED_TRACE(player);
    const std::string left = std::string("player ") + player + " (127.0.0.1) left";
    EXPECT_TRUE(wait_until([&] { return server_err().find(left) != std::string::npos; }, 5s)) << server_err();
    EXPECT_EQ(server_err().find(left + "; its place is kept"), std::string::npos) << server_err();
  }
}

// The owner's Esc on the setup screen, which would end the room's game for
// everyone, takes only the owner out of the room: the next player owns it,
// its keys run the setup screen, and its Esc there, alone, ends the game.
// Over IPv6 (the server on ::1 alone, its links naming [::1]).
TEST_F(Rooms, TheOwnersEscOnTheSetupScreenLeavesTheRoom) {
  start_server({"--bind", "::1"});
  ASSERT_EQ(url, "http://[::1]:" + std::to_string(port) + "/");
  peer("owner", "2500 press Esc\n2600 release Esc\n", {"--new-room", url});
  const std::string link = invite_of("owner");
  ASSERT_NE(link, "") << err("owner") << server_err();
  platform::net::InviteLink invite;
  std::string error;
  ASSERT_TRUE(platform::net::parse_invite_link(link, invite, error)) << error;
  peer("second", "4500 press B\n4600 release B\n5500 press Esc\n5600 release Esc\n", {"--join", link});
  EXPECT_EQ(finish("owner"), 0) << err("owner");
  EXPECT_NE(err("owner").find("left the room (Esc on the setup screen)"), std::string::npos) << err("owner");
  EXPECT_NE(err("owner").find("joined a new room at [::1]:" + std::to_string(port) + " as player 1"), std::string::npos)
      << err("owner");
  ASSERT_EQ(finish("second"), 0) << err("second") << server_err();
  EXPECT_NE(err("second").find("the host ended the game"), std::string::npos) << err("second");
  ASSERT_TRUE(wait_until([&] { return server_err().find("room " + invite.code + " closed") != std::string::npos; }, 15s))
      << server_err();
  EXPECT_NE(server_err().find("player 2 (::1) owns the room now"), std::string::npos) << server_err();
  std::string recording;
  EXPECT_EQ(waits_and_screens(folder("second") + "/state.log"), room_log(recording));
  ASSERT_NE(recording, "");
  std::map<int, int> presses = key_presses(recording);
  EXPECT_EQ(presses[48], 1); // the new owner's B
  EXPECT_EQ(presses[1], 1);  // its Esc; the first owner's never came in
}

// The room decides its owner's keys by its own state, which the owner's
// screen shows a moment late. An owner behind a slow link (1.5 s each way),
// alone on its screen, presses Esc on the setup screen just after a guest
// came in: the room does not end its game and tells the owner so, whose
// Esc then leaves the room, as it would have had the owner seen the guest
// (not at a second press, nor never). The guest owns the room then, and its
// Esc there, alone, ends the game.
TEST_F(Rooms, AnOwnersEscOnAScreenAMomentLateIsNotLost) {
  start_server();
  TcpRelay slow(port);
  peer("owner", "2500 press Esc\n2600 release Esc\n",
       {"--new-room", "http://127.0.0.1:" + std::to_string(slow.port()) + "/"});
  const std::string link = invite_of("owner");
  ASSERT_NE(link, "") << err("owner") << server_err();
  const auto made = std::chrono::steady_clock::now(); // about the room's time 0
  slow.set_delay(1500ms);
  platform::net::InviteLink invite;
  std::string error;
  ASSERT_TRUE(platform::net::parse_invite_link(link, invite, error)) << error;
  // The owner presses Esc at about the room's 2.5 s, its screen showing
  // the room as it stood at 1 s; the Esc reaches the room at about 4 s.
  // The guest comes in between (at about 2 s). The owner, told at about
  // 5.5 s, is gone from the room at about 7 s; the guest's Esc (its
  // script's times count from its start) comes at about 8.5 s.
  std::this_thread::sleep_until(made + 2000ms);
  peer("second", "6500 press Esc\n6600 release Esc\n", {"--join", url + "?room=" + invite.code});
  ASSERT_TRUE(wait_until([&] { return err("second").find("as player 2") != std::string::npos; }, 5s))
      << err("second");
  ASSERT_EQ(finish("owner", 20s), 0) << err("owner");
  EXPECT_NE(err("owner").find("left the room (Esc on the setup screen)"), std::string::npos) << err("owner");
  ASSERT_EQ(finish("second"), 0) << err("second") << server_err();
  EXPECT_NE(err("second").find("the host ended the game"), std::string::npos) << err("second");
  EXPECT_NE(server_err().find("player 1's Esc on the setup screen leaves the room (others are there)"),
            std::string::npos)
      << "the guest did not come in as the owner's Esc was on its way: " << server_err();
  EXPECT_NE(server_err().find("player 2 (127.0.0.1) owns the room now"), std::string::npos) << server_err();

  // Every screen was the room's; the owner's Esc never came in.
  std::string recording;
  const auto room_log = this->room_log(recording);
  EXPECT_EQ(waits_and_screens(folder("second") + "/state.log"), room_log);
  auto owner_log = waits_and_screens(folder("owner") + "/state.log");
  ASSERT_GT(owner_log.size(), 100u);
  owner_log.pop_back(); // the end of a run stopped here
  ASSERT_LT(owner_log.size(), room_log.size());
  EXPECT_TRUE(std::equal(owner_log.begin(), owner_log.end(), room_log.begin()));
  EXPECT_EQ(key_presses(recording)[1], 1); // Esc: the guest's
}

// A player that the room has just made its owner hears so a moment later;
// the setup keys it presses meanwhile reach the room, which presses them by
// its own state: the new owner's first key is not lost, and a setup key of a
// player who does not own the room is still pressed nowhere. Player 2 is
// behind a slow link (1 s each way): the owner leaves at about 3 s; player 2
// presses B at about 3.3 s, not yet told (at about 4 s) that it owns the
// room, and its B reaches the room at about 4.3 s. Its 2 before, while
// player 1 owned the room, went nowhere; its Esc, alone, ends the game.
TEST_F(Rooms, ANewOwnersFirstKeysAreNotLostOnTheWayToIt) {
  start_server();
  peer("owner", "3000 press Esc\n3100 release Esc\n", {"--new-room", url});
  const std::string link = invite_of("owner");
  ASSERT_NE(link, "") << err("owner") << server_err();
  platform::net::InviteLink invite;
  std::string error;
  ASSERT_TRUE(platform::net::parse_invite_link(link, invite, error)) << error;
  TcpRelay slow(port);
  peer("second", "1500 press 2\n1600 release 2\n3000 press B\n3100 release B\n5500 press Esc\n5600 release Esc\n",
       {"--join", "http://127.0.0.1:" + std::to_string(slow.port()) + "/?room=" + invite.code});
  ASSERT_TRUE(wait_until([&] { return err("second").find("as player 2") != std::string::npos; }, 5s))
      << err("second");
  slow.set_delay(1000ms);
  ASSERT_EQ(finish("owner"), 0) << err("owner");
  EXPECT_NE(err("owner").find("left the room (Esc on the setup screen)"), std::string::npos) << err("owner");
  ASSERT_EQ(finish("second", 20s), 0) << err("second") << server_err();
  EXPECT_NE(err("second").find("the host ended the game"), std::string::npos) << err("second");
  EXPECT_NE(server_err().find("player 2 (127.0.0.1) owns the room now"), std::string::npos) << server_err();
  EXPECT_NE(server_err().find("player 2's key 3 went nowhere (it does not own the room)"), std::string::npos)
      << server_err();

  std::string recording;
  EXPECT_EQ(waits_and_screens(folder("second") + "/state.log"), room_log(recording));
  ASSERT_NE(recording, "");
  std::map<int, int> presses = key_presses(recording);
  EXPECT_EQ(presses[48], 1); // the new owner's B
  EXPECT_EQ(presses[3], 0);  // player 2's 2, while player 1 owned the room
  EXPECT_EQ(presses[1], 1);  // the new owner's Esc; the first owner's never came in
}

// Rooms on several service threads: each is made on the thread with the
// fewest, a guest reaches its room's through the acceptor, and a stop
// signal ends every room with its recording written whole.
// A peer that a room turns away names the room and why, as a room and not
// as some host behind it.
TEST_F(Rooms, APeerTurnedAwayNamesTheRoomThatRefusedIt) {
  start_server();
  peer("lost", "", {"--join", url + "?room=ZZZZZ-ZZZZZ"});
  EXPECT_EQ(finish("lost"), 5) << err("lost"); // refused
  EXPECT_NE(err("lost").find("room ZZZZZ-ZZZZZ at 127.0.0.1:" + std::to_string(port) +
                             " refused to let this program join: no room has this code"),
            std::string::npos)
      << err("lost");
  EXPECT_EQ(err("lost").find("the host at"), std::string::npos) << err("lost");
}

TEST_F(Rooms, RoomsOnSeveralThreadsAllWriteTheirRecordingsOnAStop) {
  start_server({"--threads", "3"});
  const std::vector<std::string> owners = {"first", "second", "third"};
  std::map<std::string, std::string> codes; // owner → its room's code
  for (const std::string& name : owners) {
    peer(name, "1000 press 1\n1100 release 1\n", {"--new-room", url});
    const std::string link = invite_of(name);
    platform::net::InviteLink invite;
    std::string error;
    ASSERT_TRUE(platform::net::parse_invite_link(link, invite, error)) << err(name) << server_err();
    codes[name] = invite.code;
    if (name == "third") {
      peer("guest", "", {"--join", link, "--watch"});
    }
  }
  ASSERT_TRUE(wait_until([&] { return err("guest").find("watching") != std::string::npos; }, 5s)) << err("guest");
  std::set<std::string> threads;
  for (const auto& [name, code] : codes) {
    const std::string lead = "room " + code + " opened on thread ";
    const size_t at = server_err().find(lead);
    ASSERT_NE(at, std::string::npos) << server_err();
    threads.insert(server_err().substr(at + lead.size(), 1));
  }
  EXPECT_EQ(threads.size(), 3u) << server_err();
  std::this_thread::sleep_for(1500ms); // the matches tick
  EXPECT_EQ(stop_server(), 0) << server_err();
  for (const char* name : {"first", "second", "third", "guest"}) {
    finish(name, 10s);
  }
  const std::vector<std::string> recordings = test_support::folder_entries(dir + "/rec");
  ASSERT_EQ(recordings.size(), 3u) << server_err();
  for (const std::string& name : owners) {
    SCOPED_TRACE(name);
    const auto named = std::find_if(recordings.begin(), recordings.end(),
                                    [&](const std::string& file) { return file.find(codes[name]) != std::string::npos; });
    ASSERT_NE(named, recordings.end());
    const test_support::RunResult replayed =
        test_support::run_headless("", {"--replay", dir + "/rec/" + *named, "--state-log", dir + "/room.log"});
    ASSERT_EQ(replayed.status, 0) << replayed.err;
    const auto room_log = waits_and_screens(dir + "/room.log");
    std::vector<std::string> peers = {name};
    if (name == "third") {
      peers.push_back("guest");
    }
    for (const std::string& who : peers) {
      auto log = waits_and_screens(folder(who) + "/state.log");
      ASSERT_GT(log.size(), 50u) << who;
      log.pop_back(); // the end of a run stopped here
      // A peer that began the room's last wait before it heard of the stop
      // logged that wait's start; the recording ends the run at that wait,
      // where a replay logs no start.
      if (log.size() == room_log.size() && room_log.size() >= 2 && room_log.back().first.rfind("end", 0) == 0) {
        EXPECT_EQ(log.back().first, std::to_string(std::stoull(room_log[room_log.size() - 2].first) + 1)) << who;
        log.pop_back();
      }
      ASSERT_LE(log.size(), room_log.size()) << who;
      const auto differ = std::mismatch(log.begin(), log.end(), room_log.begin());
      EXPECT_TRUE(differ.first == log.end())
          << who << ", line " << (differ.first - log.begin()) + 1 << ": " << differ.first->first << " "
          << differ.first->second << ", the room's " << differ.second->first << " " << differ.second->second;
    }
  }
}

// A refusal's frame as the server sends it: binary, four bytes, REFUSE and
// the reason.
std::string refusal_frame(platform::net::Refusal reason) {
  return std::string("\x82\x04\x03", 3) + static_cast<char>(reason);
}

// A close frame's status code, as it stands after the frame's header.
std::string close_status(int code) {
  return std::string(1, static_cast<char>(code >> 8)) + static_cast<char>(code & 0xFF);
}

std::vector<uint8_t> hello(platform::net::Role role) {
  platform::net::Hello h;
  h.rules = platform::net::RULES_FINGERPRINT;
  h.role = role;
  return platform::net::encode_hello(h);
}

// The frames a server sent after its upgrade's head, each as its payload
// (the server's frames are unmasked; these are short).
std::vector<std::string> server_frames(const std::string& received) {
  std::vector<std::string> frames;
  size_t at = received.find("\r\n\r\n");
  if (at == std::string::npos) {
    return frames;
  }
  at += 4;
  while (at + 2 <= received.size()) {
    const size_t n = static_cast<unsigned char>(received[at + 1]) & 0x7F;
    if (n >= 126 || at + 2 + n > received.size()) {
      break;
    }
    frames.push_back(received.substr(at + 2, n));
    at += 2 + n;
  }
  return frames;
}

// What a room tells a raw client before its hello: the room's code, the
// connection's nonce and the room's password salt.
struct Greeting {
  std::string code;
  uint8_t nonce[platform::net::NONCE_SIZE] = {};
  uint8_t salt[platform::net::SALT_SIZE] = {};
};

bool greeted(RawClient& c, Greeting& g) {
  using namespace platform::net;
  const std::string salt_head = std::string("\x82\x11", 2) + static_cast<char>(MSG_SALT);
  c.read_until(salt_head, 5s);
  bool have_salt = false;
  bool have_nonce = false;
  std::string error;
  for (const std::string& f : server_frames(c.received())) {
    const uint8_t* data = reinterpret_cast<const uint8_t*>(f.data());
    Challenge challenge;
    if (!f.empty() && data[0] == MSG_ROOM) {
      decode_room(data, f.size(), g.code, error);
    } else if (!f.empty() && data[0] == MSG_CHALLENGE && decode_challenge(data, f.size(), challenge, error)) {
      std::memcpy(g.nonce, challenge.nonce, NONCE_SIZE);
      have_nonce = true;
    } else if (!f.empty() && data[0] == MSG_SALT) {
      have_salt = decode_salt(data, f.size(), g.salt);
    }
  }
  return have_salt && have_nonce && !g.code.empty();
}

// A raw client's PASSWORD frame: the proof of a password for a room's code
// and nonce.
std::vector<uint8_t> proof_frame(const std::string& password, const uint8_t salt[platform::net::SALT_SIZE],
                                 const std::string& code, const uint8_t* nonce) {
  using namespace platform::net;
  Key key;
  EXPECT_TRUE(password_key(password, salt, key));
  RoomPassword proof;
  proof.bytes = room_proof(key, code, nonce, NONCE_SIZE);
  return RawClient::frame(0x2, encode_password(proof));
}

// A key the room does not press is refused to its sender, never dropped
// unsaid: a player whose view says it owns the room (the owner changed
// meanwhile) is told that its setup key went nowhere, and that its Esc on
// the setup screen leaves the room.
TEST_F(Rooms, AKeyThatTheRoomDoesNotPressIsRefusedToItsSender) {
  start_server();
  // The owner quits once the player has gone.
  peer("owner", "2000 press Esc\n2100 release Esc\n", {"--new-room", url});
  const std::string link = invite_of("owner");
  ASSERT_NE(link, "") << err("owner") << server_err();
  platform::net::InviteLink invite;
  std::string error;
  ASSERT_TRUE(platform::net::parse_invite_link(link, invite, error)) << error;
  RawClient player(port, "127.0.0.62");
  ASSERT_TRUE(player.upgrade(invite.path));
  player.send_bytes(RawClient::frame(0x2, hello(platform::net::Role::PLAYER)));
  const std::string welcome = std::string("\x82\x02", 2) + static_cast<char>(platform::net::MSG_WELCOME) + '\x01';
  ASSERT_NE(player.read_until(welcome, 10s).find(welcome), std::string::npos);
  // Its 2, pressed and let go, and its Esc (KeyCodes 3 and 1).
  const auto refused = [](int key, platform::net::KeyRefusal why) {
    const std::vector<uint8_t> m = platform::net::encode_key_refused(key, why);
    return std::string("\x82", 1) + static_cast<char>(m.size()) + std::string(m.begin(), m.end());
  };
  for (const auto& [key, why] : {std::pair{3, platform::net::KeyRefusal::NOT_OWNER},
                                 std::pair{1, platform::net::KeyRefusal::LEAVE}}) {
    SCOPED_TRACE(key);
    player.send_bytes(RawClient::frame(0x2, platform::net::encode_key(key, true)));
    player.send_bytes(RawClient::frame(0x2, platform::net::encode_key(key, false)));
    EXPECT_NE(player.read_until(refused(key, why), 5s).find(refused(key, why)), std::string::npos);
  }
  player.send_bytes(RawClient::frame(0x8, {0x03, 0xE8})); // it leaves
  ASSERT_EQ(finish("owner"), 0) << err("owner");
  ASSERT_TRUE(wait_until([&] { return server_err().find("room " + invite.code + " closed") != std::string::npos; }, 15s))
      << server_err();
  std::map<int, int> presses = key_presses(recording_path());
  EXPECT_EQ(presses[3], 0);
  EXPECT_EQ(presses[1], 1); // the owner's
}

// Idle connections from one address, however many, leave a room's places
// to the others: a spectator from another address is welcomed, while the
// one address is turned away as busy (not told the room is full).
TEST_F(Rooms, OneAddressCannotTakeEveryPlaceOfARoom) {
  start_server({"--per-address", "100"});
  peer("owner", quit_script(8000), {"--new-room", url});
  const std::string link = invite_of("owner");
  ASSERT_NE(link, "") << err("owner") << server_err();
  platform::net::InviteLink invite;
  std::string error;
  ASSERT_TRUE(platform::net::parse_invite_link(link, invite, error)) << error;
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 20; ++i) {
    idle.push_back(std::make_unique<RawClient>(port, "127.0.0.60"));
    ASSERT_TRUE(idle.back()->upgrade(invite.path)) << i;
  }
  EXPECT_TRUE(idle.back()->closed_by_server(5s));
  EXPECT_NE(idle.back()->received().find(refusal_frame(platform::net::Refusal::BUSY)), std::string::npos);
  RawClient watcher(port, "127.0.0.61");
  ASSERT_TRUE(watcher.upgrade(invite.path));
  watcher.send_bytes(RawClient::frame(0x2, hello(platform::net::Role::SPECTATOR)));
  const std::string welcome = std::string("\x82\x02", 2) + static_cast<char>(platform::net::MSG_WELCOME) +
                              static_cast<char>(platform::net::SPECTATOR_SLOT);
  EXPECT_NE(watcher.read_until(welcome, 10s).find(welcome), std::string::npos)
      << "refused: " << (watcher.received().find(refusal_frame(platform::net::Refusal::FULL)) != std::string::npos);
  ASSERT_EQ(finish("owner"), 0) << err("owner");
}

TEST_F(Rooms, HostileClientsMeetAClearRefusalAndAnotherRoomKeepsItsPace) {
  // Three rooms on three service threads: the limits hold across them.
  start_server({"--client-queue", "4096", "--per-address", "20", "--max-rooms", "3", "--threads", "3"});
  // A room with a password and a match under way; its owner's state log
  // shows its pace. The match lasts past the rows: the client that never
  // reads fills its kernel buffers (some 35 KB) only from the match's
  // stream, about 1.3 KB a second, from the rows' 9th second on.
  peer("owner", "1000 press 1\n1100 release 1\n" + quit_script(36000), {"--new-room", url, "--password", "sesame"});
  const std::string link = invite_of("owner");
  ASSERT_NE(link, "") << err("owner");
  platform::net::InviteLink invite;
  std::string error;
  ASSERT_TRUE(platform::net::parse_invite_link(link, invite, error)) << error;
  std::this_thread::sleep_for(6s); // the match ticks

  using platform::net::Refusal;
  struct Row {
    const char* name;
    std::function<std::string(RawClient&)> act; // "" when the refusal came as it should
  };
  const std::string room = invite.path;
  const uint16_t p = port;
  const auto closed = [](RawClient& c, const std::string& expected) -> std::string {
    if (!c.closed_by_server(15s)) {
      return "the server kept the connection";
    }
    if (c.received().find(expected) != std::string::npos) {
      return std::string();
    }
    std::string got;
    for (unsigned char byte : c.received()) {
      got += " " + std::to_string(byte);
    }
    return "no clear refusal; received:" + got;
  };
  const Row rows[] = {
      {"a guessed code",
       [&](RawClient& c) { return c.upgrade("/room/ABCDE-FGHJK") ? closed(c, refusal_frame(Refusal::NO_ROOM)) : "no upgrade"; }},
      {"a path that is no room",
       [&](RawClient& c) { return c.upgrade("/../etc/passwd") ? closed(c, refusal_frame(Refusal::NO_ROOM)) : "no upgrade"; }},
      // A key from a peer that did not make the room (which would set its
      // password anew), a proof of a wrong password, and proofs of the
      // right one made for another connection's nonce or another room: one
      // connection after another from one address, each after the wait
      // that the wrong one before it earned (so that the room's handshakes
      // under way stay few).
      {"a key from a joiner, a wrong password, a proof for another nonce or room",
       [&](RawClient& first) {
         using platform::net::PasswordKind;
         struct Try {
           const char* name;
           std::function<std::vector<uint8_t>(const Greeting&)> password;
           Refusal refusal;
           std::chrono::milliseconds then; // the wait it earns
         };
         const Try tries[] = {
             {"a key",
              [](const Greeting&) {
                return RawClient::frame(0x2, platform::net::encode_password({PasswordKind::KEY, {}}));
              },
              Refusal::PROTOCOL, 0ms},
             {"a wrong password", [](const Greeting& g) { return proof_frame("open sesame", g.salt, g.code, g.nonce); },
              Refusal::PASSWORD, 600ms},
             {"another nonce",
              [](const Greeting& g) {
                uint8_t other[platform::net::NONCE_SIZE];
                std::memcpy(other, g.nonce, sizeof(other));
                other[0] ^= 1;
                return proof_frame("sesame", g.salt, g.code, other);
              },
              Refusal::PASSWORD, 1100ms},
             {"another room", [](const Greeting& g) { return proof_frame("sesame", g.salt, "ABCDEFGHJK", g.nonce); },
              Refusal::PASSWORD, 0ms},
         };
         std::unique_ptr<RawClient> next;
         for (const Try& t : tries) {
           RawClient& c = next ? *next : first;
           Greeting g;
           if (!c.upgrade(room) || !greeted(c, g)) {
             return std::string(t.name) + ": no upgrade or greeting";
           }
           c.send_bytes(t.password(g));
           c.send_bytes(RawClient::frame(0x2, hello(platform::net::Role::SPECTATOR)));
           const std::string result = closed(c, refusal_frame(t.refusal));
           if (!result.empty()) {
             return std::string(t.name) + ": " + result;
           }
           std::this_thread::sleep_for(t.then);
           next = std::make_unique<RawClient>(p, first.from(), 2048);
         }
         return std::string();
       }},
      {"no password",
       [&](RawClient& c) {
         if (!c.upgrade(room)) {
           return std::string("no upgrade");
         }
         c.send_bytes(RawClient::frame(0x2, hello(platform::net::Role::SPECTATOR)));
         return closed(c, refusal_frame(Refusal::PASSWORD));
       }},
      {"junk instead of frames",
       [&](RawClient& c) {
         if (!c.upgrade(room)) {
           return std::string("no upgrade");
         }
         c.send_bytes(std::vector<uint8_t>(64, 0x7F));
         return closed(c, "");
       }},
      {"an oversized frame",
       [&](RawClient& c) {
         if (!c.upgrade(room)) {
           return std::string("no upgrade");
         }
         c.send_bytes(RawClient::frame(0x2, std::vector<uint8_t>(100000, 16)));
         return closed(c, close_status(1009));
       }},
      {"a text frame",
       [&](RawClient& c) {
         if (!c.upgrade(room)) {
           return std::string("no upgrade");
         }
         c.send_bytes(RawClient::frame(0x1, {'h', 'i'}));
         return closed(c, close_status(1003));
       }},
      {"a flood of messages",
       [&](RawClient& c) {
         if (!c.upgrade(room)) {
           return std::string("no upgrade");
         }
         // A player with the password steers 400 times at once. Two counts
         // stand in its way: the server's of every message it passes on
         // (200 at once) and, once the player is in, the room's own (120 at
         // once). The server reads a connection a few messages at a time,
         // and the room checks the proof at once: either count may end it,
         // each with "too many messages", the server's as a close with
         // status 1008, the room's as a refusal.
         Greeting g;
         if (!greeted(c, g)) {
           return std::string("no greeting");
         }
         std::vector<uint8_t> burst = proof_frame("sesame", g.salt, g.code, g.nonce);
         const std::vector<uint8_t> h = RawClient::frame(0x2, hello(platform::net::Role::PLAYER));
         burst.insert(burst.end(), h.begin(), h.end());
         for (int i = 0; i < 400; ++i) {
           const std::vector<uint8_t> f = RawClient::frame(0x2, platform::net::encode_direction(0, i % 2 == 0));
           burst.insert(burst.end(), f.begin(), f.end());
         }
         c.send_bytes(burst);
         const std::string ended = closed(c, "");
         const std::string log = read_text(dir + "/server.err");
         const std::string& got = c.received();
         const bool by_server = got.find(close_status(1008)) != std::string::npos &&
                                log.find("dropped " + c.from() + ": too many messages") != std::string::npos;
         const bool by_room = got.find(refusal_frame(Refusal::PROTOCOL)) != std::string::npos &&
                              log.find("turned away " + c.from() + ": too many messages") != std::string::npos;
         return !ended.empty() || by_server || by_room ? ended : "no refusal for too many messages: " + log;
       }},
      {"a client that never reads",
       [&](RawClient& c) {
         if (!c.upgrade(room)) {
           return std::string("no upgrade");
         }
         // It joins as a player and steers, so that the stream it should
         // read grows quickly, and reads nothing more (after the room's
         // pause for the wrong password of another row).
         Greeting g;
         if (!greeted(c, g)) {
           std::string got;
           for (unsigned char byte : c.received()) {
             got += " " + std::to_string(byte);
           }
           return "no greeting:" + got;
         }
         std::this_thread::sleep_for(2s);
         c.send_bytes(proof_frame("sesame", g.salt, g.code, g.nonce));
         c.send_bytes(RawClient::frame(0x2, hello(platform::net::Role::PLAYER)));
         const auto until = std::chrono::steady_clock::now() + 30s;
         for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
           c.send_bytes(RawClient::frame(0x2, platform::net::encode_direction(i % 4, i % 2 == 0)));
           std::this_thread::sleep_for(20ms);
           if (i % 25 == 0 && read_text(dir + "/server.err").find("it stopped reading") != std::string::npos) {
             return std::string();
           }
         }
         return std::string("never dropped");
       }},
      {"a slow HTTP client",
       [&](RawClient& c) {
         c.send_text("GET / HTTP/1.1\r\nHo");
         return closed(c, "");
       }},
      {"a request line that never ends",
       [&](RawClient& c) {
         // Half a request line and no more: a connection after it is served
         // at once, and it is let go.
         c.send_text("GET /room/" + invite.code.substr(0, 3));
         RawClient next(p, "127.0.0.97");
         if (!next.upgrade(room)) {
           return std::string("the next connection waited: ") + next.received();
         }
         return closed(c, "");
       }},
      {"a request line too long",
       [&](RawClient& c) {
         c.send_text("GET /" + std::string(3000, 'a'));
         return closed(c, "");
       }},
      {"a room beyond --max-rooms",
       [&](RawClient&) {
         // The server may run 3 rooms; two are this test's (one perhaps
         // closed already): the second or third new one is refused.
         std::vector<std::unique_ptr<RawClient>> rooms;
         for (int i = 0; i < 3; ++i) {
           rooms.push_back(std::make_unique<RawClient>(p, "127.0.0.98"));
           if (!rooms.back()->upgrade("/room/new")) {
             return std::string("no upgrade");
           }
           const std::string refused = refusal_frame(Refusal::ROOMS_FULL);
           if (rooms.back()->read_until(refused, 1s).find(refused) != std::string::npos) {
             return i > 0 ? closed(*rooms.back(), refused) : std::string("refused with room for more");
           }
         }
         return std::string("never refused");
       }},
      {"too many connections from one address",
       [&](RawClient&) {
         // The server allows this test 20 a minute from one address.
         std::vector<std::unique_ptr<RawClient>> more;
         for (int i = 0; i < 21; ++i) {
           more.push_back(std::make_unique<RawClient>(p, "127.0.0.99"));
           if (!more.back()->upgrade(room)) {
             return std::string("no upgrade");
           }
         }
         return closed(*more.back(), refusal_frame(Refusal::BUSY));
       }},
  };
  // A third room, whose process crashes meanwhile (below).
  peer("victim", "60000 press Space\n", {"--new-room", url});
  const std::string victim_link = invite_of("victim");
  std::vector<std::string> results(std::size(rows));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < std::size(rows); ++i) {
    threads.emplace_back([&, i] {
      const std::string from = "127.0.0." + std::to_string(10 + i);
      RawClient c(p, from, 2048);
      results[i] = c.connected() ? rows[i].act(c) : "no connection";
    });
  }
  // Meanwhile the third room's process crashes: its peer is told, the
  // server closes the room, and the room under way does not notice.
  platform::net::InviteLink victim;
  ASSERT_TRUE(platform::net::parse_invite_link(victim_link, victim, error)) << victim_link << err("victim");
  const pid_t victim_room = room_process(victim.code);
  ASSERT_GT(victim_room, 0);
  ::kill(victim_room, SIGKILL);
  EXPECT_EQ(finish("victim", 15s), 6) << err("victim");
  EXPECT_TRUE(wait_until([&] { return server_err().find("room " + victim.code + " closed") != std::string::npos; }, 5s))
      << server_err();
  // Whoever has the password joins (after the room's pause for a wrong one).
  std::this_thread::sleep_for(2s);
  peer("friend", "60000 press Space\n", {"--join", link, "--watch", "--password", "sesame"});
  for (std::thread& t : threads) {
    t.join();
  }
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(results[i], "");
  }
  EXPECT_TRUE(wait_until([&] { return err("friend").find("watching") != std::string::npos; }, 5s)) << err("friend");
  EXPECT_EQ(server_err().find("sesame"), std::string::npos) << "the password went into the log";
  // Meanwhile the room under way kept its pace: no wait of its peer came
  // much later than the one before.
  ASSERT_EQ(finish("owner"), 0) << err("owner");
  std::istringstream log(read_text(folder("owner") + "/state.log"));
  std::string line;
  long last = -1;
  long longest = 0;
  while (std::getline(log, line)) {
    std::istringstream fields(line);
    std::string wait;
    long ms = 0;
    if (fields >> wait >> ms && wait != "end" && ms > 8000 && ms < 20000) {
      longest = last >= 0 ? std::max(longest, ms - last) : 0;
      last = ms;
    }
  }
  EXPECT_GT(last, 0) << "the match did not run";
  EXPECT_LT(longest, 80) << "a wait of the other room came " << longest << " ms after the one before";
}

} // namespace
