// Integration settings: the mask, the save rules, masks sent back, the file's
// format and mode, and a scan of every suite answer for the secrets.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "suite/core/integrations.h"
#include "tests/suite/suite_fixture.h"

namespace apotrax::testing {
namespace {

// The value is trimmed and then measured. Below 16 characters the mask is a fixed eight asterisks,
// so it does not give away the length either; from 16 on it is the first five, three dots and the
// last four.
TEST(SuiteIntegrations, a_mask_never_shows_a_short_secret_and_shows_five_and_four_from_sixteen) {
  struct Case {
    const char* value;
    const char* mask;
  };
  // The key with blanks around it trims to 24 characters, giving "sk_li" and "cdef". The last case
  // has 17 code points (six accented letters, ten x and a euro sign) in 25 bytes; cutting by bytes
  // would split a letter in the middle.
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"a", "********"},
      {"12345678", "********"},
      {"123456789", "********"},
      {"123456789012345", "********"},  // 15: never shown in part
      {"1234567890123456", "12345...3456"},
      {"  sk_live_0123456789abcdef  ", "sk_li...cdef"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9xxxxxxxxxx\xE2\x82\xAC",  // code points, not bytes
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9...xxx\xE2\x82\xAC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(suite::MaskSecret(c.value), c.mask);
    // The same function recognises its mask on the way back.
    EXPECT_EQ(suite::IsMaskOf(c.mask, c.value), *c.mask != '\0');
  }
  // One different final character is enough to make the text a new value instead of the mask.
  EXPECT_FALSE(suite::IsMaskOf("sk_li...cdeX", "sk_live_0123456789abcdef"));
  EXPECT_FALSE(suite::IsMaskOf("", ""));
}

// The key name alone decides, as the function is given nothing else. The seven names here are
// samples: the route tests below find "clientPassword" masked as well.
TEST(SuiteIntegrations, provider_settings_keys_that_hold_secrets) {
  for (const char* key : {"apiKey", "authToken", "apiSecret", "accessToken", "clientSecret", "password", "webhookKey"})
    EXPECT_TRUE(suite::IsSecretConfigKey(key)) << key;
  // These name an account or a sender without opening it. Were one of them taken for a secret, the
  // page would get a mask in place of a value the user needs to read.
  for (const char* key : {"username", "senderId", "accountSid", "fromNumber", "fromEmail", "fromName", "domain",
                          "phoneNumberId", "instanceUrl"})
    EXPECT_FALSE(suite::IsSecretConfigKey(key)) << key;
}

TEST(SuiteIntegrations, the_save_rules_trim_normalise_and_guard_secrets) {
  // Cases that expect a wrong or unoffered value to be passed over get their expected result from
  // these defaults, such as KES, POST_JSON, text, 80 and cups.
  Json stored = suite::DefaultIntegrations();
  stored["paystackSecretKey"] = "sk_live_0123456789abcdef";
  // The key has 24 characters, so its mask is "atsk_...fXYZ", the text one of the cases sends
  // back.
  stored["smsProviderConfig"] = {{"username", "shop"}, {"apiKey", "atsk_0123456789abcdefXYZ"}};
  struct Case {
    const char* name;
    const char* request;
    const char* key;
    // Held as JSON so that the kind is compared too: true and "true" are different results.
    Json expected;
  };
  // A provider config replaces the stored one as a whole, so sending only an empty apiKey also
  // drops the username; a mask inside it is swapped for the stored secret. Empty means different
  // things by place: a top-level secret sent empty is kept and needs its clear flag, while a
  // config secret sent empty is cleared. Switches differ as well: text for notifications ends up
  // on, a number for cloud sync ends up off.
  const Case cases[] = {
      {"currency upper-cased", R"({"paystackCurrency":"  usd "})", "paystackCurrency", "USD"},
      {"currency of the wrong kind", R"({"paystackCurrency":5})", "paystackCurrency", "KES"},
      {"room code upper-cased", R"({"syncRoomCode":" ab12 "})", "syncRoomCode", "AB12"},
      {"imei digits only", R"({"modemImei":" 35-209 90 0176 "})", "modemImei", "35209900176"},
      {"paypal mode lower-cased", R"({"paypalMode":" SandBox "})", "paypalMode", "sandbox"},
      {"method of the wrong kind", R"({"mspaceMethod":null})", "mspaceMethod", "POST_JSON"},
      {"blank endpoint restores the default", R"({"mspaceEndpoint":"  "})", "mspaceEndpoint",
       "https://api.mspace.co.ke/smsapi/v2/sendtext"},
      {"empty secret changes nothing", R"({"paystackSecretKey":"  "})", "paystackSecretKey",
       "sk_live_0123456789abcdef"},
      {"the mask sent back keeps the secret", R"({"paystackSecretKey":"sk_li...cdef"})", "paystackSecretKey",
       "sk_live_0123456789abcdef"},
      {"a new secret replaces it", R"({"paystackSecretKey":" sk_live_NEW "})", "paystackSecretKey", "sk_live_NEW"},
      {"clear flag wins over a new value", R"({"paystackSecretKey":"sk_live_NEW","clearPaystackSecret":true})",
       "paystackSecretKey", ""},
      {"a config that is not an object is ignored", R"({"smsProviderConfig":"oops"})", "smsProviderConfig",
       Json{{"username", "shop"}, {"apiKey", "atsk_0123456789abcdefXYZ"}}},
      {"a config sent back with its mask keeps the secret",
       R"({"smsProviderConfig":{"username":"shop2","apiKey":"atsk_...fXYZ","senderId":"SHOP"}})", "smsProviderConfig",
       Json{{"username", "shop2"}, {"apiKey", "atsk_0123456789abcdefXYZ"}, {"senderId", "SHOP"}}},
      {"a config secret sent empty is cleared", R"({"smsProviderConfig":{"apiKey":""}})", "smsProviderConfig",
       Json{{"apiKey", ""}}},
      {"switch of the wrong kind counts as on", R"({"notificationsEnabled":"no"})", "notificationsEnabled", true},
      {"cloud sync of the wrong kind counts as off", R"({"cloudSyncEnabled":1})", "cloudSyncEnabled", false},
      {"last sync cannot be set", R"({"lastCloudSyncAt":"2020-01-01"})", "lastCloudSyncAt", ""},
      {"printer language lower-cased", R"({"printerLanguage":" ESCPOS "})", "printerLanguage", "escpos"},
      {"a printer language not offered keeps the stored one", R"({"printerLanguage":"pcl"})", "printerLanguage",
       "text"},
      {"a paper width not offered keeps the stored one", R"({"paperWidth":"110"})", "paperWidth", "80"},
      {"a connection not offered keeps the stored one", R"({"printerConnection":"lpt"})", "printerConnection", "cups"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Changes are applied in place, so each case works on its own copy and cannot affect the next.
    Json copy = stored;
    suite::ApplyIntegrationChanges(copy, Json::parse(c.request));
    EXPECT_EQ(copy[c.key], c.expected);
  }
}

// CheckIntegrationChanges answers with an empty string when the request may be saved and with a
// reason when it may not. It needs the stored settings as well, because a request may carry only
// one end of the window.
TEST(SuiteIntegrations, reminder_keys_are_checked_before_anything_is_saved) {
  const Json stored = suite::DefaultIntegrations();
  struct Case {
    const char* request;
    bool accepted;
    const char* key;
    Json expected;  // the stored value after an accepted save
  };
  // Days run from 0 to 14 and may arrive as text, but are stored as a number; hours run from 0 to
  // 23. The request that sets only the start to 18 is refused against the stored end of 18,
  // whereas 0 to 23 passes because both ends come together. A switch of the wrong kind is no
  // reason to refuse: "yes" is accepted and stored as off.
  const Case cases[] = {
      {R"({"refillReminderDaysBefore":0})", true, "refillReminderDaysBefore", 0},
      {R"({"refillReminderDaysBefore":"14"})", true, "refillReminderDaysBefore", 14},
      {R"({"refillReminderDaysBefore":15})", false, "", nullptr},
      {R"({"refillReminderDaysBefore":-1})", false, "", nullptr},
      {R"({"refillReminderDaysBefore":2.5})", false, "", nullptr},
      {R"({"refillReminderDaysBefore":"two"})", false, "", nullptr},
      {R"({"refillReminderWindowStart":0,"refillReminderWindowEnd":23})", true, "refillReminderWindowEnd", 23},
      {R"({"refillReminderWindowEnd":24})", false, "", nullptr},
      {R"({"refillReminderWindowStart":18})", false, "", nullptr},  // the stored end is 18: an empty window
      {R"({"refillReminderWindowStart":12,"refillReminderWindowEnd":9})", false, "", nullptr},
      {R"({"refillReminderChannel":" WhatsApp "})", true, "refillReminderChannel", "whatsapp"},
      {R"({"refillReminderChannel":"modem"})", true, "refillReminderChannel", "modem"},
      {R"({"refillReminderChannel":"email"})", false, "", nullptr},
      {R"({"refillReminderChannel":1})", false, "", nullptr},
      {R"({"refillReminderTemplate":"  "})", true, "refillReminderTemplate", suite::kDefaultReminderTemplate},
      {R"({"refillReminderTemplate":5})", false, "", nullptr},
      {R"({"refillRemindersEnabled":true})", true, "refillRemindersEnabled", true},
      {R"({"refillRemindersEnabled":"yes"})", true, "refillRemindersEnabled", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const Json request = Json::parse(c.request);
    const std::string refused = suite::CheckIntegrationChanges(stored, request);
    EXPECT_EQ(refused.empty(), c.accepted) << refused;
    // A refused request is never applied, so its row needs no key or expected value.
    if (!c.accepted) continue;
    Json copy = stored;
    suite::ApplyIntegrationChanges(copy, request);
    EXPECT_EQ(copy[c.key], c.expected);
  }
  // A template of 481 characters is too long; unlike a blank one, which restores the default text,
  // it is refused.
  EXPECT_FALSE(suite::CheckIntegrationChanges(stored, {{"refillReminderTemplate", std::string(481, 'x')}}).empty());
}

// The save answer names what the card saved, in the words of the screens.
TEST(SuiteIntegrations, the_save_answer_says_what_was_saved) {
  // Several keys of one group are named once, as the three reminder keys show. A clear flag
  // belongs to the same group as the setting it clears.
  const struct {
    const char* request;
    const char* message;
  } cases[] = {
      {R"({"refillRemindersEnabled":true,"refillReminderChannel":"sms","refillReminderDaysBefore":2})",
       "Saved the settings for refill reminders."},
      {R"({"defaultPrinter":"Receipt_80","paperWidth":"58","modemPort":"/dev/ttyUSB0"})",
       "Saved the settings for the receipt printer and the GSM modem."},
      {R"({"syncRoomCode":"MJI","syncPasskey":"x","notificationsEnabled":false})",
       "Saved the settings for team sync and desktop notifications."},
      {R"({"etimsEnabled":true,"etimsPin":"P051234567X","clearEtimsConsumerSecret":true})",
       "Saved the settings for KRA eTIMS."},
      {R"({})", "Nothing was changed: the request held no setting."},
  };
  for (const auto& c : cases) EXPECT_EQ(suite::SavedIntegrationsMessage(Json::parse(c.request)), c.message);
}

// Runs a suite engine on an empty folder of its own with the clock pinned. The folder and the pin
// are members, so both are ready before SetUp starts the engine.
class SuiteIntegrationRoutes : public ::testing::Test {
 protected:
  SuiteIntegrationRoutes() : clock_({2026, 6, 15, 10, 30, 0}) {}
  void SetUp() override { engine = std::make_unique<TSuiteEngine>(base.Path()); }
  // The engine goes away here, while the folder it was started on and the clock pin still exist.
  void TearDown() override { engine.reset(); }

  TScopedEnv endpoints_{"ZARVIK_ENDPOINTS", std::nullopt};
  TTempFolder base;
  platform::TClockPin clock_;
  std::unique_ptr<TSuiteEngine> engine;
};

// Every secret field, each with a marker of its own long enough to be shown in part.
const std::vector<std::pair<std::string, std::string>> kSecretFields = {
    {"paystackSecretKey", "SKPAY-secret-marker-0001-paystack"},
    {"paypalClientSecret", "SKPPL-secret-marker-0002-paypal"},
    {"mspaceApiKey", "SKMSP-secret-marker-0003-mspace"},
    {"syncPasskey", "SKSYN-secret-marker-0004-passkey"},
    {"smsProviderConfig.apiKey", "SKSMS-secret-marker-0005-sms-apikey"},
    {"smsProviderConfig.authToken", "SKSMS-secret-marker-0006-sms-token"},
    {"smsProviderConfig.apiSecret", "SKSMS-secret-marker-0007-sms-secret"},
    {"emailProviderConfig.apiKey", "SKEML-secret-marker-0008-email-key"},
    {"waProviderConfig.accessToken", "SKWAP-secret-marker-0009-wa-token"},
    {"waProviderConfig.authToken", "SKWAP-secret-marker-0010-wa-auth"},
    {"waProviderConfig.clientPassword", "SKWAP-secret-marker-0011-wa-pass"},
};

// Turns the field table into one save request. A name with a dot goes one level down:
// "smsProviderConfig.apiKey" splits at position 17 into the object and the key inside it.
Json SecretRequest() {
  Json request = Json::object();
  for (const auto& [field, marker] : kSecretFields) {
    const std::size_t dot = field.find('.');
    if (dot == std::string::npos) {
      request[field] = marker;
    } else {
      // Indexing creates the inner object on first use, so later fields of the same provider join
      // it.
      request[field.substr(0, dot)][field.substr(dot + 1)] = marker;
    }
  }
  // Ordinary values beside the secrets, to show that masking a config leaves its other fields
  // readable.
  request["smsProviderConfig"]["username"] = "shop";
  request["waProviderConfig"]["phoneNumberId"] = "1234";
  return request;
}

// The part of a marker its mask never shows.
std::string HiddenCore(const std::string& marker) {
  // Cuts the five leading and four trailing characters a mask may show. For the 33-character
  // Paystack marker this leaves the 24 characters "-secret-marker-0001-pays". The number inside
  // keeps the cores of different fields apart, so a match points to one field.
  return marker.substr(5, marker.size() - 9);
}

// Follows the secrets through a full round: saved whole, shown masked, sent back as masks and
// still whole in the file.
TEST_F(SuiteIntegrationRoutes, saved_secrets_are_stored_whole_in_a_private_file_and_shown_only_masked) {
  const Json saved = engine->CallJson("POST", "/api/zarvik/integrations", SecretRequest().dump());
  // The groups come in an order of their own, not that of the request: team sync is last although
  // its passkey precedes the SMS, e-mail and WhatsApp configs in the field table. The mspace key
  // counts as SMS.
  EXPECT_EQ(
      saved,
      Json::parse(
          R"({"ok":true,"message":"Saved the settings for Paystack payments, PayPal payments, SMS, e-mail, WhatsApp and team sync."})"));
  const std::string file = base.File("data/zarvik_integrations.json");
  struct stat info {};
  // Stops the test on failure, since the mode checked next would otherwise be read from an empty
  // struct.
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The designed format: the object as saved, two-space indentation, secrets whole.
  const Json stored = Json::parse(ReadFile(file));
  // Writing the parsed object out again must give the same bytes, so the indentation, the key
  // order and the final newline are all part of the format.
  EXPECT_EQ(ReadFile(file), stored.dump(2) + "\n");
  EXPECT_EQ(stored["paystackSecretKey"], "SKPAY-secret-marker-0001-paystack");
  EXPECT_EQ(stored["waProviderConfig"]["clientPassword"], "SKWAP-secret-marker-0011-wa-pass");
  EXPECT_EQ(stored["paystackCurrency"], "KES");  // keys not sent are left alone

  const Json in = engine->CallJson("GET", "/api/zarvik/info")["integrations"];
  // A top-level secret is reported through a flag and a mask under names of their own, and its own
  // key is left out, as the passkey shows.
  EXPECT_EQ(in["paystackSecretConfigured"], true);
  EXPECT_EQ(in["paystackSecretMask"], "SKPAY...tack");
  EXPECT_EQ(in["syncPasskeyConfigured"], true);
  EXPECT_FALSE(in.contains("syncPasskey"));
  // Inside a provider config the key keeps its name and the mask takes the place of the value.
  EXPECT_EQ(in["smsProviderConfig"],
            Json::parse(R"({"apiKey":"SKSMS...ikey","authToken":"SKSMS...oken","apiSecret":"SKSMS...cret",)"
                        R"("username":"shop"})"));
  EXPECT_EQ(in["waProviderConfig"]["clientPassword"], "SKWAP...pass");

  // The page sends back what it was shown: every secret stays.
  Json echo = in;
  // Top-level masks arrive under other names and must be moved to the keys a save reads, while the
  // provider configs already hold theirs in place. The passkey is not sent at all and must survive
  // through its absence.
  echo["paystackSecretKey"] = in["paystackSecretMask"];
  echo["paypalClientSecret"] = in["paypalSecretMask"];
  echo["mspaceApiKey"] = in["mspaceApiKeyMask"];
  engine->CallJson("POST", "/api/zarvik/integrations", echo.dump());
  const Json after = Json::parse(ReadFile(file));
  // Compares with the original markers, so a mask stored in place of a secret would show up under
  // the name of its field.
  for (const auto& [field, marker] : kSecretFields) {
    const std::size_t dot = field.find('.');
    const Json& value = dot == std::string::npos ? after[field] : after[field.substr(0, dot)][field.substr(dot + 1)];
    EXPECT_EQ(value, marker) << field;
  }
}

// Saves every secret first, then searches the body and headers of each answer for the part of each
// marker that no mask shows.
TEST_F(SuiteIntegrationRoutes, no_suite_answer_carries_a_secret) {
  engine->CallJson("POST", "/api/zarvik/integrations", SecretRequest().dump());
  // Accepts each message without showing it, so the notify calls below do not depend on a desktop.
  engine->Manager().SetDesktopNotifier([](const std::string&, const std::string&) { return true; });
  // Gives the two shell asset routes in the table a file each to serve.
  WriteFile(base.File("ui/zarvik-shell.js"), "window.shell = 1;\n");
  WriteFile(base.File("ui/zarvik-mobile-first.css"), "body{}\n");
  struct Call {
    const char* method;
    const char* path;
    std::string body;
  };
  // Besides the ordinary calls there are malformed JSON, an empty body, an unknown path and a
  // wrong method, because an error answer may quote its input. The info route is asked again at
  // the end, after the other calls have had their effect.
  const std::vector<Call> calls = {
      {"GET", "/api/zarvik/info", ""},
      {"POST", "/api/zarvik/integrations", SecretRequest().dump()},
      {"POST", "/api/zarvik/integrations", R"({"clearPaypalSecret":false,"paystackCurrency":"usd"})"},
      {"POST", "/api/zarvik/integrations", "{oops"},
      {"POST", "/api/zarvik/notify", R"({"title":"Test","body":"Channel check","force":true})"},
      {"POST", "/api/zarvik/notify", ""},
      {"GET", "/favicon.ico", ""},
      {"GET", "/app-icon.png", ""},
      {"GET", "/zarvik-shell.js", ""},
      {"GET", "/zarvik-mobile-first.css", ""},
      {"GET", "/api/zarvik/nothing-here", ""},
      {"PUT", "/api/zarvik/info", ""},
      {"GET", "/api/zarvik/info", ""},
  };
  for (const Call& call : calls) {
    const THttpAnswer answer = engine->Call(call.method, call.path, call.body);
    // An answer that never came holds no marker and would pass the scan unnoticed. The exact
    // status is left open, since some of these calls are meant to be refused.
    ASSERT_NE(answer.status, 0) << call.path;
    for (const auto& [field, marker] : kSecretFields) {
      // Searching for the whole marker would miss an answer that shows too much of it but not all;
      // the hidden middle catches that and still allows the mask itself.
      EXPECT_EQ(answer.body.find(HiddenCore(marker)), std::string::npos)
          << call.method << " " << call.path << " shows " << field << ": " << answer.body;
      for (const auto& [name, value] : answer.headers)
        EXPECT_EQ(value.find(HiddenCore(marker)), std::string::npos) << call.path << " header " << name;
    }
  }
  // Nor does the notifications list the page reads.
  const std::string notifications = ReadFile(base.File("data/zarvik_notifications.json"));
  // Read after the whole table has run, so entries left by the notify calls and the malformed save
  // are included.
  for (const auto& [field, marker] : kSecretFields)
    EXPECT_EQ(notifications.find(HiddenCore(marker)), std::string::npos) << field;
}

}  // namespace
}  // namespace apotrax::testing
