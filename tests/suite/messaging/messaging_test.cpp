// Messaging through the engine's server: MSpace in its three request forms,
// every SMS, e-mail and WhatsApp provider, the SMS log and provider requests,
// with each outside service played by one scripted fake on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "suite/messaging/messaging.h"
#include "suite/messaging/text.h"
#include "tests/suite/provider_fixture.h"

namespace apotrax::testing {
namespace {

using suite::messaging::DigitsOnly;
using suite::messaging::InternationalPhone;
using suite::messaging::XmlEscape;

const std::string kMspacePath = "/smsapi/v2/sendtext";
const std::string kMessage = R"(Take 2 "tabs" & rest)";
const std::string kMessageForm = "Take%202%20%22tabs%22%20%26%20rest";
const std::string kMessageJson = R"(Take 2 \"tabs\" & rest)";

TEST(MessagingText, international_phone_digits_and_xml_follow_the_designed_rules) {
  const struct {
    const char* input;
    const char* expected;
  } phones[] = {
      {"0712 345 678", "+254712345678"},     {"254712345678", "+254712345678"},     {"712345678", "+254712345678"},
      {"110 345 678", "+254110345678"},      {"+44 20 7946 0958", "+442079460958"}, {"no digits", ""},
      {"0712-345-678 ext", "+254712345678"}, {"812345678", "+812345678"},           {"", ""},
  };
  for (const auto& c : phones) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(InternationalPhone(c.input), c.expected);
  }
  EXPECT_EQ(DigitsOnly("+254 (712) 345-678"), "254712345678");
  EXPECT_EQ(XmlEscape(R"(a&b<c>"d"'e' &amp;)"), "a&amp;b&lt;c&gt;&quot;d&quot;&apos;e&apos; &amp;amp;");
  EXPECT_EQ(suite::messaging::BasicAuthorization("a", ""), "Authorization: Basic YTo=");
  EXPECT_EQ(suite::messaging::BasicAuthorization("ab", "c"), "Authorization: Basic YWI6Yw==");
  EXPECT_EQ(suite::messaging::FirstCharacters("\xC3\xBC\xC3\xBCx", 2), "\xC3\xBC\xC3\xBC");
}

class MessagingTest : public ProviderTest {
 protected:
  void SetUp() override {
    Start([](net::TRouter& router, suite::TZarvikManager& manager) {
      suite::messaging::RegisterMessaging(router, manager);
    });
  }
  void SaveMspace(const std::string& method) {
    SaveSettings({{"mspaceApiKey", "mspace-secret-key-0042"},
                  {"mspaceUsername", "duka bora"},
                  {"mspaceSenderId", "DUKA&CO"},
                  {"mspaceMethod", method}});
  }
  Json SmsLog() { return Parsed(ReadFile(base.File("data/zarvik_sms_log.json"))); }
};

TEST_F(MessagingTest, mspace_sends_each_of_its_three_request_forms_exactly) {
  const struct {
    const char* method;
    std::string http_method;
    std::string path;
    std::string content_type;
    std::string accept;
    bool apikey_header;
    std::string body;
  } cases[] = {
      {"POST_JSON", "POST", kMspacePath, "application/json", "application/json", true,
       R"({"username":"duka bora","senderId":"DUKA&CO","recipient":"+254712345678, 0722000111","message":")" +
           kMessageJson + R"("})"},
      {"post_xml", "POST", kMspacePath, "application/xml", "application/xml", true,
       "<sms><username>duka bora</username><senderId>DUKA&amp;CO</senderId><recipient>+254712345678, "
       "0722000111</recipient><message>Take 2 &quot;tabs&quot; &amp; rest</message></sms>"},
      // The recipients keep only digits, "+" and ","; every other value is
      // percent-encoded, so nothing typed can add a path segment.
      {"GET", "GET",
       kMspacePath + "/apikey=mspace-secret-key-0042/username=duka%20bora/senderId=DUKA%26CO/recipient=+254712345678," +
           "0722000111/message=" + kMessageForm,
       "", "application/json", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    SaveMspace(c.method);
    const size_t before = fake.Received().size();
    fake.Script({.body = R"({"message":[{"status":111}]})"});
    const auto [status, answer] =
        Call("POST", "/api/zarvik/sms/send", {{"recipients", "+254712345678, 0722000111"}, {"message", kMessage}});
    EXPECT_EQ(status, 200);
    EXPECT_EQ(answer["sentCount"], 1);
    const std::vector<net::THttpRequest> received = fake.Received();
    ASSERT_EQ(received.size(), before + 1);
    const net::THttpRequest& sent = received.back();
    EXPECT_EQ(sent.method, c.http_method);
    EXPECT_EQ(sent.path, c.path);
    EXPECT_EQ(sent.query, "");
    EXPECT_EQ(sent.Header("Content-Type"), c.content_type);
    EXPECT_EQ(sent.Header("Accept"), c.accept);
    EXPECT_EQ(sent.Header("User-Agent"), "ZarvikSuite/1.2.0 (linux64)");
    EXPECT_EQ(sent.HasHeader("apikey"), c.apikey_header);
    if (c.apikey_header) {
      EXPECT_EQ(sent.Header("apikey"), "mspace-secret-key-0042");
    }
    EXPECT_EQ(sent.body, c.body);
  }
}

TEST_F(MessagingTest, mspace_answers_are_read_as_designed_and_logged) {
  SaveMspace("POST_JSON");
  const struct {
    const char* name;
    TScriptedAnswer scripted;
    long status;
    Json expected;  // members of the answer that must match
    const char* log_status;
    const char* log_summary;
    int log_recipients;
  } cases[] = {
      {"two of three confirmed",
       {.body = R"({"message":[{"status":111,"recipient":"a"},{"status":222},{"status":111}]})"},
       200,
       {{"ok", true},
        {"channel", "mspace"},
        {"sentCount", 2},
        {"totalCount", 3},
        {"message", "MSpace Bulk SMS v2 dispatched: 2/3 recipient(s) confirmed (status 111)."}},
       "Sent (111)",
       "2/3 message(s) accepted by MSpace v2",
       3},
      {"none confirmed (status as text does not count)",
       {.body = R"({"message":[{"status":"111"},"x"]})"},
       200,
       {{"ok", false}, {"sentCount", 0}, {"totalCount", 2}},
       "Rejected",
       "0/2 message(s) accepted by MSpace v2",
       2},
      {"not JSON",
       {.content_type = "text/plain", .body = "queued \"ok\"</b>"},
       200,
       {{"ok", true}, {"channel", "mspace"}, {"message", "Message sent via MSpace."}, {"raw", "queued \"ok\"</b>"}},
       "Dispatched",
       "MSpace response received",
       1},
      {"JSON without a message array",
       {.body = R"({"message":"accepted"})"},
       200,
       {{"ok", true}, {"raw", R"({"message":"accepted"})"}},
       "Dispatched",
       "MSpace response received",
       1},
      {"refused",
       {.status = 401, .body = R"({"error":"bad key"})"},
       502,
       {{"ok", false},
        {"httpStatus", 401},
        {"error", "Could not send via MSpace (error 401). Check your Username, Secret Key, and Sender ID."}},
       "Failed (HTTP 401)",
       "Check endpoint URL, lowercase apikey header, username & senderId.",
       1},
      {"unreachable",
       {.close_without_answer = true},
       502,
       {{"ok", false}, {"httpStatus", 0}},
       "Failed (HTTP 0)",
       "Check endpoint URL, lowercase apikey header, username & senderId.",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.Script(c.scripted);
    const auto [status, answer] =
        Call("POST", "/api/zarvik/sms/send", {{"recipient", "0712345678"}, {"message", "Hi"}});
    EXPECT_EQ(status, c.status);
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(answer[key], value) << key;
    const Json entry = SmsLog()[0];
    EXPECT_EQ(entry.dump(), Json({{"createdAt", "2026-06-15 10:30:05"},
                                  {"channel", "MSpace Bulk SMS v2"},
                                  {"recipients", c.log_recipients},
                                  {"status", c.log_status},
                                  {"summary", c.log_summary}})
                                .dump());
  }
  // The parsed MSpace answer travels back as a value of its own.
  fake.Script({.body = R"({"message":[{"status":111,"note":"x\",\"ok\":false"}]})"});
  const auto [status, answer] = Call("POST", "/api/zarvik/sms/send", {{"recipient", "0712"}, {"message", "Hi"}});
  EXPECT_EQ(answer["mspaceResponse"]["message"][0]["note"], "x\",\"ok\":false");
  EXPECT_EQ(answer["ok"], true);
}

TEST_F(MessagingTest, a_long_bulk_confirmation_is_read_whole_and_one_past_the_bound_still_counts_as_sent) {
  SaveMspace("POST_JSON");
  // What MSpace confirms for 3,000 recipients: over 256 KiB.
  Json confirmed = Json::array();
  for (int i = 0; i < 3000; ++i)
    confirmed.push_back({{"status", 111},
                         {"recipient", "2547" + std::to_string(10000000 + i)},
                         {"messageId", "MSG-" + std::to_string(900000000 + i)},
                         {"note", "Queued for delivery"}});
  const std::string bulk = Json{{"message", confirmed}}.dump();
  ASSERT_GT(bulk.size(), 256u << 10);
  fake.Script({.body = bulk});
  long status = 0;
  Json answer;
  std::tie(status, answer) = Call("POST", "/api/zarvik/sms/send", {{"recipient", "0712"}, {"message", "Offer"}});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(answer["sentCount"], 3000);

  fake.Script({.body = std::string(suite::messaging::kProviderAnswerBytes + 1, ' ')});
  std::tie(status, answer) = Call("POST", "/api/zarvik/sms/send", {{"recipient", "0712"}, {"message", "Offer"}});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["answerTooLong"], true);
  EXPECT_EQ(answer["message"], suite::messaging::kAnswerTooLongMessage);
  EXPECT_EQ(SmsLog()[0]["status"], "Sent (answer too long to read)");
}

TEST_F(MessagingTest, mspace_request_overrides_replace_the_stored_account_for_one_send) {
  SaveMspace("POST_JSON");
  fake.Script({.body = "OK"});
  Call("POST", "/api/zarvik/sms/send",
       {{"recipient", "0712"}, {"message", "Hi"}, {"mspaceApiKey", " other-key "}, {"mspaceMethod", "post_xml"}});
  ASSERT_EQ(fake.Received().size(), 1u);
  EXPECT_EQ(fake.Received()[0].Header("apikey"), "other-key");
  EXPECT_EQ(fake.Received()[0].Header("Content-Type"), "application/xml");
  // An empty override counts: it empties the sender id, so nothing is sent.
  const auto [status, answer] =
      Call("POST", "/api/zarvik/sms/send", {{"recipient", "0712"}, {"message", "Hi"}, {"mspaceSenderId", ""}});
  EXPECT_EQ(status, 422);
  EXPECT_EQ(answer["error"], "Enter the MSpace username, API key and sender ID under Messages › Providers, SMS.");
  EXPECT_EQ(fake.Received().size(), 1u);
}

TEST_F(MessagingTest, sends_that_cannot_go_are_refused_before_any_call) {
  const struct {
    const char* route;
    Json request;
    long status;
    const char* error;
  } cases[] = {
      {"/api/zarvik/sms/send",
       {{"recipient", " "}, {"message", "Hi"}},
       422,
       "Recipient phone number(s) and SMS message text are required."},
      {"/api/zarvik/sms/send",
       {{"recipient", "0712"}},
       422,
       "Recipient phone number(s) and SMS message text are required."},
      {"/api/zarvik/sms/send",
       {{"recipients", "0712"}, {"message", "Hi"}},
       422,
       "Enter the MSpace username, API key and sender ID under Messages › Providers, SMS."},
      {"/api/zarvik/sms/send",
       {{"recipients", "0712"}, {"message", "Hi"}, {"channel", " MODEM "}},
       502,
       "Sending SMS through a GSM modem is not available on this computer yet. Choose MSpace instead."},
      {"/api/zarvik/messaging/send", {{"recipient", "0712"}}, 422, "Enter recipient and message first."},
      {"/api/zarvik/messaging/send",
       {{"recipient", "0712"}, {"message", "Hi"}, {"channel", "fax"}},
       422,
       "Unknown messaging channel."},
      {"/api/zarvik/messaging/send",
       {{"recipient", "0712"}, {"message", "Hi"}, {"provider", "twilio"}},
       422,
       "SMS is not set up: choose the SMS provider and enter its details under Messages › Providers, SMS."},
      {"/api/zarvik/messaging/send",
       {{"recipient", "a@b.example"}, {"message", "Hi"}, {"channel", "Email"}},
       422,
       "E-mail is not set up: choose the e-mail provider and enter its details under Messages › Providers, E-mail."},
      {"/api/zarvik/messaging/send",
       {{"recipient", "0712"}, {"message", "Hi"}, {"channel", "whatsapp"}, {"provider", "meta_cloud"}},
       422,
       "WhatsApp is not set up: choose the WhatsApp provider and enter its details under Messages › Providers, "
       "WhatsApp."},
      {"/api/zarvik/provider-request",
       {{"providerName", " "}},
       422,
       "Enter the provider name you would like us to add."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    const auto [status, answer] = Call("POST", c.route, c.request);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["error"], c.error);
  }
  EXPECT_TRUE(fake.Received().empty());
}

TEST_F(MessagingTest, direct_whatsapp_opens_on_the_page_without_any_call) {
  const auto [status, answer] =
      Call("POST", "/api/zarvik/messaging/send", {{"channel", "whatsapp"}, {"recipient", "0712"}, {"message", "Hi"}});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(answer.dump(), R"({"ok":true,"directWa":true,"message":"Opening WhatsApp directly."})");
  EXPECT_TRUE(fake.Received().empty());
}

struct TProviderCase {
  const char* channel;
  const char* provider;
  std::string recipient;
  std::string path;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;  // must be present with these values
  std::vector<std::string> absent;                           // must not be sent
  std::string body;
  std::string sent_message;
  std::string failure_message;  // for HTTP 400
};

TEST_F(MessagingTest, every_provider_gets_its_exact_request_and_its_answer_is_read_as_designed) {
  SaveSettings({{"smsProviderConfig",
                 {{"username", "pharma"},
                  {"apiKey", "AT-KEY-1234567890"},
                  {"senderId", "APOTRAX"},
                  {"accountSid", "AC123"},
                  {"authToken", "tok-secret-999"},
                  {"fromNumber", "+15550001111"},
                  {"apiSecret", "vonage-secret-77"}}},
                {"emailProviderConfig",
                 {{"apiKey", "re_secret_key_123456"},
                  {"fromEmail", "shop@pharma.example"},
                  {"fromName", "Duka \"Bora\""},
                  {"domain", "mg.pharma.example"}}},
                {"waProviderConfig",
                 {{"phoneNumberId", "1098"},
                  {"accessToken", "EAAG-token-abcdef"},
                  {"accountSid", "AC123"},
                  {"authToken", "tok-secret-999"},
                  {"fromNumber", "+15550001111"},
                  {"instanceUrl", fake.Url("/instance42/messages/chat")}}}});
  const std::string sms_fail = " (code 400). Please check your settings.";
  const std::string email_fail = "Could not send email (code 400). Please check your email settings.";
  const std::string wa_fail = "Could not send WhatsApp message (code 400). Please check your settings.";
  const std::string json = "application/json";
  const std::string form = "application/x-www-form-urlencoded";
  const std::vector<TProviderCase> cases = {
      {"sms",
       "africastalking",
       "0712 345 678",
       "/version1/messaging",
       form,
       {{"apiKey", "AT-KEY-1234567890"}},
       {"Authorization"},
       "username=pharma&to=0712%20345%20678&message=" + kMessageForm + "&from=APOTRAX",
       "SMS sent via Africa's Talking!",
       "Could not send via Africa's Talking" + sms_fail},
      {"sms",
       "Twilio",
       "0712 345 678",
       "/2010-04-01/Accounts/AC123/Messages.json",
       form,
       {{"Authorization", "Basic QUMxMjM6dG9rLXNlY3JldC05OTk="}},
       {},
       "To=0712%20345%20678&From=%2B15550001111&Body=" + kMessageForm,
       "SMS sent via Twilio!",
       "Could not send via Twilio" + sms_fail},
      {"sms",
       "vonage",
       "+254 712-345-678",
       "/sms/json",
       json,
       {},
       {"Authorization", "apiKey"},
       R"({"api_key":"AT-KEY-1234567890","api_secret":"vonage-secret-77","from":"APOTRAX","to":"254712345678","text":")" +
           kMessageJson + R"("})",
       "SMS sent via Vonage!",
       "Could not send via Vonage" + sms_fail},
      {"sms",
       "clicksend",
       "0712 345 678",
       "/v3/sms/send",
       json,
       {{"Authorization", "Basic cGhhcm1hOkFULUtFWS0xMjM0NTY3ODkw"}},
       {},
       R"({"messages":[{"source":"zarvik","body":")" + kMessageJson + R"(","to":"0712 345 678"}]})",
       "SMS sent via ClickSend!",
       "Could not send via ClickSend" + sms_fail},
      {"email",
       "resend",
       "amina@example.com",
       "/emails",
       json,
       {{"Authorization", "Bearer re_secret_key_123456"}},
       {},
       R"({"from":"Duka \"Bora\" <shop@pharma.example>","to":["amina@example.com"],"subject":"Refill due","text":")" +
           kMessageJson + R"("})",
       "Email sent cleanly!",
       email_fail},
      {"email",
       "sendgrid",
       "amina@example.com",
       "/v3/mail/send",
       json,
       {{"Authorization", "Bearer re_secret_key_123456"}},
       {},
       R"({"personalizations":[{"to":[{"email":"amina@example.com"}]}],"from":{"email":"shop@pharma.example","name":"Duka \"Bora\""},"subject":"Refill due","content":[{"type":"text/plain","value":")" +
           kMessageJson + R"("}]})",
       "Email sent cleanly!",
       email_fail},
      {"email",
       "brevo",
       "amina@example.com",
       "/v3/smtp/email",
       json,
       {{"api-key", "re_secret_key_123456"}},
       {"Authorization"},
       R"({"sender":{"email":"shop@pharma.example","name":"Duka \"Bora\""},"to":[{"email":"amina@example.com"}],"subject":"Refill due","textContent":")" +
           kMessageJson + R"("})",
       "Email sent cleanly!",
       email_fail},
      {"email",
       "mailgun",
       "amina@example.com",
       "/v3/mg.pharma.example/messages",
       form,
       {{"Authorization", "Basic YXBpOnJlX3NlY3JldF9rZXlfMTIzNDU2"}},
       {},
       "from=Duka%20%22Bora%22%20%3Cshop%40pharma.example%3E&to=amina%40example.com&subject=Refill%20due&text=" +
           kMessageForm,
       "Email sent cleanly!",
       email_fail},
      {"email",
       "postmark",
       "amina@example.com",
       "/email",
       json,
       {{"X-Postmark-Server-Token", "re_secret_key_123456"}},
       {"Authorization"},
       R"({"From":"shop@pharma.example","To":"amina@example.com","Subject":"Refill due","TextBody":")" + kMessageJson +
           R"("})",
       "Email sent cleanly!",
       email_fail},
      {"whatsapp",
       "meta_cloud",
       "+254 712 345 678",
       "/v21.0/1098/messages",
       json,
       {{"Authorization", "Bearer EAAG-token-abcdef"}},
       {},
       R"({"messaging_product":"whatsapp","to":"254712345678","type":"text","text":{"body":")" + kMessageJson +
           R"("}})",
       "WhatsApp message sent!",
       wa_fail},
      {"whatsapp",
       "twilio_wa",
       "0712 345 678",
       "/2010-04-01/Accounts/AC123/Messages.json",
       form,
       {{"Authorization", "Basic QUMxMjM6dG9rLXNlY3JldC05OTk="}},
       {},
       "To=whatsapp%3A%2B0712345678&From=whatsapp%3A%2B15550001111&Body=" + kMessageForm,
       "WhatsApp message sent!",
       wa_fail},
      {"whatsapp",
       "twilio_wa",
       "whatsapp:+254712345678",
       "/2010-04-01/Accounts/AC123/Messages.json",
       form,
       {{"Authorization", "Basic QUMxMjM6dG9rLXNlY3JldC05OTk="}},
       {},
       "To=whatsapp%3A%2B254712345678&From=whatsapp%3A%2B15550001111&Body=" + kMessageForm,
       "WhatsApp message sent!",
       wa_fail},
      {"whatsapp",
       "ultramsg",
       "+254 712 345 678",
       "/instance42/messages/chat",
       json,
       {{"Authorization", "Bearer EAAG-token-abcdef"}},
       {},
       R"({"token":"EAAG-token-abcdef","to":"+254 712 345 678","body":")" + kMessageJson + R"("})",
       "WhatsApp message sent!",
       wa_fail},
  };
  for (const TProviderCase& c : cases) {
    SCOPED_TRACE(std::string(c.channel) + "/" + c.provider);
    const Json request = {{"channel", c.channel},
                          {"provider", c.provider},
                          {"recipient", c.recipient},
                          {"subject", "Refill due"},
                          {"message", kMessage}};
    // Success, then an error status, then a redirect with no place to go,
    // then no answer at all.
    const struct {
      TScriptedAnswer scripted;
      long status;
      std::string field;
      std::string text;
    } outcomes[] = {
        {{.content_type = "text/html", .body = "<html>queued</html>"}, 200, "message", c.sent_message},
        {{.status = 400, .body = R"({"error":"<b>bad</b>"})"}, 502, "error", c.failure_message},
        {{.status = 302, .body = ""}, 200, "message", c.sent_message},
    };
    for (const auto& outcome : outcomes) {
      const size_t before = fake.Received().size();
      fake.Script(outcome.scripted);
      const auto [status, answer] = Call("POST", "/api/zarvik/messaging/send", request);
      EXPECT_EQ(status, outcome.status);
      EXPECT_EQ(answer, Json({{"ok", outcome.status == 200}, {outcome.field, outcome.text}}));
      const std::vector<net::THttpRequest> received = fake.Received();
      ASSERT_EQ(received.size(), before + 1);
      const net::THttpRequest& sent = received.back();
      EXPECT_EQ(sent.method, "POST");
      EXPECT_EQ(sent.path, c.path);
      EXPECT_EQ(sent.Header("Accept"), "application/json");
      EXPECT_EQ(sent.Header("Content-Type"), c.content_type);
      for (const auto& [name, value] : c.headers) EXPECT_EQ(sent.Header(name), value) << name;
      for (const std::string& name : c.absent) EXPECT_FALSE(sent.HasHeader(name)) << name;
      EXPECT_EQ(sent.body, c.body);
    }
  }
  // The provider sends are not part of the SMS log.
  EXPECT_FALSE(std::filesystem::exists(base.File("data/zarvik_sms_log.json")));
}

TEST_F(MessagingTest, unreachable_oversized_and_unknown_providers_fail_with_their_designed_words) {
  SaveSettings({{"smsProviderConfig", {{"accountSid", "AC1"}, {"authToken", "t"}, {"fromNumber", "+1"}}},
                {"emailProviderConfig", {{"apiKey", "k"}, {"fromEmail", "a@b.example"}}}});
  const Json twilio = {{"provider", "twilio"}, {"recipient", "0712"}, {"message", "Hi"}};
  fake.Script({.close_without_answer = true});
  long status = 0;
  Json answer;
  std::tie(status, answer) = Call("POST", "/api/zarvik/messaging/send", twilio);
  EXPECT_EQ(status, 502);
  EXPECT_EQ(answer["error"], "Could not send via Twilio (code 0). Please check your settings.");
  // An answer beyond the provider bound: taken as sent when its status says
  // so (never "failed", which would invite a second send), else a failure.
  fake.Script({.body = std::string(suite::messaging::kProviderAnswerBytes + 1, 'x')});
  std::tie(status, answer) = Call("POST", "/api/zarvik/messaging/send", twilio);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(answer,
            (Json{{"ok", true}, {"answerTooLong", true}, {"message", suite::messaging::kAnswerTooLongMessage}}));
  fake.Script({.status = 500, .body = std::string(suite::messaging::kProviderAnswerBytes + 1, 'x')});
  std::tie(status, answer) = Call("POST", "/api/zarvik/messaging/send", twilio);
  EXPECT_EQ(status, 502);
  EXPECT_EQ(answer["error"], "Could not send via Twilio (code 500). Please check your settings.");

  const size_t calls = fake.Received().size();
  const struct {
    Json request;
    const char* error;
  } refused[] = {
      {{{"provider", "smoke-signals"}}, "Unsupported SMS provider."},
      {{{"provider", "vonage"}}, "Enter the Vonage API key and API secret under Messages › Providers, SMS."},
      {{{"provider", "clicksend"}}, "Enter the ClickSend username and API key under Messages › Providers, SMS."},
      {{{"provider", "africastalking"}},
       "Enter the Africa's Talking username and API key under Messages › Providers, SMS."},
      {{{"channel", "email"}, {"provider", "pigeon"}}, "Choose Resend, SendGrid, Brevo, Mailgun, or Postmark."},
      // The key and sender address are present, so the missing domain is what is reported.
      {{{"channel", "email"}, {"provider", "mailgun"}}, "Enter your Mailgun domain."},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.request.dump());
    Json request = c.request;
    request["recipient"] = "0712";
    request["message"] = "Hi";
    std::tie(status, answer) = Call("POST", "/api/zarvik/messaging/send", request);
    EXPECT_EQ(status, 422);
    EXPECT_EQ(answer["error"], c.error);
  }
  SaveSettings({{"emailProviderConfig", {{"apiKey", ""}, {"fromEmail", "a@b.example"}, {"domain", "d"}}},
                {"waProviderConfig", {{"accessToken", "x"}}}});
  const struct {
    Json request;
    const char* error;
  } missing[] = {
      {{{"channel", "email"}, {"provider", "mailgun"}},
       "Enter the e-mail provider's API key and from e-mail under Messages › Providers, E-mail."},
      {{{"channel", "whatsapp"}, {"provider", "meta_cloud"}},
       "Enter the WhatsApp Cloud API phone number ID and access token under Messages › Providers, WhatsApp."},
      {{{"channel", "whatsapp"}, {"provider", "twilio_wa"}},
       "Enter the Twilio WhatsApp account SID, auth token and from number under Messages › Providers, WhatsApp."},
      {{{"channel", "whatsapp"}, {"provider", "ultramsg"}},
       "Enter the UltraMsg instance link and access token under Messages › Providers, WhatsApp."},
      {{{"channel", "whatsapp"}, {"provider", "carrier-pigeon"}}, "Unsupported WhatsApp provider."},
  };
  for (const auto& c : missing) {
    SCOPED_TRACE(c.request.dump());
    Json request = c.request;
    request["recipient"] = "0712";
    request["message"] = "Hi";
    std::tie(status, answer) = Call("POST", "/api/zarvik/messaging/send", request);
    EXPECT_EQ(status, 422);
    EXPECT_EQ(answer["error"], c.error);
  }
  EXPECT_EQ(fake.Received().size(), calls);
}

TEST_F(MessagingTest, an_africas_talking_sandbox_user_is_sent_to_the_sandbox_host) {
  SaveSettings(
      {{"smsProvider", "africastalking"}, {"smsProviderConfig", {{"username", " SandBox "}, {"apiKey", "k"}}}});
  sandbox.Script({.status = 201, .body = "{}"});
  const auto [status, answer] = Call("POST", "/api/zarvik/messaging/send", {{"recipient", "0712"}, {"message", "Hi"}});
  EXPECT_EQ(status, 200);
  ASSERT_EQ(sandbox.Received().size(), 1u);
  EXPECT_EQ(sandbox.Received()[0].body, "username=SandBox&to=0712&message=Hi");
  EXPECT_TRUE(fake.Received().empty());
}

TEST_F(MessagingTest, the_stored_provider_choice_applies_and_mspace_serves_the_sms_channel) {
  SaveMspace("GET");
  fake.Script({.body = "OK"});
  long status = 0;
  Json answer;
  std::tie(status, answer) = Call("POST", "/api/zarvik/messaging/send", {{"recipient", "0712 345"}, {"message", "Hi"}});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(answer["message"], "Message sent via MSpace.");
  EXPECT_EQ(SmsLog()[0]["status"], "Dispatched");

  SaveSettings({{"emailProvider", " PostMark "}, {"emailProviderConfig", {{"apiKey", "k"}, {"fromEmail", "a@b.c"}}}});
  fake.Script({.body = "{}"});
  std::tie(status, answer) =
      Call("POST", "/api/zarvik/messaging/send", {{"channel", "email"}, {"recipient", "x@y.z"}, {"message", "Hi"}});
  EXPECT_EQ(status, 200);
  const net::THttpRequest sent = fake.Received().back();
  EXPECT_EQ(sent.path, "/email");
  EXPECT_EQ(Parsed(sent.body)["Subject"], std::string(suite::kAppName) + " Notification");
}

TEST_F(MessagingTest, the_sms_log_keeps_the_newest_fifty_entries) {
  for (int i = 1; i <= 51; ++i)
    suite::messaging::AppendSmsLog(*manager, "Test", "Sent", "entry " + std::to_string(i), i);
  const Json log = SmsLog();
  ASSERT_EQ(log.size(), 50u);
  EXPECT_EQ(log.front()["summary"], "entry 51");
  EXPECT_EQ(log.back()["summary"], "entry 2");
  // A log file that is not an array starts again from empty.
  WriteFile(base.File("data/zarvik_sms_log.json"), R"({"not":"a list"})");
  suite::messaging::AppendSmsLog(*manager, "Test", "Sent", "fresh", 1);
  EXPECT_EQ(SmsLog().size(), 1u);
  const auto [status, info] = Call("GET", "/api/zarvik/info");
  EXPECT_EQ(info["smsLogs"][0]["summary"], "fresh");
  // A summary quoting a long answer is cut at a character boundary, so the
  // log stays small whatever a provider answered.
  std::string long_summary = "Failed: ";
  while (long_summary.size() < 100000) long_summary += "\u00fc";  // two bytes each
  suite::messaging::AppendSmsLog(*manager, "Test", "Failed", long_summary, 1);
  const std::string kept = SmsLog().front()["summary"].get<std::string>();
  EXPECT_LE(kept.size(), suite::messaging::kSmsSummaryMaxBytes + 3);
  EXPECT_EQ(kept.substr(0, 8), "Failed: ");
  EXPECT_EQ(kept.substr(kept.size() - 3), "\u2026");
  EXPECT_EQ(kept[kept.size() - 4], '\xbc');  // the last kept letter is whole
}

TEST_F(MessagingTest, a_provider_request_is_filed_as_a_support_ticket) {
  fake.ScriptFor("/api/suite/support-ticket", {.body = R"({"ok":true,"ticket_ref":"T-9"})"});
  const auto [status, answer] = Call(
      "POST", "/api/zarvik/provider-request",
      {{"providerName", " Celcom "}, {"country", "Kenya"}, {"contact", "0712 345 678"}, {"notes", "Cheaper rates"}});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(answer.dump(), R"({"ok":true,"synced":true,"ticketRef":"T-9"})");
  const std::vector<net::THttpRequest> sent = fake.ReceivedAt("/api/suite/support-ticket");
  ASSERT_EQ(sent.size(), 1u);
  const Json ticket = Parsed(sent[0].body);
  EXPECT_EQ(ticket["name"], std::string(suite::kAppName) + " User");
  EXPECT_EQ(ticket["phone"], "0712 345 678");
  EXPECT_EQ(ticket["email"], "providers@zarvik.example");
  EXPECT_EQ(ticket["subject"], "[PROVIDER REQUEST] SMS: Celcom (Kenya)");
  EXPECT_EQ(ticket["message"],
            "Channel: SMS | Provider: Celcom | Region: Kenya | Contact: 0712 345 678 | Notes: Cheaper rates");

  Call("POST", "/api/zarvik/provider-request",
       {{"channel", "Email"}, {"providerName", "Zoho"}, {"contact", "me@shop.example"}, {"businessName", "Duka"}});
  const Json second = Parsed(fake.ReceivedAt("/api/suite/support-ticket").back().body);
  EXPECT_EQ(second["name"], "Duka");
  EXPECT_EQ(second["email"], "me@shop.example");
  EXPECT_EQ(second["subject"], "[PROVIDER REQUEST] Email: Zoho");
}

TEST_F(MessagingTest, no_secret_reaches_an_answer_the_sms_log_or_the_info) {
  const std::vector<std::string> secrets = {"mspace-secret-key-0042", "AT-KEY-1234567890", "tok-secret-999"};
  SaveMspace("POST_JSON");
  SaveSettings({{"smsProviderConfig",
                 {{"accountSid", "AC123"},
                  {"authToken", "tok-secret-999"},
                  {"fromNumber", "+1"},
                  {"username", "u"},
                  {"apiKey", "AT-KEY-1234567890"}}}});
  std::string seen;
  for (const TScriptedAnswer& scripted :
       {TScriptedAnswer{.status = 401, .body = "denied"}, TScriptedAnswer{.body = "plain"},
        TScriptedAnswer{.body = R"({"message":[{"status":111}]})"}}) {
    fake.Script(scripted);
    seen += RawAnswer("/api/zarvik/sms/send", {{"recipient", "0712"}, {"message", "Hi"}});
    for (const char* provider : {"twilio", "africastalking", "clicksend"})
      seen +=
          RawAnswer("/api/zarvik/messaging/send", {{"provider", provider}, {"recipient", "0712"}, {"message", "Hi"}});
  }
  seen += ReadFile(base.File("data/zarvik_sms_log.json"));
  seen += HttpGet(engine->Url("/api/zarvik/info")).body;
  ASSERT_FALSE(seen.empty());
  for (const std::string& secret : secrets) EXPECT_EQ(seen.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace apotrax::testing

namespace apotrax::testing {
namespace {

// A modem sender plugged into the route gets the send the settings or the
// request choose for the modem, and its answer is the route's answer.
class ModemSeamTest : public ProviderTest {
 protected:
  void SetUp() override {
    Start([this](net::TRouter& router, suite::TZarvikManager& manager) {
      suite::messaging::RegisterMessaging(
          router, manager,
          [this](const std::string& port, const Json& settings, const std::string& recipients,
                 const std::string& message) {
            std::lock_guard<std::mutex> lock(sends_mutex);  // called on the server's thread
            sends.push_back({port, recipients, message, settings.value("modemPort", "")});
            Json body = {{"ok", true}, {"channel", "modem"}, {"sentCount", 1}};
            return suite::messaging::TRouteAnswer{200, body};
          });
    });
  }
  std::vector<std::vector<std::string>> Sends() {
    std::lock_guard<std::mutex> lock(sends_mutex);
    return sends;
  }
  std::mutex sends_mutex;
  std::vector<std::vector<std::string>> sends;
};

TEST_F(ModemSeamTest, the_modem_channel_reaches_the_plugged_sender_and_nothing_else) {
  SaveSettings({{"defaultSmsChannel", "modem"}, {"modemPort", "/dev/ttyUSB0"}});
  auto [status, answer] = Call("POST", "/api/zarvik/sms/send", {{"recipient", "0712, 0722"}, {"message", " Hi "}});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(answer["sentCount"], 1);
  std::tie(status, answer) =
      Call("POST", "/api/zarvik/sms/send", {{"recipient", "0733"}, {"message", "Hi"}, {"modemPort", " /dev/ttyACM1 "}});
  const std::vector<std::vector<std::string>> expected = {{"", "0712, 0722", "Hi", "/dev/ttyUSB0"},
                                                          {"/dev/ttyACM1", "0733", "Hi", "/dev/ttyUSB0"}};
  EXPECT_EQ(Sends(), expected);
  EXPECT_TRUE(fake.Received().empty());
}

}  // namespace
}  // namespace apotrax::testing
