// The acceptor's loop: epoll over the listening sockets (level-triggered),
// the connections whose request line is not in yet (edge-triggered: each
// arrival of bytes is one wake-up) and the descriptors the server watches
// besides. A connection waits here at most REQUEST_LINE_MS; however many
// wait, or however slowly they send, the others are handed on at once.

#include "server/acceptor.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>

namespace server {

namespace {

// What a request line may take, and how long it may take to come: a
// browser sends it with its first packet.
inline constexpr size_t REQUEST_LINE_LIMIT = 1024;
inline constexpr double REQUEST_LINE_MS = 2000;
// With no descriptor left (EMFILE), accepting pauses this long.
inline constexpr double FULL_PAUSE_MS = 100;

double now_ms() {
  using Clock = std::chrono::steady_clock;
  static const Clock::time_point origin = Clock::now();
  return std::chrono::duration<double, std::milli>(Clock::now() - origin).count();
}

struct Waiting {
  int fd;
  uint64_t serial;
  double deadline_ms;
};

struct AcceptorState {
  int epoll = -1;
  std::map<int, uint64_t> waiting;  // connection → its serial (fds are reused)
  std::deque<Waiting> deadlines;    // in the order they were accepted
  uint64_t next_serial = 1;
  double paused_until_ms = -1;      // accepting paused: no descriptors left
  double last_full_note_ms = -1e9;
};

AcceptorState state;

bool set_listening(Acceptor& a, bool on) {
  for (int fd : a.listeners) {
    epoll_event event = {};
    event.events = on ? static_cast<uint32_t>(EPOLLIN) : 0u;
    event.data.fd = fd;
    if (::epoll_ctl(state.epoll, EPOLL_CTL_MOD, fd, &event) != 0) {
      return false;
    }
  }
  return true;
}

// The connection leaves the acceptor: handed on with line (or "").
void hand_on(Acceptor& a, int fd, const std::string& line) {
  ::epoll_ctl(state.epoll, EPOLL_CTL_DEL, fd, nullptr);
  state.waiting.erase(fd);
  a.hand_off(fd, line);
}

// Bytes came (or the peer closed): the request line, once it is whole.
void look_at(Acceptor& a, int fd) {
  char buffer[REQUEST_LINE_LIMIT];
  const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_PEEK);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    return;
  }
  if (n <= 0) {
    ::epoll_ctl(state.epoll, EPOLL_CTL_DEL, fd, nullptr);
    state.waiting.erase(fd);
    ::close(fd);
    return;
  }
  const char* end = static_cast<const char*>(std::memchr(buffer, '\n', static_cast<size_t>(n)));
  if (end) {
    hand_on(a, fd, std::string(buffer, static_cast<size_t>(end - buffer)));
  } else if (static_cast<size_t>(n) == sizeof(buffer)) {
    hand_on(a, fd, "");
  }
}

void accept_all(Acceptor& a, int listener) {
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        const double now = now_ms();
        if (now - state.last_full_note_ms > 10000) {
          state.last_full_note_ms = now;
          std::fprintf(stderr, "zindrel-server: cannot take a new connection: %s (the limit of open files is "
                       "raised to its hard limit at start: see ulimit -Hn)\n", std::strerror(errno));
        }
        state.paused_until_ms = now + FULL_PAUSE_MS;
        set_listening(a, false);
      }
      return;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    epoll_event event = {};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    event.data.fd = fd;
    if (::epoll_ctl(state.epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
      ::close(fd);
      continue;
    }
    const uint64_t serial = state.next_serial++;
    state.waiting[fd] = serial;
    state.deadlines.push_back({fd, serial, now_ms() + REQUEST_LINE_MS});
    // Bytes that came with the connection raise no edge of their own.
    look_at(a, fd);
  }
}

bool is_listener(const Acceptor& a, int fd) {
  for (int l : a.listeners) {
    if (l == fd) {
      return true;
    }
  }
  return false;
}

} // namespace

namespace {

// A listening socket on the first address of found that takes one; -1
// with the reason.
int listen_on(addrinfo* found, bool both_families, std::string& reason) {
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      reason = std::strerror(errno);
      continue;
    }
    const int on = 1;
    const int off = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (ai->ai_family == AF_INET6 && both_families) {
      // One socket for IPv6 and IPv4 both.
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) {
      return fd;
    }
    reason = std::strerror(errno);
    ::close(fd);
  }
  return -1;
}

} // namespace

bool open_listeners(const std::string& bind, int port, Acceptor& acceptor, std::string& error) {
  const std::string service = std::to_string(port);
  const std::string where = bind.empty() ? std::string("every address") : bind;
  int fd = -1;
  std::string reason = "no such address";
  // Every address: IPv6 (which takes IPv4 too) where there is IPv6, else
  // IPv4.
  const int families[] = {bind.empty() ? AF_INET6 : AF_UNSPEC, AF_INET};
  for (size_t i = 0; i < (bind.empty() ? 2u : 1u) && fd < 0; ++i) {
    addrinfo hints = {};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    hints.ai_family = families[i];
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(bind.empty() ? nullptr : bind.c_str(), service.c_str(), &hints, &found);
    if (status != 0) {
      reason = ::gai_strerror(status);
      continue;
    }
    fd = listen_on(found, bind.empty(), reason);
    ::freeaddrinfo(found);
  }
  if (fd < 0) {
    error = "cannot listen on " + where + " port " + service + ": " + reason;
    return false;
  }
  sockaddr_storage address = {};
  socklen_t size = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  acceptor.port = address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                                                : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  acceptor.listeners.push_back(fd);
  return true;
}

void run_acceptor(Acceptor& a) {
  state = AcceptorState{};
  state.epoll = ::epoll_create1(EPOLL_CLOEXEC);
  for (int fd : a.listeners) {
    epoll_event event = {};
    event.events = EPOLLIN;
    event.data.fd = fd;
    ::epoll_ctl(state.epoll, EPOLL_CTL_ADD, fd, &event);
  }
  for (const auto& [fd, call] : a.watched) {
    epoll_event event = {};
    event.events = EPOLLIN;
    event.data.fd = fd;
    ::epoll_ctl(state.epoll, EPOLL_CTL_ADD, fd, &event);
  }
  epoll_event events[64];
  while (!a.done()) {
    const double now = now_ms();
    double next = now + 1000;
    if (!state.deadlines.empty()) {
      next = std::min(next, state.deadlines.front().deadline_ms);
    }
    if (state.paused_until_ms >= 0) {
      next = std::min(next, state.paused_until_ms);
    }
    const int wait = static_cast<int>(std::max(0.0, next - now)) + 1;
    const int n = ::epoll_wait(state.epoll, events, 64, wait);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (is_listener(a, fd)) {
        accept_all(a, fd);
        continue;
      }
      bool handled = false;
      for (const auto& [watched, call] : a.watched) {
        if (watched == fd) {
          call();
          handled = true;
        }
      }
      if (!handled && state.waiting.count(fd)) {
        look_at(a, fd);
      }
    }
    // Whoever has not sent a request line by its deadline goes on as it is.
    const double later = now_ms();
    while (!state.deadlines.empty() && state.deadlines.front().deadline_ms <= later) {
      const Waiting w = state.deadlines.front();
      state.deadlines.pop_front();
      const auto it = state.waiting.find(w.fd);
      if (it != state.waiting.end() && it->second == w.serial) {
        hand_on(a, w.fd, "");
      }
    }
    if (state.paused_until_ms >= 0 && later >= state.paused_until_ms) {
      state.paused_until_ms = -1;
      set_listening(a, true);
    }
  }
  for (const auto& [fd, serial] : state.waiting) {
    ::close(fd);
  }
  state.waiting.clear();
  state.deadlines.clear();
  for (int fd : a.listeners) {
    ::close(fd);
  }
  a.listeners.clear();
  ::close(state.epoll);
  state.epoll = -1;
}

} // namespace server
