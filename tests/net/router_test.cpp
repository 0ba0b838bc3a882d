// The transport and the router on their own: a real server on a loopback
// port, plain-text handlers, libcurl as the client. No store, no JSON.
// Another address of this machine stands in for another device.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "base/failure.h"
#include "net/http_server.h"
#include "net/request_guard.h"
#include "net/router.h"
#include "tests/support/raw_socket.h"

namespace apotrax::net {
namespace {

size_t Collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

struct TAnswer {
  long status = 0;
  std::string body;
};

// `from`, when given, is the address the request comes from and goes to
// (another address of this machine stands in for another device).
TAnswer Fetch(std::uint16_t port, const std::string& method, const std::string& path, const std::string& header = "",
              const std::string& from = "") {
  TAnswer answer;
  CURL* curl = curl_easy_init();
  const std::string url =
      "http://" + (from.empty() ? std::string("127.0.0.1") : from) + ":" + std::to_string(port) + path;
  if (!from.empty()) curl_easy_setopt(curl, CURLOPT_INTERFACE, from.c_str());
  curl_slist* headers = header.empty() ? nullptr : curl_slist_append(nullptr, header.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return answer;
}

TRouteHandler Text(std::string text) {
  return [text](const THttpRequest&, THttpResponse& response) {
    response.status = 200;
    response.body = text;
  };
}

// A router as the engine builds it, served by the real server.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router.Add({"GET", "/", TStage::kAsset, TLockPolicy::kNone, Text("page")});
    router.Add({"GET", "/api/zarvik/info", TStage::kSuite, TLockPolicy::kNone, Text("suite")});
    router.Add({"GET", "/api/state", TStage::kPharmacy, TLockPolicy::kPharmacy, Text("pharmacy")});
    router.Add({.method = "DELETE",
                .path = "/api/zarvik/info",
                .stage = TStage::kSuite,
                .lock = TLockPolicy::kNone,
                .handler = Text("deleted"),
                .permission = TPermission::kDelete});
    router.Add({"POST", "/api/zarvik/broken", TStage::kSuite, TLockPolicy::kNone,
                [](const THttpRequest&, THttpResponse&) { throw std::runtime_error("handler bug"); }});
    router.Add(
        {"POST", "/api/zarvik/disk", TStage::kSuite, TLockPolicy::kPharmacy, [](const THttpRequest&, THttpResponse&) {
           throw base::TFailure("Could not save; nothing was changed.", "disk I/O error at page 7");
         }});
    // Staff access as it will plug in: a signed-in device passes, every other
    // one meets the check in use until then.
    router.SetAccessCheck([](const THttpRequest& head) -> std::optional<TRejection> {
      if (head.Header("X-Staff") == "signed-in") return std::nullopt;
      return RefuseOtherDevices(head);
    });
    // The gate refuses everything after the assets when asked to.
    // With "X-Deny: delete" it refuses only the routes that need the delete right.
    router.SetGate([](const THttpRequest& request, TPermission permission, THttpResponse& response) {
      const std::string deny = request.Header("X-Deny");
      if (deny != "1" && !(deny == "delete" && permission == TPermission::kDelete)) return false;
      response.status = 401;
      response.body = "gate";
      return true;
    });
    server = std::make_unique<THttpServer>([this](const THttpRequest& r) { return router.Dispatch(r); },
                                           TServerOptions::Defaults());
    std::string error;
    ASSERT_TRUE(server->Bind(0, error)) << error;
    serving = std::thread([this] { server->Serve(); });
  }
  void TearDown() override {
    server->Stop();
    serving.join();
    server->WaitForConnections();
  }

  TRouter router;
  std::unique_ptr<THttpServer> server;
  std::thread serving;
};

TEST_F(RouterTest, requests_are_offered_to_assets_gate_suite_pharmacy_then_not_found) {
  struct Case {
    const char* method;
    const char* path;
    const char* header;
    long status;
    const char* body;
  } cases[] = {
      {"GET", "/", "", 200, "page"},
      {"GET", "/", "X-Deny: 1", 200, "page"},  // assets come before the gate
      {"GET", "/api/zarvik/info", "", 200, "suite"},
      {"GET", "/api/zarvik/info", "X-Deny: 1", 401, "gate"},
      {"GET", "/api/state", "", 200, "pharmacy"},
      {"GET", "/api/state", "X-Deny: 1", 401, "gate"},  // the gate stands in front of pharmacy routes too
      {"GET", "/api/zarvik/info", "X-Deny: delete", 200, "suite"},  // the gate sees each route's own permission
      {"DELETE", "/api/zarvik/info", "X-Deny: delete", 401, "gate"},
      {"DELETE", "/api/zarvik/info", "", 200, "deleted"},
      {"GET", "/api/unknown", "X-Deny: 1", 404, "Not found"},  // only a matched route meets the gate
      {"POST", "/api/state", "", 404, "Not found"},     // method and path match exactly
      {"GET", "/api/state/", "", 404, "Not found"},
      {"GET", "/nothing", "", 404, "Not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.header);
    const TAnswer answer = Fetch(server->BoundPort(), c.method, c.path, c.header);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
  }
}

TEST_F(RouterTest, a_throwing_handler_answers_500_and_the_server_keeps_serving) {
  EXPECT_EQ(Fetch(server->BoundPort(), "POST", "/api/zarvik/broken").status, 500);
  // A failure of the system shows its plain words, not the technical detail,
  // and the lock it held is released.
  const TAnswer disk = Fetch(server->BoundPort(), "POST", "/api/zarvik/disk");
  EXPECT_EQ(disk.status, 500);
  EXPECT_EQ(disk.body, "Could not save; nothing was changed.");
  EXPECT_TRUE(router.PharmacyLock().try_lock());
  router.PharmacyLock().unlock();
  EXPECT_EQ(Fetch(server->BoundPort(), "GET", "/api/state").body, "pharmacy");
}

TEST(RouterFinish, a_handlers_finishing_step_runs_after_the_lock_is_released_and_may_replace_the_answer) {
  TRouter router;
  router.Add({"POST", "/api/sale", TStage::kPharmacy, TLockPolicy::kPharmacy,
              [&router](const THttpRequest& request, THttpResponse& response) {
                response.body = "sold";
                response.finish_unlocked = [&router, fail = request.body == "fail"](THttpResponse& finished) {
                  // Another request can take the lock while this one finishes.
                  const bool free = router.PharmacyLock().try_lock();
                  if (free) router.PharmacyLock().unlock();
                  finished.body += free ? ", lock free" : ", lock held";
                  if (fail) throw base::TFailure("Not confirmed on disk.", "flush refused");
                };
              }});
  THttpRequest sale;
  sale.method = "POST";
  sale.path = "/api/sale";
  sale.peer_address = "127.0.0.1";
  EXPECT_EQ(router.Dispatch(sale).body, "sold, lock free");
  sale.body = "fail";
  const THttpResponse failed = router.Dispatch(sale);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "Not confirmed on disk.");
}

TEST_F(RouterTest, another_device_is_refused_before_every_stage_unless_the_access_check_lets_it_on) {
  const std::string other = apotrax::testing::NonLoopbackIPv4();
  if (other.empty()) GTEST_SKIP() << "this machine has no IPv4 address besides loopback";
  struct Case {
    const char* path;
    const char* header;
    long status;
    const char* body;
  } cases[] = {
      {"/", "", 403, kOtherDeviceMessage},  // the page too
      {"/api/zarvik/info", "", 403, kOtherDeviceMessage},
      {"/api/state", "", 403, kOtherDeviceMessage},
      {"/nothing", "", 403, kOtherDeviceMessage},
      {"/", "X-Staff: signed-in", 200, "page"},
      {"/api/state", "X-Staff: signed-in", 200, "pharmacy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.header);
    const TAnswer answer = Fetch(server->BoundPort(), "GET", c.path, c.header, other);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
  }
  EXPECT_EQ(Fetch(server->BoundPort(), "GET", "/api/state").body, "pharmacy") << "this machine is served";
}

TEST(RequestGuard, loopback_addresses_are_told_from_every_other_address) {
  struct Case {
    const char* address;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},        {"127.255.0.9", true},     {"::1", true},           {"::ffff:127.0.0.1", true},
      {"126.0.0.1", false},       {"128.0.0.1", false},      {"192.168.1.20", false}, {"10.0.0.1", false},
      {"::ffff:10.0.0.1", false}, {"fe80::1", false},        {"::", false},           {"0.0.0.0", false},
      {"localhost", false},       {"127.0.0.1.evil", false}, {"unknown", false},      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(IsLoopbackAddress(c.address), c.loopback);
  }
  THttpRequest in_process;
  EXPECT_FALSE(RefuseOtherDevices(in_process).has_value()) << "a request made inside the process";
  THttpRequest remote;
  remote.peer_address = "192.168.1.20";
  ASSERT_TRUE(RefuseOtherDevices(remote).has_value());
  EXPECT_EQ(RefuseOtherDevices(remote)->status, 403);
}

TEST(RouterRegistration, a_method_and_path_can_be_registered_once) {
  TRouter router;
  router.Add({"GET", "/a", TStage::kSuite, TLockPolicy::kNone, Text("a")});
  EXPECT_THROW(router.Add({"GET", "/a", TStage::kPharmacy, TLockPolicy::kPharmacy, Text("b")}), std::logic_error);
  router.Add({"POST", "/a", TStage::kSuite, TLockPolicy::kNone, Text("c")});
}

}  // namespace
}  // namespace apotrax::net
