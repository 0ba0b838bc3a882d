// The transport under clients that misbehave: bodies over their route's limit
// or over the budget of all bodies, clients that send their request slowly or
// not at all, and the stop while such clients are connected. A real server on
// a loopback port with plain handlers; raw sockets control every byte.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/http_server.h"
#include "tests/support/raw_socket.h"

namespace apotrax::net {
namespace {

using apotrax::testing::ClosedByPeerWithin;
using apotrax::testing::ConnectTcp;
using apotrax::testing::ParseRawAnswer;
using apotrax::testing::ReadUntilClosed;
using apotrax::testing::SendAll;
using apotrax::testing::TSlowClients;
using apotrax::testing::TSlowPattern;
using std::chrono::milliseconds;
using std::chrono::seconds;

size_t Collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// A normal client: libcurl, one GET, a generous time limit.
long CurlGet(std::uint16_t port, const std::string& path, std::string* body = nullptr) {
  CURL* curl = curl_easy_init();
  std::string got;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &got);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (body) *body = got;
  return status;
}

std::string Post(const std::string& path, std::size_t declared, const std::string& extra_headers = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(declared) + "\r\n" +
         extra_headers + "\r\n";
}

// Sends a whole request on a connection of its own and reads the answer.
apotrax::testing::TRawAnswer Exchange(std::uint16_t port, const std::string& request, int wait_ms = 20000) {
  const int fd = ConnectTcp(port);
  if (fd < 0) return {};
  SendAll(fd, request);
  const std::string wire = ReadUntilClosed(fd, wait_ms);
  ::close(fd);
  return ParseRawAnswer(wire);
}

// The server with small limits, serving:
//   /hello  "hello"            /echo    the size of the body it got
//   /upload like /echo, with a larger body limit given by the admit hook
//   /slow   waits until released, then "slow done"
//   /refused refused by the admit hook with 403 before its body is read
class ServerTest : public ::testing::Test {
 protected:
  static TServerOptions SmallLimits() {
    TServerOptions options = TServerOptions::Defaults();
    options.max_body_bytes = 256 * 1024;
    return options;
  }

  void Start(TServerOptions options) {
    THttpHandlers handlers;
    handlers.handle = [this](const THttpRequest& request) {
      THttpResponse response;
      if (request.path == "/hello") {
        response.body = "hello";
      } else if (request.path == "/echo" || request.path == "/upload") {
        response.body = std::to_string(request.body.size());
      } else if (request.path == "/slow") {
        in_slow_handler.set_value();
        release_slow.get_future().wait();
        response.body = "slow done";
      } else {
        response.status = 404;
      }
      return response;
    };
    handlers.admit = [](const THttpRequest& head, std::size_t& max_body_bytes, THttpResponse& answer) {
      if (head.path == "/refused") {
        answer.status = 403;
        answer.body = "refused";
        return false;
      }
      if (head.path == "/upload") max_body_bytes = 4 * 1024 * 1024;
      return true;
    };
    server = std::make_unique<THttpServer>(std::move(handlers), options);
    std::string error;
    ASSERT_TRUE(server->Bind(0, error)) << error;
    port = server->BoundPort();
    serving = std::thread([this] { server->Serve(); });
  }

  void TearDown() override {
    if (!server) return;
    server->Stop();
    if (serving.joinable()) serving.join();
    server->WaitForConnections();
  }

  std::unique_ptr<THttpServer> server;
  std::uint16_t port = 0;
  std::thread serving;
  std::promise<void> in_slow_handler;
  std::promise<void> release_slow;
};

TEST_F(ServerTest, each_route_reads_bodies_up_to_its_own_limit_and_refuses_larger_ones_before_reading_them) {
  Start(SmallLimits());
  const std::size_t kDefault = 256 * 1024;
  const std::size_t kUpload = 4 * 1024 * 1024;
  struct Case {
    const char* name;
    std::string head;
    std::size_t body_bytes;  // sent after the head (chunked: in one chunk)
    bool chunked;
    int status;
    std::string answer;
  } cases[] = {
      {"at the default limit", Post("/echo", kDefault), kDefault, false, 200, std::to_string(kDefault)},
      {"declared one byte over the default: refused before the body", Post("/echo", kDefault + 1), 0, false, 413,
       kBodyTooLargeMessage},
      {"a larger route limit", Post("/upload", kUpload), kUpload, false, 200, std::to_string(kUpload)},
      {"declared over the larger limit", Post("/upload", kUpload + 1), 0, false, 413, kBodyTooLargeMessage},
      {"chunked over the default limit", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
       kDefault + 1, true, 413, kBodyTooLargeMessage},
      {"chunked within the larger limit", "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
       kDefault + 1, true, 200, std::to_string(kDefault + 1)},
      {"waiting for leave to send: told to go on", Post("/upload", kUpload, "Expect: 100-continue\r\n"), kUpload, false,
       200, std::to_string(kUpload)},
      {"refused by the admit hook: answered without the body", Post("/refused", kUpload), 0, false, 403, "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = ConnectTcp(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, c.head));
    if (c.body_bytes > 0) {
      const std::string body(c.body_bytes, 'x');
      if (c.chunked) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", body.size());
        SendAll(fd, size + body + "\r\n0\r\n\r\n");
      } else {
        SendAll(fd, body);
      }
    }
    // Refusals come while the client still owes the body it declared.
    const auto answer = ParseRawAnswer(ReadUntilClosed(fd, 20000));
    ::close(fd);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
  }
}

TEST_F(ServerTest, bodies_beyond_the_budget_wait_then_get_503_while_small_ones_never_wait) {
  TServerOptions options = SmallLimits();
  options.body_budget_bytes = 1024 * 1024;
  Start(options);
  // A holds most of the budget: 800 KiB of a 1 MiB upload, then a pause.
  const std::size_t kA = 1024 * 1024;
  const int a = ConnectTcp(port);
  ASSERT_GE(a, 0);
  ASSERT_TRUE(SendAll(a, Post("/upload", kA) + std::string(800 * 1024, 'a')));
  std::this_thread::sleep_for(milliseconds(500));

  // B needs more than is left: it waits, then is told the server is busy.
  auto b = std::async(std::launch::async,
                      [&] { return Exchange(port, Post("/upload", 600 * 1024) + std::string(600 * 1024, 'b')); });
  // A small body is never counted against the budget.
  const auto small = Exchange(port, Post("/echo", 10 * 1024) + std::string(10 * 1024, 's'), 5000);
  EXPECT_EQ(small.status, 200);
  EXPECT_EQ(small.body, std::to_string(10 * 1024));
  const auto busy = b.get();
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, kServerBusyMessage);

  // Once B has gone, A finishes its body and is answered.
  ASSERT_TRUE(SendAll(a, std::string(kA - 800 * 1024, 'a')));
  const auto done = ParseRawAnswer(ReadUntilClosed(a, 20000));
  ::close(a);
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body, std::to_string(kA));
}

// The slow patterns aimed at this server's routes.
std::vector<TSlowPattern> Patterns() {
  std::vector<TSlowPattern> patterns = apotrax::testing::SlowPatterns();
  patterns[3].opening = Post("/echo", 100000);
  return patterns;
}

TEST_F(ServerTest, with_300_slow_clients_connected_a_normal_client_is_still_served) {
  // Deadlines far beyond the test: only the cap's rule can make room.
  TServerOptions options = SmallLimits();
  options.head_deadline = seconds(120);
  options.body_deadline_floor = seconds(120);
  ASSERT_EQ(options.max_connections, 256);
  Start(options);
  for (const TSlowPattern& pattern : Patterns()) {
    SCOPED_TRACE(pattern.name);
    TSlowClients slow(port, {pattern}, 300, seconds(1));
    ASSERT_EQ(slow.Fds().size(), 300u);
    const auto started = std::chrono::steady_clock::now();
    std::string body;
    EXPECT_EQ(CurlGet(port, "/hello", &body), 200);
    EXPECT_EQ(body, "hello");
    std::printf("  %s: a normal client was answered after %lld ms\n", pattern.name,
                static_cast<long long>(
                    std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started).count()));
  }
}

TEST_F(ServerTest, slow_clients_are_cut_at_their_deadlines) {
  TServerOptions options = SmallLimits();
  options.head_deadline = milliseconds(300);
  options.body_deadline_floor = milliseconds(300);
  options.body_min_bytes_per_second = 1024 * 1024;
  Start(options);
  for (const TSlowPattern& pattern : Patterns()) {
    SCOPED_TRACE(pattern.name);
    TSlowClients slow(port, {pattern}, 3, milliseconds(100));
    ASSERT_EQ(slow.Fds().size(), 3u);
    for (int fd : slow.Fds()) EXPECT_TRUE(ClosedByPeerWithin(fd, 10000));
  }
  EXPECT_EQ(CurlGet(port, "/hello"), 200);
}

TEST_F(ServerTest, stop_closes_idle_connections_at_once_and_answers_the_request_in_its_handler) {
  TServerOptions options = SmallLimits();
  options.head_deadline = seconds(120);
  options.body_deadline_floor = seconds(120);
  Start(options);
  TSlowClients idle(port, {Patterns()[0]}, 5, seconds(1));
  TSlowClients half(port, {Patterns()[1]}, 5, seconds(1));
  TSlowClients body(port, {Patterns()[3]}, 5, seconds(1));
  const int busy = ConnectTcp(port);
  ASSERT_GE(busy, 0);
  ASSERT_TRUE(SendAll(busy, "GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_EQ(in_slow_handler.get_future().wait_for(seconds(20)), std::future_status::ready);

  server->Stop();
  serving.join();
  // Every connection outside a handler is closed at once.
  for (const TSlowClients* clients : {&idle, &half, &body})
    for (int fd : clients->Fds()) EXPECT_TRUE(ClosedByPeerWithin(fd, 3000));
  EXPECT_LT(ConnectTcp(port), 0) << "no new connection after the stop";
  // The request inside its handler still gets its answer.
  release_slow.set_value();
  const auto answer = ParseRawAnswer(ReadUntilClosed(busy, 20000));
  ::close(busy);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "slow done");
  server->WaitForConnections();
}

TEST_F(ServerTest, the_request_names_its_peer_address) {
  THttpHandlers handlers;
  handlers.handle = [](const THttpRequest& request) {
    THttpResponse response;
    response.body = request.peer_address;
    return response;
  };
  server = std::make_unique<THttpServer>(std::move(handlers), TServerOptions::Defaults());
  std::string error;
  ASSERT_TRUE(server->Bind(0, error)) << error;
  port = server->BoundPort();
  serving = std::thread([this] { server->Serve(); });

  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  EXPECT_EQ(Exchange(port, request).body, "127.0.0.1");
  const std::string other = apotrax::testing::NonLoopbackIPv4();
  if (other.empty()) GTEST_SKIP() << "this machine has no IPv4 address besides loopback";
  const int fd = ConnectTcp(port, other, other);
  ASSERT_GE(fd, 0);
  SendAll(fd, request);
  EXPECT_EQ(ParseRawAnswer(ReadUntilClosed(fd, 20000)).body, other);
  ::close(fd);
}

// Threads are kept between connections: a run of requests one after another
// is served by a few threads, and a moment when six requests wait in their
// handlers together gets six threads, each used again afterwards.
TEST(ServerPool, threads_serve_connection_after_connection_and_grow_only_when_all_are_busy) {
  std::mutex mutex;
  std::condition_variable changed;
  int waiting = 0;
  bool released = false;
  THttpHandlers handlers;
  handlers.handle = [&](const THttpRequest& request) {
    if (request.path == "/wait") {
      std::unique_lock<std::mutex> lock(mutex);
      ++waiting;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
    }
    THttpResponse response;
    response.body = std::to_string(::gettid());
    return response;
  };
  THttpServer server(std::move(handlers), TServerOptions::Defaults());
  std::string error;
  ASSERT_TRUE(server.Bind(0, error)) << error;
  std::thread serving([&] { server.Serve(); });
  const std::uint16_t port = server.BoundPort();

  std::set<std::string> first_run;
  for (int i = 0; i < 30; ++i) {
    std::string tid;
    ASSERT_EQ(CurlGet(port, "/tid", &tid), 200);
    first_run.insert(tid);
  }
  EXPECT_LT(first_run.size(), 10u) << "30 requests one after another should reuse the same few threads";

  std::vector<std::future<std::string>> together;
  for (int i = 0; i < 6; ++i)
    together.push_back(std::async(std::launch::async, [port] {
      std::string tid;
      return CurlGet(port, "/wait", &tid) == 200 ? tid : std::string();
    }));
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, seconds(20), [&] { return waiting == 6; }))
        << "six requests must be inside their handlers at once; " << waiting << " got there";
    released = true;
  }
  changed.notify_all();
  std::set<std::string> busy;
  for (auto& answer : together) busy.insert(answer.get());
  EXPECT_EQ(busy.size(), 6u);
  EXPECT_FALSE(busy.contains(""));

  std::set<std::string> all = first_run;
  all.insert(busy.begin(), busy.end());
  const std::size_t threads_before = all.size();
  for (int i = 0; i < 30; ++i) {
    std::string tid;
    ASSERT_EQ(CurlGet(port, "/tid", &tid), 200);
    all.insert(tid);
  }
  EXPECT_LE(all.size(), threads_before + 2) << "requests after the busy moment should reuse its threads";

  server.Stop();
  serving.join();
}

}  // namespace
}  // namespace apotrax::net
