// Printers and the cash drawer through the engine's server against a private
// CUPS scheduler: the scan's printer list, text jobs (a given text, the test
// page, the default printer from the settings or from CUPS), the drawer pulse
// byte for byte, and the scheduler's refusals as 422 answers.
#include <gtest/gtest.h>

#include <string>

#include "suite/devices/devices.h"
#include "tests/suite/devices/private_cups.h"
#include "tests/suite/provider_fixture.h"

namespace apotrax::testing {
namespace {

class PrinterTest : public ProviderTest {
 protected:
  void SetUp() override {
    if (!cups.Problem().empty()) GTEST_SKIP() << "private CUPS scheduler unavailable: " << cups.Problem();
    Start(
        [](net::TRouter& router, suite::TZarvikManager& manager) { suite::devices::RegisterDevices(router, manager); });
  }
  void AddQueues() {
    ASSERT_TRUE(cups.AddQueue("Receipt_80")) << cupsLastErrorString() << cups.ReadLog();
    ASSERT_TRUE(cups.AddQueue("Office")) << cupsLastErrorString();
  }

  TPrivateCups cups;
  TScopedEnv no_ports{"APOTRAX_SERIAL_PORTS", ""};
};

TEST_F(PrinterTest, scan_lists_queues_with_device_default_and_state_and_is_kept_as_the_last_scan) {
  AddQueues();
  ASSERT_TRUE(cups.SetDefault("Receipt_80"));
  ASSERT_TRUE(cups.Pause("Office"));
  const auto [status, answer] = Call("GET", "/api/zarvik/hardware/scan");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["scannedAt"], "2026-06-15 10:30:05");
  EXPECT_EQ(answer["modems"], Json::array());
  const Json expected = Json::parse(R"([
    {"name":"Office","port":"capture:)" +
                                    cups.Output("Office") + R"(","isDefault":false,"status":"Offline"},
    {"name":"Receipt_80","port":"capture:)" +
                                    cups.Output("Receipt_80") + R"(","isDefault":true,"status":"Ready"}])");
  EXPECT_EQ(answer["printers"], expected);

  auto guard = manager->Lock();
  EXPECT_EQ(Parsed(manager->HardwareJson()), answer);
}

TEST_F(PrinterTest, text_jobs_reach_the_named_the_configured_or_the_default_queue) {
  AddQueues();
  ASSERT_TRUE(cups.SetDefault("Office"));

  auto [status, answer] =
      Call("POST", "/api/zarvik/hardware/print", {{"printerName", " Receipt_80 "}, {"content", " Hello "}});
  EXPECT_EQ(status, 200) << answer.dump();
  EXPECT_EQ(answer["message"], "Sent print job cleanly to Receipt_80.");
  EXPECT_EQ(cups.WaitForPrinted("Receipt_80", 7), "Hello\r\n");

  // No name and no setting: the test page goes to CUPS' default queue.
  std::tie(status, answer) = Call("POST", "/api/zarvik/hardware/print", Json::object());
  EXPECT_EQ(status, 200) << answer.dump();
  EXPECT_EQ(answer["message"], "Sent print job cleanly to System Default Printer.");
  const std::string ending = std::string(40, '=') + "\r\n\r\n\r\n";
  EXPECT_TRUE(WaitUntil([&] { return cups.Printed("Office").ends_with(ending); }, 10000)) << cups.Printed("Office");
  const std::string page = cups.Printed("Office");
  EXPECT_EQ(page.substr(0, 42), std::string(40, '=') + "\r\n");
  EXPECT_NE(page.find("  " + manager->AppName() + " \xE2\x80\x94 Hardware Printer Test\r\n"), std::string::npos);
  EXPECT_NE(page.find("Timestamp   : 2026-06-15 10:30:05\r\n"), std::string::npos);
  EXPECT_NE(page.find("Printer     : System Default\r\n"), std::string::npos);
  EXPECT_NE(page.find("Workstation : " + manager->MachineId() + "\r\n"), std::string::npos);

  // The setting names the queue when the request does not.
  SaveSettings({{"defaultPrinter", "Receipt_80"}});
  std::tie(status, answer) = Call("POST", "/api/zarvik/hardware/print", {{"content", "Line 1\r\nLine 2"}});
  EXPECT_EQ(status, 200) << answer.dump();
  EXPECT_EQ(cups.WaitForPrinted("Receipt_80", 23), "Hello\r\nLine 1\r\nLine 2\r\n");
}

TEST_F(PrinterTest, the_drawer_pulse_arrives_byte_for_byte) {
  AddQueues();
  ASSERT_TRUE(cups.SetDefault("Office"));
  SaveSettings({{"defaultPrinter", "Receipt_80"}});
  const auto [status, answer] = Call("POST", "/api/zarvik/hardware/cash-drawer", Json::object());
  EXPECT_EQ(status, 200) << answer.dump();
  EXPECT_EQ(answer["message"], "Sent print job cleanly to Receipt_80.");
  EXPECT_EQ(cups.WaitForPrinted("Receipt_80", 5), std::string("\x1Bp\x00\x19\xFA", 5));
  EXPECT_EQ(cups.Printed("Office"), "");
}

TEST_F(PrinterTest, refused_jobs_answer_422_with_the_schedulers_words) {
  ASSERT_TRUE(cups.AddQueue("Closed"));
  ASSERT_TRUE(cups.RejectJobs("Closed"));
  const std::string tail = "). Check that a printer is connected and online.";
  const struct {
    const char* route;
    Json request;
    std::string error_start;
  } cases[] = {
      {"/api/zarvik/hardware/print",
       {{"content", "x"}},
       "Printer spooler could not dispatch job (No active printer queue"},
      {"/api/zarvik/hardware/cash-drawer", Json::object(),
       "Printer spooler could not dispatch job (No active printer queue"},
      {"/api/zarvik/hardware/print", {{"printerName", "Missing"}}, "Printer spooler could not dispatch job ("},
      {"/api/zarvik/hardware/print", {{"printerName", "Closed"}}, "Printer spooler could not dispatch job ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    const auto [status, answer] = Call("POST", c.route, c.request);
    EXPECT_EQ(status, 422);
    EXPECT_EQ(answer["ok"], false);
    const std::string error = answer.value("error", "");
    EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << error;
    EXPECT_GT(error.size(), std::string("Printer spooler could not dispatch job (").size() + tail.size()) << error;
    EXPECT_EQ(error.substr(error.size() - tail.size()), tail);
  }
  EXPECT_EQ(cups.Printed("Closed"), "");
}

}  // namespace
}  // namespace apotrax::testing
