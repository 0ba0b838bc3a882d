// The engine's HTTP behaviour through real sockets: dispatch, static files,
// body errors, refusals of foreign sites, deadlines and the connection cap.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/engine_inprocess.h"
#include "tests/support/http_fake_server.h"

namespace apotrax::api {
namespace {

using apotrax::testing::EngineTest;
using apotrax::testing::HttpRequest;
using apotrax::testing::TInProcessEngine;
using apotrax::testing::TTempFolder;

constexpr const char* kNotAvailable = R"({"ok":false,"error":"Requested action is not available."})";
constexpr const char* kBadBody = R"({"ok":false,"error":"Please check the entered details and try again."})";

int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the peer closes the connection within the wait.
bool ClosedByPeerWithin(int fd, int wait_ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, wait_ms) <= 0) return false;
  char buf[256];
  return ::recv(fd, buf, sizeof buf, 0) <= 0;
}

TEST_F(EngineTest, dispatch_matches_method_and_raw_path_exactly) {
  struct Case {
    const char* method;
    const char* path;
    long status;
  } cases[] = {
      {"GET", "/api/state", 200},     {"GET", "/api/state?x=1", 200}, {"POST", "/api/state", 404},
      {"get", "/api/state", 404},     {"GET", "/api/state/", 404},    {"GET", "/API/STATE", 404},
      {"GET", "/index.htm", 404},     {"GET", "/api/anything", 404},  {"HEAD", "/api/state", 404},
      {"OPTIONS", "/api/sale", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto answer = HttpRequest(c.method, engine->Url(c.path));
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 404 && std::string(c.method) != "HEAD") {
      EXPECT_EQ(answer.body, kNotAvailable);
    }
    EXPECT_EQ(answer.Header("connection"), "close");
  }
}

TEST_F(EngineTest, index_and_font_are_served_from_ui_with_their_cache_rules) {
  auto index = Get("/");
  auto index2 = Get("/index.html");
  ASSERT_EQ(index.status, 200);
  EXPECT_EQ(index.body, index2.body);
  EXPECT_EQ(index.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(index.Header("cache-control"), "no-cache");
  EXPECT_EQ(index.body, apotrax::testing::ReadFile(base.File("ui/index.html")));

  auto font = Get("/fonts/fontawesome.ttf");
  ASSERT_EQ(font.status, 200);
  EXPECT_EQ(font.Header("content-type"), "font/ttf");
  EXPECT_EQ(font.Header("cache-control"), "public, max-age=86400");
  EXPECT_EQ(font.body.size(), std::filesystem::file_size(base.File("ui/fontawesome.ttf")));

  std::filesystem::remove(base.File("ui/fontawesome.ttf"));
  auto missing = Get("/fonts/fontawesome.ttf");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "Not found");
}

TEST_F(EngineTest, bodies_that_are_not_objects_are_refused) {
  struct Case {
    const char* body;
    long status;
  } cases[] = {{"", 400}, {"   \n", 400}, {"[]", 400}, {"\"text\"", 400}, {"42", 400}, {"{\"broken\"", 500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto answer = Post("/api/settings", c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.Header("content-type"), "application/json; charset=utf-8");
    auto json = nlohmann::json::parse(answer.body);
    EXPECT_EQ(json["ok"], false);
    if (c.status == 400) {
      EXPECT_EQ(answer.body, kBadBody);
    }
    if (c.status == 500) {
      EXPECT_FALSE(json["error"].get<std::string>().empty());
    }
  }
  // The lock was released by the failing requests: the engine still answers.
  EXPECT_EQ(Get("/api/state").status, 200);
}

TEST_F(EngineTest, foreign_origins_and_unknown_host_names_are_refused) {
  const std::string port = std::to_string(engine->Port());
  struct Case {
    const char* method;
    std::vector<std::string> headers;
    long status;
    const char* error;
  } cases[] = {
      {"POST", {"Origin: http://evil.example"}, 403, "Cross-site request refused."},
      {"POST", {"Origin: null"}, 403, "Cross-site request refused."},
      {"POST", {"Origin: http://127.0.0.1:1"}, 403, "Cross-site request refused."},
      {"POST", {"Origin: http://127.0.0.1:" + port}, 400, nullptr},
      {"POST", {"Host: localhost:" + port, "Origin: http://localhost:" + port}, 400, nullptr},
      {"GET", {"Origin: http://evil.example"}, 200, nullptr},
      {"GET", {"Host: evil.example"}, 403, "Unknown host name."},
      {"GET", {"Host: attacker.rebind.example:" + port}, 403, "Unknown host name."},
      {"GET", {"Host: pharmacy-desk.local:" + port}, 200, nullptr},
      {"GET", {"Host: 192.168.1.20:" + port}, 200, nullptr},
      {"GET", {"Host: [::1]:" + port}, 200, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.headers.back());
    const std::string path = std::string(c.method) == "POST" ? "/api/settings" : "/api/state";
    auto answer = HttpRequest(c.method, engine->Url(path), std::string(c.method) == "POST" ? "[]" : "", c.headers);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.error) {
      EXPECT_EQ(nlohmann::json::parse(answer.body)["error"], c.error);
    }
  }
}

TEST(EngineServer, a_client_that_never_finishes_its_request_is_cut_at_the_deadline) {
  TTempFolder base;
  TServerOptions options = TServerOptions::Defaults();
  options.connection_deadline = std::chrono::milliseconds(300);
  TInProcessEngine engine(base.Path(), options);
  int fd = ConnectLoopback(engine.Port());
  ASSERT_GE(fd, 0);
  const std::string partial = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  ASSERT_EQ(::send(fd, partial.data(), partial.size(), 0), static_cast<ssize_t>(partial.size()));
  EXPECT_TRUE(ClosedByPeerWithin(fd, 10000));
  ::close(fd);
  EXPECT_EQ(apotrax::testing::HttpGet(engine.Url("/api/state")).status, 200);
}

TEST(EngineServer, connections_beyond_the_cap_are_closed_at_once) {
  TTempFolder base;
  TServerOptions options = TServerOptions::Defaults();
  options.max_connections = 2;
  options.connection_deadline = std::chrono::seconds(20);
  TInProcessEngine engine(base.Path(), options);
  int a = ConnectLoopback(engine.Port());
  int b = ConnectLoopback(engine.Port());
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // Both idle connections hold their threads; the third is refused.
  bool refused = false;
  for (int attempt = 0; attempt < 50 && !refused; ++attempt) {
    int c = ConnectLoopback(engine.Port());
    refused = c < 0 || ClosedByPeerWithin(c, 2000);
    if (c >= 0) ::close(c);
  }
  EXPECT_TRUE(refused);
  ::close(a);
  ::close(b);
  // Once the idle clients leave, the engine serves again.
  long status = 0;
  for (int attempt = 0; attempt < 100 && status != 200; ++attempt) {
    status = apotrax::testing::HttpGet(engine.Url("/api/state")).status;
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(status, 200);
}

TEST(EngineServer, start_port_taken_moves_to_the_next_port) {
  // Hold a port, then start the engine on it.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::uint16_t taken = ntohs(addr.sin_port);

  TTempFolder base;
  store::TApotraxDB db(base.File("data/apotrax_pos.sqlite3"));
  TApotraxApiThread api(db, base.Path(), taken);
  api.Start();
  ASSERT_TRUE(api.WaitUntilListening(std::chrono::seconds(10)));
  EXPECT_GT(api.Port(), taken);
  EXPECT_LE(api.Port(), taken + 15);
  EXPECT_EQ(apotrax::testing::HttpGet("http://127.0.0.1:" + std::to_string(api.Port()) + "/api/state").status, 200);
  api.StopServer();
  api.WaitFor();
  ::close(holder);
}

TEST(FakeServer, records_requests_and_answers_in_script_order) {
  apotrax::testing::TFakeServer fake;
  fake.Script({201, "application/json", "{\"first\":true}", {}});
  fake.Script({502, "text/plain", "down", {}});
  auto a = apotrax::testing::HttpPost(fake.Url("/v1/send?x=1"), "{\"to\":\"254700000001\"}");
  auto b = apotrax::testing::HttpGet(fake.Url("/v1/status"));
  auto c = apotrax::testing::HttpGet(fake.Url("/v1/status"));
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.body, "{\"first\":true}");
  EXPECT_EQ(b.status, 502);
  EXPECT_EQ(c.status, 502);
  auto got = fake.Received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/v1/send");
  EXPECT_EQ(got[0].query, "x=1");
  EXPECT_EQ(got[0].body, "{\"to\":\"254700000001\"}");
}

}  // namespace
}  // namespace apotrax::api
