// The engine's HTTP behaviour through real sockets: dispatch, static files,
// body errors, refusals of foreign sites and other devices, body limits, the
// page's security headers and deadlines.
#include <gtest/gtest.h>

#include <fstream>

#include "apotrax_config.h"
#include "base/text.h"
#include "net/request_guard.h"
#include "tests/support/engine_inprocess.h"
#include "tests/support/http_fake_server.h"
#include "tests/support/raw_socket.h"

namespace apotrax::api {
namespace {

using apotrax::testing::ClosedByPeerWithin;
using apotrax::testing::ConnectTcp;
using apotrax::testing::EngineTest;
using apotrax::testing::HttpRequest;
using apotrax::testing::ReadUntilClosed;
using apotrax::testing::SendAll;
using apotrax::testing::TInProcessEngine;
using apotrax::testing::TTempFolder;

// Compared as whole text, so key order and spacing are part of what the tests fix.
constexpr const char* kNotAvailable = R"({"ok":false,"error":"Requested action is not available."})";
constexpr const char* kBadBody = R"({"ok":false,"error":"Please check the entered details and try again."})";

// The whole exchange of one raw request: what the engine answered.
apotrax::testing::TRawAnswer Exchange(int port, const std::string& request, const std::string& from = "") {
  // Without a from address the engine is reached over loopback. Otherwise the same address is
  // passed both as the host and as the last argument, which is how this machine plays another
  // device.
  const int fd = ConnectTcp(port, from.empty() ? "127.0.0.1" : from, from);
  if (fd < 0) return {};
  SendAll(fd, request);
  // Reading to the end of the stream finds the end of the answer only because the engine closes
  // each connection; the dispatch test checks that header.
  const std::string wire = ReadUntilClosed(fd, 30000);
  ::close(fd);
  return apotrax::testing::ParseRawAnswer(wire);
}

// Searches a lowercased copy but cuts the value from the original, so names match in any case and
// values keep theirs. Gives an empty string when the field is absent.
std::string HeadField(const std::string& head, const std::string& name) {
  const std::string lower = apotrax::base::LowerAscii(head);
  const size_t at = lower.find("\r\n" + apotrax::base::LowerAscii(name) + ":");
  if (at == std::string::npos) return {};
  // Skips the line break, the name and the colon: 2 + 1 characters plus the name, so 15 for
  // Content-Type. If no line break follows, the count becomes huge and substr stops at the end of
  // the head.
  const size_t from = at + 3 + name.size();
  return apotrax::base::Trim(head.substr(from, head.find("\r\n", from) - from));
}

// The message goes in without JSON escaping, so it must not contain quotes or backslashes.
std::string Envelope(const std::string& message) {
  return std::string(R"({"ok":false,"error":")") + message + "\"}";
}

// Only the query string is ignored. Another method, a lowercase method, a trailing slash or
// another letter case in the path each lead to 404.
TEST_F(EngineTest, dispatch_matches_method_and_raw_path_exactly) {
  struct Case {
    const char* method;
    const char* path;
    long status;
  } cases[] = {
      {"GET", "/api/state", 200},    {"GET", "/api/state?x=1", 200}, {"POST", "/api/state", 404},
      {"get", "/api/state", 404},    {"GET", "/api/state/", 404},    {"GET", "/API/STATE", 404},
      {"GET", "/index.htm", 404},    {"GET", "/api/anything", 404},  {"HEAD", "/api/state", 404},
      {"OPTIONS", "/api/sale", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto answer = HttpRequest(c.method, engine->Url(c.path));
    EXPECT_EQ(answer.status, c.status);
    // An answer to HEAD carries no body in HTTP, so there is nothing to compare.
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
  // Both paths must give the same page; its bytes are compared with the file on disk below.
  EXPECT_EQ(index.body, index2.body);
  EXPECT_EQ(index.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(index.Header("cache-control"), "no-cache");
  EXPECT_EQ(index.body, apotrax::testing::ReadFile(base.File("ui/index.html")));

  auto font = Get("/fonts/fontawesome.ttf");
  ASSERT_EQ(font.status, 200);
  EXPECT_EQ(font.Header("content-type"), "font/ttf");
  EXPECT_EQ(font.Header("cache-control"), "public, max-age=86400");
  EXPECT_EQ(font.body.size(), std::filesystem::file_size(base.File("ui/fontawesome.ttf")));

  // The font was served a moment ago, so the 404 that follows shows that the file is looked up
  // again for a later request. That answer is plain text, not the JSON envelope.
  std::filesystem::remove(base.File("ui/fontawesome.ttf"));
  auto missing = Get("/fonts/fontawesome.ttf");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "Not found");
}

// Two failures are kept apart: an empty body or valid JSON that is not an object gives 400 with a
// fixed text, while JSON that breaks off gives 500.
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
    // The wording for broken JSON is left open here; the envelope only has to carry some text.
    if (c.status == 500) {
      EXPECT_FALSE(json["error"].get<std::string>().empty());
    }
  }
  // The lock was released by the failing requests: the engine still answers.
  EXPECT_EQ(Get("/api/state").status, 200);
}

TEST_F(EngineTest, foreign_origins_and_unknown_host_names_are_refused) {
  // The engine's port is known only at run time, so the accepted origins and hosts are built from
  // it. Port 1 on the same address is still a foreign origin.
  const std::string port = std::to_string(engine->Port());
  struct Case {
    const char* method;
    std::vector<std::string> headers;
    long status;
    // A null error means that only the status is compared.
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
    // Each POST sends an array, which the settings route refuses with 400. So 400 in the table
    // means the request got past the origin and host checks, and 403 means it did not; no row
    // changes any settings.
    auto answer = HttpRequest(c.method, engine->Url(path), std::string(c.method) == "POST" ? "[]" : "", c.headers);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.error) {
      EXPECT_EQ(nlohmann::json::parse(answer.body)["error"], c.error);
    }
  }
}

TEST(EngineServer, a_client_that_never_finishes_its_request_head_is_cut_at_the_deadline) {
  TTempFolder base;
  TServerOptions options = TServerOptions::Defaults();
  // Shortened so the test ends quickly. The wait below is far longer than this, which leaves room
  // for a slow machine.
  options.head_deadline = std::chrono::milliseconds(300);
  TInProcessEngine engine(base.Path(), options);
  int fd = ConnectTcp(engine.Port());
  ASSERT_GE(fd, 0);
  // The empty line that ends a request head is missing, so the engine keeps waiting for more until
  // the deadline passes.
  ASSERT_TRUE(SendAll(fd, "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  EXPECT_TRUE(ClosedByPeerWithin(fd, 10000));
  ::close(fd);
  EXPECT_EQ(apotrax::testing::HttpGet(engine.Url("/api/state")).status, 200);
}

TEST_F(EngineTest, another_device_is_refused_in_plain_words_before_its_body_is_read) {
  const std::string other = apotrax::testing::NonLoopbackIPv4();
  // Without a second address every connection would come from loopback and the refusal could not
  // be provoked.
  if (other.empty()) GTEST_SKIP() << "this machine has no IPv4 address besides loopback";
  // Taken before the refused requests and compared with the state after them, to show that the
  // settings post had no effect.
  const std::string before = Get("/api/state").body;
  // A body the settings route could accept, so the refusal has to come from where the request came
  // from and not from its content.
  const std::string settings = R"({"outletName":"Taken Over"})";
  struct Case {
    std::string request;
    const char* content_type;
    // The /api/ paths get JSON that the front end can parse; the page and the font get HTML that a
    // person can read in the browser.
    bool envelope;  // else a small page
  } cases[] = {
      {"GET /api/state HTTP/1.1\r\nHost: x\r\n\r\n", "application/json; charset=utf-8", true},
      {"POST /api/settings HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(settings.size()) + "\r\n\r\n" + settings,
       "application/json; charset=utf-8", true},
      // A huge body is declared but never sent: the refusal does not wait for it.
      {"POST /api/product HTTP/1.1\r\nHost: x\r\nContent-Length: 500000000\r\n\r\n", "application/json; charset=utf-8",
       true},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "text/html; charset=utf-8", false},
      {"GET /fonts/fontawesome.ttf HTTP/1.1\r\nHost: x\r\n\r\n", "text/html; charset=utf-8", false},
  };
  for (const Case& c : cases) {
    // The trace shows just the request line, up to the first carriage return.
    SCOPED_TRACE(c.request.substr(0, c.request.find('\r')));
    const auto answer = Exchange(engine->Port(), c.request, other);
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(HeadField(answer.head, "Content-Type"), c.content_type);
    if (c.envelope) {
      // The text matters as well as the status, because an unknown host name is also answered with
      // 403.
      EXPECT_EQ(answer.body, Envelope(net::kOtherDeviceMessage));
    } else {
      EXPECT_NE(answer.body.find(std::string("<p>") + net::kOtherDeviceMessage + "</p>"), std::string::npos)
          << answer.body;
    }
  }
  // Nothing changed, and this machine is still served as before.
  EXPECT_EQ(Get("/api/state").body, before);
}

TEST_F(EngineTest, bodies_over_their_routes_limit_are_refused_with_the_envelope) {
  const size_t json_limit = TServerOptions::Defaults().max_body_bytes;
  const size_t upload_limit = config::kMaxUploadBodyBytes;
  // The large upload further down must fit between these two limits, so the test makes no sense
  // unless the first is smaller.
  ASSERT_LT(json_limit, upload_limit);
  // Builds the head alone. The length is a claim and no body follows, so an engine that waited for
  // the body first would not answer in time.
  auto post = [](const std::string& path, size_t declared) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(declared) + "\r\n\r\n";
  };
  // Declared over the limit and never sent: answered at once.
  for (const char* path : {"/api/product", "/api/sale", "/api/settings", "/api/nothing-here"}) {
    SCOPED_TRACE(path);
    // One byte over is the smallest size that must be refused. The unknown path gets 413 as well,
    // not 404, so the size is checked before the route is found missing.
    const auto answer = Exchange(engine->Port(), post(path, json_limit + 1));
    EXPECT_EQ(answer.status, 413);
    EXPECT_EQ(answer.body, Envelope(net::kBodyTooLargeMessage));
  }
  // This route has its own larger limit, so it is tested one byte above that one.
  const auto upload = Exchange(engine->Port(), post("/api/import-stock", upload_limit + 1));
  EXPECT_EQ(upload.status, 413);
  EXPECT_EQ(upload.body, Envelope(net::kBodyTooLargeMessage));
  const auto page = Exchange(
      engine->Port(), "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(json_limit + 1) + "\r\n\r\n");
  EXPECT_EQ(page.status, 413);
  // The same refusal outside /api/ comes as a page, not as the envelope.
  EXPECT_EQ(HeadField(page.head, "Content-Type"), "text/html; charset=utf-8");

  // The upload route reads a stock file larger than any JSON route takes:
  // one product row, then blank lines (skipped without touching the store).
  std::string body = R"({"csvContent":"SKU-1,Paracetamol 500mg,Analgesics,Pack,20,EXEMPT,NO,B1,2030-01-31,8,5,Dawa,)";
  while (body.size() < json_limit + 1024) body += "\\r\\n";
  // Closes the csvContent string and the object. The loop added escaped line breaks, four
  // characters each in the JSON, until the body was past the JSON limit.
  body += "\"}";
  const auto big = apotrax::testing::HttpPost(engine->Url("/api/import-stock"), body);
  EXPECT_EQ(big.status, 200) << big.body.substr(0, 300);
  // Blank lines are not reported as skipped rows: one product is imported and the skipped count
  // stays 0.
  EXPECT_EQ(big.body, R"({"ok":true,"importedCount":1,"skippedCount":0,"skippedRows":[]})");
}

TEST_F(EngineTest, a_json_body_with_more_values_than_any_request_holds_is_refused_before_parsing) {
  // Builds an array of empty arrays: 3 gives [[],[],[]]. Each costs about three bytes of text but
  // becomes a value of its own in the parsed document.
  auto array_of = [](size_t values) {
    std::string text = R"({"outletName":"Shop","logoDataURI":[)";
    for (size_t i = 0; i < values; ++i) text += i ? ",[]" : "[]";
    return text + "]}";
  };
  // Well under the byte limit, but its document would be many times its size.
  const auto refused = Post("/api/settings", array_of(kMaxJsonValues));
  // The same status and text as for too many bytes, so a client handles both limits alike.
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, Envelope(net::kBodyTooLargeMessage));
  // Commas, brackets and quotes inside strings are text, not values.
  const std::string text_with_commas(200000, ',');
  const auto saved =
      Post("/api/settings", R"({"outletName":"Shop, \"Main\" [1,2]","tagline":")" + text_with_commas + R"("})");
  EXPECT_EQ(saved.status, 200) << saved.body;
  // The same shape with 100 values is accepted, so the refusal above was about the number of
  // values and not about an array in this field.
  EXPECT_EQ(Post("/api/settings", array_of(100)).status, 200);
}

TEST_F(EngineTest, the_page_carries_its_content_policy_and_no_answer_may_be_framed) {
  const auto page = Get("/");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("x-frame-options"), "DENY");
  const std::string policy = page.Header("content-security-policy");
  // The expected hashes are read from the file in the test's own folder, so the test keeps working
  // when the page and its hashes change.
  const auto hashes = nlohmann::json::parse(apotrax::testing::ReadFile(base.File("ui/index.hashes.json")));
  for (const std::string& directive :
       std::vector<std::string>{"default-src 'self'", "frame-ancestors 'none'", "object-src 'none'",
                                "img-src 'self' data:", "script-src '" + hashes["script"][0].get<std::string>() + "'",
                                "style-src 'self' '" + hashes["style"][0].get<std::string>() + "'"})
    EXPECT_NE(policy.find(directive), std::string::npos) << directive << " in " << policy;
  // Searching for http also finds https, so one check covers both schemes.
  EXPECT_EQ(policy.find("http"), std::string::npos) << "no outside origin: " << policy;

  // A JSON answer, a static file and a 404 stand for the answers that are not the page. They load
  // nothing themselves, so their policy allows nothing.
  for (const auto& answer : {Get("/api/state"), Get("/fonts/fontawesome.ttf"), Get("/api/nothing")}) {
    EXPECT_EQ(answer.Header("x-frame-options"), "DENY");
    EXPECT_EQ(answer.Header("content-security-policy"), "default-src 'none'; frame-ancestors 'none'");
    EXPECT_EQ(answer.Header("x-content-type-options"), "nosniff");
  }

  // A hashes file that does not hold hashes widens nothing; without one, no
  // inline script runs at all.
  std::ofstream(base.File("ui/index.hashes.json")) << R"({"script":["'unsafe-inline'","*"],"style":[1]})";
  // The stream above is a temporary, so the file is written and closed before this request. No
  // entry has the form of a hash, so scripts fall to 'none' and styles keep just 'self'; the
  // semicolons in the searched text prove that nothing was added after them.
  EXPECT_NE(Get("/").Header("content-security-policy").find("script-src 'none'; style-src 'self';"), std::string::npos);
  // The page is still served without the file, but with the strictest script rule. It also shows
  // that the hashes are read again for a later page request.
  std::filesystem::remove(base.File("ui/index.hashes.json"));
  EXPECT_NE(Get("/").Header("content-security-policy").find("script-src 'none';"), std::string::npos);
}

TEST(EngineServer, start_port_taken_moves_to_the_next_port) {
  // Hold a port, then start the engine on it.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and the system picks a free one at bind.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Held on all addresses, so the port is taken whichever address the engine listens on.
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  // Read back after bind, when the chosen port is known. It is stored in network byte order, hence
  // ntohs.
  const std::uint16_t taken = ntohs(addr.sin_port);

  TTempFolder base;
  // The server gets a reference to this store, so the store is declared first and destroyed last.
  store::TApotraxDB db(base.File("data/apotrax_pos.sqlite3"));
  TApotraxApiThread api(db, base.Path(), taken);
  api.Start();
  // Start does not wait for the socket, so the port is read only after this has succeeded.
  ASSERT_TRUE(api.WaitUntilListening(std::chrono::seconds(10)));
  EXPECT_GT(api.Port(), taken);
  // The very next port may be busy too, so a range is accepted: with 40000 taken, anything from
  // 40001 to 40015 passes.
  EXPECT_LE(api.Port(), taken + 15);
  EXPECT_EQ(apotrax::testing::HttpGet("http://127.0.0.1:" + std::to_string(api.Port()) + "/api/state").status, 200);
  api.StopServer();
  // Stopping is a request, and this waits for the thread to end before the store and the folder go
  // away.
  api.WaitFor();
  ::close(holder);
}

TEST(FakeServer, records_requests_and_answers_in_script_order) {
  apotrax::testing::TFakeServer fake;
  fake.Script({201, "application/json", "{\"first\":true}", {}});
  fake.Script({502, "text/plain", "down", {}});
  auto a = apotrax::testing::HttpPost(fake.Url("/v1/send?x=1"), "{\"to\":\"254700000001\"}");
  auto b = apotrax::testing::HttpGet(fake.Url("/v1/status"));
  // Two answers are scripted for three requests: once the script has run out, its last answer is
  // repeated, so this one gets 502 again.
  auto c = apotrax::testing::HttpGet(fake.Url("/v1/status"));
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.body, "{\"first\":true}");
  EXPECT_EQ(b.status, 502);
  EXPECT_EQ(c.status, 502);
  auto got = fake.Received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].method, "POST");
  // The request target is split at the question mark, so path and query are compared separately.
  EXPECT_EQ(got[0].path, "/v1/send");
  EXPECT_EQ(got[0].query, "x=1");
  EXPECT_EQ(got[0].body, "{\"to\":\"254700000001\"}");
}

}  // namespace
}  // namespace apotrax::api
