#pragma once
// Raw TCP clients for tests that must control every byte: slow senders,
// bodies that are declared but never sent, and a source address of choice.
// Header-only, so the transport tests (which link the net library alone) can
// use it too.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace apotrax::testing {

// The first IPv4 address of an interface that is up and not loopback, or ""
// when this machine has none.
inline std::string NonLoopbackIPv4() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::string found;
  for (ifaddrs* a = list; a && found.empty(); a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    if ((ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr) >> 24) != 127) found = text;
  }
  freeifaddrs(list);
  return found;
}

// Connects to `to`:port, from the local address `from` when given; -1 when
// the connection cannot be made.
inline int ConnectTcp(int port, const std::string& to = "127.0.0.1", const std::string& from = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (!from.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, to.c_str(), &addr.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// False when the peer stopped taking bytes.
inline bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

// Everything the peer sends until it closes the connection or the wait runs out.
inline std::string ReadUntilClosed(int fd, int wait_ms) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[16384];
    const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

// True when the peer closes or resets the connection within the wait.
inline bool ClosedByPeerWithin(int fd, int wait_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[4096];
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
}

// An HTTP answer as read off the wire, after any "100 Continue".
struct TRawAnswer {
  int status = 0;  // 0 when no answer came
  std::string head;
  std::string body;
};

inline TRawAnswer ParseRawAnswer(std::string_view wire) {
  TRawAnswer answer;
  for (;;) {
    const size_t end = wire.find("\r\n\r\n");
    if (end == std::string_view::npos || wire.size() < 12 || wire.substr(0, 5) != "HTTP/") return answer;
    const int status = std::atoi(std::string(wire.substr(9, 3)).c_str());
    if (status == 100) {
      wire.remove_prefix(end + 4);
      continue;
    }
    answer.status = status;
    answer.head = std::string(wire.substr(0, end));
    answer.body = std::string(wire.substr(end + 4));
    return answer;
  }
}

// How a slow client behaves: what it sends on connecting, then what it
// sends one byte at a time (nothing: it stays silent).
struct TSlowPattern {
  const char* name;
  std::string opening;
  std::string trickle;
};

// The ways a client can hold a connection without finishing its request.
inline std::vector<TSlowPattern> SlowPatterns() {
  return {
      {"connect and say nothing", "", ""},
      {"one header line, then silence", "GET / HTTP/1.1\r\n", ""},
      {"a head sent a byte at a time", "", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: " + std::string(400, 'p')},
      {"a complete head, then a body a byte at a time",
       "POST /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n", std::string(100000, ' ')},
  };
}

// `count` connections to 127.0.0.1:port, the patterns taken in turn, kept
// going (one byte per connection per `interval`) until destroyed. With
// `reconnect`, a connection the server closes is opened again at the next
// interval, so the pressure lasts.
class TSlowClients {
 public:
  TSlowClients(int port, std::vector<TSlowPattern> patterns, int count, std::chrono::milliseconds interval,
               bool reconnect = false)
      : port_(port), patterns_(std::move(patterns)), interval_(interval), reconnect_(reconnect) {
    for (int i = 0; i < count; ++i) {
      TClient client{-1, static_cast<size_t>(i) % patterns_.size(), 0};
      Open(client);
      clients_.push_back(client);
      first_fds_.push_back(client.fd);
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~TSlowClients() {
    stop_ = true;
    thread_.join();
    for (const TClient& client : clients_)
      if (client.fd >= 0) ::close(client.fd);
  }
  TSlowClients(const TSlowClients&) = delete;
  TSlowClients& operator=(const TSlowClients&) = delete;

  // The connections as opened (without `reconnect`, the ones there are).
  std::vector<int> Fds() const {
    std::vector<int> fds;
    for (int fd : first_fds_)
      if (fd >= 0) fds.push_back(fd);
    return fds;
  }
  int Reconnects() const { return reconnects_.load(); }

 private:
  struct TClient {
    int fd;
    size_t pattern;
    size_t sent;  // bytes of the trickle sent so far
  };

  void Open(TClient& client) {
    client.fd = ConnectTcp(port_);
    client.sent = 0;
    if (client.fd >= 0 && !patterns_[client.pattern].opening.empty())
      SendAll(client.fd, patterns_[client.pattern].opening);
  }

  static bool ClosedByServer(int fd) {
    char byte;
    const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

  void Run() {
    while (!stop_.load()) {
      for (TClient& client : clients_) {
        if (reconnect_ && (client.fd < 0 || ClosedByServer(client.fd))) {
          if (client.fd >= 0) ::close(client.fd);
          Open(client);
          ++reconnects_;
          continue;
        }
        const std::string& trickle = patterns_[client.pattern].trickle;
        if (client.fd >= 0 && client.sent < trickle.size() &&
            ::send(client.fd, &trickle[client.sent], 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1)
          ++client.sent;
      }
      for (auto waited = std::chrono::milliseconds(0); waited < interval_ && !stop_.load();
           waited += std::chrono::milliseconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  int port_;
  std::vector<TSlowPattern> patterns_;
  std::chrono::milliseconds interval_;
  bool reconnect_;
  std::vector<TClient> clients_;
  std::vector<int> first_fds_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reconnects_{0};
  std::thread thread_;
};

}  // namespace apotrax::testing
