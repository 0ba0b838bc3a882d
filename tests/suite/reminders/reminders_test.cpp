// Refill reminders through the engine's server and its real store: which
// refills are reminded (due dates, days before, overdue ones, phones, the
// "no reminders" mark, closed refills), the send window on a pinned clock,
// one reminder per refill and due date across passes, retries of failed
// sends, "remind now", the channels, and the step of the background pass.
// Every outside service is one scripted fake on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "store/database.h"
#include "store/reminders.h"
#include "suite/messaging/messaging.h"
#include "suite/messaging/text.h"
#include "suite/reminders/reminders.h"
#include "tests/suite/provider_fixture.h"

namespace apotrax::testing {
namespace {

// Tests filter the fake's calls by this path, so calls to other services do not disturb their
// counts of texts sent.
const std::string kMspacePath = "/smsapi/v2/sendtext";
// This key and the next one share their middle part, and the channel test searches answers and the
// log for that part. Change it in one place and that search would pass without proving anything.
const std::string kMspaceKey = "MSPACE-reminder-secret-key-0042";
const std::string kProviderKey = "ATSK-reminder-secret-key-0077";

// The patient's name holds a placeholder on purpose. It must come out as typed, which shows that
// filled-in values are not scanned again. A repeated {patient} is filled both times, and the
// unknown {other} stays in the text.
TEST(ReminderText, the_template_fills_every_placeholder_once_and_dates_read_as_patients_write_them) {
  const suite::reminders::TReminderFields fields{.patient = "Amina {phone}",
                                                 .medicine = "Metformin 500mg",
                                                 .date = "17 Jun 2026",
                                                 .outlet = "Duka",
                                                 .phone = "0700"};
  EXPECT_EQ(suite::reminders::FillTemplate("{patient}|{medicine}|{date}|{outlet}|{phone}|{patient}|{other}", fields),
            "Amina {phone}|Metformin 500mg|17 Jun 2026|Duka|0700|Amina {phone}|{other}");
  EXPECT_EQ(suite::reminders::PatientDate("2026-06-17"), "17 Jun 2026");
  EXPECT_EQ(suite::reminders::PatientDate("2026-12-01"), "1 Dec 2026");
  // Text that is not a date comes back unchanged, so an odd due date still gives a readable
  // message.
  EXPECT_EQ(suite::reminders::PatientDate("soon"), "soon");
  for (const char* good : {"+254712345678", "+442079460958"}) EXPECT_TRUE(suite::reminders::IsReminderPhone(good));
  // In order: empty, too few digits (5), no leading plus, and too many digits (16, one more than
  // the 15 an international number may have).
  for (const char* bad : {"", "+12345", "254712345678", "+1234567890123456"})
    EXPECT_FALSE(suite::reminders::IsReminderPhone(bad)) << bad;
}

// Builds its own engine instead of calling Start, because the reminders object needs the store and
// the pharmacy lock, which are at hand only inside the registration callback. It also puts a
// movable clock over the base's fixed one, so tests step through windows and retry delays without
// waiting.
class RemindersTest : public ProviderTest {
 protected:
  RemindersTest() : moving_clock_([this] { return Now(); }) {}

  // The manager must exist before the engine, since the callback dereferences it. The callback in
  // turn creates the reminders object before registering the routes that refer to it. The business
  // file supplies the outlet name and phone that the first test expects in the message text.
  void SetUp() override {
    manager =
        std::make_unique<suite::TZarvikManager>(suite::kAppSlug, suite::kAppName, base.Path(), 0, pool, scheduler);
    engine = std::make_unique<TInProcessEngine>(
        base.Path(), api::TServerOptions::Defaults(), [this](net::TRouter& router, store::TApotraxDB& db) {
          suite::RegisterSuiteCore(router, *manager);
          reminders = std::make_unique<suite::reminders::TRefillReminders>(*manager, db, router.PharmacyLock());
          suite::reminders::RegisterReminders(router, *manager, *reminders);
        });
    WriteFile(base.File("data/zarvik_business.json"),
              R"({"businessName":"Duka Bora Pharmacy","phone":"0711 000 222"})");
  }
  // The engine goes first, so that no request can reach a route whose manager or reminders object
  // is gone. The manager goes before the reminders because its background pass runs their step.
  void TearDown() override {
    engine.reset();
    manager.reset();
    reminders.reset();
  }

  // The engine answers requests on threads of its own in this process, so the time is read and
  // changed under a mutex.
  platform::TLocalTime Now() {
    std::lock_guard<std::mutex> guard(clock_mutex_);
    return now_;
  }
  void SetNow(const platform::TLocalTime& now) {
    std::lock_guard<std::mutex> guard(clock_mutex_);
    now_ = now;
  }

  // Keys in extra replace the ones set here. Two days before is what makes 17 June the last due
  // date reached from 15 June. The send window is not set, so tests using this run with the
  // default hours.
  void SaveReminderSettings(Json extra = Json::object()) {
    Json settings = {{"mspaceApiKey", kMspaceKey},        {"mspaceUsername", "duka"},
                     {"mspaceSenderId", "DUKA"},          {"refillRemindersEnabled", true},
                     {"refillReminderChannel", "mspace"}, {"refillReminderDaysBefore", 2}};
    settings.update(extra);
    SaveSettings(settings);
  }
  // Goes through the engine's own route, so the phone is stored the way a user typed it. Returns
  // the new refill's id, or 0 if the answer has none.
  int AddRefill(const std::string& patient, const std::string& phone, const std::string& due,
                const std::string& status = "Active") {
    const auto [code, body] = Call("POST", "/api/refill",
                                   {{"patientName", patient},
                                    {"phone", phone},
                                    {"medicineName", "Amlodipine 5mg"},
                                    {"lastDispensed", "2026-05-16"},
                                    {"nextRefillDate", due},
                                    {"status", status}});
    EXPECT_EQ(code, 200) << body;
    return body.value("id", 0);
  }
  // The pass runs within the request, so the counts in the answer belong to this pass alone. A
  // pass that is switched off or outside the window also answers 200, with zero sent.
  Json Run() {
    const auto [code, body] = Call("POST", "/api/zarvik/refill-reminders/run", Json::object());
    EXPECT_EQ(code, 200) << body;
    return body;
  }
  // The recipients MSpace was asked to text so far, in order.
  std::vector<std::string> Texted() {
    std::vector<std::string> recipients;
    for (const net::THttpRequest& request : fake.ReceivedAt(kMspacePath))
      recipients.push_back(Parsed(request.body).value("recipient", ""));
    return recipients;
  }
  // One call is enough for a whole test, as the fake goes on giving this answer to later requests.
  // The SMS log shows status 111 as sent.
  void AnswerAccepted() { fake.Script({.body = R"({"message":[{"status":111}]})"}); }
  // The newest entry comes first: [0] is the latest attempt and [1] the one before it. The file is
  // read afresh on each call.
  Json SmsLog() { return Parsed(ReadFile(base.File("data/zarvik_sms_log.json"))); }

  std::unique_ptr<suite::reminders::TRefillReminders> reminders;

 private:
  std::mutex clock_mutex_;
  platform::TLocalTime now_{2026, 6, 15, 10, 30, 5};
  // Declared last because its callback reads the mutex and the time above, which must be built
  // before it and destroyed after it.
  platform::TClockPin moving_clock_;
};

TEST_F(RemindersTest, a_pass_reminds_open_refills_due_within_the_days_once_per_due_date) {
  AnswerAccepted();
  SaveReminderSettings();
  struct Case {
    const char* patient;
    const char* phone;
    const char* due;  // today is 2026-06-15, two days before
    const char* status;
    bool opt_out;
    const char* outcome;  // sent, noPhone, optedOut, or "" when not considered at all
  };
  // With today at 15 June the pass covers due dates from 8 June (seven days overdue) to 17 June
  // (two days ahead), both included, so 7 June and 18 June fall just outside. The last two rows
  // show that a closed status is recognised whatever its case or surrounding spaces.
  const Case cases[] = {
      {"Due today", "0712 000 001", "2026-06-15", "Active", false, "sent"},
      {"Due in two days", "0712 000 002", "2026-06-17", "Due for Refill", false, "sent"},
      {"Due in three days", "0712 000 003", "2026-06-18", "Active", false, ""},
      {"Overdue a week", "0712 000 004", "2026-06-08", "Active", false, "sent"},
      {"Overdue eight days", "0712 000 005", "2026-06-07", "Active", false, ""},
      {"No phone", "", "2026-06-16", "Active", false, "noPhone"},
      {"Short phone", "12345", "2026-06-16", "Active", false, "noPhone"},
      {"Opted out", "0712 000 008", "2026-06-16", "Active", true, "optedOut"},
      {"Completed", "0712 000 009", "2026-06-16", " completed ", false, ""},
      {"Stopped", "0712 000 010", "2026-06-16", "STOPPED", false, ""},
  };
  std::vector<std::string> expected_texted;
  int expected_skipped = 0;
  for (const Case& c : cases) {
    const int id = AddRefill(c.patient, c.phone, c.due, c.status);
    if (c.opt_out) {
      // The id is sent as a string here and as a number in other tests; the route takes both.
      const auto [code, body] =
          Call("POST", "/api/zarvik/refill-reminders/opt-out", {{"refillId", std::to_string(id)}, {"optOut", true}});
      EXPECT_EQ(code, 200) << body;
    }
    if (std::string(c.outcome) == "sent") expected_texted.push_back(suite::messaging::InternationalPhone(c.phone));
    // Refills that are closed or out of range are not counted as skipped, so the total is 3: two
    // without a usable phone and one opted out.
    if (std::string(c.outcome) == "noPhone" || std::string(c.outcome) == "optedOut") ++expected_skipped;
  }

  const Json first = Run();
  EXPECT_EQ(first["sent"], 3);
  EXPECT_EQ(first["failed"], 0);
  EXPECT_EQ(first["skipped"], expected_skipped);
  EXPECT_EQ(first["skippedBecause"], Json::parse(R"({"optedOut":1,"noPhone":2,"alreadyReminded":0,"retryLater":0})"));
  // Sent earliest due date first.
  std::sort(expected_texted.begin(), expected_texted.end());
  // Both lists are sorted because this check is about who was texted. The order is checked below
  // through the first message, which must be for the refill due on 8 June.
  std::vector<std::string> texted = Texted();
  std::sort(texted.begin(), texted.end());
  EXPECT_EQ(texted, expected_texted);
  EXPECT_EQ(Parsed(fake.ReceivedAt(kMspacePath)[0].body)["message"],
            "Hello Overdue a week, your Amlodipine 5mg refill is due on 8 Jun 2026. Please visit Duka Bora Pharmacy or "
            "call 0711 000 222.");

  // A second pass, and a pass the next day, send nothing again for those due dates.
  const Json second = Run();
  EXPECT_EQ(second["sent"], 0);
  EXPECT_EQ(second["skippedBecause"]["alreadyReminded"], 3);
  // The range moves on with the day to 9 June through 18 June. The refill due on 18 June comes in,
  // while the one due on 8 June drops out. That makes four texts in all: 3, then 0, then 1.
  SetNow({2026, 6, 16, 9, 0, 0});
  EXPECT_EQ(Run()["sent"], 1);  // only "Due in three days" has come within two days
  EXPECT_EQ(fake.ReceivedAt(kMspacePath).size(), 4u);

  // Each send is in the SMS log like any other MSpace send.
  const Json log = SmsLog();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0]["channel"], "MSpace Bulk SMS v2");
  EXPECT_EQ(log[0]["status"], "Sent (111)");
}

TEST_F(RemindersTest, nothing_leaves_outside_the_window_or_while_switched_off) {
  AnswerAccepted();
  AddRefill("Window patient", "0712 000 001", "2026-06-16");
  struct Case {
    int hour;
    bool enabled;
    bool in_window;
    int sent;
  };
  // The window is 8 to 18: from 08:00 up to 17:59.
  const Case cases[] = {
      {10, false, true, 0},  // off by default
      {7, true, false, 0},  {18, true, false, 0}, {23, true, false, 0}, {8, true, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hour);
    if (c.enabled) SaveReminderSettings();
    // Gives 10:59, 07:59, 18:59, 23:59 and finally 08:00, so the opening of the window is tested
    // on both sides, one minute apart.
    SetNow({2026, 6, 15, c.hour, c.hour == 8 ? 0 : 59, 0});
    const Json answer = Run();
    EXPECT_EQ(answer["enabled"], c.enabled);
    EXPECT_EQ(answer["inWindow"], c.in_window);
    EXPECT_EQ(answer["sent"], c.sent);
  }
  EXPECT_EQ(Texted(), std::vector<std::string>{"+254712000001"});

  // A window that never opens cannot be saved; the stored one stays.
  const THttpAnswer refused = HttpPost(engine->Url("/api/zarvik/integrations"),
                                       R"({"refillReminderWindowStart":19,"refillReminderWindowEnd":6})");
  EXPECT_EQ(refused.status, 422);
  // The test never posted a start hour, so the 8 also shows that saving writes the default into
  // the file.
  EXPECT_EQ(Parsed(ReadFile(base.File("data/zarvik_integrations.json")))["refillReminderWindowStart"], 8);
}

// The first attempt fails at 10:30:05. At 11:00:00, just under 30 minutes later, the refill is
// held back; at 11:31:00, just over an hour later, it is tried again and goes out.
TEST_F(RemindersTest, a_failed_send_is_retried_by_a_later_pass_and_a_sent_one_never) {
  SaveReminderSettings();
  AddRefill("Retry patient", "0712 000 001", "2026-06-16");
  fake.Script({.status = 500, .body = R"({"error":"<b>down</b>"})"});
  EXPECT_EQ(Run()["failed"], 1);
  // Too soon for another attempt.
  SetNow({2026, 6, 15, 11, 0, 0});
  EXPECT_EQ(Run()["skippedBecause"]["retryLater"], 1);
  EXPECT_EQ(fake.ReceivedAt(kMspacePath).size(), 1u);

  fake.Script({.body = R"({"message":[{"status":111}]})"});
  SetNow({2026, 6, 15, 11, 31, 0});
  EXPECT_EQ(Run()["sent"], 1);
  // Long past the retry delay, so what holds the refill back now is that it was sent, not that it
  // is too soon.
  SetNow({2026, 6, 15, 14, 0, 0});
  EXPECT_EQ(Run()["skippedBecause"]["alreadyReminded"], 1);
  EXPECT_EQ(fake.ReceivedAt(kMspacePath).size(), 2u);

  const auto [code, list] = Call("GET", "/api/zarvik/refill-reminders");
  ASSERT_EQ(code, 200);
  ASSERT_EQ(list["reminders"].size(), 1u);
  EXPECT_EQ(list["reminders"][0]["status"], "sent");
  // The retry reuses the same row, so there is one reminder with two attempts, and its sent time
  // is that of the success.
  EXPECT_EQ(list["reminders"][0]["attempts"], 2);
  EXPECT_EQ(list["reminders"][0]["sentAt"], "2026-06-15 11:31:00");
  EXPECT_EQ(list["refills"][0]["lastRemindedAt"], "2026-06-15 11:31:00");
  EXPECT_EQ(SmsLog()[1]["status"], "Failed (HTTP 500)");
}

TEST_F(RemindersTest, remind_now_sends_whatever_the_switch_and_window_and_says_why_it_cannot) {
  SaveSettings({{"mspaceApiKey", kMspaceKey},
                {"mspaceUsername", "duka"},
                {"mspaceSenderId", "DUKA"},
                {"refillReminderChannel", "mspace"}});  // reminders stay off
  AnswerAccepted();
  // Due 45 days ahead, far beyond what a pass would pick up: "remind now" does not look at the due
  // range either.
  const int ready = AddRefill("Ready patient", "0712 000 001", "2026-07-30");
  const int no_phone = AddRefill("No phone", "", "2026-06-16");
  const int opted = AddRefill("Opted out", "0712 000 003", "2026-06-16");
  const int closed = AddRefill("Closed", "0712 000 004", "2026-06-16", "Completed");
  Call("POST", "/api/zarvik/refill-reminders/opt-out", {{"refillId", opted}, {"optOut", true}});

  struct Case {
    Json body;
    long status;
    const char* error_part;
  };
  const Case refusals[] = {
      {Json::object(), 422, "Choose the refill"},        {{{"refillId", 9999}}, 404, "does not exist"},
      {{{"refillId", no_phone}}, 422, "no valid phone"}, {{{"refillId", opted}}, 422, "no reminders"},
      {{{"refillId", closed}}, 422, "Completed"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.body.dump());
    const auto [code, body] = Call("POST", "/api/zarvik/refill-reminders/send", c.body);
    EXPECT_EQ(code, c.status);
    EXPECT_EQ(body["ok"], false);
    EXPECT_NE(body.value("error", "").find(c.error_part), std::string::npos) << body;
  }
  // The MSpace settings are complete and the fake would accept, so an empty list shows that each
  // refusal came before the provider was called.
  EXPECT_TRUE(fake.ReceivedAt(kMspacePath).empty());

  SetNow({2026, 6, 15, 22, 0, 0});
  const auto [code, sent] = Call("POST", "/api/zarvik/refill-reminders/send", {{"refillId", ready}});
  EXPECT_EQ(code, 200) << sent;
  EXPECT_EQ(sent["message"], "Reminder sent to Ready patient.");
  EXPECT_EQ(Texted(), std::vector<std::string>{"+254712000001"});

  // Clearing the mark lets a reminder go again.
  Call("POST", "/api/zarvik/refill-reminders/opt-out", {{"refillId", opted}, {"optOut", false}});
  EXPECT_EQ(Call("POST", "/api/zarvik/refill-reminders/send", {{"refillId", opted}}).first, 200);
  const Json states = Call("GET", "/api/zarvik/refill-reminders").second["refills"];
  // Four refills exist, but the list holds just the two with a reminder or a mark to report. A
  // refused send leaves no entry.
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0]["refillId"], ready);
  EXPECT_EQ(states[0]["lastRemindedAt"], "2026-06-15 22:00:00");
  EXPECT_EQ(states[1]["optedOut"], false);

  // A send cut off by a stop leaves its row "sending": no second send while
  // it may still be on its way, and "remind now" takes it over once stale.
  const int cut = AddRefill("Cut off", "0712 000 005", "2026-06-16");
  {
    // The claim is written straight to the store with no send after it, as an interrupted send
    // would leave it. This is the lock the reminders object was given, and the block ends here so
    // that it is free before the next request.
    std::lock_guard<std::mutex> guard(engine->Api().Router().PharmacyLock());
    ASSERT_TRUE(store::ClaimReminder(engine->Store(), store::TClaimKind::kOnce, cut, "2026-06-16", "mspace",
                                     "+254712000005", "2026-06-15 22:00:00", "2026-06-15 21:50:00"));
  }
  EXPECT_EQ(Call("POST", "/api/zarvik/refill-reminders/send", {{"refillId", cut}}).first, 409);
  // Eleven minutes after the claim it counts as stale. At 22:00, the minute it was made, the same
  // request got 409.
  SetNow({2026, 6, 15, 22, 11, 0});
  EXPECT_EQ(Call("POST", "/api/zarvik/refill-reminders/send", {{"refillId", cut}}).first, 200);
}

TEST_F(RemindersTest, each_channel_sends_through_its_provider_or_fails_clearly_and_no_answer_carries_a_secret) {
  AddRefill("Channel patient", "0712 000 001", "2026-06-16");
  fake.Script({.body = R"({"SMSMessageData":{"Recipients":[{"status":"Success"}]}})"});
  const Json config = {{"username", "duka"}, {"apiKey", kProviderKey}};
  struct Case {
    const char* name;
    Json settings;
    bool sent;
    const char* path;        // where the provider was called, "" for none
    const char* log_status;  // the SMS log entry of the attempt
    const char* error_part;
  };
  // A failed send answers 502 whatever the cause, while the log keeps the channel's own code, such
  // as 422 for WhatsApp without a business provider.
  const Case cases[] = {
      {"sms through the chosen SMS provider",
       {{"refillReminderChannel", "sms"}, {"smsProvider", "africastalking"}, {"smsProviderConfig", config}},
       true,
       "/version1/messaging",
       "Sent",
       ""},
      {"whatsapp without a business provider",
       {{"refillReminderChannel", "whatsapp"}, {"waProvider", "direct_wa"}},
       false,
       "",
       "Failed (422)",
       "WhatsApp Business provider"},
      {"modem without a modem sender", {{"refillReminderChannel", "modem"}}, false, "", "Failed (502)", "GSM modem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SaveSettings(c.settings);
    const std::size_t calls_before = fake.Received().size();
    // Each row sends for the same refill and due date with the clock standing still. So "remind
    // now" is held back neither by a reminder already sent nor by the retry delay after a failure,
    // unlike a pass.
    const auto [code, body] = Call("POST", "/api/zarvik/refill-reminders/send", {{"refillId", 1}});
    EXPECT_EQ(code, c.sent ? 200 : 502) << body;
    if (!c.sent) {
      EXPECT_NE(body.value("error", "").find(c.error_part), std::string::npos) << body;
    }
    const auto calls = fake.Received();
    // Counts calls on every path of the fake, so a channel that quietly fell back to another
    // provider would show up here.
    EXPECT_EQ(calls.size(), calls_before + (*c.path ? 1 : 0));
    if (*c.path) {
      EXPECT_EQ(calls.back().path, c.path);
    }
    EXPECT_EQ(SmsLog()[0]["status"], c.log_status);
    EXPECT_EQ(SmsLog()[0]["summary"], "Refill reminder for refill #1");
  }
  for (const char* path : {"/api/zarvik/refill-reminders", "/api/zarvik/info"}) {
    // Searches the raw text rather than named fields, so a key that turns up anywhere in the
    // answer is found.
    const std::string text = HttpGet(engine->Url(path)).body;
    EXPECT_EQ(text.find("reminder-secret-key"), std::string::npos) << path;
  }
  EXPECT_EQ(ReadFile(base.File("data/zarvik_sms_log.json")).find("reminder-secret-key"), std::string::npos);
}

TEST_F(RemindersTest, the_background_pass_runs_the_step_and_its_stop_token_ends_it) {
  AnswerAccepted();
  SaveReminderSettings();
  AddRefill("First", "0712 000 001", "2026-06-16");
  AddRefill("Second", "0712 000 002", "2026-06-16");
  std::stop_source stopped;
  stopped.request_stop();
  // The stop is requested before the pass begins. The pass still returns true, and the refills are
  // left unclaimed, as the next pass sends both.
  EXPECT_TRUE(manager->RunBackgroundPass(stopped.get_token()));
  EXPECT_TRUE(fake.ReceivedAt(kMspacePath).empty());

  // A default-made stop token can never be stopped, so this pass runs to its end. The one after it
  // shows that the once per due date rule also holds between background passes.
  EXPECT_TRUE(manager->RunBackgroundPass(std::stop_token{}));
  EXPECT_EQ(fake.ReceivedAt(kMspacePath).size(), 2u);
  EXPECT_TRUE(manager->RunBackgroundPass(std::stop_token{}));
  EXPECT_EQ(fake.ReceivedAt(kMspacePath).size(), 2u);
}

}  // namespace
}  // namespace apotrax::testing
