#pragma once
// The HTTP/1.1 transport: one listening socket, one request per connection
// ("Connection: close"), each connection served whole by one thread of a
// pool. A thread is started only when every thread of the pool is busy, so
// there are never more threads than connections at the busiest moment (the
// connection cap bounds them); threads left idle for a while end, down to a
// few kept warm.
//
// A connection goes through four phases: its head is read (under the head
// deadline), the code above decides from the head alone whether to read the
// body and how much of it (the admit hook), the body is read (under a
// deadline that grows with its size, counted against the body budget), the
// handler runs, and the answer is written (under the answer deadline).
// Connections that are still sending their request are the only ones that
// can be cut short: by Stop(), or when the connection cap is reached and
// they have been slow for a while. A connection inside its handler always
// finishes and is answered.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "net/http.h"

namespace apotrax::net {

// What the server asks of the code above it.
struct THttpHandlers {
  // Answers a whole request (head and body). Required.
  std::function<THttpResponse(const THttpRequest&)> handle;
  // Called once the head is read, before any byte of the body: false refuses
  // the request with `answer` (its body is never read); true lets it on, with
  // max_body_bytes (it arrives holding the server's default) set to the
  // route's limit. Unset: every head is let on with the default.
  std::function<bool(const THttpRequest& head, std::size_t& max_body_bytes, THttpResponse& answer)> admit;
  // Builds the answer of a request the server refuses itself: 413 (body over
  // the limit) and 503 (no room in the body budget). Unset: plain text.
  std::function<void(const TRejection&, const THttpRequest& head, THttpResponse& answer)> reject;
};

class THttpServer {
 public:
  using THandler = std::function<THttpResponse(const THttpRequest&)>;

  THttpServer(THttpHandlers handlers, TServerOptions options);
  // Every head is let on with the default body limit.
  THttpServer(THandler handler, TServerOptions options);
  // Stops, waits for every connection and ends the pool's threads.
  ~THttpServer();
  THttpServer(const THttpServer&) = delete;
  THttpServer& operator=(const THttpServer&) = delete;

  // Binds every IPv4 interface at the port (0: any free port). False with a
  // reason when the port cannot be bound.
  bool Bind(std::uint16_t port, std::string& error);
  std::uint16_t BoundPort() const { return bound_port_; }
  // Accepts connections until Stop(); returns at once when not bound.
  void Serve();
  // Makes Serve() return and closes at once every connection that is not
  // inside its handler or writing its answer (idle, or still sending its
  // request); those that are finish and are answered. Safe from any thread,
  // any number of times.
  void Stop();
  // Waits until every connection has been answered or closed.
  void WaitForConnections();
  bool Active() const { return listen_fd_ >= 0 && !stopping_.load(); }

 private:
  enum class TConnectionId : std::uint64_t {};
  enum class TPhase { kHead, kBody, kHandler, kAnswer, kDrain };
  using TClock = std::chrono::steady_clock;
  struct TConnection {
    int fd = -1;
    TPhase phase = TPhase::kHead;
    TClock::time_point accepted;
    TClock::time_point body_started;
    std::size_t body_bytes = 0;    // received so far
    std::size_t budget_bytes = 0;  // of them, counted against the budget
    bool cut = false;              // shut down by Stop() or to make room
  };
  class TConnectionScope;

  // Hands a registered connection to an idle thread of the pool, or to a new
  // one when none is idle; closes it when no thread can be had at all.
  void Dispatch(TConnectionId id, int fd);
  // A thread of the pool: serves connections until the pool closes, or
  // until it has been idle for a while and more than a few are left.
  void Work(std::uint64_t worker);
  // Serves one connection and always unregisters and closes it.
  void ServeConnection(TConnectionId id, int fd);
  // Reads the request, runs the handler, writes the answer; may throw when
  // the connection is gone.
  void Converse(TConnectionId id, int fd);
  // At the cap: shuts down the connection that has been slow the longest
  // and returns true; false when none may give way yet.
  bool CutSlowestLocked(TClock::time_point now);
  bool IsSlowLocked(const TConnection& connection, TClock::time_point now) const;
  // Moves a connection to `phase`; false when it was cut meanwhile (or the
  // server stops and the phase would start a handler).
  bool EnterPhase(TConnectionId id, TPhase phase);
  // Records the body size reached; false when the connection was cut.
  bool NoteBody(TConnectionId id, std::size_t body_bytes);
  // Waits briefly for room in the body budget; false when none came.
  bool WaitForBudget(TConnectionId id);
  void Unregister(TConnectionId id);

  THttpHandlers handlers_;
  TServerOptions options_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::uint16_t bound_port_ = 0;
  std::atomic<bool> stopping_{false};

  // Guards everything below. Held for a few instructions at a time.
  std::mutex connections_mutex_;
  std::condition_variable connections_done_;  // a connection ended
  std::condition_variable budget_freed_;      // bytes left the budget
  std::unordered_map<TConnectionId, TConnection> connections_;
  std::uint64_t next_id_ = 1;    // of the next TConnectionId
  int counted_connections_ = 0;  // registered and not cut
  std::size_t budget_in_use_ = 0;

  // The pool. Guards everything below; never held while a connection is
  // served, and never taken with connections_mutex_ held.
  std::mutex pool_mutex_;
  std::condition_variable work_ready_;              // a connection queued, or the pool closes
  std::deque<std::pair<TConnectionId, int>> work_;  // accepted, waiting for a thread
  std::unordered_map<std::uint64_t, std::thread> workers_;
  std::vector<std::thread> ended_workers_;  // ended idle; joined by the next dispatch
  std::uint64_t next_worker_ = 1;
  int idle_workers_ = 0;
  bool pool_closing_ = false;
};

}  // namespace apotrax::net
