#pragma once
// Printers through the CUPS scheduler (CUPS_SERVER, else the system's):
// the destinations with their device address, default flag and state, and
// jobs handed to a named destination or the default one. Text goes as a
// text/plain job; control bytes (the cash-drawer pulse) go as a raw job, so
// no filter changes a byte, the NUL included.
#include <string>
#include <string_view>
#include <vector>

namespace apotrax::suite::devices {

struct TPrinterInfo {
  std::string name;
  std::string port;  // device URI, else the printer URI
  bool is_default = false;
  std::string status;  // "Ready" or "Offline" (stopped or not accepting jobs)
};

std::vector<TPrinterInfo> ListPrinters();

enum class TJobFormat { kText, kRaw };

struct TJobResult {
  bool ok = false;
  std::string error;  // the scheduler's words when !ok
};

// Hands `bytes` to `printer` (empty: the default destination) as one job.
TJobResult SubmitJob(const std::string& printer, const std::string& title, std::string_view bytes, TJobFormat format);

}  // namespace apotrax::suite::devices
