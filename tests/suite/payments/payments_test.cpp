// Customer payments through the engine's server, with Paystack and PayPal
// (live and sandbox) played by scripted fakes on loopback.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "suite/payments/payments.h"
#include "tests/suite/provider_fixture.h"

namespace apotrax::testing {
namespace {

using suite::payments::MinorUnitsText;
using suite::payments::ToMinorUnits;

const std::string kSecret = "sk_slbz_0aO06JoOblRCpobqI4wti5jx";
const std::string kPaypalSecret = "paypal-secret-XYZ987654";
// The token request must carry exactly this header. It changes with the client ID in SavePaypal
// and with the secret above.
const std::string kPaypalBasic = "Basic bWVyY2hhbnQtY2xpZW50OnBheXBhbC1zZWNyZXQtWFlaOTg3NjU0";
// Built from the program's name, so the expected request body follows a change of that constant.
const std::string kDescription = std::string(suite::kAppName) + " Customer Payment";

// An amount exactly between two subunits goes to the even one: 150.255 is 15025.5 subunits and
// becomes 15026, while 150.245 is 15024.5 and becomes 15024.
TEST(PaymentAmounts, kes_amounts_become_subunits_rounding_half_to_even_on_the_decimals) {
  // Rounding must work on the decimal digits, not on the binary value. 2.675 is stored slightly
  // below its decimal form, so rounding the stored value would give 267; the decimals give 267.5
  // and so 268. The sum 0.1 + 0.2 is stored slightly above 0.3 and must still give 30.
  const struct {
    double amount;
    long long minor;
  } cases[] = {
      {150.255, 15026},
      {150.245, 15024},
      {0.125, 12},
      {0.135, 14},
      {1.005, 100},
      {0.1 + 0.2, 30},
      {0.005, 0},
      {0.015, 2},
      {0.0051, 1},
      {12.3, 1230},
      {100, 10000},
      {2.675, 268},
      {99999999.995, 10000000000},
      {100000000, 10000000000},
      {1e-7, 0},
      {150.2549, 15025},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.amount);
    EXPECT_EQ(ToMinorUnits(c.amount), c.minor);
  }
  // The part after the point has two digits, so 5 becomes "0.05" and not "0.5".
  EXPECT_EQ(MinorUnitsText(1250), "12.50");
  EXPECT_EQ(MinorUnitsText(5), "0.05");
  EXPECT_EQ(MinorUnitsText(10000000000), "100000000.00");
}

// Adds the payment routes to the engine of ProviderTest and replaces the browser with a list of
// links. Tests save keys through the settings, script the gateways' answers by path, call the
// routes over HTTP and then inspect both the answer and the requests the fakes received.
class PaymentsTest : public ProviderTest {
 protected:
  void SetUp() override {
    Start([this](net::TRouter& router, suite::TZarvikManager& manager) {
      // The callback stands in for opening a browser. It runs on the server's thread, hence the
      // lock, and returns true as though the link had been opened.
      payments = std::make_unique<suite::payments::TPayments>(manager, [this](std::string_view url) {
        std::lock_guard<std::mutex> guard(opened_mutex);
        opened.emplace_back(url);
        return true;
      });
      // The routes get a reference to the object, so it must exist before they are registered and
      // outlive the server.
      suite::payments::RegisterPayments(router, *payments);
    });
  }
  // The engine goes first because its routes refer to the payments object; only after that may the
  // object go, and the base class cleans up last.
  void TearDown() override {
    engine.reset();
    payments.reset();
    ProviderTest::TearDown();
  }
  void SavePaystack() { SaveSettings({{"paystackSecretKey", kSecret}}); }
  // The client ID and secret stay the same in both modes; the mode alone decides which of the two
  // fakes should be called.
  void SavePaypal(const std::string& mode = "live") {
    SaveSettings({{"paypalClientId", "merchant-client"}, {"paypalClientSecret", kPaypalSecret}, {"paypalMode", mode}});
  }
  // The live and the sandbox service are separate fakes, so the token has to be scripted on the
  // one the test expects to be used.
  void ScriptToken(TFakeServer& server) {
    server.ScriptFor("/v1/oauth2/token", {.body = R"({"access_token":"A21-token","expires_in":3200})"});
  }

  std::unique_ptr<suite::payments::TPayments> payments;
  // The links handed to the browser so far (written on the server's thread).
  std::vector<std::string> Opened() {
    // Returns a copy made under the lock, so a test can compare it while the server's thread may
    // still add links.
    std::lock_guard<std::mutex> guard(opened_mutex);
    return opened;
  }
  std::mutex opened_mutex;
  std::vector<std::string> opened;
};

TEST_F(PaymentsTest, an_mpesa_prompt_is_charged_with_the_designed_request_and_amount) {
  SavePaystack();
  // The amount may arrive as a number or as text, as "99.5" does. The amount shown is the charged
  // one, so 150.255 is answered as 150.26, which is 15026 subunits.
  const struct {
    Json amount;
    long long minor;
    double shown;
  } cases[] = {{150.255, 15026, 150.26}, {150.245, 15024, 150.24}, {"99.5", 9950, 99.5}, {1, 100, 1.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.amount.dump());
    fake.ScriptFor("/charge", {.body = R"({"status":true,"data":{"status":"send_otp"}})"});
    // The phone number is written the local way; the blanks must go and the leading 0 becomes
    // +254. The email has no at sign, so the request to the gateway must carry the default address
    // instead.
    const auto [status, answer] = Call("POST", "/api/zarvik/customer-paystack/charge",
                                       {{"amount", c.amount}, {"phone", "0712 345 678"}, {"email", "no-at-sign"}});
    ASSERT_EQ(status, 200) << answer.dump();
    const std::string reference = answer["reference"];
    // The time in the reference is a constant, so the fixture has to run the engine with a fixed
    // clock. Only the last three digits vary, and they do not start with 0.
    EXPECT_TRUE(std::regex_match(reference, std::regex("MERCH_20260615103005_[1-9][0-9][0-9]"))) << reference;
    // The pattern alone would let 999 through; with this line the suffix ranges from 100 to 998.
    EXPECT_NE(reference, "MERCH_20260615103005_999");
    EXPECT_EQ(answer,
              Json({{"ok", true},
                    {"reference", reference},
                    {"phone", "+254712345678"},
                    {"amount", c.shown},
                    {"message", "M-Pesa STK prompt sent to customer (+254712345678). Watching for confirmation..."}}));
    const net::THttpRequest sent = fake.ReceivedAt("/charge").back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.Header("Authorization"), "Bearer " + kSecret);
    EXPECT_EQ(sent.Header("Content-Type"), "application/json");
    EXPECT_EQ(sent.Header("Accept"), "application/json");
    // The body is compared as text, so the order of its members counts as well as their values.
    // The amount is a whole number of subunits.
    EXPECT_EQ(sent.body,
              R"({"email":"customer@apotrax-pos.local","amount":)" + std::to_string(c.minor) +
                  R"(,"currency":"KES","reference":")" + reference +
                  R"(","mobile_money":{"phone":"+254712345678","provider":"mpesa"},"metadata":{"description":")" +
                  kDescription + R"(","app_slug":"apotrax-pos"}})");
  }
  // A charge answered with "send_otp" counts as a prompt that was sent, so no hosted checkout may
  // be opened beside it.
  EXPECT_TRUE(fake.ReceivedAt("/transaction/initialize").empty());
}

TEST_F(PaymentsTest, a_refused_or_skipped_prompt_falls_back_to_the_hosted_checkout_with_the_same_reference) {
  // The currency is saved with blanks and in lower case; the checkout request below must carry it
  // as "USD".
  SaveSettings({{"paystackSecretKey", kSecret}, {"paystackCurrency", " usd "}});
  const std::string checkout = R"({"status":true,"data":{"authorization_url":"https://checkout.example/abc"}})";
  // The field charged says whether the row may reach the charge request at all. The first four
  // rows try the prompt and fall back; the last two go straight to the hosted checkout. A status
  // of "true" as text does not count as success.
  const struct {
    const char* name;
    Json request;
    TScriptedAnswer charge;
    bool charged;
  } cases[] = {
      {"charge refused", {{"amount", 20}, {"phone", "0712345678"}}, {.body = R"({"status":false})"}, true},
      {"charge not JSON", {{"amount", 20}, {"phone", "0712345678"}}, {.body = "<html>busy</html>"}, true},
      {"charge status as text", {{"amount", 20}, {"phone", "0712345678"}}, {.body = R"({"status":"true"})"}, true},
      {"charge unreachable", {{"amount", 20}, {"phone", "0712345678"}}, {.close_without_answer = true}, true},
      {"hosted only", {{"amount", 20}, {"phone", "0712345678"}, {"hostedOnly", true}}, {}, false},
      {"no usable phone", {{"amount", 20}, {"phone", "call me"}}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake keeps the requests of earlier rows, so the count is taken before the call and
    // compared with the count after it.
    const size_t charges = fake.ReceivedAt("/charge").size();
    fake.ScriptFor("/charge", c.charge);
    fake.ScriptFor("/transaction/initialize", {.body = checkout});
    const auto [status, answer] = Call("POST", "/api/zarvik/customer-paystack/charge", c.request);
    ASSERT_EQ(status, 200) << answer.dump();
    const std::string reference = answer["reference"];
    EXPECT_EQ(answer,
              Json({{"ok", true},
                    {"fallback_checkout", true},
                    {"reference", reference},
                    {"authorization_url", "https://checkout.example/abc"},
                    {"message", "Paystack checkout link ready. Watching live for customer payment confirmation..."}}));
    EXPECT_EQ(fake.ReceivedAt("/charge").size(), charges + (c.charged ? 1 : 0));
    if (c.charged) {
      // The refused prompt and the checkout share one reference, so the reference in the answer is
      // the one to verify for both attempts.
      EXPECT_EQ(Parsed(fake.ReceivedAt("/charge").back().body)["reference"], reference);
    }
    const net::THttpRequest init = fake.ReceivedAt("/transaction/initialize").back();
    EXPECT_EQ(init.Header("Authorization"), "Bearer " + kSecret);
    EXPECT_EQ(init.body, R"({"email":"customer@apotrax-pos.local","amount":2000,"currency":"USD","reference":")" +
                             reference + R"("})");
  }

  // A link is passed on only when it is a web address, so the javascript: one is treated like a
  // missing link. Its raw string needs the delimiter j because the text contains a closing bracket
  // followed by a quote, which would end a plain one.
  const char* const refusals[] = {R"({"status":false})", R"({"status":true,"data":{}})",
                                  R"j({"status":true,"data":{"authorization_url":"javascript:alert(1)"}})j", "oops"};
  for (const char* refused : refusals) {
    SCOPED_TRACE(refused);
    fake.ScriptFor("/transaction/initialize", {.body = refused});
    // With hostedOnly the prompt is skipped, so the refusal comes from the checkout request alone.
    const auto [status, answer] =
        Call("POST", "/api/zarvik/customer-paystack/charge", {{"amount", 20}, {"hostedOnly", true}});
    // A refusal by the gateway is answered with 502, while input or settings the engine itself
    // refuses give 422.
    EXPECT_EQ(status, 502);
    EXPECT_EQ(answer["error"],
              "Paystack rejected customer charge initiation. Check your Merchant Paystack Secret Key and currency.");
  }
}

TEST_F(PaymentsTest, missing_keys_and_unusable_amounts_are_refused_before_any_call) {
  // The amount is valid here, so the error can come only from the missing key.
  auto [status, answer] = Call("POST", "/api/zarvik/customer-paystack/charge", {{"amount", 10}});
  EXPECT_EQ(status, 422);
  EXPECT_EQ(answer["error"],
            "Card and M-Pesa payments through Paystack are not set up: enter the Paystack secret key (it starts with "
            "sk_live_ or sk_test_) under System › Integrations, Customer payments.");
  // Both providers are set up before the table, so the rows fail on their amounts and not on
  // missing keys.
  SavePaystack();
  SavePaypal();
  // The check applies to the rounded amount: 0.004 is 0.4 subunits, which rounds to 0 and is
  // refused as zero. The boolean true is not taken as the number 1.
  const struct {
    const char* route;
    Json request;
    const char* error;
  } cases[] = {
      {"/api/zarvik/customer-paystack/charge", Json::object(), "Enter a payment amount greater than zero."},
      {"/api/zarvik/customer-paystack/charge", {{"amount", 0}}, "Enter a payment amount greater than zero."},
      {"/api/zarvik/customer-paystack/charge", {{"amount", -5}}, "Enter a payment amount greater than zero."},
      {"/api/zarvik/customer-paystack/charge", {{"amount", "ten"}}, "Enter a payment amount greater than zero."},
      {"/api/zarvik/customer-paystack/charge", {{"amount", 0.004}}, "Enter a payment amount greater than zero."},
      {"/api/zarvik/customer-paystack/charge", {{"amount", 1e12}}, "Enter an amount no larger than 100,000,000."},
      {"/api/zarvik/customer-paypal/create", {{"amountUsd", 0}}, "Enter a valid USD amount greater than 0."},
      {"/api/zarvik/customer-paypal/create", {{"amountUsd", true}}, "Enter a valid USD amount greater than 0."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    std::tie(status, answer) = Call("POST", c.route, c.request);
    EXPECT_EQ(status, 422);
    EXPECT_EQ(answer, Json({{"ok", false}, {"error", c.error}}));
  }
  // Only the secret is cleared and the client ID stays saved, so this shows that one of the two is
  // not enough.
  SaveSettings({{"clearPaypalSecret", true}});
  std::tie(status, answer) = Call("POST", "/api/zarvik/customer-paypal/create", {{"amountUsd", 5}});
  EXPECT_EQ(status, 422);
  EXPECT_EQ(answer["error"],
            "PayPal is not set up: enter the PayPal client ID and client secret under System › Integrations, Customer "
            "payments.");
  // Covers the whole test: none of the refusals above may have sent a request to the gateway.
  EXPECT_TRUE(fake.Received().empty());
}

TEST_F(PaymentsTest, paystack_verification_reads_the_gateway_answer_and_doubts_become_pending) {
  // Even a refused check carries "paid": false, so a caller that looks at that member alone does
  // not take the refusal for a payment.
  auto [status, answer] = Call("GET", "/api/zarvik/customer-paystack/verify?reference=MERCH_1");
  EXPECT_EQ(status, 422);
  EXPECT_EQ(answer, Json({{"ok", false}, {"paid", false}, {"error", "Merchant Paystack Secret Key not configured."}}));
  SavePaystack();
  std::tie(status, answer) = Call("GET", "/api/zarvik/customer-paystack/verify?other=1");
  EXPECT_EQ(status, 422);
  EXPECT_EQ(answer, Json({{"ok", false}, {"paid", false}, {"error", "Missing reference."}}));

  // The short form without a reference is for a gateway answer with no usable data object. If
  // there is a data object but no status in it, the full form with six members is answered, also
  // as pending.
  const Json pending = {{"ok", true}, {"paid", false}, {"status", "pending"}};
  // The content decides, not the HTTP status: a 400 with a data object is still read. The
  // gateway's status is put into lower case, so "Success" counts as paid, and its 15026 subunits
  // are answered as 150.26.
  const struct {
    const char* name;
    TScriptedAnswer scripted;
    Json expected;
  } cases[] = {
      {"paid, status in any case",
       {.body = R"({"status":true,"data":{"status":"Success","amount":15026,"gateway_response":"Approved"}})"},
       {{"ok", true},
        {"paid", true},
        {"status", "success"},
        {"reference", "MERCH_1"},
        {"amount", 150.26},
        {"gateway_response", "Approved"}}},
      {"abandoned, gateway text that looks like JSON stays text",
       {.body = R"({"data":{"status":"abandoned","gateway_response":"\",\"paid\":true,\"x\":\""}})"},
       {{"ok", true},
        {"paid", false},
        {"status", "abandoned"},
        {"reference", "MERCH_1"},
        {"amount", 0.0},
        {"gateway_response", "\",\"paid\":true,\"x\":\""}}},
      {"no status yet",
       {.status = 400, .body = R"({"data":{}})"},
       {{"ok", true},
        {"paid", false},
        {"status", "pending"},
        {"reference", "MERCH_1"},
        {"amount", 0.0},
        {"gateway_response", ""}}},
      {"not JSON", {.content_type = "text/html", .body = "<h1>502</h1>"}, pending},
      {"no data object", {.body = R"({"status":false,"message":"Transaction reference not found"})"}, pending},
      {"unreachable", {.close_without_answer = true}, pending},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.ScriptFor("/transaction/verify/MERCH_1", c.scripted);
    std::tie(status, answer) = Call("GET", "/api/zarvik/customer-paystack/verify?reference=MERCH_1");
    EXPECT_EQ(status, 200);
    // Comparing the texts also fixes the order of the members and the form of the numbers, so a
    // missing amount has to appear as 0.0.
    EXPECT_EQ(answer.dump(), c.expected.dump());
    const net::THttpRequest sent = fake.ReceivedAt("/transaction/verify/MERCH_1").back();
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.body, "");
    EXPECT_EQ(sent.Header("Authorization"), "Bearer " + kSecret);
  }
  // The reference is percent-encoded in the gateway's path.
  fake.Script({.body = "{}"});
  // The ampersand ends the reference, since C belongs to another parameter. The slash has to be
  // encoded, or it would split the path into two parts.
  Call("GET", "/api/zarvik/customer-paystack/verify?reference=A/B&C");
  EXPECT_EQ(fake.Received().back().path, "/transaction/verify/A%2FB");
  // A reference made to look like more members stays one text member.
  const std::string forged = R"(x","paid":true,"y":")";
  fake.Script({.body = R"({"data":{"status":"abandoned"}})"});
  // Called directly, without the route, so the quotes and commas reach the method exactly as
  // written here.
  const suite::messaging::TRouteAnswer unpaid = payments->VerifyPaystack(forged);
  EXPECT_EQ(fake.Received().back().path, "/transaction/verify/x%22%2C%22paid%22%3Atrue%2C%22y%22%3A%22");
  // The answer is written out and parsed again, as a client would read it, so a quote left
  // unescaped in the reference would show.
  const Json reread = Parsed(unpaid.body.dump());
  EXPECT_EQ(reread["paid"], false);
  EXPECT_EQ(reread["reference"], forged);
  // The six are ok, paid, status, reference, amount and gateway_response. A member smuggled in
  // through the reference would raise the count.
  EXPECT_EQ(reread.size(), 6u);
}

TEST_F(PaymentsTest, a_paypal_order_is_created_after_a_token_with_the_designed_requests) {
  SavePaypal();
  ScriptToken(fake);
  // Two links are offered and the unwanted one comes first, so the approval link must be found by
  // its rel and not by its position.
  fake.ScriptFor(
      "/v2/checkout/orders",
      {.status = 201, .body = R"({"id":"5O190127TN364715T","links":[{"rel":"self","href":"https://x.example/self"},
                            {"rel":"approve","href":"https://www.paypal.example/checkoutnow?token=5O1"}]})"});
  // The description has blanks at both ends and quotes inside: the order must carry it trimmed,
  // with the quotes escaped.
  const auto [status, answer] = Call("POST", "/api/zarvik/customer-paypal/create",
                                     {{"amountUsd", 12.5}, {"description", R"( Pills "x" )"}, {"openBrowser", true}});
  ASSERT_EQ(status, 200) << answer.dump();
  EXPECT_EQ(answer.dump(), Json({{"ok", true},
                                 {"orderId", "5O190127TN364715T"},
                                 {"approve_url", "https://www.paypal.example/checkoutnow?token=5O1"},
                                 {"amountUsd", 12.5},
                                 {"message", "PayPal checkout opened ($12.50 USD). Watching live for confirmation..."}})
                               .dump());
  const net::THttpRequest token = fake.ReceivedAt("/v1/oauth2/token").at(0);
  EXPECT_EQ(token.method, "POST");
  // The token request identifies the merchant by ID and secret; the order request below uses the
  // token it returned, so the order of the two calls is fixed.
  EXPECT_EQ(token.Header("Authorization"), kPaypalBasic);
  EXPECT_EQ(token.Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(token.Header("Accept"), "application/json");
  EXPECT_EQ(token.body, "grant_type=client_credentials");
  const net::THttpRequest order = fake.ReceivedAt("/v2/checkout/orders").at(0);
  EXPECT_EQ(order.Header("Authorization"), "Bearer A21-token");
  EXPECT_EQ(order.Header("Content-Type"), "application/json");
  // The order carries the amount as text with two decimals, "12.50", although the route's own
  // answer gives the number 12.5.
  EXPECT_EQ(
      order.body,
      R"({"intent":"CAPTURE","purchase_units":[{"description":"Pills \"x\"","amount":{"currency_code":"USD","value":"12.50"}}],"application_context":{"shipping_preference":"NO_SHIPPING","user_action":"PAY_NOW"}})");
  EXPECT_EQ(Opened(), std::vector<std::string>{"https://www.paypal.example/checkoutnow?token=5O1"});
  // In live mode the sandbox service must not be called at all.
  EXPECT_TRUE(sandbox.Received().empty());

  // "Sandbox" in any case uses the sandbox service; any other mode the live one.
  SavePaypal("SandBox");
  ScriptToken(sandbox);
  sandbox.ScriptFor("/v2/checkout/orders", {.body = R"({"id":"S1","links":[{"rel":"approve","href":"http://s/a"}]})"});
  // The text "0.015" is 1.5 cents, which rounds to the even 2, so both the answer and the order
  // say 0.02.
  const auto [sandbox_status, sandbox_answer] =
      Call("POST", "/api/zarvik/customer-paypal/create", {{"amountUsd", "0.015"}});
  EXPECT_EQ(sandbox_status, 200);
  EXPECT_EQ(sandbox_answer["amountUsd"], 0.02);
  EXPECT_EQ(Parsed(sandbox.ReceivedAt("/v2/checkout/orders").at(0).body)["purchase_units"][0]["amount"]["value"],
            "0.02");
  SavePaypal("test");
  // The mode "test" is not "sandbox" and so goes to the live service. The count rises by one, so a
  // token is requested for this order too, although the first order was granted one there.
  const size_t live_tokens = fake.ReceivedAt("/v1/oauth2/token").size();
  Call("POST", "/api/zarvik/customer-paypal/create", {{"amountUsd", 1}});
  EXPECT_EQ(fake.ReceivedAt("/v1/oauth2/token").size(), live_tokens + 1);
  // The two later orders did not ask for the browser, so the link of the first is still the only
  // one opened.
  EXPECT_EQ(Opened().size(), 1u);
}

// One way in which creating an order fails, with the gateway's answers for both steps and the
// words the route must give for it.
struct TOrderFailure {
  const char* name;
  TScriptedAnswer token;
  std::optional<TScriptedAnswer> order;  // only a case whose token is granted reaches the order
  const char* error;
};

TEST_F(PaymentsTest, paypal_token_and_order_failures_answer_their_designed_words) {
  SavePaypal();
  // The table keeps pointers into this string, so it has to live as long as the cases.
  const std::string no_link = "PayPal did not return an approval link. Verify your Merchant PayPal credentials.";
  const TScriptedAnswer granted{.body = R"({"access_token":"t"})"};
  // The rel is matched exactly: "Approve" with a capital is no approval link. A missing order ID
  // gives the same error as a missing link, since the order could not be verified later without
  // it.
  const std::vector<TOrderFailure> cases = {
      {"token unreachable", {.close_without_answer = true}, std::nullopt, "Could not connect to PayPal OAuth2 server."},
      {"token not JSON",
       {.content_type = "text/html", .body = "<html/>"},
       std::nullopt,
       "Invalid PayPal token response."},
      {"token refused",
       {.status = 401, .body = R"({"error":"invalid_client"})"},
       std::nullopt,
       "PayPal rejected Merchant Client ID / Secret."},
      {"order unreachable", granted, TScriptedAnswer{.close_without_answer = true}, "Could not create PayPal order."},
      {"no approve link", granted,
       TScriptedAnswer{
           .body = R"({"id":"O1","links":[{"rel":"Approve","href":"https://a"},{"rel":"payer","href":"https://b"}]})"},
       no_link.c_str()},
      {"approve link that is not a web address", granted,
       TScriptedAnswer{.body = R"j({"id":"O1","links":[{"rel":"approve","href":"javascript:alert(1)"}]})j"},
       no_link.c_str()},
      {"no id", granted, TScriptedAnswer{.body = R"({"links":[{"rel":"approve","href":"https://a"}]})"},
       no_link.c_str()},
  };
  for (const TOrderFailure& c : cases) {
    SCOPED_TRACE(c.name);
    fake.ScriptFor("/v1/oauth2/token", c.token);
    // An answer that nobody fetches would stay queued and be served to a later row, so rows that
    // fail at the token leave the order unscripted.
    if (c.order) fake.ScriptFor("/v2/checkout/orders", *c.order);
    // The browser is requested in each row, which gives the final check its meaning: a failed
    // order must not open anything.
    const auto [status, answer] =
        Call("POST", "/api/zarvik/customer-paypal/create", {{"amountUsd", 3}, {"openBrowser", true}});
    EXPECT_EQ(status, 502);
    EXPECT_EQ(answer, Json({{"ok", false}, {"error", c.error}}));
  }
  EXPECT_TRUE(Opened().empty());
}

TEST_F(PaymentsTest, an_approved_order_is_captured_once_and_reported_paid) {
  // Missing PayPal credentials are answered with status 200 and "ok": false, unlike the Paystack
  // route, which answers 422 in the same situation.
  auto [status, answer] = Call("GET", "/api/zarvik/customer-paypal/verify?orderId=O1");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(answer, Json({{"ok", false}, {"paid", false}, {"error", "Merchant PayPal credentials not configured."}}));
  SavePaypal();
  // An empty order ID is treated as a missing one.
  std::tie(status, answer) = Call("GET", "/api/zarvik/customer-paypal/verify?orderId=");
  EXPECT_EQ(status, 422);
  EXPECT_EQ(answer, Json({{"ok", false}, {"paid", false}, {"error", "Missing orderId."}}));

  ScriptToken(fake);
  // PayPal takes the money of an approved order only when it is captured, so this state must lead
  // to a capture before the order counts as paid. The lower case checks that the state is compared
  // without regard to case.
  fake.ScriptFor("/v2/checkout/orders/O1", {.body = R"({"id":"O1","status":"approved"})"});
  fake.ScriptFor("/v2/checkout/orders/O1/capture", {.status = 201, .body = R"({"id":"O1","status":"COMPLETED"})"});
  const Json paid = {{"ok", true}, {"paid", true}, {"status", "completed"}, {"reference", "O1"}};
  std::tie(status, answer) = Call("GET", "/api/zarvik/customer-paypal/verify?orderId=O1");
  EXPECT_EQ(answer.dump(), paid.dump());
  const std::vector<net::THttpRequest> captures = fake.ReceivedAt("/v2/checkout/orders/O1/capture");
  ASSERT_EQ(captures.size(), 1u);
  EXPECT_EQ(captures[0].method, "POST");
  // The capture has no details to send, but it is declared as JSON and so carries an empty object.
  EXPECT_EQ(captures[0].body, "{}");
  EXPECT_EQ(captures[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(captures[0].Header("Authorization"), "Bearer A21-token");
  // The gateway still shows the order approved (its view lags): the result
  // of the capture already made is answered, and no second capture is sent.
  std::tie(status, answer) = Call("GET", "/api/zarvik/customer-paypal/verify?orderId=O1");
  EXPECT_EQ(answer.dump(), paid.dump());
  EXPECT_EQ(fake.ReceivedAt("/v2/checkout/orders/O1/capture").size(), 1u);

  // An order already completed is paid without a capture.
  fake.ScriptFor("/v2/checkout/orders/O2", {.body = R"({"status":"COMPLETED"})"});
  std::tie(status, answer) = Call("GET", "/api/zarvik/customer-paypal/verify?orderId=O2");
  EXPECT_EQ(answer["paid"], true);
  EXPECT_TRUE(fake.ReceivedAt("/v2/checkout/orders/O2/capture").empty());
}

TEST_F(PaymentsTest, a_capture_made_elsewhere_answers_the_orders_own_result) {
  SavePaypal();
  ScriptToken(fake);
  // The two answers are served in this order: the first leads to the capture, the second is what
  // the engine finds when it reads the order again.
  fake.ScriptFor("/v2/checkout/orders/O3", {.body = R"({"status":"APPROVED"})"});
  fake.ScriptFor("/v2/checkout/orders/O3", {.body = R"({"status":"COMPLETED"})"});
  fake.ScriptFor(
      "/v2/checkout/orders/O3/capture",
      {.status = 422, .body = R"({"name":"UNPROCESSABLE_ENTITY","details":[{"issue":"ORDER_ALREADY_CAPTURED"}]})"});
  const auto [status, answer] = Call("GET", "/api/zarvik/customer-paypal/verify?orderId=O3");
  EXPECT_EQ(answer.dump(), R"({"ok":true,"paid":true,"status":"completed","reference":"O3"})");
  // One read before the capture and one after it was refused. The refusal alone does not prove
  // payment; the order's own state does.
  EXPECT_EQ(fake.ReceivedAt("/v2/checkout/orders/O3").size(), 2u);
}

TEST_F(PaymentsTest, verify_requests_that_race_on_an_approved_order_capture_it_once) {
  SavePaypal();
  ScriptToken(fake);
  fake.ScriptFor("/v2/checkout/orders/O4", {.body = R"({"status":"APPROVED"})"});
  // The delay keeps the first capture open for 300 ms, so that the other requests arrive while it
  // is still running.
  fake.ScriptFor("/v2/checkout/orders/O4/capture",
                 {.body = R"({"status":"COMPLETED"})", .delay = std::chrono::milliseconds(300)});
  // Sized before the threads start, so the references they hold stay valid. Each thread writes to
  // its own element, and the elements are read after the join.
  std::vector<Json> answers(3);
  std::vector<std::thread> threads;
  for (Json& answer : answers)
    threads.emplace_back([this, &answer] {
      answer = Parsed(HttpGet(engine->Url("/api/zarvik/customer-paypal/verify?orderId=O4")).body);
    });
  for (std::thread& thread : threads) thread.join();
  // The requests that did not make the capture must also report the payment, not a pending state.
  for (const Json& answer : answers) EXPECT_EQ(answer["paid"], true) << answer.dump();
  EXPECT_EQ(fake.ReceivedAt("/v2/checkout/orders/O4/capture").size(), 1u);
}

// Each doubt must end as pending and not as an error, so that the customer's payment can be asked
// about again later.
TEST_F(PaymentsTest, paypal_doubts_are_pending_and_unpaid_states_are_reported_in_lower_case) {
  SavePaypal();
  const Json pending = {{"ok", true}, {"paid", false}, {"status", "pending"}};
  // When no token is granted or the order cannot be reached, the answer is the short pending form
  // without a reference.
  fake.ScriptFor("/v1/oauth2/token", {.status = 401, .body = R"({"error":"invalid_client"})"});
  auto [status, answer] = Call("GET", "/api/zarvik/customer-paypal/verify?orderId=O5");
  EXPECT_EQ(answer, pending);
  ScriptToken(fake);
  fake.ScriptFor("/v2/checkout/orders/O5", {.close_without_answer = true});
  std::tie(status, answer) = Call("GET", "/api/zarvik/customer-paypal/verify?orderId=O5");
  EXPECT_EQ(answer, pending);
  fake.ScriptFor("/v2/checkout/orders/O5", {.body = "not json"});
  std::tie(status, answer) = Call("GET", "/api/zarvik/customer-paypal/verify?orderId=O5");
  // Here the order request did get an answer, though an unreadable one, so the pending result
  // names the reference.
  EXPECT_EQ(answer.dump(), R"({"ok":true,"paid":false,"status":"pending","reference":"O5"})");
  fake.ScriptFor("/v2/checkout/orders/O5", {.body = R"({"status":"Payer_Action_Required"})"});
  std::tie(status, answer) = Call("GET", "/api/zarvik/customer-paypal/verify?orderId=O5");
  EXPECT_EQ(answer.dump(), R"({"ok":true,"paid":false,"status":"payer_action_required","reference":"O5"})");
  // Neither a doubt nor a state other than approved may start a capture.
  EXPECT_TRUE(fake.ReceivedAt("/v2/checkout/orders/O5/capture").empty());
}

TEST_F(PaymentsTest, no_secret_reaches_any_answer) {
  SavePaystack();
  SavePaypal();
  // Scripted without a path, so each gateway request of this test is refused with 401. That covers
  // the error answers, where request details could most easily slip into a message.
  fake.Script({.status = 401, .body = "denied"});
  std::string seen;
  // The answers are collected as raw text, so a secret would be found in any member, including one
  // the other tests do not look at.
  seen += RawAnswer("/api/zarvik/customer-paystack/charge", {{"amount", 5}, {"phone", "0712345678"}});
  seen += HttpGet(engine->Url("/api/zarvik/customer-paystack/verify?reference=R")).body;
  seen += RawAnswer("/api/zarvik/customer-paypal/create", {{"amountUsd", 5}});
  seen += HttpGet(engine->Url("/api/zarvik/customer-paypal/verify?orderId=O")).body;
  seen += HttpGet(engine->Url("/api/zarvik/info")).body;
  // Shows that the gateways were really called; without that, the secrets might not have been in
  // use and the searches below would prove nothing.
  ASSERT_FALSE(fake.Received().empty());
  EXPECT_EQ(seen.find(kSecret), std::string::npos);
  EXPECT_EQ(seen.find(kPaypalSecret), std::string::npos);
}

}  // namespace
}  // namespace apotrax::testing
