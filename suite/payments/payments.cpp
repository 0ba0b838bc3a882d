/*
 * Charges customers through Paystack and PayPal and reports whether they have paid, behind four
 * HTTP routes. Each method copies the credentials it needs while holding the manager's lock,
 * releases it, and only then calls the gateway, so a slow gateway does not hold up the rest of the
 * suite. A charge or order is created first, and its reference or order id is then passed to the
 * matching verify method, which can be asked repeatedly. Amounts are converted once to whole
 * subunits and sent on from that integer. The PayPal check also performs the capture, guarded by a
 * lock per order and a memory of completed captures.
 */
#include "suite/payments/payments.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "base/text.h"
#include "platform/clock.h"
#include "suite/core/endpoints.h"
#include "suite/core/identity.h"
#include "suite/core/integrations.h"
#include "suite/core/routes.h"
#include "suite/core/uzarvik.h"
#include "suite/messaging/text.h"
#include "suite/outbound/desktop.h"
#include "suite/outbound/http_client.h"
#include "zarvik_settings.h"

namespace apotrax::suite::payments {
namespace {

// When captured_ holds this many orders, the next completed capture empties it before being
// stored. Forgetting an order costs at most another capture attempt, whose "already captured"
// answer VerifyPaypalOrder handles.
constexpr std::size_t kCapturedKept = 256;

// The fallback covers a missing or non-text member only. Text that is present but blank comes back
// empty, so callers that need a value must still test for that.
std::string TextOf(const Json& object, const char* key, const std::string& fallback = "") {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? base::Trim(found->get<std::string>()) : fallback;
}

// Only a JSON true counts; the text "true" or the number 1 is read as false.
bool FlagOf(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

// A number, or text holding one number; anything else is 0 (no amount).
double AmountOf(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end()) return 0;
  if (found->is_number()) return found->get<double>();
  if (!found->is_string()) return 0;
  const std::string text = base::Trim(found->get<std::string>());
  double value = 0;
  // The whole text must be consumed: "12.50" gives 12.5, while "1,500" stops at the comma and
  // gives 0. from_chars also accepts "inf" and "nan", which is why CheckAmount tests for a finite
  // number.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() ? value : 0;
}

// Invalid UTF-8 in a description or gateway text is replaced; the default handler would throw
// while the body is being written.
std::string JsonText(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

TRouteAnswer Refuse(int status, const std::string& message) {
  Json body = Json::object();
  body["ok"] = false;
  body["error"] = message;
  return {status, std::move(body)};
}

// The verify methods refuse through this one, so their answers carry "paid" whether they succeed,
// wait or fail.
TRouteAnswer RefuseUnpaid(int status, const std::string& message) {
  Json body = Json::object();
  body["ok"] = false;
  body["paid"] = false;
  body["error"] = message;
  return {status, std::move(body)};
}

// Used when the gateway gives no usable word about a payment. It is a 200 with ok true, because an
// unreachable gateway says nothing about whether the customer paid and the caller can ask again.
TRouteAnswer Pending() {
  Json body = Json::object();
  body["ok"] = true;
  body["paid"] = false;
  body["status"] = "pending";
  return {200, std::move(body)};
}

// An amount given as subunits, as a JSON number with at most two decimals.
double MoneyValue(std::int64_t minor_units) {
  // For answers only: 150050 becomes 1500.5. Comparisons and gateway amounts use the integer, so
  // this floating-point value never feeds back into a charge.
  return static_cast<double>(minor_units) / 100.0;
}

// A failed request, unreadable text and JSON that is not an object all become a null value, so
// callers need just one is_object() test.
Json ParsedObject(const TOutboundResult& result) {
  if (!result.ok) return Json();
  Json parsed = ParseJsonText(result.response_body);
  return parsed.is_object() ? parsed : Json();
}

// Reads the boolean at the top of a Paystack answer, which tells whether the call was accepted.
// The state of the payment itself is the text "status" inside "data".
bool StatusTrue(const Json& answer) {
  return answer.is_object() && FlagOf(answer, "status");
}

// Refuses an amount that is not a finite number above zero, or that rounds
// to no subunit at all, or that is beyond the money ceiling.
std::optional<TRouteAnswer> CheckAmount(double amount, const char* not_positive) {
  // The order matters: ToMinorUnits needs a finite amount that is not negative, and the clamp
  // keeps its integer from overflowing. A too large amount therefore passes this test and gets the
  // message of the next one. For example 0.005 rounds to 0 subunits and is refused, while 0.006
  // rounds to 1 and passes.
  if (!std::isfinite(amount) || amount <= 0 || ToMinorUnits(std::min(amount, kMaxAmount)) == 0)
    return Refuse(422, not_positive);
  if (amount > kMaxAmount) return Refuse(422, "Enter an amount no larger than 100,000,000.");
  return std::nullopt;
}

// What one Paystack or PayPal call needs; every call accepts JSON.
TOutboundRequest GatewayRequest(std::string method, std::string url, std::string body, std::string content_type,
                                std::string authorization) {
  // The bearer callers pass the whole header line, name included, since it goes into extra_headers
  // as it stands.
  return {.method = std::move(method),
          .url = std::move(url),
          .body = std::move(body),
          .content_type = std::move(content_type),
          .accept = "application/json",
          .extra_headers = {std::move(authorization)}};
}

// A copy of the PayPal settings taken under the manager's lock, so the token and order calls can
// run after the lock is released. The service chosen here must serve both calls, as a token
// belongs to the environment that issued it.
struct TPaypalAccount {
  std::string client_id;
  std::string secret;
  std::string service;  // "paypal" or "paypal-sandbox"
};

// Exactly one member is filled; callers test error before they use token.
struct TToken {
  std::string token;
  std::string error;
};

// Exchanges the client ID and secret for a bearer token, anew for each order or check, so changed
// credentials take effect at once. The three failures stay distinct: no answer, an answer that is
// not JSON, and JSON without a token. CreatePaypalOrder shows the text to the user, while
// VerifyPaypalOrder turns it into a pending answer.
TToken PaypalToken(const TPaypalAccount& account) {
  const TOutboundResult result =
      HttpRequest(GatewayRequest("POST", ServiceUrl(account.service, "/v1/oauth2/token"),
                                 "grant_type=client_credentials", "application/x-www-form-urlencoded",
                                 messaging::BasicAuthorization(account.client_id, account.secret)),
                  messaging::ProviderLimits());
  if (!result.ok) return {"", "Could not connect to PayPal OAuth2 server."};
  const Json parsed = ParseJsonText(result.response_body);
  if (parsed.is_discarded()) return {"", "Invalid PayPal token response."};
  const std::string token = parsed.is_object() ? TextOf(parsed, "access_token") : "";
  if (token.empty()) return {"", "PayPal rejected Merchant Client ID / Secret."};
  return {token, ""};
}

std::string OrderPath(const std::string& order_id) {
  // The id comes from the query string; encoding keeps it a single path segment, so it cannot
  // alter which address is called.
  return "/v2/checkout/orders/" + UrlEncode(order_id);
}

// The gateway's word that the order was captured before this request.
bool AlreadyCaptured(const Json& answer) {
  // For a null answer both sides are that same value's end(), so the test below returns false
  // without touching a member.
  const auto details = answer.is_object() ? answer.find("details") : answer.end();
  if (details == answer.end() || !details->is_array()) return false;
  for (const Json& detail : *details)
    if (detail.is_object() && TextOf(detail, "issue") == "ORDER_ALREADY_CAPTURED") return true;
  return false;
}

}  // namespace

// Converts an amount to subunits by rounding its decimal digits, half to even, rather than
// multiplying by 100, where a binary fraction could land just below the half. 2.675 is written
// "2.675", gives 267 with a 5 left over, and as 267 is odd becomes 268; 1.005 gives 100, which is
// even, and stays 100. The amount must be finite, not negative and small enough for the 64-bit
// result.
std::int64_t ToMinorUnits(double amount) {
  char text[64];
  // Without a precision, to_chars writes the shortest digits that read back as the same double, in
  // effect the number as it was typed. The fixed format rules out an exponent, which the digit
  // loops could not read.
  const auto [end, error] = std::to_chars(text, text + sizeof text, amount, std::chars_format::fixed);
  // The text did not fit the buffer, as with an extremely large or extremely small number;
  // CheckAmount then sees 0 and refuses.
  if (error != std::errc()) return 0;
  const std::string_view written(text, static_cast<std::size_t>(end - text));
  const std::size_t point = written.find('.');
  const std::string_view whole = written.substr(0, point);
  const std::string_view decimals = point == std::string_view::npos ? std::string_view() : written.substr(point + 1);
  std::int64_t units = 0;
  for (const char c : whole) units = units * 10 + (c - '0');
  // Missing decimals count as zeros: "12.5" goes from 12 to 125 to 1250, and "7" becomes 700.
  for (std::size_t i = 0; i < 2; ++i) units = units * 10 + (i < decimals.size() ? decimals[i] - '0' : 0);
  if (decimals.size() > 2) {
    const char next = decimals[2];
    // Digits after the third decimal decide whether a 5 is an exact half: 1.0051 is above it and
    // gives 101. With just three decimals the search starts at the end and finds nothing.
    const bool more = decimals.find_first_not_of('0', 3) != std::string_view::npos;
    if (next > '5' || (next == '5' && (more || units % 2 != 0))) ++units;
  }
  return units;
}

// Builds the text from integers, so the two decimals are exact: 1205 gives "12.05" and 5 gives
// "0.05". Expects an amount of zero or more.
std::string MinorUnitsText(std::int64_t minor_units) {
  return base::Format("%lld.%02lld", static_cast<long long>(minor_units / 100),
                      static_cast<long long>(minor_units % 100));
}

// Local time to the second, followed by a number from 100 to 998 that sets apart references made
// within the same second. The suffix keeps three digits, so the length does not vary. Each thread
// has its own generator, so no lock is needed here.
std::string NewPaystackReference() {
  thread_local std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<int> suffix(100, 998);
  const platform::TLocalTime now = platform::NowLocal();
  return base::Format("MERCH_%04d%02d%02d%02d%02d%02d_%d", now.year, now.month, now.day, now.hour, now.minute,
                      now.second, suffix(generator));
}

// An empty opener is replaced by OpenInBrowser, so CreatePaypalOrder can call opener_ without
// testing it.
TPayments::TPayments(TZarvikManager& manager, TBrowserOpener opener)
    : manager_(manager), opener_(opener ? std::move(opener) : TBrowserOpener(OpenInBrowser)) {}

// Tries a prompt on the customer's phone first and falls back to a hosted checkout page when there
// is no phone, hostedOnly is set or Paystack does not accept the prompt. Success means only that
// the payment was started; VerifyPaystack tells whether it was paid.
TRouteAnswer TPayments::ChargePaystack(const Json& request) {
  std::string secret;
  std::string currency;
  {
    auto guard = manager_.Lock();
    const Json settings = LoadIntegrations(manager_);
    secret = TextOf(settings, "paystackSecretKey");
    currency = base::UpperAscii(TextOf(settings, "paystackCurrency", "KES"));
  }
  // The "KES" fallback above covers a missing setting; this line covers one saved as blank text.
  if (currency.empty()) currency = "KES";
  if (secret.empty())
    return Refuse(422,
                  "Card and M-Pesa payments through Paystack are not set up: enter the Paystack secret key (it starts "
                  "with sk_live_ or sk_test_) under System › Integrations, Customer payments.");

  const double amount = AmountOf(request, "amount");
  const std::string phone = messaging::InternationalPhone(TextOf(request, "phone"));
  std::string email = TextOf(request, "email", settings::kPaystackPlaceholderEmail);
  // Also catches a blank address, which TextOf returns as empty instead of using its fallback.
  if (email.find('@') == std::string::npos) email = settings::kPaystackPlaceholderEmail;
  const std::string description = TextOf(request, "description", manager_.AppName() + " Customer Payment");
  // Both attempts below send this one reference and the answer returns it, so VerifyPaystack is
  // asked the same way whichever attempt went through.
  const std::string reference = NewPaystackReference();
  if (auto refused = CheckAmount(amount, "Enter a payment amount greater than zero.")) return std::move(*refused);
  const std::int64_t minor = ToMinorUnits(amount);
  const std::string authorization = "Authorization: Bearer " + secret;

  if (!FlagOf(request, "hostedOnly") && !phone.empty()) {
    Json mobile = Json::object();
    mobile["phone"] = phone;
    mobile["provider"] = "mpesa";
    Json metadata = Json::object();
    metadata["description"] = description;
    metadata["app_slug"] = manager_.AppSlug();
    Json body = Json::object();
    body["email"] = email;
    body["amount"] = minor;
    body["currency"] = currency;
    body["reference"] = reference;
    body["mobile_money"] = mobile;
    body["metadata"] = metadata;
    const TOutboundResult result = HttpRequest(
        GatewayRequest("POST", ServiceUrl("paystack", "/charge"), JsonText(body), "application/json", authorization),
        messaging::ProviderLimits());
    // No return on failure: a refused or unanswered prompt drops through to the checkout page, and
    // its cause is not reported.
    if (StatusTrue(ParsedObject(result))) {
      Json answer = Json::object();
      answer["ok"] = true;
      answer["reference"] = reference;
      answer["phone"] = phone;
      answer["amount"] = MoneyValue(minor);
      answer["message"] = "M-Pesa STK prompt sent to customer (" + phone + "). Watching for confirmation...";
      return {200, std::move(answer)};
    }
  }

  Json body = Json::object();
  body["email"] = email;
  body["amount"] = minor;
  body["currency"] = currency;
  body["reference"] = reference;
  const Json initialized =
      ParsedObject(HttpRequest(GatewayRequest("POST", ServiceUrl("paystack", "/transaction/initialize"), JsonText(body),
                                              "application/json", authorization),
                               messaging::ProviderLimits()));
  const auto data = initialized.is_object() ? initialized.find("data") : initialized.end();
  const std::string checkout =
      data != initialized.end() && data->is_object() ? BrowserUrl(TextOf(*data, "authorization_url")) : "";
  // Acceptance alone is not enough: without an address that BrowserUrl lets through, the customer
  // would have nowhere to pay.
  if (StatusTrue(initialized) && !checkout.empty()) {
    Json answer = Json::object();
    answer["ok"] = true;
    answer["fallback_checkout"] = true;
    answer["reference"] = reference;
    answer["authorization_url"] = checkout;
    answer["message"] = "Paystack checkout link ready. Watching live for customer payment confirmation...";
    return {200, std::move(answer)};
  }
  return Refuse(502,
                "Paystack rejected customer charge initiation. Check your Merchant Paystack Secret Key and currency.");
}

// Asks Paystack about one reference and changes nothing there, so it can be repeated freely.
TRouteAnswer TPayments::VerifyPaystack(const std::string& raw_reference) {
  const std::string reference = base::Trim(raw_reference);
  if (reference.empty()) return RefuseUnpaid(422, "Missing reference.");
  std::string secret;
  {
    auto guard = manager_.Lock();
    secret = TextOf(LoadIntegrations(manager_), "paystackSecretKey");
  }
  if (secret.empty()) return RefuseUnpaid(422, "Merchant Paystack Secret Key not configured.");

  const TOutboundResult result =
      HttpRequest(GatewayRequest("GET", ServiceUrl("paystack", "/transaction/verify/" + UrlEncode(reference)), "", "",
                                 "Authorization: Bearer " + secret),
                  messaging::ProviderLimits());
  const Json parsed = ParsedObject(result);
  const auto data = parsed.is_object() ? parsed.find("data") : parsed.end();
  // Covers a failed request as well as an answer without transaction data; both read as "not paid
  // yet" rather than as an error.
  if (data == parsed.end() || !data->is_object()) return Pending();

  const std::string status = base::LowerAscii(TextOf(*data, "status", "pending"));
  const auto amount = data->find("amount");
  // Paystack reports subunits as an integer, so 150050 is answered as 1500.5; a missing amount or
  // one of another type is answered as 0.
  const std::int64_t minor = amount != data->end() && amount->is_number_integer() ? amount->get<std::int64_t>() : 0;
  Json answer = Json::object();
  answer["ok"] = true;
  // Only "success" counts as paid; any other state is passed on as text for the page to show.
  answer["paid"] = status == "success";
  answer["status"] = status;
  answer["reference"] = reference;
  answer["amount"] = MoneyValue(minor);
  answer["gateway_response"] = TextOf(*data, "gateway_response");
  return {200, std::move(answer)};
}

// Creates an order and returns the link where the buyer approves it. No money moves at this point:
// after approval VerifyPaypalOrder must be called, as that is where the capture happens.
TRouteAnswer TPayments::CreatePaypalOrder(const Json& request) {
  const double amount = AmountOf(request, "amountUsd");
  const std::string description = TextOf(request, "description", manager_.AppName() + " Customer Payment");
  // Checked before the settings are read and before the network is used, so a bad amount costs no
  // token request.
  if (auto refused = CheckAmount(amount, "Enter a valid USD amount greater than 0.")) return std::move(*refused);
  const std::int64_t cents = ToMinorUnits(amount);

  TPaypalAccount account;
  {
    auto guard = manager_.Lock();
    const Json settings = LoadIntegrations(manager_);
    account.client_id = TextOf(settings, "paypalClientId");
    account.secret = TextOf(settings, "paypalClientSecret");
    // Anything other than "sandbox", a misspelled mode included, selects the live service.
    // VerifyPaypalOrder must choose by the same rule, or it would look for the order in the wrong
    // environment.
    account.service =
        base::LowerAscii(TextOf(settings, "paypalMode", "live")) == "sandbox" ? "paypal-sandbox" : "paypal";
  }
  if (account.client_id.empty() || account.secret.empty())
    return Refuse(422,
                  "PayPal is not set up: enter the PayPal client ID and client secret under System › Integrations, "
                  "Customer payments.");

  const TToken token = PaypalToken(account);
  if (!token.error.empty()) return Refuse(502, token.error);

  Json amount_object = Json::object();
  amount_object["currency_code"] = "USD";
  // PayPal takes the value as decimal text, so 1250 cents is sent as "12.50", not as a
  // floating-point number.
  amount_object["value"] = MinorUnitsText(cents);
  Json unit = Json::object();
  unit["description"] = description;
  unit["amount"] = amount_object;
  Json context = Json::object();
  context["shipping_preference"] = "NO_SHIPPING";
  context["user_action"] = "PAY_NOW";
  Json body = Json::object();
  body["intent"] = "CAPTURE";
  body["purchase_units"] = Json::array({unit});
  body["application_context"] = context;
  const TOutboundResult result =
      HttpRequest(GatewayRequest("POST", ServiceUrl(account.service, "/v2/checkout/orders"), JsonText(body),
                                 "application/json", "Authorization: Bearer " + token.token),
                  messaging::ProviderLimits());
  if (!result.ok) return Refuse(502, "Could not create PayPal order.");

  const Json order = ParsedObject(result);
  const std::string id = order.is_object() ? TextOf(order, "id") : "";
  std::string approve;
  const auto links = order.is_object() ? order.find("links") : order.end();
  if (links != order.end() && links->is_array()) {
    for (const Json& link : *links) {
      // The contains() test must come before the lookup: link is const, and operator[] on a const
      // object requires the key to exist.
      if (!link.is_object() || !link.contains("rel") || link["rel"] != "approve") continue;
      // Only an http(s) address is offered to the page and the browser.
      approve = BrowserUrl(TextOf(link, "href"));
      break;
    }
  }
  // Both parts are needed: the id to verify the order later, the link for the buyer to approve it.
  if (id.empty() || approve.empty())
    return Refuse(502, "PayPal did not return an approval link. Verify your Merchant PayPal credentials.");
  if (FlagOf(request, "openBrowser")) opener_(approve);

  Json answer = Json::object();
  answer["ok"] = true;
  answer["orderId"] = id;
  answer["approve_url"] = approve;
  answer["amountUsd"] = MoneyValue(cents);
  answer["message"] = "PayPal checkout opened ($" + MinorUnitsText(cents) + " USD). Watching live for confirmation...";
  return {200, std::move(answer)};
}

// Returns the mutex shared by all requests now checking this order. The map holds weak references,
// so an entry expires once the last request lets go, and expired ones are swept on each call,
// which keeps the map from growing with every order ever seen. captures_mutex_ covers the map work
// only and is released before the caller waits for the order's own lock.
std::shared_ptr<std::mutex> TPayments::CaptureLock(const std::string& order_id) {
  std::lock_guard<std::mutex> guard(captures_mutex_);
  for (auto it = capture_locks_.begin(); it != capture_locks_.end();)
    it = it->second.expired() ? capture_locks_.erase(it) : std::next(it);
  // operator[] adds an empty entry for an unknown order; its lock() gives null, and the entry is
  // filled below.
  std::shared_ptr<std::mutex> lock = capture_locks_[order_id].lock();
  if (!lock) {
    lock = std::make_shared<std::mutex>();
    capture_locks_[order_id] = lock;
  }
  return lock;
}

// Reads the order and, once the buyer has approved it, captures the money, so this check is what
// completes the payment. When the token or the first read fails it answers pending, and the next
// call starts afresh.
TRouteAnswer TPayments::VerifyPaypalOrder(const std::string& raw_order_id) {
  const std::string order_id = base::Trim(raw_order_id);
  if (order_id.empty()) return RefuseUnpaid(422, "Missing orderId.");
  TPaypalAccount account;
  {
    auto guard = manager_.Lock();
    const Json settings = LoadIntegrations(manager_);
    account.client_id = TextOf(settings, "paypalClientId");
    account.secret = TextOf(settings, "paypalClientSecret");
    account.service =
        base::LowerAscii(TextOf(settings, "paypalMode", "live")) == "sandbox" ? "paypal-sandbox" : "paypal";
  }
  if (account.client_id.empty() || account.secret.empty())
    return RefuseUnpaid(200, "Merchant PayPal credentials not configured.");

  const TToken token = PaypalToken(account);
  if (!token.error.empty()) return Pending();
  const std::string authorization = "Authorization: Bearer " + token.token;
  const std::string order_url = ServiceUrl(account.service, OrderPath(order_id));
  // nullopt means the request failed; the fallback stands in when an answer arrived without a
  // readable status. The two callers differ in what they do with a failure: the first answers
  // pending, the second keeps the status it had.
  auto read_status = [&](const std::string& fallback) -> std::optional<std::string> {
    const TOutboundResult result =
        HttpRequest(GatewayRequest("GET", order_url, "", "", authorization), messaging::ProviderLimits());
    if (!result.ok) return std::nullopt;
    const Json order = ParsedObject(result);
    return order.is_object() ? base::UpperAscii(TextOf(order, "status", fallback)) : fallback;
  };
  const std::optional<std::string> read = read_status("PENDING");
  if (!read) return Pending();
  std::string status = *read;

  if (status == "APPROVED") {
    // The shared pointer is declared before the guard so that it is destroyed after it; the mutex
    // must outlive its own unlocking. Waiting here blocks only requests for this same order.
    const std::shared_ptr<std::mutex> lock = CaptureLock(order_id);
    std::lock_guard<std::mutex> one_capture(*lock);
    std::string known;
    {
      std::lock_guard<std::mutex> guard(captures_mutex_);
      // Looked up after the order's lock is held: a request that read APPROVED and then waited
      // finds the result of the one before it and does not capture again.
      const auto found = captured_.find(order_id);
      if (found != captured_.end()) known = found->second;
    }
    if (!known.empty()) {
      status = known;
    } else {
      const TOutboundResult result =
          HttpRequest(GatewayRequest("POST", order_url + "/capture", "{}", "application/json", authorization),
                      messaging::ProviderLimits());
      const Json capture = ParsedObject(result);
      if (AlreadyCaptured(capture)) {
        // Captured by an earlier request: the order itself tells the outcome.
        status = read_status(status).value_or(status);
      } else if (capture.is_object()) {
        // A capture answer without a status leaves APPROVED in place, as does a failed capture
        // request. The answer is then unpaid, and the next check tries the capture again.
        status = base::UpperAscii(TextOf(capture, "status", status));
      }
      // Only a completed capture is remembered; storing any other status would make later checks
      // return it instead of trying again.
      if (status == "COMPLETED") {
        std::lock_guard<std::mutex> guard(captures_mutex_);
        if (captured_.size() >= kCapturedKept) captured_.clear();
        captured_[order_id] = status;
      }
    }
  }

  Json answer = Json::object();
  answer["ok"] = true;
  answer["paid"] = status == "COMPLETED";
  answer["status"] = base::LowerAscii(status);
  answer["reference"] = order_id;
  return {200, std::move(answer)};
}

// Connects the four routes to the payment methods. The handlers keep a reference to payments, so
// it must outlive the router's use of them, while the small answer helper is copied because it is
// local to this function. The routes ask for no lock from the router, since the methods take the
// manager's lock themselves and only while reading settings.
void RegisterPayments(net::TRouter& router, TPayments& payments) {
  auto answer = [](const TRouteAnswer& result, net::THttpResponse& response) {
    net::SendJSON(JsonText(result.body), result.status, response);
  };
  router.Add({"POST", "/api/zarvik/customer-paystack/charge", net::TStage::kSuite, net::TLockPolicy::kNone,
              [&payments, answer](const net::THttpRequest& request, net::THttpResponse& response) {
                answer(payments.ChargePaystack(ParseSuiteBody(request.body)), response);
              },
              /*max_body_bytes=*/0, net::TPermission::kCreateOrEdit});
  router.Add({"GET", "/api/zarvik/customer-paystack/verify", net::TStage::kSuite, net::TLockPolicy::kNone,
              [&payments, answer](const net::THttpRequest& request, net::THttpResponse& response) {
                answer(payments.VerifyPaystack(QueryParam(request.query, "reference")), response);
              },
              /*max_body_bytes=*/0, net::TPermission::kRead});
  router.Add({"POST", "/api/zarvik/customer-paypal/create", net::TStage::kSuite, net::TLockPolicy::kNone,
              [&payments, answer](const net::THttpRequest& request, net::THttpResponse& response) {
                answer(payments.CreatePaypalOrder(ParseSuiteBody(request.body)), response);
              },
              /*max_body_bytes=*/0, net::TPermission::kCreateOrEdit});
  router.Add({"GET", "/api/zarvik/customer-paypal/verify", net::TStage::kSuite, net::TLockPolicy::kNone,
              [&payments, answer](const net::THttpRequest& request, net::THttpResponse& response) {
                answer(payments.VerifyPaypalOrder(QueryParam(request.query, "orderId")), response);
              },
              /*max_body_bytes=*/0, net::TPermission::kRead});
}

}  // namespace apotrax::suite::payments
