#pragma once
// A stand-in for the tax authority's online control unit service, for tests
// and for trying the till without credentials. It runs on a loopback port
// (a TFakeServer with rules instead of a script) and plays both the token
// service ("/v1/token/generate") and the invoice service ("/etims-api/...").
//
// It checks every request as the interface describes it: headers (names in
// any case), required fields, types, lengths, per-line tax, per-letter sums
// and totals; keeps numbering per taxpayer and branch (an invoice number is
// the previous accepted one + 1, the first one free; a stock movement number
// likewise); answers sales with receipt data; checks a credit note against
// the invoice it names (filed, a sale, not before it, no more of an item
// than it sold less earlier credit notes) and a stock quantity against the
// movements it received; and can be told to fail: result codes, HTTP 503, a
// dropped connection, an answer that comes late (after the sale was filed),
// token expiry, or being down altogether.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/http_fake_server.h"

namespace apotrax::testing {

class TFakeKra {
 public:
  using Json = nlohmann::ordered_json;
  static constexpr const char* kPin = "P051234567X";
  static constexpr const char* kBranch = "00";
  static constexpr const char* kSerial = "APOTRAX-DEV-0001";
  static constexpr const char* kConsumerKey = "consumer-key-for-tests-001";
  static constexpr const char* kConsumerSecret = "consumer-secret-for-tests-001";

  enum class TFault { kNone, kResult999, kHttp503, kDrop, kLateAnswer, kSilence };

  // One request the service handled: path, body, the result code it gave.
  struct TLogEntry {
    std::string path;
    Json body;
    std::string result_code;
    std::int64_t invoice_no = 0;  // for sales
  };

  TFakeKra();
  // "http://127.0.0.1:<port>" (token service) and the same + "/etims-api".
  std::string TokenBase() const { return server_.Url(""); }
  std::string ApiBase() const { return server_.Url("/etims-api"); }
  int Port() const { return server_.Port(); }

  // The next `count` sale requests fail with `fault` (kLateAnswer: the sale
  // is filed, then the answer waits `delay`; kSilence: nothing filed and no
  // answer for `delay`).
  void FailSales(TFault fault, int count, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // Every sale answer waits this long after filing (a slow service).
  void SetSaleDelay(std::chrono::milliseconds delay);
  // Tokens handed out so far stop working (HTTP 401 with a fault text).
  void ExpireTokens();
  // Forgets registered items: the next sale naming one is refused (910).
  void ForgetItems();
  // While down, every call to the invoice service answers HTTP 503 and
  // files nothing.
  void SetDown(bool down);
  // Every stock call (movement or quantity) waits this long before it is
  // handled.
  void SetStockDelay(std::chrono::milliseconds delay);

  std::vector<TLogEntry> Log() const;
  // Accepted sales (result 000) in the order they were filed.
  std::vector<Json> AcceptedSales() const;
  // Accepted calls of any kind, in order.
  std::vector<TLogEntry> Accepted() const;
  // Quantity on hand per item code from the movements received.
  std::map<std::string, std::int64_t> Stock() const;
  std::vector<std::string> Problems() const;  // why requests were refused, in order
  int TokenCalls() const;

 private:
  TScriptedAnswer Handle(const net::THttpRequest& request);
  TScriptedAnswer Reply(const std::string& path, const Json& body, const std::string& code, const std::string& message,
                        Json data = nullptr, std::int64_t invoice_no = 0);
  TScriptedAnswer Refuse(const std::string& path, const Json& body, const std::string& code,
                         const std::string& message);
  TScriptedAnswer Sale(const Json& body);
  TScriptedAnswer SaveItem(const Json& body);
  TScriptedAnswer StockIO(const Json& body);
  TScriptedAnswer StockMaster(const Json& body);

  mutable std::mutex mutex_;
  std::set<std::string> tokens_;
  int token_calls_ = 0;
  bool device_installed_ = false;
  std::string cmc_key_;
  std::map<std::string, Json> items_;
  std::map<std::int64_t, Json> invoices_;        // invoice number -> receipt data
  std::map<std::int64_t, Json> invoice_bodies_;  // invoice number -> the accepted body
  // Units credited so far per original invoice and item code.
  std::map<std::int64_t, std::map<std::string, std::int64_t>> credited_;
  std::set<std::int64_t> stock_numbers_;
  std::int64_t last_sar_ = 0;
  std::map<std::string, std::int64_t> stock_;  // item code -> units (in cents of a unit)
  bool down_ = false;
  std::chrono::milliseconds stock_delay_{0};
  std::int64_t last_invoice_ = 0;
  std::int64_t receipt_counter_ = 0;
  TFault fault_ = TFault::kNone;
  int fault_count_ = 0;
  std::chrono::milliseconds fault_delay_{0};
  std::chrono::milliseconds sale_delay_{0};
  std::vector<TLogEntry> log_;
  std::vector<std::string> problems_;
  TFakeServer server_;  // last: stops before the state it serves goes
};

}  // namespace apotrax::testing
