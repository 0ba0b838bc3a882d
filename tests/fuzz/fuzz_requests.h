#pragma once
// Requests for the request-handler programs (fuzz_request, fuzz_router):
// drawn from the fuzzer's bytes (any method, path, query, headers and body;
// bodies mostly JSON objects built from the members the routes read), or
// written out in a readable form for seeds and regression cases; and the
// pristine store every input starts from.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "api/uapi.h"
#include "base/text.h"
#include "store/database.h"
#include "tests/fuzz/fuzz_support.h"

namespace apotrax::fuzzing {

using apotrax::api::Json;
using apotrax::api::THttpRequest;
using apotrax::api::THttpResponse;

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
    {"GET", "/api/export-file"},
    {"GET", "/api/export-archive"},
    {"GET", "/api/dashboard-charts"},
    {"POST", "/api/stock-adjustment"},
    {"GET", "/api/stock-adjustments"},
    {"POST", "/api/refund"},
    {"GET", "/api/refunds"},
    {"GET", "/api/refundable"},
    {"POST", "/api/stock-count/start"},
    {"GET", "/api/stock-count"},
    {"POST", "/api/stock-count/save"},
    {"POST", "/api/stock-count/close"},
    {"POST", "/api/disposal"},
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
    "receiptNo",
    "refundMode",
    "refundRef",
    "newQty",
    "note",
    "reference",
    "approve",
    "confirm",
    "confirmRepeat",
    "countId",
    "counted",
    "countedQty",
    "showExpected",
    "batchIds",
    "productIds",
    "disposalId",
    "witnessName",
    "method",
    "unfit",
    "isDispensed",
    "notFromStock",
    "lines",
    "condition_name",
    "medicine_name",
    "last_dispensed",
    "next_refill_date",
    "return_date",
    "credit_value_kes",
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
inline const T& Pick(FuzzedDataProvider& in, const T (&table)[N]) {
  return table[in.ConsumeIntegralInRange<std::size_t>(0, N - 1)];
}

inline std::string NextText(FuzzedDataProvider& in) {
  return in.ConsumeBool() ? std::string(Pick(in, kTexts)) : in.ConsumeRandomLengthString(48);
}

// Numbers written as text: the routes read numeric text as its number and
// refuse any other text where a number belongs.
const char* const kNumericTexts[] = {"3",     " 12 ",      "2.5",        "-5",         "0",    "1e308",
                                     "1e400", "100000000", "1000000001", "2147483648", "0x10", "Infinity",
                                     "NaN",   "",          "1,5",        "+7"};

inline Json NextNumber(FuzzedDataProvider& in) {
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

inline Json NextValue(FuzzedDataProvider& in, int depth);

// A cart line or other small object.
inline Json NextObject(FuzzedDataProvider& in, int depth) {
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
inline std::string NextCsv(FuzzedDataProvider& in) {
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

inline Json NextValue(FuzzedDataProvider& in, int depth) {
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
inline std::string NearValueCap(FuzzedDataProvider& in) {
  const std::size_t count = apotrax::api::kMaxJsonValues + in.ConsumeIntegralInRange<std::size_t>(0, 8) - 6;
  std::string text = "{\"" + std::string(Pick(in, kMembers)) + "\":[";
  const std::string element = in.ConsumeBool() ? "0" : "[]";
  for (std::size_t k = 0; k < count; ++k) text += (k ? "," : "") + element;
  return text + "]}";
}

inline std::string NextBody(FuzzedDataProvider& in) {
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

inline std::string NextQuery(FuzzedDataProvider& in, const std::string& last_receipt) {
  switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0:
      return "";
    case 1:
      return "no=" + (last_receipt.empty() ? in.ConsumeRandomLengthString(24) : last_receipt);
    case 2:
      return "kind=" + NextText(in);
    case 3:
      return "no=" + in.ConsumeRandomLengthString(24) + "&kind=" + in.ConsumeRandomLengthString(24);
    case 4:
      return "receiptNo=" + (last_receipt.empty() ? in.ConsumeRandomLengthString(24) : last_receipt) +
             "&showExpected=" + (in.ConsumeBool() ? "1" : "0");
    case 5:
      return "from=" + NextText(in) + "&to=" + NextText(in) + "&date=" + NextText(in);
    case 6:
      return "name=" + in.ConsumeRandomLengthString(48);
    default:
      return in.ConsumeRandomLengthString(64);
  }
}

inline THttpRequest NextRequest(FuzzedDataProvider& in, const std::string& last_receipt) {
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

// The store every input starts from: made once per process through the
// store's own open path (schema, seeded settings) and closed, so each input
// begins with a copy of a single finished file. Copying it costs far less than
// building the schema again, and every input meets exactly the same store and
// receipt series, whatever the inputs before it did.
struct TPristineStore {
  apotrax::fuzzing::TScratchFolder scratch;
  std::string path = scratch.Path() + "pristine.sqlite3";
  TPristineStore() {
    { apotrax::store::TApotraxDB made(path); }
    for (const char* suffix : {"-wal", "-shm"})
      if (std::filesystem::exists(path + suffix)) Fail("the pristine store was left with a journal", path + suffix);
  }
};

// Readable inputs (seeds and regression cases) start with "#!http" and hold
// requests separated by a line "%%": "METHOD TARGET", header lines "Name:
// value", a blank line, then the body. "{receipt}" in a target stands for the
// receipt number of the last sale answered; a header line "Peer-Address: A"
// makes the request come from A (this machine, 127.0.0.1, when absent).
constexpr std::string_view kTextMagic = "#!http\n";

inline std::vector<THttpRequest> ParseTextRequests(std::string_view text) {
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

inline void ReplaceReceipt(std::string& text, const std::string& receipt) {
  for (std::size_t at = text.find("{receipt}"); at != std::string::npos; at = text.find("{receipt}", at))
    text.replace(at, 9, receipt), at += receipt.size();
}

}  // namespace apotrax::fuzzing
