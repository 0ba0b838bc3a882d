#pragma once
// A scripted HTTP server on a free loopback port standing in for an outside
// service: it records every request exactly as it arrived and answers what
// the test scripted, including answers no real server would give (garbage,
// a closed connection, an answer that comes too late). It reads and writes
// the socket itself, so it depends on nothing of the engine's server.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/http.h"

namespace apotrax::testing {

struct TScriptedAnswer {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  // Waited before answering (the connection stays open meanwhile).
  std::chrono::milliseconds delay{0};
  // More answer headers, e.g. {"Location", url} for a redirect.
  std::vector<std::pair<std::string, std::string>> headers;
  // When not empty: these bytes are sent as they are instead of an answer.
  std::string raw;
  // Close the connection without answering.
  bool close_without_answer = false;
};

class TFakeServer {
 public:
  TFakeServer();
  ~TFakeServer();
  TFakeServer(const TFakeServer&) = delete;
  TFakeServer& operator=(const TFakeServer&) = delete;

  // Answers are used in order; when they run out the last one repeats
  // (404 when none was scripted).
  void Script(TScriptedAnswer answer);
  // Answers for requests to one path (the query is not part of it), used in
  // order before the general script; when they run out the last one repeats.
  // For a service whose calls arrive in no fixed order across its paths.
  void ScriptFor(const std::string& path, TScriptedAnswer answer);
  // A service with state of its own (a fake with rules rather than a
  // script): requests that no path script and no pending scripted answer
  // take are answered by `handler`, called on the connection's thread
  // without any lock of this server held.
  void SetHandler(std::function<TScriptedAnswer(const net::THttpRequest&)> handler);
  // Every request so far: method, path, query, headers in the order sent
  // (names as sent), body.
  std::vector<net::THttpRequest> Received() const;
  // The requests to one path so far, in order.
  std::vector<net::THttpRequest> ReceivedAt(const std::string& path) const;
  std::string Url(const std::string& path = "/") const;
  int Port() const { return port_; }

 private:
  void AcceptLoop();
  void Serve(int fd);
  TScriptedAnswer Next(const net::THttpRequest& request);

  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  std::deque<TScriptedAnswer> script_;
  struct TPathScript {
    std::deque<TScriptedAnswer> next;
    TScriptedAnswer last;
  };
  std::map<std::string, TPathScript> path_scripts_;
  std::function<TScriptedAnswer(const net::THttpRequest&)> handler_;
  TScriptedAnswer last_{404, "text/plain", "not scripted", {}};
  std::vector<net::THttpRequest> received_;
  std::vector<int> open_connections_;
  std::vector<std::thread> connection_threads_;
  std::atomic<bool> stopping_{false};
  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  std::thread accept_thread_;
  int port_ = 0;
};

}  // namespace apotrax::testing
