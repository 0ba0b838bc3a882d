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
#include "tests/fuzz/fuzz_support.h"

using apotrax::api::Json;
using apotrax::api::THttpRequest;
using apotrax::api::THttpResponse;
using apotrax::fuzzing::Check;
using apotrax::fuzzing::Fail;
namespace fs = std::filesystem;

namespace {

struct TTarget {
  const char* method;
  const char* path;
};

const TTarget kTargets[] = {
    {"GET", "/api/state"},
    {"POST", "/api/preset"},
    {"POST", "/api/settings"},
    {"POST", "/api/product"},
    {"POST", "/api/batch"},
    {"POST", "/api/quarantine"},
    {"POST", "/api/refill"},
    {"POST", "/api/supplier-return"},
    {"POST", "/api/sale"},
    {"GET", "/api/sale-view"},
    {"POST", "/api/import-stock"},
    {"POST", "/api/template"},
    {"GET", "/api/report-preview"},
    {"POST", "/api/export-reports"},
    {"GET", "/"},
    {"GET", "/index.html"},
    {"GET", "/fonts/fontawesome.ttf"},
    {"GET", ""},
};

const char* const kMethods[] = {"GET", "POST", "HEAD", "OPTIONS", "PUT", "DELETE", "PATCH", "get", "post", ""};

// Member names the routes read.
const char* const kMembers[] = {
    "outletType",
    "outletName",
    "tagline",
    "addressLine",
    "phoneEmail",
    "licensePinInfo",
    "tillPaybillInfo",
    "expiryWarnDays",
    "receiptFooter",
    "logoDataURI",
    "brandColor",
    "clientSingular",
    "prescriberLabel",
    "sign1Title",
    "sign2Title",
    "sign3Title",
    "skuCode",
    "productName",
    "genericName",
    "generic_name",
    "categoryName",
    "unitLabel",
    "sellPriceKES",
    "taxMode",
    "isControlled",
    "reorderLevel",
    "defaultDosage",
    "initQty",
    "initBatchNo",
    "initExpiryDate",
    "initSupplier",
    "initCostKES",
    "productId",
    "batchNo",
    "expiryDate",
    "supplierName",
    "costPriceKES",
    "qtyAdded",
    "batchId",
    "items",
    "qty",
    "dosageNote",
    "paymentMode",
    "refCode",
    "clientName",
    "clientPhone",
    "prescriberName",
    "notes",
    "id",
    "patientName",
    "patient_name",
    "phone",
    "conditionName",
    "medicineName",
    "dosage_note",
    "lastDispensed",
    "nextRefillDate",
    "status",
    "returnDate",
    "supplier_name",
    "batch_no",
    "creditValueKES",
    "reason",
    "csvContent",
    "kind",
    "no",
};

// Text values that pass (or just miss) the routes' checks.
const char* const kTexts[] = {
    "VAT16",
    "EXEMPT",
    "vat16",
    "2026-06-15",
    "2026-06-14",
    "2026-07-01",
    "2027-12-31",
    "2100-12-31",
    "2101-01-01",
    "1999-12-31",
    "2026-02-29",
    "2028-02-29",
    "pharmacy",
    "clinic",
    "hospital",
    "M-Pesa Till",
    "Cash",
    "Card",
    "summary",
    "expiry",
    "controlled",
    "register",
    "YES",
    "NO",
    "Active",
    "Paused",
    "#0d9488",
    "red",
    "rgb(1,2,3)",
    "x;}</style>",
    "data:image/png;base64,AAAA",
    "Amoxil 500mg",
    "AMX-500",
    "  lot 7 ",
    "0712345678",
    "+254712345678",
    "",
    " ",
    "<b>&\"'",
    "\xC3\xA9\xE2\x82\xAC",
    "\xFF\xFE",
};

// Peer addresses: this machine in every spelling, then other devices and
// text that is no address.
const char* const kPeers[] = {"",         "127.0.0.1",        "127.3.2.1",       "::1",     "::ffff:127.0.0.1",
                              "10.0.0.7", "192.168.1.20",     "::ffff:10.1.1.1", "fe80::1", "unknown",
                              "0.0.0.0",  "127.0.0.1.example"};

const char* const kHeaderNames[] = {"Host", "Origin", "Content-Type", "Idempotency-Key", "host", "ORIGIN"};
const char* const kHostValues[] = {"localhost", "127.0.0.1:18985", "[::1]:18985", "pharmacy.local", "evil.example",
                                   "",          "localhost:80",    "LOCALHOST"};
const char* const kOriginValues[] = {"http://localhost",     "http://127.0.0.1:18985", "null",
                                     "https://evil.example", "http://localhost:80",    "http://[::1]:18985"};

template <typename T, std::size_t N>
const T& Pick(FuzzedDataProvider& in, const T (&table)[N]) {
  return table[in.ConsumeIntegralInRange<std::size_t>(0, N - 1)];
}

std::string NextText(FuzzedDataProvider& in) {
  return in.ConsumeBool() ? std::string(Pick(in, kTexts)) : in.ConsumeRandomLengthString(48);
}

// Numbers written as text: the routes read numeric text as its number and
// refuse any other text where a number belongs.
const char* const kNumericTexts[] = {"3",     " 12 ",      "2.5",        "-5",         "0",    "1e308",
                                     "1e400", "100000000", "1000000001", "2147483648", "0x10", "Infinity",
                                     "NaN",   "",          "1,5",        "+7"};

Json NextNumber(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 7:
      return std::string(Pick(in, kNumericTexts));
    case 0:
      return in.ConsumeIntegralInRange<int>(-2, 6);
    case 1:
      return in.ConsumeIntegral<std::int64_t>();
    case 2:
      return in.ConsumeIntegral<std::uint64_t>();
    case 3:
      return in.ConsumeFloatingPoint<double>();  // NaN and infinities are written as null
    case 4:
      return in.ConsumeFloatingPointInRange<double>(-1000, 100000);
    case 5:
      return static_cast<double>(in.ConsumeIntegralInRange<int>(1, 500000)) / 100.0;
    default:
      return in.ConsumeIntegralInRange<std::int64_t>(2147483640LL, 2147483660LL);
  }
}

Json NextValue(FuzzedDataProvider& in, int depth);

// A cart line or other small object.
Json NextObject(FuzzedDataProvider& in, int depth) {
  Json object = Json::object();
  const int members = in.ConsumeIntegralInRange<int>(0, depth > 0 ? 4 : 12);
  for (int k = 0; k < members && in.remaining_bytes() > 0; ++k) {
    const std::string name =
        in.ConsumeIntegralInRange<int>(0, 9) > 0 ? std::string(Pick(in, kMembers)) : in.ConsumeRandomLengthString(12);
    object[name] = NextValue(in, depth + 1);
  }
  return object;
}

// CSV text made of template-like rows, so the import reaches the registry.
std::string NextCsv(FuzzedDataProvider& in) {
  std::string csv;
  if (in.ConsumeBool())
    csv = "SKU,ProductName,Category,Unit,SellPriceKES,TaxMode,Controlled,BatchNo,Expiry,UnitCost,Qty,Supplier,Dosage\n";
  const int rows = in.ConsumeIntegralInRange<int>(0, 5);
  for (int r = 0; r < rows; ++r) {
    const int fields = in.ConsumeIntegralInRange<int>(1, 14);
    for (int f = 0; f < fields; ++f) {
      if (f > 0) csv += ',';
      csv += in.ConsumeBool() ? std::string(Pick(in, kTexts)) : in.ConsumeRandomLengthString(16);
    }
    csv += in.ConsumeBool() ? "\r\n" : "\n";
  }
  return csv;
}

Json NextValue(FuzzedDataProvider& in, int depth) {
  switch (in.ConsumeIntegralInRange<int>(0, depth > 2 ? 4 : 7)) {
    case 0:
    case 1:
      return NextText(in);
    case 2:
    case 3:
      return NextNumber(in);
    case 4:
      return in.ConsumeBool() ? Json(in.ConsumeBool()) : Json(nullptr);
    case 5: {
      Json array = Json::array();
      const int count = in.ConsumeIntegralInRange<int>(0, 4);
      for (int k = 0; k < count && in.remaining_bytes() > 0; ++k) array.push_back(NextObject(in, depth + 1));
      return array;
    }
    case 6:
      return NextCsv(in);
    default:
      return NextObject(in, depth + 1);
  }
}

// An object whose one member is an array of about kMaxJsonValues values,
// just under or just over the number the pharmacy routes read.
std::string NearValueCap(FuzzedDataProvider& in) {
  const std::size_t count = apotrax::api::kMaxJsonValues + in.ConsumeIntegralInRange<std::size_t>(0, 8) - 6;
  std::string text = "{\"" + std::string(Pick(in, kMembers)) + "\":[";
  const std::string element = in.ConsumeBool() ? "0" : "[]";
  for (std::size_t k = 0; k < count; ++k) text += (k ? "," : "") + element;
  return text + "]}";
}

std::string NextBody(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 15)) {
    case 0:
      return "";
    case 1:
      return in.ConsumeRandomLengthString(256);
    case 2:
      return NearValueCap(in);
    default:
      return NextObject(in, 0).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

std::string NextQuery(FuzzedDataProvider& in, const std::string& last_receipt) {
  switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0:
      return "";
    case 1:
      return "no=" + (last_receipt.empty() ? in.ConsumeRandomLengthString(24) : last_receipt);
    case 2:
      return "kind=" + NextText(in);
    case 3:
      return "no=" + in.ConsumeRandomLengthString(24) + "&kind=" + in.ConsumeRandomLengthString(24);
    default:
      return in.ConsumeRandomLengthString(64);
  }
}

THttpRequest NextRequest(FuzzedDataProvider& in, const std::string& last_receipt) {
  THttpRequest request;
  const TTarget& target = Pick(in, kTargets);
  switch (in.ConsumeIntegralInRange<int>(0, 9)) {
    case 0:
      request.method = Pick(in, kMethods);
      break;
    case 1:
      request.method = in.ConsumeRandomLengthString(10);
      break;
    default:
      request.method = target.method;
      break;
  }
  switch (in.ConsumeIntegralInRange<int>(0, 11)) {
    case 0:
      request.path = in.ConsumeRandomLengthString(64);
      break;
    case 1:
      request.path = std::string(target.path) + in.ConsumeRandomLengthString(16);
      break;
    case 2:
      request.path = "/../" + in.ConsumeRandomLengthString(32);
      break;
    default:
      request.path = target.path;
      break;
  }
  request.query = NextQuery(in, last_receipt);
  const int headers = in.ConsumeIntegralInRange<int>(0, 4);
  for (int k = 0; k < headers; ++k) {
    const std::string name = in.ConsumeIntegralInRange<int>(0, 7) > 0 ? std::string(Pick(in, kHeaderNames))
                                                                      : in.ConsumeRandomLengthString(16);
    std::string value;
    if (apotrax::base::EqualsIgnoreCaseAscii(name, "Host") && in.ConsumeBool())
      value = Pick(in, kHostValues);
    else if (apotrax::base::EqualsIgnoreCaseAscii(name, "Origin") && in.ConsumeBool())
      value = Pick(in, kOriginValues);
    else
      value = in.ConsumeRandomLengthString(48);
    request.headers.emplace_back(name, value);
  }
  request.body = NextBody(in);
  request.peer_address = in.ConsumeIntegralInRange<int>(0, 3) > 0 ? std::string(Pick(in, kPeers)) : "127.0.0.1";
  return request;
}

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
// below zero or past the ceiling, a receipt of more than a batch may hold, or
// an amount that is not a finite number within the ceiling.
void CheckStoreInvariants(apotrax::store::TApotraxDB& store, const std::string& what) {
  const struct {
    const char* rule;
    const char* sql;
  } rules[] = {
      {"stock counts stay within 0 and what the batch received, at most the ceiling",
       "SELECT COUNT(*) AS n FROM stock_batches WHERE qty_remaining < 0 OR qty_remaining > qty_received OR "
       "qty_received > 1000000000"},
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
  std::set<std::string> ui_files;
  // The working folder as the run found it (`make fuzz` starts each program
  // in an empty folder of its own).
  std::set<std::string> working_entries = Entries(fs::current_path().string());
  apotrax::platform::TClockPin pin{apotrax::platform::TLocalTime{2026, 6, 15, 10, 30, 0}};

  THarness() {
    fs::create_directories(base + "ui");
    std::ofstream(base + "ui/index.html") << "<!doctype html><title>t</title>";
    ui_files = {"ui", "ui/index.html"};
  }
  // A fresh base folder: the ui files and nothing else.
  void Reset() {
    for (const auto& e : fs::directory_iterator(base))
      if (e.path().filename() != "ui") fs::remove_all(e.path());
  }
};

// Readable inputs (seeds and regression cases) start with "#!http" and hold
// requests separated by a line "%%": "METHOD TARGET", header lines "Name:
// value", a blank line, then the body. "{receipt}" in a target stands for the
// receipt number of the last sale answered; a header line "Peer-Address: A"
// makes the request come from A (this machine, 127.0.0.1, when absent).
constexpr std::string_view kTextMagic = "#!http\n";

std::vector<THttpRequest> ParseTextRequests(std::string_view text) {
  std::vector<THttpRequest> requests;
  text.remove_prefix(kTextMagic.size());
  while (!text.empty() && requests.size() < 16) {
    std::size_t end = text.find("\n%%\n");
    std::string_view block = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 4);
    THttpRequest request;
    request.peer_address = "127.0.0.1";
    auto next_line = [&block] {
      const std::size_t eol = block.find('\n');
      std::string_view line = block.substr(0, eol);
      block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 1);
      return line;
    };
    const std::string_view first = next_line();
    const std::size_t blank = first.find(' ');
    request.method = std::string(first.substr(0, blank));
    const std::string_view target = blank == std::string_view::npos ? std::string_view() : first.substr(blank + 1);
    const std::size_t question = target.find('?');
    request.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
    for (std::string_view line = next_line(); !line.empty(); line = next_line()) {
      const std::size_t colon = line.find(':');
      std::string value(colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1));
      // "Peer-Address: ..." is not sent: it names the address the request comes from.
      if (line.substr(0, colon) == "Peer-Address")
        request.peer_address = apotrax::base::Trim(value);
      else
        request.headers.emplace_back(std::string(line.substr(0, colon)), apotrax::base::Trim(value));
    }
    request.body = std::string(block);
    requests.push_back(std::move(request));
  }
  return requests;
}

void ReplaceReceipt(std::string& text, const std::string& receipt) {
  for (std::size_t at = text.find("{receipt}"); at != std::string::npos; at = text.find("{receipt}", at))
    text.replace(at, 9, receipt), at += receipt.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static THarness harness;
  harness.Reset();
  FuzzedDataProvider in(data, size);
  auto store = std::make_unique<apotrax::store::TApotraxDB>(harness.base + "data/apotrax_pos.sqlite3");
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
