#pragma once
// Customer payments at the counter through the merchant's own accounts: an
// M-Pesa prompt through Paystack (with Paystack's hosted checkout as the
// fallback) and a PayPal checkout in US dollars. The page starts a payment
// and asks the verify route until it answers paid; payment state lives with
// the gateways.
//
// Credentials are read under the manager lock, which is released before any
// outside call. Answers are built as JSON values, so nothing a gateway or a
// request sent can change their shape. A verified reference pays one sale
// only: the counter refuses a second sale with the same payment reference.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "net/router.h"
#include "suite/core/data_files.h"
#include "suite/messaging/messaging.h"

namespace apotrax::suite {
class TZarvikManager;
}

namespace apotrax::suite::payments {

using messaging::TRouteAnswer;

// The largest amount taken, in the currency's main unit (the store's money
// ceiling).
inline constexpr double kMaxAmount = 100000000.0;

// The amount in the currency's subunit: the amount as its shortest decimal
// text, times 100, rounded half to even on those decimals, so 150.255 gives
// 15026 and 150.245 gives 15024. `amount` is finite, 0 <= amount <= kMaxAmount.
std::int64_t ToMinorUnits(double amount);
// Subunits written with a point and exactly two decimals: 1250 gives "12.50".
std::string MinorUnitsText(std::int64_t minor_units);

// "MERCH_" + local time "yyyymmddhhnnss" + "_" + a number from 100 to 998.
std::string NewPaystackReference();

// Opens a page in the user's browser; true when handed over.
using TBrowserOpener = std::function<bool(std::string_view url)>;

class TPayments {
 public:
  // `manager` must outlive this object. Without an opener, OpenInBrowser.
  explicit TPayments(TZarvikManager& manager, TBrowserOpener opener = {});

  TRouteAnswer ChargePaystack(const Json& request);
  TRouteAnswer VerifyPaystack(const std::string& reference);
  TRouteAnswer CreatePaypalOrder(const Json& request);
  // Captures an approved order once: verify requests for the same order wait
  // for each other, and a capture the gateway reports as already made is
  // answered with the order's own final state.
  TRouteAnswer VerifyPaypalOrder(const std::string& order_id);

 private:
  std::shared_ptr<std::mutex> CaptureLock(const std::string& order_id);

  TZarvikManager& manager_;
  TBrowserOpener opener_;
  std::mutex captures_mutex_;
  std::map<std::string, std::weak_ptr<std::mutex>> capture_locks_;
  // Final states of the orders this process captured, so a later verify
  // answers the same result without a second capture. Bounded.
  std::map<std::string, std::string> captured_;
};

// POST /api/zarvik/customer-paystack/charge, GET .../customer-paystack/verify,
// POST /api/zarvik/customer-paypal/create and GET .../customer-paypal/verify
// (suite stage, no lock). `payments` must outlive the server.
void RegisterPayments(net::TRouter& router, TPayments& payments);

}  // namespace apotrax::suite::payments
