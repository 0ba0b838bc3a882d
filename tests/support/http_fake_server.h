#pragma once
// A scripted HTTP server on a free loopback port standing in for an outside
// service: it records every request and answers what the test scripted.
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/http.h"

namespace apotrax::net {
class THttpServer;
}

namespace apotrax::testing {

struct TScriptedAnswer {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::chrono::milliseconds delay{0};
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
  std::vector<net::THttpRequest> Received() const;
  std::string Url(const std::string& path = "/") const;
  int Port() const { return port_; }

 private:
  net::THttpResponse Answer(const net::THttpRequest& request);

  mutable std::mutex mutex_;
  std::deque<TScriptedAnswer> script_;
  TScriptedAnswer last_{404, "text/plain", "not scripted", {}};
  std::vector<net::THttpRequest> received_;
  std::unique_ptr<net::THttpServer> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace apotrax::testing
