// GSM modems against a scripted modem on a pseudo-terminal pair: the probe
// for model and IMEI, and SMS through POST /api/zarvik/sms/send with the
// engine's own server, SMS log and settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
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
  // The value is uneven on purpose: the spaces around it are trimmed and the empty piece between
  // the two commas is dropped, so two ports remain, in the order they were named.
  TScopedEnv ports("APOTRAX_SERIAL_PORTS", " " + modem.Path() + ",," + silent.Path() + " ");
  EXPECT_EQ(suite::devices::SerialPorts(), (std::vector<std::string>{modem.Path(), silent.Path()}));

  // Results come back in the order of the port list, so index 0 is the working modem and index 1
  // the silent one.
  const auto found = suite::devices::ProbeModems(kQuick);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].port, modem.Path());
  EXPECT_EQ(found[0].model, "E173");
  EXPECT_EQ(found[0].imei, "356789012345678");
  EXPECT_EQ(found[0].status, "Ready");
  // With no reply to work from, the model falls back to a general name that carries the port, and
  // the IMEI stays empty instead of holding a made-up value.
  EXPECT_EQ(found[1].model, "Serial / USB GSM Modem (" + silent.Path() + ")");
  EXPECT_EQ(found[1].imei, "");
  // The comparison is exact, so it also fixes the order and shows that no command is repeated:
  // echo goes off first, which keeps later replies free of the command text, and AT is answered
  // before model and IMEI are asked for.
  EXPECT_EQ(modem.Inputs(), (std::vector<std::string>{"ATE0", "AT", "AT+GMM", "AT+CGSN"}));
}

// "Ready" only for a port that answered AT with OK; every other port says
// what is wrong; unsolicited lines never end up in the model or IMEI.
TEST(ModemProbe, each_port_gets_a_status_that_says_what_it_is) {
  TTempFolder folder;
  const std::string plain_file = folder.File("plain");
  WriteFile(plain_file, "unchanged");
  TScriptedModem silent([](const std::string&) { return std::string(); });
  TScriptedModem refusing([](const std::string&) { return std::string("\r\nERROR\r\n"); });
  // Both replies mix the wanted line with lines a modem may send at any moment. The +CREG line is
  // the harder decoy: its quoted run of 16 digits comes before the real 15-digit IMEI, so taking
  // the first long run of digits would give the wrong answer.
  TScriptedModem ringing([](const std::string& input) {
    if (input == "AT+GMM") return std::string("\r\nRING\r\n\r\nSIMCOM_SIM800L\r\n+CMTI: \"SM\",3\r\n\r\nOK\r\n");
    if (input == "AT+CGSN")
      return std::string("\r\nRING\r\n\r\n+CREG: 1,\"0123456789012345\"\r\n866123456789012\r\n\r\nOK\r\n");
    return std::string("\r\nOK\r\n");
  });
  // The order of the ports here must match the order of statuses[] below, since the two are
  // compared by index.
  TScopedEnv ports("APOTRAX_SERIAL_PORTS", folder.File("missing") + "," + plain_file + "," + silent.Path() + "," +
                                               refusing.Path() + "," + ringing.Path());
  const auto found = suite::devices::ProbeModems(kQuick);
  // Must be an ASSERT: the lines below index up to found[4], which would read past the end of a
  // shorter result.
  ASSERT_EQ(found.size(), 5u);
  const std::string statuses[] = {"Not found: the port is not there (unplugged?)", "Not usable: not a serial device",
                                  "No answer: nothing on this port replied to AT",
                                  "Not ready: the modem answered ERROR to AT", "Ready"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(found[i].status, statuses[i]) << found[i].port;
  EXPECT_EQ(found[4].model, "SIMCOM_SIM800L");
  EXPECT_EQ(found[4].imei, "866123456789012");
  // A port name may point at an ordinary file by mistake; the probe must turn it down before
  // writing any AT command into it.
  EXPECT_EQ(ReadFile(plain_file), "unchanged");
}

// Runs the SMS route in the engine's own server with a scripted modem as the far end, so a test
// can check the HTTP answer, the bytes the modem received and the log file of the same send.
class ModemSendTest : public ProviderTest {
 protected:
  void SetUp() override {
    Start([](net::TRouter& router, suite::TZarvikManager& manager) {
      // The modem sender is handed in with the short waits, so a case where the modem stays silent
      // ends in well under the time a real one would be given.
      suite::messaging::RegisterMessaging(router, manager, suite::devices::MakeModemSender(manager, kQuick));
    });
  }
  // Names the port in the request itself, so these tests need no saved modemPort setting. Returns
  // the HTTP status and the parsed answer.
  std::pair<long, Json> Send(const std::string& recipients, const std::string& message, const std::string& port) {
    return Call("POST", "/api/zarvik/sms/send",
                {{"recipients", recipients}, {"message", message}, {"channel", "modem"}, {"modemPort", port}});
  }
  // Reads the file on disk and not an API answer, so it shows what was really stored.
  Json SmsLog() { return Parsed(ReadFile(base.File("data/zarvik_sms_log.json"))); }
};

TEST_F(ModemSendTest, three_recipients_two_sent_one_refused_and_an_empty_piece_skipped) {
  // The number given here is the one this modem refuses; the others are confirmed.
  TScriptedModem modem(WorkingModem("+254722000002"));
  // The request below names no port, so this saved setting is what leads the send to the modem.
  SaveSettings({{"modemPort", modem.Path()}});
  // The empty piece between the commas keeps its place: it counts in totalCount (4) and fills
  // results[2], so results line up with the recipients as typed. The answer is still 200 because
  // at least one recipient was sent to.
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

  // Echo off and PDU mode once, then one AT+CMGS with the PDU's length and one PDU per number.
  const auto inputs = modem.Inputs();
  // Two set-up commands plus a command and a PDU for each of three numbers: 2 + 3 * 2 = 8. The
  // refusal of the second number does not stop the third, and the empty piece sends nothing.
  ASSERT_EQ(inputs.size(), 8u);
  EXPECT_EQ(inputs[0], "ATE0");
  EXPECT_EQ(inputs[1], "AT+CMGF=0");
  // The last byte of the input is Ctrl-Z and two hex digits make one octet. The length in AT+CMGS
  // leaves out the service-centre octet at the front, hence the final - 1. Here 65 characters give
  // 64 / 2 - 1 = 31.
  EXPECT_EQ(inputs[2], "AT+CMGS=" + std::to_string((inputs[3].size() - 1) / 2 - 1));
  // SMS-SUBMIT to +254711000001 (digits in swapped pairs), GSM 7-bit, 20 septets packed into 18 octets.
  EXPECT_EQ(inputs[3], "0001000C91527411000010000014D9775D0E9297CD69361B949E83E4E530390F\x1A");
  const auto messages = SubmittedMessages(inputs);
  // The refused message is among the three, because the modem turned it down only after receiving
  // its PDU.
  ASSERT_EQ(messages.size(), 3u);
  const std::string phones[] = {"+254711000001", "+254722000002", "+254733000003"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(messages[i].phone, phones[i]);
    EXPECT_EQ(messages[i].text, "Your refill is ready");
    EXPECT_FALSE(messages[i].ucs2);
    // A total of 0 means the PDU has no concatenation header, so the phone shows it as one plain
    // SMS.
    EXPECT_EQ(messages[i].total, 0);
  }
  const Json log = SmsLog();
  ASSERT_TRUE(log.is_array() && !log.empty());
  EXPECT_EQ(log[0]["channel"], "GSM Modem (" + modem.Path() + ")");
  EXPECT_EQ(log[0]["status"], "Sent");
  // One log entry covers the whole request, and its count takes in the refused and the skipped
  // recipient.
  EXPECT_EQ(log[0]["summary"], "Dispatched 2/4 SMS via GSM modem");
}

TEST_F(ModemSendTest, ctrl_z_and_esc_inside_a_message_never_reach_the_modem) {
  TScriptedModem modem(WorkingModem());
  // On a modem Ctrl-Z ends a message and ESC cancels it. Sent raw, this text would end after "Pay
  // 50" and leave the rest to be read as a command that deletes messages.
  const auto [status, answer] = Send("0711000001",
                                     "Pay 50\x1A"
                                     "AT+CMGD=1,4\x1B done",
                                     modem.Path());
  ASSERT_EQ(status, 200) << answer.dump();
  const std::string received = modem.Received();
  // The single Ctrl-Z is the one that ends the PDU.
  EXPECT_EQ(std::count(received.begin(), received.end(), '\x1A'), 1);
  EXPECT_EQ(received.find('\x1B'), std::string::npos);
  EXPECT_EQ(received.find("CMGD"), std::string::npos);  // the text goes only inside the PDU
  const auto messages = SubmittedMessages(modem.Inputs());
  ASSERT_EQ(messages.size(), 1u);
  // Only the two control bytes are removed; the text around them is kept and joined.
  EXPECT_EQ(messages[0].text, "Pay 50AT+CMGD=1,4 done");
  EXPECT_EQ(modem.Inputs().size(), 4u);  // nothing of it was read as a command
}

// A confirmation needs "+CMGS" and "OK"; anything less is a failed recipient,
// and when nobody was sent the route answers 422 with what went wrong.
TEST_F(ModemSendTest, failures_answer_422_with_a_status_that_names_the_cause) {
  // Each scripted modem fails one step later than the one before it, as far as the confirmation:
  // no answer at all, PDU mode refused, no prompt after AT+CMGS, then two ways of not confirming
  // the message.
  TScriptedModem silent([](const std::string&) { return std::string(); });
  // This modem answers ERROR to ATE0 as well, yet the expected error names PDU mode: a refused
  // ATE0 does not end the send.
  TScriptedModem no_text_mode([](const std::string&) { return std::string("\r\nERROR\r\n"); });
  TScriptedModem no_prompt([](const std::string& input) {
    return input.rfind("AT+CMGS", 0) == 0 ? std::string("\r\n+CMS ERROR: 330\r\n") : std::string("\r\nOK\r\n");
  });
  TScriptedModem ok_without_reference([](const std::string& input) {
    if (input.rfind("AT+CMGS", 0) == 0) return std::string("\r\n> ");
    return std::string("\r\nOK\r\n");
  });
  // The PDU is hex digits and never starts with "AT", so it falls to the empty answer while the
  // set-up commands get OK.
  TScriptedModem silent_after_text([](const std::string& input) {
    if (input.rfind("AT+CMGS", 0) == 0) return std::string("\r\n> ");
    return input.rfind("AT", 0) == 0 ? std::string("\r\nOK\r\n") : std::string();
  });
  const std::string plain_file = base.File("not-a-port");
  WriteFile(plain_file, "unchanged");

  // The error speaks for the whole request and the status for one recipient. An empty status means
  // the send failed before reaching any recipient, so the recipient's status must repeat the
  // error.
  const struct {
    std::string port;
    std::string error;
    std::string status;
  } cases[] = {
      {silent.Path(), "GSM modem on " + silent.Path() + " did not answer. Check that it is connected and switched on.",
       ""},
      {no_text_mode.Path(),
       "GSM modem on " + no_text_mode.Path() + " refused PDU mode (ERROR). Check SIM card & signal.", ""},
      {no_prompt.Path(), "GSM modem on " + no_prompt.Path() + " did not respond to AT+CMGS. Check SIM card & signal.",
       "Modem refused the message (+CMS ERROR: 330)"},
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
  // None of the sends above reached anyone, so no log file has been created at all.
  EXPECT_FALSE(std::filesystem::exists(base.File("data/zarvik_sms_log.json")));

  // A blank port counts as no port, and this test saves no modemPort setting to fall back on, so
  // the answer tells the user where to choose one.
  const auto [status, answer] = Send("0711000001", "Hello", " ");
  EXPECT_EQ(status, 422);
  EXPECT_EQ(
      answer["error"],
      "No GSM modem is chosen for SMS. On the Devices screen, press Scan connected hardware and choose the modem.");
}

TEST_F(ModemSendTest, two_sends_to_one_port_take_turns) {
  // The pause before each confirmation holds the port long enough for the two sends to overlap.
  TScriptedModem modem([working = WorkingModem("+254700000000")](const std::string& input) {
    if (input.back() == '\x1A') std::this_thread::sleep_for(150ms);
    return working(input);
  });
  std::pair<long, Json> first;
  std::thread other([&] { first = Send("0711000001", "one", modem.Path()); });
  const auto second = Send("0722000002", "two", modem.Path());
  // The thread writes its result into first, so it must be joined before first is read.
  other.join();
  EXPECT_EQ(first.first, 200) << first.second.dump();
  EXPECT_EQ(second.first, 200) << second.second.dump();
  // Each send's four steps arrive together, never mixed with the other's.
  const auto inputs = modem.Inputs();
  ASSERT_EQ(inputs.size(), 8u);
  EXPECT_EQ(inputs[0], "ATE0");
  EXPECT_EQ(inputs[4], "ATE0");
  // Each send takes four inputs, which puts its PDU at index 3 of its block: 3 for the first and 7
  // for the second. Which send gets the port first is not fixed, so the check below accepts either
  // order.
  const auto messages = SubmittedMessages({inputs[3], inputs[7]});
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].text == "one" ? messages[1].text : messages[0].text, "two");
}

TEST_F(ModemSendTest, a_request_stops_at_its_time_limit_that_grows_with_its_recipients) {
  // Every message waits out the whole send wait (1 s) while the request may
  // take 0.5 s per recipient: five recipients get 2.5 s, so the first three
  // are tried and the last two are never sent.
  TScriptedModem slow([](const std::string& input) {
    if (input == "ATE0" || input == "AT+CMGF=0") return std::string("\r\nOK\r\n");
    if (input.rfind("AT+CMGS", 0) == 0) return std::string("\r\n> ");
    return std::string();
  });
  const suite::devices::TModemTimings timings{300ms, 400ms, 1000ms, 500ms};
  // Calls the sender directly because the server of the fixture was started with other timings.
  // The settings can be empty since the port is passed in.
  const auto answer = suite::devices::SendViaModem(
      *manager, slow.Path(), Json::object(), "0711000001,0711000002,0711000003,0711000004,0711000005", "x", timings);
  EXPECT_EQ(answer.status, 422);
  const Json& results = answer.body["results"];
  // Recipients that were never tried still get an entry, so the caller can see who was left out.
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(results[0]["status"], "No confirmation from the modem after the message");
  EXPECT_EQ(results[4]["status"], "Not sent: the time limit of this request was reached");
}

// What the phone gets: one GSM 7-bit SMS when every character fits, UCS-2
// when one does not, and concatenated parts (153 / 67 characters) beyond one
// SMS, each confirmed on its own; the answer and the log count the parts.
TEST_F(ModemSendTest, long_and_non_gsm_messages_go_as_concatenated_gsm_or_ucs2_parts) {
  // In GSM 7-bit the characters {, € and } take two septets each. The first part is filled by 153
  // letters; 47 letters and 3 * 2 more septets, 53 in all, go into the second.
  const std::string long_gsm = std::string(200, 'a') + "{\xE2\x82\xAC}";  // 205 septets: two parts
  const std::string quote_and_emoji =
      "Ng\xE2\x80\x99"
      "ang\xE2\x80\x99"
      "a: M\xC3\xBCller \xE2\x82\xAC 5 \xF0\x9F\x98\x80";                                          // ’ is not GSM
  // The emoji is two UTF-16 units, so the text has 66 + 2 + 10 = 78, more than the 70 one UCS-2
  // SMS holds. A part holds 67, but unit 67 is the first half of the emoji, so the first part
  // stops at 66 and the second takes 12.
  const std::string long_ucs2 = std::string(66, 'b') + "\xF0\x9F\x98\x80" + std::string(10, 'c');  // pair kept whole
  const struct {
    std::string text;
    bool ucs2;
    std::vector<std::string> parts;
  } cases[] = {
      {"Plain @ \xC3\xBC \xE2\x82\xAC [1]", false, {"Plain @ \xC3\xBC \xE2\x82\xAC [1]"}},
      {long_gsm, false, {std::string(153, 'a'), std::string(47, 'a') + "{\xE2\x82\xAC}"}},
      {quote_and_emoji, true, {quote_and_emoji}},
      {long_ucs2, true, {std::string(66, 'b'), "\xF0\x9F\x98\x80" + std::string(10, 'c')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A new modem for each case, so its inputs hold the messages of that case alone.
    TScriptedModem modem(WorkingModem());
    const auto [status, answer] = Send("0711000001,0722000002", c.text, modem.Path());
    ASSERT_EQ(status, 200) << answer.dump();
    const auto messages = SubmittedMessages(modem.Inputs());
    ASSERT_EQ(messages.size(), 2 * c.parts.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
      // All parts for the first number come before those for the second. With two parts, i = 2
      // gives part 0 and the second number.
      const std::size_t part = i % c.parts.size();
      EXPECT_EQ(messages[i].ucs2, c.ucs2);
      EXPECT_EQ(messages[i].text, c.parts[part]);
      EXPECT_EQ(messages[i].phone, i < c.parts.size() ? "+254711000001" : "+254722000002");
      EXPECT_EQ(messages[i].total, c.parts.size() > 1 ? static_cast<int>(c.parts.size()) : 0);
      if (c.parts.size() > 1) {
        EXPECT_EQ(messages[i].part, static_cast<int>(part + 1));
        // i - part is the first part for the same number. A phone joins parts by their reference,
        // so all parts of one message must share it.
        EXPECT_EQ(messages[i].reference, messages[i - part].reference);
      }
    }
    if (c.parts.size() > 1) {
      // The two recipients get different references, so the reference is chosen per message and
      // not once per request.
      EXPECT_NE(messages[0].reference, messages[c.parts.size()].reference);
    }
    // sentCount counts recipients however many parts each one took; partsSent counts the single
    // SMS.
    EXPECT_EQ(answer["sentCount"], 2);
    EXPECT_EQ(answer["partsPerMessage"], c.parts.size());
    EXPECT_EQ(answer["partsSent"], 2 * c.parts.size());
  }
  const Json log = SmsLog();
  ASSERT_TRUE(log.is_array() && !log.empty());
  // The newest entry comes first: the last case went out in two parts, while the first case had
  // one and would show no part count.
  EXPECT_EQ(log[0]["summary"], "Dispatched 2/2 SMS via GSM modem (2 parts each, 4 parts sent)");
}

// A message line that reads like a modem reply stays message text: the send
// is confirmed once and never repeated.
TEST_F(ModemSendTest, a_message_with_an_error_line_is_sent_once_and_confirmed) {
  // The text travels as hex inside the PDU, so its ERROR and OK lines never appear as lines of
  // their own on the port.
  TScriptedModem modem(WorkingModem());
  const auto [status, answer] = Send("0711000001", "Stock check\r\nERROR\r\nOK", modem.Path());
  ASSERT_EQ(status, 200) << answer.dump();
  EXPECT_EQ(answer["sentCount"], 1);
  const auto messages = SubmittedMessages(modem.Inputs());
  ASSERT_EQ(messages.size(), 1u);
  // The line breaks survive, unlike Ctrl-Z and ESC, which are taken out of a message.
  EXPECT_EQ(messages[0].text, "Stock check\r\nERROR\r\nOK");
}

// A scan while a bulk send runs waits for its turn instead of opening the
// port under the send: every confirmation reaches the send.
TEST_F(ModemSendTest, a_scan_during_a_send_never_breaks_it) {
  // Twelve messages with a pause of 60 ms each keep the port in use for at least 720 ms, so a scan
  // started after 150 ms falls in the middle of the send.
  TScriptedModem modem([working = WorkingModem()](const std::string& input) {
    if (input.back() == '\x1A') std::this_thread::sleep_for(60ms);
    return working(input);
  });
  TScopedEnv ports("APOTRAX_SERIAL_PORTS", modem.Path());
  std::string recipients;
  for (int i = 1; i <= 12; ++i) recipients += (i > 1 ? "," : "") + base::Format("07110000%02d", i);
  std::pair<long, Json> sent;
  std::thread send([&] { sent = Send(recipients, "Your refill is ready", modem.Path()); });
  std::this_thread::sleep_for(150ms);
  const auto found = suite::devices::ProbeModems(kQuick);
  // Join before the first ASSERT: a failed ASSERT leaves the function, and destroying a thread
  // that is still joinable ends the whole test program.
  send.join();
  ASSERT_EQ(found.size(), 1u);
  // The scan reports the port as busy and leaves the model query out, so no probe command gets
  // between a PDU and its confirmation.
  EXPECT_EQ(found[0].status, "Busy: an SMS send is using this port");
  ASSERT_EQ(sent.first, 200) << sent.second.dump();
  EXPECT_EQ(sent.second["sentCount"], 12);
  // Exactly one PDU per recipient: the scan caused neither a lost message nor a second attempt.
  EXPECT_EQ(SubmittedMessages(modem.Inputs()).size(), 12u);
}

}  // namespace
}  // namespace apotrax::testing
