// Printers and the cash drawer through the engine's server against a private
// CUPS scheduler: the scan's printer list, text jobs (a given text, the test
// page, the default printer from the settings or from CUPS), the drawer pulse
// byte for byte, and the scheduler's refusals as 422 answers.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

#include "documents/ureceipt.h"
#include "suite/devices/devices.h"
#include "tests/documents/sample_sale.h"
#include "tests/suite/devices/escpos_decoder.h"
#include "tests/suite/devices/private_cups.h"
#include "tests/suite/provider_fixture.h"

namespace apotrax::testing {
namespace {

class PrinterTest : public ProviderTest {
 protected:
  void SetUp() override {
    if (!cups.Problem().empty()) GTEST_SKIP() << "private CUPS scheduler unavailable: " << cups.Problem();
    Start([](net::TRouter& router, suite::TZarvikManager& manager) {
      suite::devices::RegisterDevices(router, manager, {}, kLimits);
    });
  }
  // Short limits keep the failing cases quick; a working printer finishes at once.
  static constexpr suite::devices::TCupsLimits kLimits{std::chrono::milliseconds(2000),
                                                       std::chrono::milliseconds(3000)};
  // The status, the error and how long the call took.
  struct TTimedAnswer {
    long status;
    std::string error;
    std::chrono::milliseconds took;
  };
  TTimedAnswer Timed(const std::string& route, const Json& request) {
    const auto start = std::chrono::steady_clock::now();
    const auto [status, answer] = Call("POST", route, request);
    return {status, answer.value("error", ""),
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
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
  const std::string tail =
      "). Check that the printer is switched on, connected and has paper, and that it is the one chosen under "
      "Devices › Printers.";
  const struct {
    const char* route;
    Json request;
    std::string error_start;
  } cases[] = {
      {"/api/zarvik/hardware/print",
       {{"content", "x"}},
       "The printer did not accept the print job (No active printer queue"},
      {"/api/zarvik/hardware/cash-drawer", Json::object(),
       "The printer did not accept the print job (No active printer queue"},
      {"/api/zarvik/hardware/print", {{"printerName", "Missing"}}, "The printer did not accept the print job ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    const auto [status, answer] = Call("POST", c.route, c.request);
    EXPECT_EQ(status, 422);
    EXPECT_EQ(answer["ok"], false);
    const std::string error = answer.value("error", "");
    EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << error;
    EXPECT_GT(error.size(), std::string("The printer did not accept the print job (").size() + tail.size()) << error;
    EXPECT_EQ(error.substr(error.size() - tail.size()), tail);
  }
}

// Each printer that cannot print now is refused within its limit, says what
// to do, and leaves no job that could print (or open the drawer) later.
TEST_F(PrinterTest, a_printer_that_cannot_print_now_is_refused_in_time_and_nothing_prints_later) {
  ASSERT_TRUE(cups.AddQueue("Paused"));
  ASSERT_TRUE(cups.Pause("Paused"));
  ASSERT_TRUE(cups.AddQueue("Closed"));
  ASSERT_TRUE(cups.RejectJobs("Closed"));
  ASSERT_TRUE(cups.AddQueue("Unplugged", "failing"));
  ASSERT_TRUE(cups.AddQueue("Jammed", "stuck"));
  const struct {
    const char* printer;
    const char* route;
    std::vector<std::string> words;
    long within_ms;
  } cases[] = {
      {"Paused", "/api/zarvik/hardware/cash-drawer", {"is paused", "cupsenable Paused"}, 1500},
      {"Closed", "/api/zarvik/hardware/print", {"is not accepting jobs", "cupsaccept Closed"}, 1500},
      {"Unplugged", "/api/zarvik/hardware/cash-drawer", {"stopped while printing", "will not print later"}, 3500},
      {"Jammed", "/api/zarvik/hardware/cash-drawer", {"did not finish the job within 3 seconds", "cancelled"}, 4500},
      {"Jammed", "/api/zarvik/hardware/print", {"did not finish the job within 3 seconds", "cancelled"}, 4500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.printer) + " " + c.route);
    const TTimedAnswer answer = Timed(c.route, {{"printerName", c.printer}, {"content", "Hello"}});
    EXPECT_EQ(answer.status, 422);
    for (const std::string& words : c.words) EXPECT_NE(answer.error.find(words), std::string::npos) << answer.error;
    EXPECT_LT(answer.took.count(), c.within_ms);
    EXPECT_EQ(cups.ActiveJobs(c.printer), 0);
  }
  // Back in service, the queues have nothing left to print.
  ASSERT_TRUE(cups.Resume("Paused"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(cups.Printed("Paused"), "");
}

TEST_F(PrinterTest, a_stuck_or_stopped_print_service_answers_503_within_the_limit_and_leaves_no_job) {
  AddQueues();
  cups.Freeze();
  for (const char* route : {"/api/zarvik/hardware/cash-drawer", "/api/zarvik/hardware/print"}) {
    SCOPED_TRACE(route);
    const TTimedAnswer answer = Timed(route, {{"printerName", "Receipt_80"}, {"content", "Hello"}});
    EXPECT_EQ(answer.status, 503);
    EXPECT_NE(answer.error.find("did not answer within 2 seconds"), std::string::npos) << answer.error;
    EXPECT_LT(answer.took.count(), 3500);
  }
  // A scan does not hang either; it lists no printers.
  const auto start = std::chrono::steady_clock::now();
  const auto [scan_status, scan] = Call("GET", "/api/zarvik/hardware/scan");
  EXPECT_EQ(scan_status, 200);
  EXPECT_EQ(scan["printers"], Json::array());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3500));
  cups.Thaw();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(cups.ActiveJobs("Receipt_80"), 0);
  EXPECT_EQ(cups.Printed("Receipt_80"), "");

  cups.Kill();
  const TTimedAnswer down = Timed("/api/zarvik/hardware/print", {{"content", "Hello"}});
  EXPECT_EQ(down.status, 503);
  EXPECT_NE(down.error.find("is not running"), std::string::npos) << down.error;
  EXPECT_NE(down.error.find("systemctl start cups"), std::string::npos) << down.error;
}

// What a raw thermal queue receives for a receipt: initialise, a code page
// that has the names' letters, bold heading and total, each line at most
// the paper's width, a cut, then the drawer pulse the setting asks for.
TEST_F(PrinterTest, an_escpos_receipt_reaches_a_raw_queue_as_printer_commands) {
  AddQueues();
  SaveSettings({{"defaultPrinter", "Receipt_80"}, {"printerLanguage", "escpos"}, {"drawerAfterReceipt", true}});
  const std::string rule(42, '=');
  const std::string receipt = rule + "\r\n   M\xC3\x9CLLER CHEMISTS\r\n" + rule +
                              "\r\nClient : Ng\xE2\x80\x99"
                              "ang\xE2\x80\x99"
                              "a \xE2\x80\x94 M\xC3\xBCller\r\n" +
                              rule + "\r\n GRAND TOTAL (KES)     1,250.00\r\n" + rule + "\r\n" + std::string(45, 'x') +
                              "\r\n";
  const auto [status, answer] =
      Call("POST", "/api/zarvik/hardware/print", {{"content", receipt}, {"kind", "receipt"}, {"title", "Receipt R-1"}});
  ASSERT_EQ(status, 200) << answer.dump();
  const std::string printed = cups.WaitForPrinted("Receipt_80", 1);
  const std::vector<std::string> expected = {
      "init",
      "codepage 16",  // WPC1252 has ’ and — as well as ü and Ü; PC858 lacks the first two
      "text " + rule,
      "bold on",
      "text    M\xC3\x9CLLER CHEMISTS",
      "bold off",
      "text " + rule,
      "text Client : Ng\xE2\x80\x99"
      "ang\xE2\x80\x99"
      "a \xE2\x80\x94 M\xC3\xBCller",
      "text " + rule,
      "bold on",
      "text  GRAND TOTAL (KES)     1,250.00",
      "bold off",
      "text " + rule,
      "text " + std::string(42, 'x'),
      "text xxx",
      "feed and partial cut 0",
      "pulse 0 25 250",
  };
  EXPECT_EQ(DecodeEscPos(printed), expected);
}

}  // namespace
}  // namespace apotrax::testing

namespace apotrax::testing {
namespace {

// The lines of a text, without their CR LF or LF.
std::vector<std::string> TextLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (line.ends_with('\r')) line.pop_back();
    lines.push_back(std::move(line));
    pos = end + 1;
  }
  return lines;
}

// A receipt through a queue with a text driver arrives with every line whole:
// the driver is asked for a pitch that fits the receipt's width into the page
// it reports, whether that page is the roll with margins or exactly the
// printable width (where a pitch rounded down loses the last column), and a
// 42-column text sent to 58 mm paper is set small enough to keep its lines.
TEST_F(PrinterTest, a_text_receipt_fits_the_drivers_width_line_for_line) {
  const auto sale = SampleSale();
  const auto settings = SampleSettings();
  struct TCase {
    const char* queue;
    double page_mm;
    double printable_mm;
    const char* paper;
    int columns;
    bool narrow_form = true;  // false: only the 42-column text is sent, as for a document without a 58 mm form
  };
  for (const TCase& c :
       {TCase{"Roll_80", 80, 72, "80", 42}, TCase{"Roll_72", 72, 72, "80", 42}, TCase{"Roll_58", 58, 48, "58", 32},
        TCase{"Roll_58_on_80_setting", 58, 48, "80", 42}, TCase{"Roll_58_wide_text", 58, 48, "58", 42, false}}) {
    SCOPED_TRACE(c.queue);
    ASSERT_TRUE(cups.AddDriverQueue(c.queue, c.page_mm, c.printable_mm)) << cupsLastErrorString() << cups.ReadLog();
    SaveSettings({{"defaultPrinter", c.queue}, {"printerLanguage", "text"}, {"paperWidth", c.paper}});
    const std::string receipt = documents::TReceiptFormatter::RenderThermalReceipt(sale, settings, c.columns);
    Json request = {{"content", documents::TReceiptFormatter::RenderThermalReceipt(sale, settings, 42)},
                    {"kind", "receipt"}};
    if (c.narrow_form) request["content58mm"] = documents::TReceiptFormatter::RenderThermalReceipt(sale, settings, 32);
    const auto [status, answer] = Call("POST", "/api/zarvik/hardware/print", request);
    ASSERT_EQ(status, 200) << answer.dump() << cups.ReadLog();
    // The driver drops the CR of each line; the job is whole when the signature line is in.
    EXPECT_TRUE(WaitUntil([&] { return cups.Printed(c.queue).ends_with("___________________\n"); }, 10000));
    EXPECT_EQ(TextLines(cups.Printed(c.queue)), TextLines(receipt));
  }
}

// On 58 mm paper the raw printer gets the 32-column receipt: every text line
// as rendered, none broken by the printer's width.
TEST_F(PrinterTest, an_escpos_receipt_on_58mm_paper_prints_the_32_column_receipt_unbroken) {
  AddQueues();
  SaveSettings({{"defaultPrinter", "Receipt_80"}, {"printerLanguage", "escpos"}, {"paperWidth", "58"}});
  const auto sale = SampleSale();
  const auto settings = SampleSettings();
  const std::string narrow = documents::TReceiptFormatter::RenderThermalReceipt(sale, settings, 32);
  const auto [status, answer] =
      Call("POST", "/api/zarvik/hardware/print",
           {{"content", documents::TReceiptFormatter::RenderThermalReceipt(sale, settings, 42)},
            {"content58mm", narrow},
            {"kind", "receipt"}});
  ASSERT_EQ(status, 200) << answer.dump();
  // The job is whole once the cut is in (a line's CR is not sent, so it is shorter than the text).
  const std::string cut(
      "\x1D"
      "VB\x00",
      4);
  EXPECT_TRUE(WaitUntil([&] { return cups.Printed("Receipt_80").ends_with(cut); }, 10000));
  const std::vector<std::string> decoded = DecodeEscPos(cups.Printed("Receipt_80"));
  std::vector<std::string> text;
  for (const std::string& entry : decoded)
    if (entry.rfind("text ", 0) == 0) text.push_back(entry.substr(5));
  EXPECT_EQ(text, TextLines(narrow));
  EXPECT_EQ(decoded.back(), "feed and partial cut 0");
}

}  // namespace
}  // namespace apotrax::testing
