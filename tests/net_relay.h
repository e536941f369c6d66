// A UDP relay for the network tests and benchmarks: latency, jitter and
// loss between one peer and its host, all on 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

namespace test_support {

// A UDP relay on 127.0.0.1 between one peer and the host: every datagram is
// held delay_us +- jitter_us (so that they also overtake each other), and
// loss_percent of them are lost. It stops when destroyed, or by itself
// after 60 s.
class Relay {
public:
  Relay(uint16_t listen_port, uint16_t host_port, int delay_us, int jitter_us, int loss_percent)
      : host_port_(host_port), delay_us_(delay_us), jitter_us_(jitter_us), loss_percent_(loss_percent) {
    outside_ = open_socket(listen_port);
    inside_ = open_socket(0);
    thread_ = std::thread([this]() { run(); });
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
    ::close(outside_);
    ::close(inside_);
  }
  int dropped() const { return dropped_; }
  // From now on loses this share of the datagrams (100: the line is cut).
  void set_loss(int percent) { loss_percent_ = percent; }
  int passed() const { return passed_; }

private:
  struct Held {
    std::chrono::steady_clock::time_point due;
    bool to_host;
    std::vector<uint8_t> bytes;
  };

  static int open_socket(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    return fd;
  }

  void run() {
    std::mt19937 random(17);
    std::uniform_int_distribution<int> delay_us(delay_us_ - jitter_us_, delay_us_ + jitter_us_);
    std::uniform_int_distribution<int> percent(0, 99);
    std::vector<Held> held;
    sockaddr_in peer = {};
    bool have_peer = false;
    sockaddr_in host = {};
    host.sin_family = AF_INET;
    host.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    host.sin_port = htons(host_port_);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    uint8_t buffer[4096];
    while (!stop_ && std::chrono::steady_clock::now() < give_up) {
      const auto now = std::chrono::steady_clock::now();
      for (int side = 0; side < 2; ++side) {
        sockaddr_in from = {};
        socklen_t size = sizeof(from);
        const ssize_t n = ::recvfrom(side == 0 ? outside_ : inside_, buffer, sizeof(buffer), 0,
                                     reinterpret_cast<sockaddr*>(&from), &size);
        if (n < 0) {
          continue;
        }
        if (side == 0) {
          peer = from;
          have_peer = true;
        }
        if (percent(random) < loss_percent_) {
          ++dropped_;
          continue;
        }
        held.push_back(Held{now + std::chrono::microseconds(delay_us(random)), side == 0,
                            std::vector<uint8_t>(buffer, buffer + n)});
      }
      for (size_t i = 0; i < held.size();) {
        if (held[i].due > now) {
          ++i;
          continue;
        }
        if (held[i].to_host) {
          ::sendto(inside_, held[i].bytes.data(), held[i].bytes.size(), 0, reinterpret_cast<sockaddr*>(&host),
                   sizeof(host));
        } else if (have_peer) {
          ::sendto(outside_, held[i].bytes.data(), held[i].bytes.size(), 0, reinterpret_cast<sockaddr*>(&peer),
                   sizeof(peer));
        }
        ++passed_;
        held.erase(held.begin() + static_cast<long>(i));
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }

  uint16_t host_port_;
  int delay_us_;
  int jitter_us_;
  std::atomic<int> loss_percent_;
  int outside_ = -1;
  int inside_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> dropped_{0};
  std::atomic<int> passed_{0};
  std::thread thread_;
};


} // namespace test_support
