// The request handler behind staff access: the real router with the pharmacy
// routes and the staff gate, access check, rights check and audit sink, with
// staff access on and four signed-in members of staff (owner, manager,
// cashier, read-only viewer). Each request of an input carries one of their
// session tokens (in the header, the query or the body), a made-up or
// mangled token, or none, and comes from this machine or another device.
//
// Whatever the request, a refusal by the gate (401, 403) changes nothing in
// the store; the read-only viewer, a request without a valid session and
// another device without one never change the store; every answer is a JSON
// object with "ok" (or the state document) or a static file; the sessions
// and the staff document stay as they were unless a staff endpoint was called
// (then the staff layer is built again for the next input).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "api/uapi.h"
#include "jobs/scheduler.h"
#include "jobs/worker_pool.h"
#include "net/request_guard.h"
#include "platform/clock.h"
#include "store/database.h"
#include "suite/core/identity.h"
#include "suite/core/uzarvik.h"
#include "suite/staff/staff.h"
#include "tests/fuzz/fuzz_requests.h"
#include "tests/fuzz/fuzz_support.h"

using apotrax::api::Json;
using apotrax::api::THttpRequest;
using apotrax::api::THttpResponse;
using apotrax::fuzzing::Check;
using apotrax::fuzzing::Fail;
namespace fs = std::filesystem;
namespace staff = apotrax::suite::staff;

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct TMember {
  const char* id;
  const char* role;
  const char* pin;
};
const TMember kStaff[] = {{"usr-admin", "admin", "1234"},
                          {"usr-mgr", "manager", "4444"},
                          {"usr-cash", "cashier", "1111"},
                          {"usr-view", "viewer", "2222"}};
constexpr std::size_t kViewer = 3;

struct THarness {
  apotrax::fuzzing::TScratchFolder scratch;
  std::string base = scratch.Path() + "base/";
  std::string store_path = base + "data/apotrax_pos.sqlite3";
  std::string rbac_path = base + "data/zarvik_rbac.json";
  apotrax::platform::TClockPin pin{apotrax::platform::TLocalTime{2026, 6, 15, 10, 30, 0}};
  apotrax::fuzzing::TPristineStore pristine;
  apotrax::jobs::TWorkerPool pool;
  apotrax::jobs::TScheduler scheduler{pool};
  std::unique_ptr<apotrax::suite::TZarvikManager> manager;
  std::unique_ptr<staff::TStaffAccess> access;
  std::string rbac_text;            // the staff document as set up
  std::vector<std::string> tokens;  // by kStaff index

  THarness() {
    fs::create_directories(base + "ui");
    std::ofstream(base + "ui/index.html") << "<!doctype html><title>t</title>";
    manager = std::make_unique<apotrax::suite::TZarvikManager>(apotrax::suite::kAppSlug, apotrax::suite::kAppName, base,
                                                               0, pool, scheduler);
    SetUpStaff();
  }

  // Staff access on, the four members signed in at the till (each sign-in
  // hashes a PIN, so this runs once, and again only after an input called a
  // staff endpoint).
  void SetUpStaff() {
    access.reset();
    fs::remove(rbac_path);
    access = std::make_unique<staff::TStaffAccess>(*manager);
    Json users = Json::array();
    for (const TMember& m : kStaff)
      users.push_back(
          {{"id", m.id}, {"name", std::string("Staff ") + m.id}, {"roleId", m.role}, {"active", true}, {"pin", m.pin}});
    const Json defaults = staff::DefaultRbacConfig();
    const staff::TGateAnswer saved =
        access->Save({{"enabled", true}, {"roles", defaults.at("roles")}, {"users", users}}, "", "127.0.0.1");
    Check(saved.status == 200, "staff access is switched on", saved.body);
    tokens.clear();
    for (const TMember& m : kStaff) {
      const staff::TGateAnswer login = access->Login({{"userId", m.id}, {"pin", m.pin}}, "127.0.0.1");
      const Json answer = Json::parse(login.body, nullptr, false);
      Check(login.status == 200 && answer.is_object() && answer.value("token", "") != "", "a member signs in",
            login.body);
      tokens.push_back(answer.value("token", ""));
    }
    rbac_text = ReadFile(rbac_path);
  }

  // A fresh store and ui folder; the staff document as set up.
  void Reset() {
    for (const auto& e : fs::directory_iterator(base))
      if (e.path().filename() != "ui" && e.path().filename() != "data") fs::remove_all(e.path());
    for (const auto& e : fs::directory_iterator(base + "data"))
      if (e.path() != fs::path(rbac_path)) fs::remove_all(e.path());
    fs::copy_file(pristine.path, store_path);
    if (ReadFile(rbac_path) != rbac_text) std::ofstream(rbac_path, std::ios::binary | std::ios::trunc) << rbac_text;
  }
};

bool IsStaffEndpoint(const std::string& path) {
  return path.rfind("/api/zarvik/rbac/", 0) == 0;
}

// Where the caller's token goes: 0 none, 1..4 a member's session, 5 a made-up
// token, 6 a member's token with one character changed.
std::string NextToken(FuzzedDataProvider& in, const THarness& harness, int& who) {
  who = in.ConsumeIntegralInRange<int>(0, 6);
  if (who == 0) return "";
  if (who == 5) return in.ConsumeRandomLengthString(40);
  std::string token =
      harness.tokens[static_cast<std::size_t>(who <= 4 ? who - 1 : in.ConsumeIntegralInRange<int>(0, 3))];
  if (who == 6 && !token.empty()) token[in.ConsumeIntegralInRange<std::size_t>(0, token.size() - 1)] ^= 1;
  return token;
}

void PlaceToken(FuzzedDataProvider& in, THttpRequest& request, const std::string& token) {
  if (token.empty()) return;
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      request.query += (request.query.empty() ? "token=" : "&token=") + token;
      break;
    case 1: {
      Json body = Json::parse(request.body, nullptr, false);
      if (body.is_object()) {
        body["token"] = token;
        request.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
        break;
      }
      [[fallthrough]];
    }
    default:
      request.headers.emplace_back(staff::kTokenHeader, token);
      break;
  }
}

void CheckAnswer(const THttpRequest& request, const THttpResponse& response) {
  const std::string what =
      request.method + " " + request.path + "?" + request.query + " " + request.body.substr(0, 200);
  if (!response.file_path.empty()) {
    Check(response.status == 200, "a streamed file answers 200", what);
    return;
  }
  if (response.content_type.rfind("application/json", 0) != 0) {
    Check(response.status == 404 || response.status == 403, "only a missing file or a refused page is not JSON", what);
    return;
  }
  const Json answer = Json::parse(response.body, nullptr, false);
  Check(answer.is_object(), "a JSON answer is an object", response.body);
  if (response.status == 200 && request.path == "/api/state" && !answer.contains("ok")) return;
  Check(answer.contains("ok") && answer["ok"].is_boolean(), "a JSON answer carries ok", response.body);
  Check(answer["ok"].get<bool>() == (response.status == 200), "ok is true exactly for 200",
        std::to_string(response.status) + " " + response.body);
}

std::int64_t StoreChanges(apotrax::store::TApotraxDB& store) {
  return store.OpenQuery("SELECT total_changes() AS n")->Int("n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static THarness harness;
  harness.Reset();
  FuzzedDataProvider in(data, size);
  auto store = std::make_unique<apotrax::store::TApotraxDB>(harness.store_path);
  auto engine = std::make_unique<apotrax::api::TApotraxApiThread>(*store, harness.base, /*start_port=*/0);
  staff::RegisterStaff(engine->Router(), *harness.access);
  bool staff_called = false;
  std::string last_receipt;
  for (int step = 0; step < 8 && in.remaining_bytes() > 0; ++step) {
    THttpRequest request = apotrax::fuzzing::NextRequest(in, last_receipt);
    int who = 0;
    PlaceToken(in, request, NextToken(in, harness, who));
    staff_called = staff_called || IsStaffEndpoint(request.path);
    const bool from_till = request.peer_address.empty() || apotrax::net::IsLoopbackAddress(request.peer_address);
    THttpRequest head = request;
    head.body.clear();
    std::size_t limit = apotrax::api::TServerOptions::Defaults().max_body_bytes;
    THttpResponse refusal;
    const std::int64_t before = StoreChanges(*store);
    if (!engine->AdmitRequest(head, limit, refusal)) {
      Check(!from_till, "the till is never refused at admission", request.method + " " + request.path);
      Check(refusal.status == 401 || refusal.status == 403, "a device is refused with 401 or 403",
            std::to_string(refusal.status));
      continue;
    }
    const THttpResponse response = engine->HandleRequest(request);
    CheckAnswer(request, response);
    const std::int64_t changes = StoreChanges(*store) - before;
    const std::string what = std::to_string(who) + " " + request.method + " " + request.path + " -> " +
                             std::to_string(response.status) + " " + response.body.substr(0, 200);
    if (response.status == 401 || response.status == 403) Check(changes == 0, "a refusal changes nothing", what);
    // The viewer, a caller without a valid session and a made-up token may
    // read only (the one write a viewer may make is a note in the staff
    // document, never the store).
    if (who == static_cast<int>(kViewer) + 1 || who == 0 || who == 5 || who == 6)
      Check(changes == 0, "a caller without the right to write changes nothing", what);
    if (response.status == 200 && response.body.find("\"receiptNo\"") != std::string::npos) {
      const Json answer = Json::parse(response.body, nullptr, false);
      if (answer.is_object() && answer.contains("receiptNo") && answer["receiptNo"].is_string())
        last_receipt = answer["receiptNo"].get<std::string>();
    }
  }
  engine.reset();
  store.reset();
  if (staff_called) harness.SetUpStaff();
  return 0;
}
