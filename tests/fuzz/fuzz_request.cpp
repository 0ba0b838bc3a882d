// The request handler in-process: each input is a short sequence of requests
// (any method, path, query, headers and body; bodies mostly JSON objects built
// from the members the routes read) against an engine over a fresh store in a
// scratch base folder. The engine is never started, so no socket is opened.
//
// Requests come from a peer address as the server would name it: mostly this
// machine in one of its spellings, now and then another device. Each request
// first meets the admission the server runs on the head (the access check and
// the route's body limit), then, when admitted and within the limit, the
// handler, as the server does.
//
// Every answer must be well-formed (a known status; JSON answers parse and,
// apart from the state document, carry an "ok" that agrees with the status), a 500 must come from a malformed body
// rather than from our own code failing, after every request nothing may
// have been written outside the base folder's data/, imports/ and exports/,
// and the store may hold no impossible stock count or amount.
// Another device is refused with 403 and the staff-access words at admission
// and in the handler alike, this machine never; the body limit is the route's
// own; a 413 comes only for a body with more values than any request holds.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "api/uapi.h"
#include "apotrax_config.h"
#include "base/text.h"
#include "net/request_guard.h"
#include "platform/clock.h"
#include "store/catalogue.h"
#include "store/checkout.h"
#include "store/database.h"
#include "store/indicators.h"
#include "store/records.h"
#include "store/settings.h"
#include "tests/fuzz/fuzz_requests.h"
#include "tests/fuzz/fuzz_support.h"

using apotrax::api::Json;
using apotrax::api::THttpRequest;
using apotrax::api::THttpResponse;
using apotrax::fuzzing::Check;
using apotrax::fuzzing::Fail;
using apotrax::fuzzing::kTextMagic;
using apotrax::fuzzing::NextRequest;
using apotrax::fuzzing::ParseTextRequests;
using apotrax::fuzzing::ReplaceReceipt;
using apotrax::fuzzing::TPristineStore;
namespace fs = std::filesystem;

namespace {

// What a 500 may say: the body was not well-formed JSON, or a cart line was
// not an object. Anything else (a JSON kind error, a bounds error, a store
// error) is our own code failing on input it should have refused.
bool IsExpectedServerError(const std::string& message) {
  return message.rfind("[json.exception.parse_error.", 0) == 0 || message == "Each cart item must be a JSON object.";
}

bool FromThisMachine(const THttpRequest& request) {
  return request.peer_address.empty() || apotrax::net::IsLoopbackAddress(request.peer_address);
}

bool IsApiPath(const THttpRequest& request) {
  return request.path.rfind("/api/", 0) == 0;
}

// The refusal of another device: 403 with the staff-access words, as the
// envelope for /api/ paths and as a small page otherwise.
void CheckOtherDeviceRefusal(const THttpRequest& request, const THttpResponse& response, const char* where) {
  const std::string what = std::string(where) + ": " + request.peer_address + " " + request.method + " " + request.path;
  Check(response.status == 403, "another device is refused with 403", what);
  if (IsApiPath(request)) {
    Check(response.body == apotrax::api::ErrorEnvelope(apotrax::net::kOtherDeviceMessage),
          "another device gets the envelope with the staff-access words", what + " " + response.body);
  } else {
    Check(response.content_type.rfind("text/html", 0) == 0 &&
              response.body.find(apotrax::net::kOtherDeviceMessage) != std::string::npos,
          "another device gets a page with the staff-access words", what + " " + response.body);
  }
}

void CheckResponse(const THttpRequest& request, const THttpResponse& response, const std::string& base) {
  const std::string what =
      request.method + " " + request.path + "?" + request.query + " " + request.body.substr(0, 300);
  const int s = response.status;
  Check(s == 200 || s == 400 || s == 403 || s == 404 || s == 409 || s == 413 || s == 500, "a known status", what);
  if (!FromThisMachine(request)) return CheckOtherDeviceRefusal(request, response, "handler");
  Check(response.body.find(apotrax::net::kOtherDeviceMessage) == std::string::npos,
        "this machine is never sent to staff access", what);
  if (s == 413) {
    Check(response.body == apotrax::api::ErrorEnvelope(apotrax::net::kBodyTooLargeMessage),
          "a 413 carries the envelope", response.body);
    Check(!apotrax::api::JsonValuesWithin(request.body, apotrax::api::kMaxJsonValues),
          "413 only for a body with more values than any request holds", what);
    return;
  }
  if (s == 409)
    Check(request.path == "/api/sale" && request.HasHeader("Idempotency-Key"), "409 only for a reused key", what);
  if (!response.file_path.empty()) {
    Check(s == 200, "a streamed file answers 200", what);
    Check(response.file_path.rfind(base + "ui/", 0) == 0, "streamed files come from the ui folder", response.file_path);
    return;
  }
  if (response.content_type.rfind("application/json", 0) != 0) {
    Check(s == 404 && response.body == "Not found", "only a missing static file answers in plain text", what);
    return;
  }
  Json answer;
  try {
    answer = Json::parse(response.body);
  } catch (const std::exception& e) {
    Fail("a JSON answer parses as strict JSON", response.body);
  }
  Check(answer.is_object(), "a JSON answer is an object", response.body);
  // The state document is the one answer without "ok".
  if (s == 200 && request.path == "/api/state" && !answer.contains("ok")) return;
  Check(answer.contains("ok") && answer["ok"].is_boolean(), "a JSON answer carries ok", response.body);
  const bool ok = answer["ok"].get<bool>();
  Check(ok == (s == 200), "ok is true exactly for 200", std::to_string(s) + " " + response.body);
  if (!ok) {
    Check(answer.contains("error") && answer["error"].is_string() && !answer["error"].get<std::string>().empty(),
          "a refusal says why", response.body);
    if (s == 500)
      Check(IsExpectedServerError(answer["error"].get<std::string>()), "a 500 only for a malformed body",
            answer["error"].get<std::string>() + "  <=  " + what);
  }
}

// What no sequence of requests may ever leave in the store: a stock count
// below zero or past the ceiling, or an amount that is not a finite number
// within the ceiling.
void CheckStoreInvariants(apotrax::store::TApotraxDB& store, const std::string& what) {
  const struct {
    const char* rule;
    const char* sql;
  } rules[] = {
      // An adjustment or a refund may leave a batch holding more than it
      // received (stock found on a count; an unfit batch receives nothing),
      // so the count is bounded by zero and the ceiling only.
      {"stock counts stay within 0 and the ceiling",
       "SELECT COUNT(*) AS n FROM stock_batches WHERE qty_remaining < 0 OR qty_remaining > 1000000000 OR "
       "qty_received < 0 OR qty_received > 1000000000"},
      {"prices and costs are finite amounts within the ceiling",
       "SELECT (SELECT COUNT(*) FROM products WHERE NOT (sell_price_kes > 0.009 AND sell_price_kes <= 100000000)) + "
       "(SELECT COUNT(*) FROM stock_batches WHERE NOT (cost_price_kes >= 0 AND cost_price_kes <= 100000000)) AS n"},
      {"sale totals are finite",
       "SELECT COUNT(*) AS n FROM dispense_sales WHERE NOT (ABS(total_kes) < 1e300 AND ABS(total_cost_kes) < 1e300)"},
      {"returns are whole units with a credit within the ceiling",
       "SELECT COUNT(*) AS n FROM supplier_returns WHERE qty < 1 OR qty > 1000000000 OR NOT (credit_value_kes >= 0 "
       "AND credit_value_kes <= 100000000)"},
  };
  for (const auto& r : rules) Check(store.OpenQuery(r.sql)->Int("n") == 0, r.rule, what);
}

// Lists every entry below `folder` (relative names), symbolic links included.
std::set<std::string> Tree(const std::string& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    names.insert(fs::relative(it->path(), folder).string());
    if (it->is_symlink()) Fail("no symbolic link is ever created", it->path().string());
  }
  return names;
}

std::set<std::string> Entries(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

// Nothing may appear next to the base folder or in the working folder (where
// a relative path would land), and in the base folder only below data/,
// imports/ and exports/ (ui/ holds what the harness put there).
void CheckConfinement(const std::string& root, const std::set<std::string>& ui_files,
                      const std::set<std::string>& working_entries) {
  Check(Entries(root) == std::set<std::string>{"base"}, "nothing is written beside the base folder");
  Check(Entries(fs::current_path().string()) == working_entries, "nothing is written into the working folder");
  for (const std::string& name : Tree(root + "base")) {
    const std::string top = name.substr(0, name.find('/'));
    Check(top == "data" || top == "imports" || top == "exports" || top == "ui", "writes stay in data/imports/exports",
          name);
    if (top == "ui") Check(ui_files.count(name) == 1, "the ui folder is never written", name);
  }
}

struct THarness {
  apotrax::fuzzing::TScratchFolder scratch;
  std::string base = scratch.Path() + "base/";
  std::string store_path = base + "data/apotrax_pos.sqlite3";
  std::set<std::string> ui_files;
  // The working folder as the run found it (`make fuzz` starts each program
  // in an empty folder of its own).
  std::set<std::string> working_entries = Entries(fs::current_path().string());
  apotrax::platform::TClockPin pin{apotrax::platform::TLocalTime{2026, 6, 15, 10, 30, 0}};
  TPristineStore pristine;

  THarness() {
    fs::create_directories(base + "ui");
    std::ofstream(base + "ui/index.html") << "<!doctype html><title>t</title>";
    ui_files = {"ui", "ui/index.html"};
  }
  // A fresh base folder: the ui files and a copy of the pristine store in
  // data/ (on a memory file system, so the store's flushes cost nothing).
  void Reset() {
    for (const auto& e : fs::directory_iterator(base))
      if (e.path().filename() != "ui") fs::remove_all(e.path());
    fs::create_directories(base + "data");
    fs::permissions(base + "data", fs::perms::owner_all, fs::perm_options::replace);
    fs::copy_file(pristine.path, store_path);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static THarness harness;
  harness.Reset();
  FuzzedDataProvider in(data, size);
  auto store = std::make_unique<apotrax::store::TApotraxDB>(harness.store_path);
  auto engine = std::make_unique<apotrax::api::TApotraxApiThread>(*store, harness.base, /*start_port=*/0);
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool text_mode = input.substr(0, kTextMagic.size()) == kTextMagic;
  const std::vector<THttpRequest> written = text_mode ? ParseTextRequests(input) : std::vector<THttpRequest>();
  std::string last_receipt;
  for (std::size_t step = 0; text_mode ? step < written.size() : step < 8 && in.remaining_bytes() > 0; ++step) {
    THttpRequest request = text_mode ? written[step] : NextRequest(in, last_receipt);
    if (text_mode) ReplaceReceipt(request.query, last_receipt);
    // What the server does once the head is read: the access check and the
    // route's body limit, before the body would be read.
    THttpRequest head = request;
    head.body.clear();
    const std::size_t default_limit = apotrax::api::TServerOptions::Defaults().max_body_bytes;
    std::size_t limit = default_limit;
    THttpResponse refusal;
    const bool admitted = engine->AdmitRequest(head, limit, refusal);
    Check(admitted == FromThisMachine(request), "admitted exactly when the request comes from this machine",
          request.peer_address);
    if (!admitted) CheckOtherDeviceRefusal(request, refusal, "admission");
    const bool upload = request.method == "POST" && request.path == "/api/import-stock";
    if (admitted)
      Check(limit == (upload ? apotrax::config::kMaxUploadBodyBytes : default_limit), "the body limit is the route's",
            request.method + " " + request.path + " " + std::to_string(limit));
    // The handler refuses another device as well, should it be reached
    // without the server's admission (a caller inside the process).
    const THttpResponse response = engine->HandleRequest(request);
    // APOTRAX_FUZZ_TRACE=1 prints each exchange, for reading a saved input.
    static const bool trace = std::getenv("APOTRAX_FUZZ_TRACE") != nullptr;
    if (trace)
      std::fprintf(stderr, "%s %s?%s -> %d %.200s\n", request.method.c_str(), request.path.c_str(),
                   request.query.c_str(), response.status, response.body.c_str());
    CheckResponse(request, response, harness.base);
    CheckConfinement(harness.scratch.Path(), harness.ui_files, harness.working_entries);
    CheckStoreInvariants(*store, request.method + " " + request.path + " " + request.body);
    if (response.status == 200 && response.file_path.empty() &&
        response.body.find("\"receiptNo\"") != std::string::npos) {
      const Json answer = Json::parse(response.body);
      if (answer.contains("receiptNo") && answer["receiptNo"].is_string())
        last_receipt = answer["receiptNo"].get<std::string>();
    }
  }
  engine.reset();
  store.reset();
  return 0;
}
