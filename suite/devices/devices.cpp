#include "suite/devices/devices.h"

#include <utility>

#include "base/text.h"
#include "platform/clock.h"
#include "suite/core/integrations.h"
#include "suite/core/routes.h"
#include "suite/core/uzarvik.h"
#include "suite/devices/printers.h"
#include "zarvik_settings.h"

namespace apotrax::suite::devices {
namespace {

std::string TextOf(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? base::Trim(found->get<std::string>()) : std::string();
}

std::string NowText() {
  const platform::TLocalTime now = platform::NowLocal();
  return base::Format("%04d-%02d-%02d %02d:%02d:%02d", now.year, now.month, now.day, now.hour, now.minute, now.second);
}

std::string DefaultPrinter(TZarvikManager& manager) {
  auto guard = manager.Lock();
  return TextOf(LoadIntegrations(manager), "defaultPrinter");
}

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
  body["error"] = "Printer spooler could not dispatch job (" +
                  (result.error.empty() ? std::string("No active printer queue") : result.error) +
                  "). Check that a printer is connected and online.";
  return {422, std::move(body)};
}

std::string JsonText(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

Json ScanHardware(TZarvikManager& manager, const TModemTimings& timings) {
  Json printers = Json::array();
  for (const TPrinterInfo& printer : ListPrinters())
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
    auto guard = manager.Lock();
    manager.HardwareJson() = JsonText(answer);
  }
  return answer;
}

messaging::TRouteAnswer PrintText(TZarvikManager& manager, const Json& request) {
  const std::string stored = DefaultPrinter(manager);
  const std::string named = TextOf(request, "printerName");
  const std::string printer = named.empty() ? stored : named;
  std::string title = TextOf(request, "title");
  if (title.empty()) title = manager.AppName() + " \xE2\x80\x94 Hardware Printer Test";
  std::string content = TextOf(request, "content");
  if (content.empty()) content = TestPage(manager, title, printer);
  return JobAnswer(SubmitJob(printer, title, content + "\r\n", TJobFormat::kText), printer);
}

messaging::TRouteAnswer OpenCashDrawer(TZarvikManager& manager, const Json& request) {
  const std::string stored = DefaultPrinter(manager);
  const std::string named = TextOf(request, "printerName");
  const std::string printer = named.empty() ? stored : named;
  // Exactly the pulse: a raw job, so no filter adds, drops or converts a
  // byte, and no line feed that would move the paper on.
  const std::string_view pulse(kDrawerPulse, sizeof kDrawerPulse);
  return JobAnswer(SubmitJob(printer, manager.AppName() + " cash drawer", pulse, TJobFormat::kRaw), printer);
}

void RegisterDevices(net::TRouter& router, TZarvikManager& manager, TModemTimings timings) {
  auto answer = [](const messaging::TRouteAnswer& result, net::THttpResponse& response) {
    net::SendJSON(JsonText(result.body), result.status, response);
  };
  for (const char* method : {"GET", "POST"})
    router.Add({method, "/api/zarvik/hardware/scan", net::TStage::kSuite, net::TLockPolicy::kNone,
                [&manager, timings](const net::THttpRequest&, net::THttpResponse& response) {
                  net::SendJSON(JsonText(ScanHardware(manager, timings)), 200, response);
                },
              /*max_body_bytes=*/0, net::TPermission::kRead});
  router.Add({"POST", "/api/zarvik/hardware/print", net::TStage::kSuite, net::TLockPolicy::kNone,
              [&manager, answer](const net::THttpRequest& request, net::THttpResponse& response) {
                answer(PrintText(manager, ParseSuiteBody(request.body)), response);
              },
              /*max_body_bytes=*/0, net::TPermission::kPrint});
  router.Add({"POST", "/api/zarvik/hardware/cash-drawer", net::TStage::kSuite, net::TLockPolicy::kNone,
              [&manager, answer](const net::THttpRequest& request, net::THttpResponse& response) {
                answer(OpenCashDrawer(manager, ParseSuiteBody(request.body)), response);
              },
              /*max_body_bytes=*/0, net::TPermission::kCreateOrEdit});
}

}  // namespace apotrax::suite::devices
