// Outbound HTTP against scripted fake services on loopback: the exact
// requests that leave, the reading of every kind of answer, redirects, and
// downloads.
#include "suite/outbound/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "suite/outbound/digest.h"
#include "tests/support/http_fake_server.h"
#include "tests/support/temp_folder.h"

namespace apotrax::suite {
namespace {

using apotrax::testing::TFakeServer;
using apotrax::testing::TScriptedAnswer;
using apotrax::testing::TTempFolder;
using std::chrono::milliseconds;

// Only the total time is replaced; the other limits keep their TTransferLimits defaults. The tests
// pass 800 ms against answers delayed by 3000 ms, so the limit runs out long before the answer
// could arrive.
TTransferLimits Within(milliseconds total) {
  TTransferLimits limits;
  limits.total = total;
  return limits;
}

// The position of a header among those received, or -1.
int HeaderIndex(const net::THttpRequest& request, const std::string& name) {
  for (size_t i = 0; i < request.headers.size(); ++i)
    if (request.headers[i].first == name) return static_cast<int>(i);
  return -1;
}

// The lower-case method leaves as POST, and the blank entry in extra_headers must neither fail the
// request nor keep the header after it from being sent.
TEST(HttpRequest, sends_method_target_product_line_headers_and_body_as_given) {
  TFakeServer fake;
  fake.Script({.status = 201, .body = R"({"ok":true})"});
  const TOutboundResult result = HttpRequest({.method = "post",
                                              .url = fake.Url("/api/v1/send?to=254700000001&x=%20"),
                                              .body = "{\"message\":\"Dawa \xC3\xBC\"}\n",
                                              .content_type = "application/json",
                                              .accept = "application/json",
                                              .extra_headers = {"Authorization: Bearer k-123", "   ", "X-Trace: t1"}});
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.http_status, 201);
  EXPECT_EQ(result.response_body, R"({"ok":true})");

  const auto received = fake.Received();
  ASSERT_EQ(received.size(), 1u);
  const net::THttpRequest& sent = received[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, "/api/v1/send");
  EXPECT_EQ(sent.query, "to=254700000001&x=%20");
  EXPECT_EQ(sent.Header("User-Agent"), "ZarvikSuite/1.2.0 (linux64)");
  EXPECT_EQ(sent.Header("Accept"), "application/json");
  EXPECT_EQ(sent.Header("Content-Type"), "application/json");
  EXPECT_EQ(sent.Header("Authorization"), "Bearer k-123");
  EXPECT_EQ(sent.Header("X-Trace"), "t1");
  EXPECT_LT(HeaderIndex(sent, "Authorization"), HeaderIndex(sent, "X-Trace"));
  // libcurl can add Expect: 100-continue by itself to larger bodies and then hold the body back
  // for an interim answer; no such line may leave here.
  EXPECT_FALSE(sent.HasHeader("Expect"));
  // Byte for byte: nothing trimmed, converted or appended.
  EXPECT_EQ(sent.body, "{\"message\":\"Dawa \xC3\xBC\"}\n");
}

// Three rules meet in the table: GET drops both body and type, another method keeps its type even
// when the body is empty, and a body given without a type leaves with no Content-Type at all. The
// last needs care, because libcurl by default labels a posted body
// application/x-www-form-urlencoded.
TEST(HttpRequest, sends_a_body_and_its_type_only_with_a_method_other_than_get) {
  struct TCase {
    const char* method;
    const char* body;
    const char* content_type;
    const char* sent_method;
    const char* sent_body;
    const char* sent_type;  // nullptr: no Content-Type line
  };
  const TCase cases[] = {
      {"GET", "{\"ignored\":1}", "application/json", "GET", "", nullptr},
      {"POST", "", "application/json", "POST", "", nullptr},
      {"put", "a=1", "text/plain", "PUT", "a=1", "text/plain"},
      {"DELETE", "{\"id\":7}", "application/json", "DELETE", "{\"id\":7}", "application/json"},
      {"POST", "raw", "", "POST", "raw", nullptr},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " body=" + c.body + " type=" + c.content_type);
    TFakeServer fake;
    fake.Script({.body = "{}"});
    const TOutboundResult result =
        HttpRequest({.method = c.method, .url = fake.Url("/x"), .body = c.body, .content_type = c.content_type});
    EXPECT_TRUE(result.ok);
    const auto received = fake.Received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, c.sent_method);
    EXPECT_EQ(received[0].body, c.sent_body);
    EXPECT_EQ(received[0].HasHeader("Content-Type"), c.sent_type != nullptr);
    if (c.sent_type) {
      EXPECT_EQ(received[0].Header("Content-Type"), c.sent_type);
    }
  }
}

// Here ok means that an HTTP answer was read, not that the service agreed: 404 and 500 come back
// with ok true, their status and their body. Where no answer could be read, ok is false, the
// status is 0 and response_body holds the error message, so a caller must look at ok before using
// the body.
TEST(HttpRequest, reads_every_kind_of_answer) {
  struct TCase {
    const char* name;
    TScriptedAnswer answer;
    bool ok;
    int status;
    const char* body;      // exact body, or nullptr to check `contains`
    const char* contains;  // part of libcurl's message on failure
  };
  const TCase cases[] = {
      {"json", {.body = R"({"a":1})"}, true, 200, R"({"a":1})", nullptr},
      {"trimmed", {.body = " \r\n{\"a\":1}\n\t "}, true, 200, R"({"a":1})", nullptr},
      {"not found page",
       {.status = 404, .content_type = "text/html", .body = "<html><p>missing</p></html>"},
       true,
       404,
       "<html><p>missing</p></html>",
       nullptr},
      {"server error", {.status = 500, .content_type = "text/plain", .body = "boom"}, true, 500, "boom", nullptr},
      {"no content", {.status = 204, .content_type = ""}, true, 204, "", nullptr},
      {"garbage", {.raw = "ZZZZ not an answer at all\r\n\r\n"}, false, 0, nullptr, ""},
      {"closed", {.close_without_answer = true}, false, 0, nullptr, "Empty reply"},
      {"too slow", {.body = "{}", .delay = milliseconds(3000)}, false, 0, nullptr, "timed out"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TFakeServer fake;
    fake.Script(c.answer);
    const TOutboundResult result = HttpRequest({.method = "GET", .url = fake.Url("/")}, Within(milliseconds(800)));
    EXPECT_EQ(result.ok, c.ok);
    EXPECT_EQ(result.http_status, c.status);
    if (c.body) {
      EXPECT_EQ(result.response_body, c.body);
    } else {
      // The garbage case searches for an empty text, which is found even in an empty message, so
      // this check is what demands some message there.
      EXPECT_FALSE(result.response_body.empty());
      EXPECT_NE(result.response_body.find(c.contains), std::string::npos) << result.response_body;
    }
  }
}

TEST(HttpRequest, an_unreachable_service_gives_libcurls_message_and_status_zero) {
  int port = 0;
  {
    TFakeServer closed;  // a port that was free a moment ago and is closed now
    port = closed.Port();
  }
  const TOutboundResult result = HttpRequest({.method = "GET", .url = "http://127.0.0.1:" + std::to_string(port)});
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.http_status, 0);
  // The first letter is left out so that both "Connect" and "connect" match, since libcurl's
  // wording can differ between its versions.
  EXPECT_NE(result.response_body.find("onnect"), std::string::npos) << result.response_body;
}

// Sent as it stands, the CR LF would end X-Key and turn the rest into a second header, X-Injected.
// The whole request is refused instead of the line being cut or dropped.
TEST(HttpRequest, refuses_a_header_line_with_a_line_break_without_connecting) {
  TFakeServer fake;
  const TOutboundResult result =
      HttpRequest({.method = "GET", .url = fake.Url("/"), .extra_headers = {"X-Key: abc\r\nX-Injected: 1"}});
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.http_status, 0);
  EXPECT_TRUE(fake.Received().empty());
}

// Host name and port both belong to the origin, so a change of either one drops Authorization and
// X-Api-Key alike, while a relative Location keeps both. The status decides how the request goes
// on: 307 and 308 repeat method and body, while 303, and 302 after a POST, continue as GET without
// a body.
TEST(HttpRequest, follows_redirects_and_keeps_keys_and_tokens_to_the_origin_they_were_given_for) {
  TFakeServer elsewhere;
  using TLocation = std::function<std::string(const TFakeServer& first)>;
  const TLocation relative = [](const TFakeServer&) { return "/next"; };
  const TLocation other_port = [&elsewhere](const TFakeServer&) { return elsewhere.Url("/next"); };
  const TLocation other_name = [](const TFakeServer& first) {
    return "http://localhost:" + std::to_string(first.Port()) + "/next";
  };
  struct TCase {
    const char* name;
    int status;
    const char* method;
    TLocation location;
    bool to_elsewhere;  // the redirect leads to the other server
    bool keeps_keys;
    const char* final_method;
    const char* final_body;
  };
  const TCase cases[] = {
      {"same origin", 302, "GET", relative, false, true, "GET", ""},
      {"another port", 302, "GET", other_port, true, false, "GET", ""},
      {"another host name", 302, "GET", other_name, false, false, "GET", ""},
      {"307 repeats method and body", 307, "POST", other_port, true, false, "POST", "{\"n\":1}"},
      {"308 on the origin keeps everything", 308, "POST", relative, false, true, "POST", "{\"n\":1}"},
      {"303 continues as GET", 303, "POST", relative, false, true, "GET", ""},
      {"302 after POST continues as GET", 302, "POST", other_port, true, false, "GET", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TFakeServer first;
    TFakeServer& last = c.to_elsewhere ? elsewhere : first;
    // The redirect has to be scripted before the final answer: with a relative or localhost
    // Location, first and last are the same server, and its first answer must be the redirect.
    first.Script({.status = c.status,
                  .content_type = "text/html",
                  .body = "moved",
                  .headers = {{"Location", c.location(first)}}});
    last.Script({.body = "{\"done\":true}"});
    const TOutboundResult result =
        HttpRequest({.method = c.method,
                     .url = first.Url("/start"),
                     .body = "{\"n\":1}",
                     .content_type = "application/json",
                     .extra_headers = {"Authorization: Bearer secret-token", "X-Api-Key: key-42"}});
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.http_status, 200);
    EXPECT_EQ(result.response_body, "{\"done\":true}");

    const auto landed = last.Received();
    ASSERT_FALSE(landed.empty());
    // When one server plays both parts its list holds /start and then /next, and elsewhere
    // collects requests over several cases, so the landing request is the last one.
    const net::THttpRequest& final_request = landed.back();
    EXPECT_EQ(final_request.path, "/next");
    EXPECT_EQ(final_request.method, c.final_method);
    EXPECT_EQ(final_request.body, c.final_body);
    EXPECT_EQ(final_request.Header("User-Agent"), kUserAgent);
    EXPECT_EQ(final_request.HasHeader("Authorization"), c.keeps_keys);
    EXPECT_EQ(final_request.HasHeader("X-Api-Key"), c.keeps_keys);
  }
}

TEST(HttpRequest, stops_at_the_redirect_limit_and_at_other_protocols) {
  TFakeServer loop;
  loop.Script({.status = 302, .headers = {{"Location", "/again"}}});
  const TOutboundResult looping = HttpRequest({.method = "GET", .url = loop.Url("/")});
  EXPECT_FALSE(looping.ok);
  EXPECT_EQ(looping.http_status, 0);
  EXPECT_NE(looping.response_body.find("redirects"), std::string::npos) << looping.response_body;
  // The first request is not itself a redirect, hence the one extra: a limit of 5, for instance,
  // would allow 6 requests.
  EXPECT_EQ(loop.Received().size(), static_cast<size_t>(kMaxRedirects + 1));

  TFakeServer to_file;
  to_file.Script({.status = 302, .headers = {{"Location", "file:///etc/passwd"}}});
  const TOutboundResult file = HttpRequest({.method = "GET", .url = to_file.Url("/")});
  EXPECT_FALSE(file.ok);
  EXPECT_EQ(file.http_status, 0);
  EXPECT_EQ(file.response_body.find("root:"), std::string::npos);
}

// JsonRequest makes a demand that HttpRequest does not: an answer without a body has ok false,
// even with status 204. An error status alone does not clear ok, as the 500 with a JSON body
// shows, so ok does not mean that the service succeeded.
TEST(JsonRequest, sends_json_both_ways_and_needs_a_body) {
  TFakeServer fake;
  fake.Script({.status = 500, .body = R"({"error":"later"})"});
  fake.Script({.status = 204, .content_type = ""});
  const TJsonAnswer with_body = JsonRequest("POST", fake.Url("/api/suite/error-report"), R"({"a":1})");
  EXPECT_TRUE(with_body.ok);
  EXPECT_EQ(with_body.response_body, R"({"error":"later"})");
  const TJsonAnswer empty = JsonRequest("GET", fake.Url("/api/suite/x"), "");
  EXPECT_FALSE(empty.ok);

  const auto received = fake.Received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(received[0].Header("Accept"), "application/json");
  EXPECT_EQ(received[0].body, R"({"a":1})");
  EXPECT_EQ(received[1].Header("Accept"), "application/json");
  EXPECT_FALSE(received[1].HasHeader("Content-Type"));
}

// gtest builds a new object for each test, so folder and server are not shared between tests.
// Destination() names a file in a subfolder, which SetUp makes beforehand.
class DownloadFileTest : public ::testing::Test {
 protected:
  std::string Destination() const { return folder.File("updates/app.bin"); }
  bool Exists(const std::string& path) const { return std::filesystem::exists(path); }
  TTempFolder folder;
  TFakeServer fake;
  void SetUp() override { std::filesystem::create_directories(folder.File("updates")); }
};

TEST_F(DownloadFileTest, saves_the_exact_bytes_through_a_redirect_without_our_headers) {
  // The two literals are kept apart because \x7FELF would read the E as another hex digit. The
  // length is given since the text holds zero bytes, at which a plain conversion would stop: 17
  // written bytes plus the closing zero make 18, and with the 300000 that follow the payload is
  // 300018 bytes.
  const std::string payload = std::string(
                                  "\x7F"
                                  "ELF\0\0\x01\x02 binary\r\n",
                                  18) +
                              std::string(300000, 'x');
  TFakeServer mirror;
  mirror.Script({.content_type = "application/octet-stream", .body = payload});
  fake.Script({.status = 302, .headers = {{"Location", mirror.Url("/files/app.bin")}}});
  ASSERT_TRUE(DownloadFile(fake.Url("/download"), Destination()));
  EXPECT_EQ(apotrax::testing::ReadFile(Destination()), payload);
  EXPECT_FALSE(Exists(Destination() + ".part"));
  const auto received = mirror.Received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "GET");
  EXPECT_FALSE(received[0].HasHeader("User-Agent"));
}

// Unlike HttpRequest, DownloadFile counts a 404 or 500 as a failure, so an error page is not saved
// as the wanted file. The cut-off answer promises 100 bytes and delivers 9; its status is 200, so
// only the missing length gives it away.
TEST_F(DownloadFileTest, a_failed_download_leaves_no_file_and_keeps_an_older_one) {
  struct TCase {
    const char* name;
    TScriptedAnswer answer;
    bool older_file;
  };
  const TCase cases[] = {
      {"not found", {.status = 404, .content_type = "text/html", .body = "<p>missing</p>"}, false},
      {"server error over an older file", {.status = 500, .body = "down"}, true},
      {"too slow", {.body = "late", .delay = milliseconds(3000)}, false},
      {"cut off", {.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part"}, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The destination is cleared first because a case with an older file leaves that file behind,
    // and the next case may expect none.
    std::filesystem::remove(Destination());
    if (c.older_file) apotrax::testing::WriteFile(Destination(), "older");
    fake.Script(c.answer);
    EXPECT_FALSE(DownloadFile(fake.Url("/app.bin"), Destination(), Within(milliseconds(800))));
    EXPECT_EQ(Exists(Destination()), c.older_file);
    if (c.older_file) {
      EXPECT_EQ(apotrax::testing::ReadFile(Destination()), "older");
    }
    EXPECT_FALSE(Exists(Destination() + ".part"));
  }
}

TEST_F(DownloadFileTest, a_stop_request_ends_a_running_download) {
  fake.Script({.body = "late", .delay = milliseconds(20000)});
  std::atomic<bool> stop{false};
  TTransferLimits limits = DownloadLimits();
  limits.stop_requested = [&stop] { return stop.load(); };
  std::thread stopper([&stop] {
    std::this_thread::sleep_for(milliseconds(300));
    stop = true;
  });
  // Without the stop the download would succeed after 20 s, well within its limit.
  EXPECT_FALSE(DownloadFile(fake.Url("/app.bin"), Destination(), limits));
  // The thread must be joined before its destructor runs, which would end the program if it were
  // still joinable. This is also why the check above is an EXPECT: a failing ASSERT would return
  // past the join.
  stopper.join();
  EXPECT_FALSE(Exists(Destination()));
}

// An empty file still has a digest of 64 digits, while a missing path and a folder both give empty
// text. An empty result therefore means that no file was read, not that the file was empty.
TEST(Sha256File, digests_the_bytes_in_lower_case_and_gives_empty_text_for_no_file) {
  TTempFolder folder;
  apotrax::testing::WriteFile(folder.File("abc"), "abc");
  apotrax::testing::WriteFile(folder.File("empty"), "");
  EXPECT_EQ(Sha256File(folder.File("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256File(folder.File("empty")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256File(folder.File("missing")), "");
  EXPECT_EQ(Sha256File(folder.Path()), "");
}

// The encoding works on bytes, not characters: \xC3\xBC is one letter in UTF-8 and gives two
// escapes, %C3%BC. A space becomes %20 and not a plus sign, and a plus in the text is itself
// escaped to %2B.
TEST(UrlEncode, keeps_unreserved_characters_and_encodes_every_other_byte) {
  const std::pair<std::string, std::string> cases[] = {
      {"a b&c", "a%20b%26c"},
      {"\xC3\xBC", "%C3%BC"},
      {"-._~", "-._~"},
      {"AZaz09", "AZaz09"},
      {"+/?=#%", "%2B%2F%3F%3D%23%25"},
      {std::string("\0\x7F\xFF", 3), "%00%7F%FF"},
      {"", ""},
  };
  for (const auto& [text, encoded] : cases) EXPECT_EQ(UrlEncode(text), encoded) << text;
}

}  // namespace
}  // namespace apotrax::suite
