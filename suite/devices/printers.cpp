#include "suite/devices/printers.h"

#include <cups/cups.h>

#include <cstring>

namespace apotrax::suite::devices {

std::vector<TPrinterInfo> ListPrinters() {
  std::vector<TPrinterInfo> printers;
  cups_dest_t* dests = nullptr;
  const int count = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
  for (int i = 0; i < count; ++i) {
    const cups_dest_t& dest = dests[i];
    if (dest.instance) continue;  // an instance is a saved option set, not a printer
    auto option = [&dest](const char* name) {
      const char* value = cupsGetOption(name, dest.num_options, dest.options);
      return std::string(value ? value : "");
    };
    TPrinterInfo printer;
    printer.name = dest.name;
    printer.port = option("device-uri");
    if (printer.port.empty()) printer.port = option("printer-uri-supported");
    printer.is_default = dest.is_default != 0;
    const bool stopped = option("printer-state") == "5";
    const bool refusing = option("printer-is-accepting-jobs") == "false";
    printer.status = stopped || refusing ? "Offline" : "Ready";
    printers.push_back(std::move(printer));
  }
  cupsFreeDests(count, dests);
  return printers;
}

TJobResult SubmitJob(const std::string& printer, const std::string& title, std::string_view bytes, TJobFormat format) {
  std::string name = printer;
  if (name.empty()) {
    cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, nullptr, nullptr);
    if (!dest) return {false, "No active printer queue"};
    name = dest->name;
    cupsFreeDests(1, dest);
  }
  const int job = cupsCreateJob(CUPS_HTTP_DEFAULT, name.c_str(), title.c_str(), 0, nullptr);
  if (job <= 0) return {false, cupsLastErrorString()};
  const char* mime = format == TJobFormat::kRaw ? CUPS_FORMAT_RAW : CUPS_FORMAT_TEXT;
  if (cupsStartDocument(CUPS_HTTP_DEFAULT, name.c_str(), job, title.c_str(), mime, 1) != HTTP_STATUS_CONTINUE ||
      cupsWriteRequestData(CUPS_HTTP_DEFAULT, bytes.data(), bytes.size()) != HTTP_STATUS_CONTINUE) {
    const std::string error = cupsLastErrorString();
    cupsFinishDocument(CUPS_HTTP_DEFAULT, name.c_str());
    cupsCancelJob2(CUPS_HTTP_DEFAULT, name.c_str(), job, 0);
    return {false, error};
  }
  if (cupsFinishDocument(CUPS_HTTP_DEFAULT, name.c_str()) > IPP_STATUS_OK_EVENTS_COMPLETE)
    return {false, cupsLastErrorString()};
  return {true, ""};
}

}  // namespace apotrax::suite::devices
