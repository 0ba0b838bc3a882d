#pragma once
// The HTTP/1.1 transport: one listening socket, one thread per connection,
// one request per connection ("Connection: close"), a deadline per
// connection and a cap on connections served at once.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "net/http.h"

namespace apotrax::net {

class THttpServer {
 public:
  using THandler = std::function<THttpResponse(const THttpRequest&)>;

  THttpServer(THandler handler, TServerOptions options);
  // Stops and waits for every connection thread.
  ~THttpServer();
  THttpServer(const THttpServer&) = delete;
  THttpServer& operator=(const THttpServer&) = delete;

  // Binds every IPv4 interface at the port (0: any free port). False with a
  // reason when the port cannot be bound.
  bool Bind(std::uint16_t port, std::string& error);
  std::uint16_t BoundPort() const { return bound_port_; }
  // Accepts connections until Stop(); returns at once when not bound.
  void Serve();
  // Makes Serve() return; safe from any thread, any number of times.
  void Stop();
  // Waits until no connection thread is left.
  void WaitForConnections();
  bool Active() const { return listen_fd_ >= 0 && !stopping_.load(); }

 private:
  void ServeConnection(int fd);

  THandler handler_;
  TServerOptions options_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::uint16_t bound_port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex connections_mutex_;
  std::condition_variable connections_done_;
  int active_connections_ = 0;
};

}  // namespace apotrax::net
