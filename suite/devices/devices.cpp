/*
 * Lists printers and modems, prints text or a test page, and pulses the cash drawer. PrintText and
 * OpenCashDrawer both begin with PrinterSetup, which copies the integration settings into a plain
 * struct, so the slow work after it needs no lock. Raw bytes leave through SendRaw, text for a
 * driver goes straight to SubmitJob, and JobAnswer turns either result into a status and body. The
 * only shared state written here is the manager's hardware JSON, at the end of a scan.
 */
#include "suite/devices/devices.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "platform/clock.h"
#include "suite/core/integrations.h"
#include "suite/core/routes.h"
#include "suite/core/uzarvik.h"
#include "suite/devices/escpos.h"
#include "suite/devices/printers.h"
#include "zarvik_settings.h"

namespace apotrax::suite::devices {
namespace {

// A missing member, a non-string and a blank string all come back empty, so callers need one test
// for "not given". Numbers are not converted: paperWidth stored as 58 rather than "58" reads as
// empty and gives 42 columns.
std::string TextOf(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? base::Trim(found->get<std::string>()) : std::string();
}

std::string NowText() {
  const platform::TLocalTime now = platform::NowLocal();
  return base::Format("%04d-%02d-%02d %02d:%02d:%02d", now.year, now.month, now.day, now.hour, now.minute, now.second);
}

// How receipts reach the printer, from the integration settings.
struct TPrinterSetup {
  std::string queue;       // CUPS destination; empty: the system default
  std::string connection;  // "cups", "usb" or "network"
  std::string device;      // the USB device path or the network address
  bool escpos = false;     // the printer is fed ESC/POS commands rather than text for a driver
  int columns = 42;        // 42 on 80 mm paper, 32 on 58 mm
  bool drawer_after_receipt = false;

  std::string Target() const { return connection == "cups" ? queue : device; }
};

TPrinterSetup PrinterSetup(TZarvikManager& manager) {
  Json settings;
  {
    auto guard = manager.Lock();
    settings = LoadIntegrations(manager);
  }
  TPrinterSetup setup;
  setup.queue = TextOf(settings, "defaultPrinter");
  setup.connection = base::LowerAscii(TextOf(settings, "printerConnection"));
  // An absent or unknown value falls back to CUPS, so later code may treat anything but "usb" and
  // "network" as a queue.
  if (setup.connection != "usb" && setup.connection != "network") setup.connection = "cups";
  setup.device = TextOf(settings, "printerDevice");
  // A USB device or a network port has no driver in front of it: it only understands its commands.
  setup.escpos = setup.connection != "cups" || base::LowerAscii(TextOf(settings, "printerLanguage")) == "escpos";
  setup.columns = TextOf(settings, "paperWidth") == "58" ? 32 : 42;
  const auto drawer = settings.find("drawerAfterReceipt");
  // Only a JSON true turns this on; the string "true" or the number 1 counts as off.
  setup.drawer_after_receipt = drawer != settings.end() && drawer->is_boolean() && drawer->get<bool>();
  return setup;
}

// Sends printer bytes the way the setup says; `queue` overrides the stored CUPS queue.
TJobResult SendRaw(const TPrinterSetup& setup, const std::string& queue, const std::string& title,
                   std::string_view bytes, const TCupsLimits& limits) {
  // The direct routes get only the answer limit; the queue, the title and the other limits reach
  // SubmitJob alone.
  if (setup.connection == "usb") return SendToDevice(setup.device, bytes, limits.answer);
  if (setup.connection == "network") return SendToNetwork(setup.device, bytes, limits.answer);
  return SubmitJob(queue, title, bytes, TJobFormat::kRaw, limits);
}

// The first two rules of "=" frame the name and title, which EncodeEscPos therefore prints bold.
// At 40 marks a rule fits 42 columns; on 32 it is broken into 32 and 8 but still counts as one
// rule, because that test precedes the break.
std::string TestPage(TZarvikManager& manager, const std::string& title, const std::string& printer) {
  const std::string rule(40, '=');
  std::string page;
  for (const std::string& line :
       {rule, "  " + base::UpperAscii(manager.AppName()), "  " + title, rule, "Workstation : " + manager.MachineId(),
        "Timestamp   : " + NowText(), "Printer     : " + (printer.empty() ? std::string("System Default") : printer),
        std::string(40, '-'), std::string("Hardware printer communication verified!"),
        std::string("Powered by ") + settings::kVendorCompany, std::string(settings::kVendorWebsite), rule})
    page += line + "\r\n";
  return page + "\r\n";
}

messaging::TRouteAnswer JobAnswer(const TJobResult& result, const std::string& printer) {
  Json body = Json::object();
  body["ok"] = result.ok;
  if (result.ok) {
    body["message"] =
        "Sent print job cleanly to " + (printer.empty() ? std::string("System Default Printer") : printer) + ".";
    return {200, std::move(body)};
  }
  // A failure outside the scheduler keeps the sender's own status and text; only a refused job
  // gets the 422 and the advice below.
  if (!result.refused_by_scheduler) {
    body["error"] = result.error;
    return {result.status, std::move(body)};
  }
  body["error"] = "The printer did not accept the print job (" +
                  (result.error.empty() ? std::string("No active printer queue") : result.error) +
                  "). Check that the printer is switched on, connected and has paper, and that it is the one "
                  "chosen under Devices › Printers.";
  return {422, std::move(body)};
}

// The most characters on one line of UTF-8 text.
int WidestLine(std::string_view text) {
  int widest = 0;
  int current = 0;
  for (const char c : text) {
    if (c == '\n' || c == '\r') {
      current = 0;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      // UTF-8 continuation bytes (10xxxxxx) are not counted, so a three-byte dash is one column.
      widest = std::max(widest, ++current);
    }
  }
  return widest;
}

std::string JsonText(const Json& value) {
  // The replace handler turns invalid UTF-8 into U+FFFD; the default one would throw, and one odd
  // byte in a device name would cost the whole answer.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

Json ScanHardware(TZarvikManager& manager, const TModemTimings& timings, const TCupsLimits& limits) {
  Json printers = Json::array();
  for (const TPrinterInfo& printer : ListPrinters(limits))
    printers.push_back({{"name", printer.name},
                        {"port", printer.port},
                        {"isDefault", printer.is_default},
                        {"status", printer.status}});
  Json modems = Json::array();
  for (const TModemInfo& modem : ProbeModems(timings))
    modems.push_back({{"model", modem.model}, {"port", modem.port}, {"imei", modem.imei}, {"status", modem.status}});
  Json answer = Json::object();
  answer["ok"] = true;
  answer["scannedAt"] = NowText();
  answer["printers"] = std::move(printers);
  answer["modems"] = std::move(modems);
  {
    // Taken only after both probes are done, so a slow modem does not hold up other users of the
    // manager. When scans overlap, the last to get here leaves its answer.
    auto guard = manager.Lock();
    manager.HardwareJson() = JsonText(answer);
  }
  return answer;
}

messaging::TRouteAnswer PrintText(TZarvikManager& manager, const Json& request, const TCupsLimits& limits) {
  const TPrinterSetup setup = PrinterSetup(manager);
  const std::string named = TextOf(request, "printerName");
  const std::string queue = named.empty() ? setup.queue : named;
  const std::string printer = setup.connection == "cups" ? queue : setup.Target();
  std::string title = TextOf(request, "title");
  if (title.empty()) title = manager.AppName() + " \xE2\x80\x94 Hardware Printer Test";
  // On 58 mm paper the narrow form is tried first, then the 42-column text; with neither, the test
  // page is printed, so an empty request is a valid test print.
  std::string content = TextOf(request, setup.columns == 32 ? "content58mm" : "content");
  if (content.empty()) content = TextOf(request, "content");
  if (content.empty()) content = TestPage(manager, title, printer);
  // Without ESC/POS the connection is surely "cups", because PrinterSetup sets escpos for the
  // other two, so SubmitJob can be called directly.
  if (!setup.escpos) {
    // A text laid out wider than the paper's columns (a document with no 58 mm
    // form) is set small enough that its lines still do not break.
    const int columns = std::max(setup.columns, WidestLine(content));
    // Dividing by 25.4 turns 48 or 72 mm into inches. A 42-column text on 58 mm paper gives
    // max(32, 42) = 42 columns across about 1.89 inches.
    const TTextLayout layout{columns, setup.columns == 32 ? 48.0 / 25.4 : 72.0 / 25.4};
    return JobAnswer(SubmitJob(queue, title, content + "\r\n", TJobFormat::kText, limits, layout), printer);
  }
  TEscPosOptions options;
  options.columns = setup.columns;
  options.drawer_pulse = setup.drawer_after_receipt && TextOf(request, "kind") == "receipt";
  options.qr = TextOf(request, "qr");
  return JobAnswer(SendRaw(setup, queue, title, EncodeEscPos(content, options), limits), printer);
}

// The pulse is sent whatever printerLanguage and drawerAfterReceipt say; those settings only shape
// receipts.
messaging::TRouteAnswer OpenCashDrawer(TZarvikManager& manager, const Json& request, const TCupsLimits& limits) {
  const TPrinterSetup setup = PrinterSetup(manager);
  const std::string named = TextOf(request, "printerName");
  const std::string queue = named.empty() ? setup.queue : named;
  const std::string printer = setup.connection == "cups" ? queue : setup.Target();
  // Exactly the pulse: a raw job, so no filter adds, drops or converts a
  // byte, and no line feed that would move the paper on. The drawer must
  // open now or not at all, so the job gets the short limit.
  TCupsLimits drawer_limits = limits;
  // A caller's shorter limit is kept: 5 s stays 5 s, while 60 s becomes 10 s.
  drawer_limits.job_done = std::min(limits.job_done, kDrawerJobLimit);
  // The length is passed because the pulse holds a zero byte; read as a C string it would end
  // after ESC p.
  const std::string_view pulse(kDrawerPulse, sizeof kDrawerPulse);
  return JobAnswer(SendRaw(setup, queue, manager.AppName() + " cash drawer", pulse, drawer_limits), printer);
}

void RegisterDevices(net::TRouter& router, TZarvikManager& manager, TModemTimings timings, TCupsLimits limits) {
  // The handlers run after this function has returned, so they hold copies of this lambda, the
  // timings and the limits; only the manager is captured by reference.
  auto answer = [](const messaging::TRouteAnswer& result, net::THttpResponse& response) {
    net::SendJSON(JsonText(result.body), result.status, response);
  };
  for (const char* method : {"GET", "POST"})
    router.Add({method, "/api/zarvik/hardware/scan", net::TStage::kSuite, net::TLockPolicy::kNone,
                [&manager, timings, limits](const net::THttpRequest&, net::THttpResponse& response) {
                  net::SendJSON(JsonText(ScanHardware(manager, timings, limits)), 200, response);
                },
                /*max_body_bytes=*/0, net::TPermission::kRead});
  router.Add({"POST", "/api/zarvik/hardware/print", net::TStage::kSuite, net::TLockPolicy::kNone,
              [&manager, answer, limits](const net::THttpRequest& request, net::THttpResponse& response) {
                answer(PrintText(manager, ParseSuiteBody(request.body), limits), response);
              },
              /*max_body_bytes=*/0, net::TPermission::kPrint});
  router.Add({"POST", "/api/zarvik/hardware/cash-drawer", net::TStage::kSuite, net::TLockPolicy::kNone,
              [&manager, answer, limits](const net::THttpRequest& request, net::THttpResponse& response) {
                answer(OpenCashDrawer(manager, ParseSuiteBody(request.body), limits), response);
              },
              /*max_body_bytes=*/0, net::TPermission::kCreateOrEdit});
}

}  // namespace apotrax::suite::devices
