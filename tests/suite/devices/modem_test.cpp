// GSM modems against a scripted modem on a pseudo-terminal pair: the probe
// for model and IMEI, and SMS through POST /api/zarvik/sms/send with the
// engine's own server, SMS log and settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "suite/devices/modem.h"
#include "suite/messaging/messaging.h"
#include "tests/suite/devices/scripted_modem.h"
#include "tests/suite/provider_fixture.h"

namespace apotrax::testing {
namespace {

using namespace std::chrono_literals;

// Short waits keep silent-modem cases quick; a working modem answers at once.
const suite::devices::TModemTimings kQuick{300ms, 400ms, 600ms, 2000ms};

TEST(ModemProbe, named_ports_give_model_and_imei_and_a_silent_port_keeps_the_defaults) {
  TScriptedModem modem(WorkingModem());
  TScriptedModem silent([](const std::string&) { return std::string(); });
  TScopedEnv ports("APOTRAX_SERIAL_PORTS", " " + modem.Path() + ",," + silent.Path() + " ");
  EXPECT_EQ(suite::devices::SerialPorts(), (std::vector<std::string>{modem.Path(), silent.Path()}));

  const auto found = suite::devices::ProbeModems(kQuick);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].port, modem.Path());
  EXPECT_EQ(found[0].model, "E173");  // the echoed command and "OK" stripped
  EXPECT_EQ(found[0].imei, "356789012345678");
  EXPECT_EQ(found[0].status, "Ready");
  EXPECT_EQ(found[1].model, "Serial / USB GSM Modem (" + silent.Path() + ")");
  EXPECT_EQ(found[1].imei, "");
  EXPECT_EQ(modem.Inputs(), (std::vector<std::string>{"AT+GMM", "AT+CGSN"}));
}

TEST(ModemProbe, an_error_reply_leaves_the_default_model) {
  TScriptedModem modem([](const std::string& input) {
    return input == "AT+CGSN" ? std::string("\r\nIMEI: 35678901234567890\r\nOK\r\n") : std::string("\r\nERROR\r\n");
  });
  TScopedEnv ports("APOTRAX_SERIAL_PORTS", modem.Path());
  const auto found = suite::devices::ProbeModems(kQuick);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].model, "Serial / USB GSM Modem (" + modem.Path() + ")");
  EXPECT_EQ(found[0].imei, "356789012345678");  // the first 15 digits of the run
}

class ModemSendTest : public ProviderTest {
 protected:
  void SetUp() override {
    Start([](net::TRouter& router, suite::TZarvikManager& manager) {
      suite::messaging::RegisterMessaging(router, manager, suite::devices::MakeModemSender(manager, kQuick));
    });
  }
  std::pair<long, Json> Send(const std::string& recipients, const std::string& message, const std::string& port) {
    return Call("POST", "/api/zarvik/sms/send",
                {{"recipients", recipients}, {"message", message}, {"channel", "modem"}, {"modemPort", port}});
  }
  Json SmsLog() { return Parsed(ReadFile(base.File("data/zarvik_sms_log.json"))); }
};

TEST_F(ModemSendTest, three_recipients_two_sent_one_refused_and_an_empty_piece_skipped) {
  TScriptedModem modem(WorkingModem("+254722000002"));
  SaveSettings({{"modemPort", modem.Path()}});
  const auto [status, answer] = Call(
      "POST", "/api/zarvik/sms/send",
      {{"recipients", "0711000001,0722000002,,0733000003"}, {"message", "Your refill is ready"}, {"channel", "modem"}});
  ASSERT_EQ(status, 200) << answer.dump();
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["sentCount"], 2);
  EXPECT_EQ(answer["totalCount"], 4);
  EXPECT_EQ(answer["message"], "Sent 2/4 SMS via GSM Modem (" + modem.Path() + ").");
  const Json& results = answer["results"];
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0]["status"], "Sent");
  EXPECT_EQ(results[1]["sent"], false);
  EXPECT_EQ(results[1]["status"], "Modem refused the message (+CMS ERROR: 500)");
  EXPECT_EQ(results[2]["status"], "Skipped: no telephone number");
  EXPECT_EQ(results[3]["phone"], "+254733000003");
  EXPECT_EQ(results[3]["sent"], true);

  // Text mode once, then one AT+CMGS and one message per number.
  EXPECT_EQ(modem.Inputs(),
            (std::vector<std::string>{"AT+CMGF=1", "AT+CMGS=\"+254711000001\"", "Your refill is ready\x1A",
                                      "AT+CMGS=\"+254722000002\"", "Your refill is ready\x1A",
                                      "AT+CMGS=\"+254733000003\"", "Your refill is ready\x1A"}));
  const Json log = SmsLog();
  ASSERT_TRUE(log.is_array() && !log.empty());
  EXPECT_EQ(log[0]["channel"], "GSM Modem (" + modem.Path() + ")");
  EXPECT_EQ(log[0]["status"], "Sent");
  EXPECT_EQ(log[0]["summary"], "Dispatched 2/4 SMS via GSM modem");
}

TEST_F(ModemSendTest, ctrl_z_and_esc_inside_a_message_never_reach_the_modem) {
  TScriptedModem modem(WorkingModem());
  const auto [status, answer] = Send("0711000001",
                                     "Pay 50\x1A"
                                     "AT+CMGD=1,4\x1B done",
                                     modem.Path());
  ASSERT_EQ(status, 200) << answer.dump();
  const std::string received = modem.Received();
  EXPECT_EQ(std::count(received.begin(), received.end(), '\x1A'), 1);
  EXPECT_EQ(received.find('\x1B'), std::string::npos);
  EXPECT_NE(received.find("Pay 50AT+CMGD=1,4 done\x1A"), std::string::npos);
  EXPECT_EQ(modem.Inputs().size(), 3u);  // the rest was never read as a command
}

// A confirmation needs "+CMGS" and "OK"; anything less is a failed recipient,
// and when nobody was sent the route answers 422 with what went wrong.
TEST_F(ModemSendTest, failures_answer_422_with_a_status_that_names_the_cause) {
  TScriptedModem silent([](const std::string&) { return std::string(); });
  TScriptedModem no_text_mode([](const std::string&) { return std::string("\r\nERROR\r\n"); });
  TScriptedModem no_prompt([](const std::string& input) {
    return input == "AT+CMGF=1" ? std::string("\r\nOK\r\n") : std::string("\r\n+CMS ERROR: 330\r\n");
  });
  TScriptedModem ok_without_reference([](const std::string& input) {
    if (input.rfind("AT+CMGS", 0) == 0) return std::string("\r\n> ");
    return std::string("\r\nOK\r\n");
  });
  TScriptedModem silent_after_text([](const std::string& input) {
    if (input.rfind("AT+CMGS", 0) == 0) return std::string("\r\n> ");
    return input == "AT+CMGF=1" ? std::string("\r\nOK\r\n") : std::string();
  });
  const std::string plain_file = base.File("not-a-port");
  WriteFile(plain_file, "unchanged");

  const struct {
    std::string port;
    std::string error;
    std::string status;
  } cases[] = {
      {silent.Path(), "GSM modem on " + silent.Path() + " did not answer. Check that it is connected and switched on.",
       ""},
      {no_text_mode.Path(),
       "GSM modem on " + no_text_mode.Path() + " refused text mode (ERROR). Check SIM card & signal.", ""},
      {no_prompt.Path(), "GSM modem on " + no_prompt.Path() + " did not respond to AT+CMGS. Check SIM card & signal.",
       "Modem refused the number (+CMS ERROR: 330)"},
      {ok_without_reference.Path(),
       "GSM modem on " + ok_without_reference.Path() + " did not respond to AT+CMGS. Check SIM card & signal.",
       "No confirmation from the modem after the message"},
      {silent_after_text.Path(),
       "GSM modem on " + silent_after_text.Path() + " did not respond to AT+CMGS. Check SIM card & signal.",
       "No confirmation from the modem after the message"},
      {plain_file, "Could not open GSM modem port " + plain_file + ": not a serial device.", ""},
      {base.File("missing"), "Could not open GSM modem port " + base.File("missing") + ": No such file or directory.",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    const auto [status, answer] = Send("0711000001", "Hello", c.port);
    EXPECT_EQ(status, 422);
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["error"], c.error);
    EXPECT_EQ(answer["sentCount"], 0);
    EXPECT_EQ(answer["results"][0]["status"], c.status.empty() ? c.error : c.status);
  }
  EXPECT_EQ(ReadFile(plain_file), "unchanged");
  EXPECT_FALSE(std::filesystem::exists(base.File("data/zarvik_sms_log.json")));

  const auto [status, answer] = Send("0711000001", "Hello", " ");
  EXPECT_EQ(status, 422);
  EXPECT_EQ(answer["error"], "No GSM modem port is selected. Click Scan Connected Hardware Now.");
}

TEST_F(ModemSendTest, two_sends_to_one_port_take_turns) {
  TScriptedModem modem([working = WorkingModem("+254700000000")](const std::string& input) {
    if (input.back() == '\x1A') std::this_thread::sleep_for(150ms);
    return working(input);
  });
  std::pair<long, Json> first;
  std::thread other([&] { first = Send("0711000001", "one", modem.Path()); });
  const auto second = Send("0722000002", "two", modem.Path());
  other.join();
  EXPECT_EQ(first.first, 200) << first.second.dump();
  EXPECT_EQ(second.first, 200) << second.second.dump();
  // Each send's three steps arrive together, never mixed with the other's.
  const auto inputs = modem.Inputs();
  ASSERT_EQ(inputs.size(), 6u);
  EXPECT_EQ(inputs[0], "AT+CMGF=1");
  EXPECT_EQ(inputs[3], "AT+CMGF=1");
  const bool one_first = inputs[2] == "one\x1A";
  EXPECT_EQ(inputs[1], one_first ? "AT+CMGS=\"+254711000001\"" : "AT+CMGS=\"+254722000002\"");
  EXPECT_EQ(inputs[5], one_first ? "two\x1A" : "one\x1A");
}

TEST_F(ModemSendTest, a_request_stops_at_its_time_limit_that_grows_with_its_recipients) {
  // Every message waits out the whole send wait (1 s) while the request may
  // take 0.5 s per recipient: five recipients get 2.5 s, so the first three
  // are tried and the last two are never sent.
  TScriptedModem slow([](const std::string& input) {
    if (input == "AT+CMGF=1") return std::string("\r\nOK\r\n");
    if (input.rfind("AT+CMGS", 0) == 0) return std::string("\r\n> ");
    return std::string();
  });
  const suite::devices::TModemTimings timings{300ms, 400ms, 1000ms, 500ms};
  const auto answer = suite::devices::SendViaModem(
      *manager, slow.Path(), Json::object(), "0711000001,0711000002,0711000003,0711000004,0711000005", "x", timings);
  EXPECT_EQ(answer.status, 422);
  const Json& results = answer.body["results"];
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(results[0]["status"], "No confirmation from the modem after the message");
  EXPECT_EQ(results[4]["status"], "Not sent: the time limit of this request was reached");
}

}  // namespace
}  // namespace apotrax::testing
