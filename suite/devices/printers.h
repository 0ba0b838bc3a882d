#pragma once
// Printers through the CUPS scheduler (CUPS_SERVER, else the system's):
// the destinations with their device address, default flag and state, and
// jobs handed to a named destination or the default one. Text goes as a
// text/plain job; printer commands (ESC/POS receipts, the cash-drawer pulse)
// go as a raw job, so no filter changes a byte, the NUL included.
//
// Every call to the scheduler runs on a connection of its own with a time
// limit to connect and to answer, so a stopped or stuck scheduler gives a
// clear answer within that limit instead of holding the request. Before a
// job the destination's state is read: a stopped, paused, rejecting or
// offline printer is refused with a sentence that says which. After the job
// is handed over, the call waits until the printer has finished it; a job
// not finished within its limit is cancelled, so nothing (a drawer pulse
// least of all) prints later, unattended.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace apotrax::suite::devices {

struct TPrinterInfo {
  std::string name;
  std::string port;  // device URI, else the printer URI
  bool is_default = false;
  std::string status;  // "Ready" or "Offline" (stopped, paused, offline or not accepting jobs)
};

struct TCupsLimits {
  std::chrono::milliseconds answer{10000};    // to connect, and for each answer of the scheduler
  std::chrono::milliseconds job_done{60000};  // from hand-over until the printer has finished
};

// The destinations; empty when the scheduler cannot be reached in time.
std::vector<TPrinterInfo> ListPrinters(const TCupsLimits& limits = {});

enum class TJobFormat { kText, kRaw };

struct TJobResult {
  bool ok = false;
  int status = 200;                   // 422: the printer or the job; 503: the print service itself
  std::string error;                  // a whole sentence when !ok
  bool refused_by_scheduler = false;  // the error holds only the scheduler's words
};

// A text job asks the queue's driver for the pitch that puts `columns`
// characters across the printable width the driver reports for its page, so
// no line of the receipt breaks; a queue that reports no page gets the pitch
// for `paper_inches` with no side margins.
struct TTextLayout {
  int columns = 0;          // characters per line the text was laid out for; 0: the driver's own
  double paper_inches = 0;  // width of the roll, used when the driver reports none
};

// Hands `bytes` to `printer` (empty: the default destination) as one job and
// waits until it has printed. `layout` only matters for text jobs.
TJobResult SubmitJob(const std::string& printer, const std::string& title, std::string_view bytes, TJobFormat format,
                     const TCupsLimits& limits = {}, const TTextLayout& layout = {});

// Ends every wait for a job at once (the engine is stopping): unfinished jobs
// are cancelled and their requests answered. Lasts for the rest of the process.
void StopPrintWaits();

}  // namespace apotrax::suite::devices

namespace apotrax::suite::devices {

// Writes `bytes` straight to a printer device (a USB printer's /dev/usb/lp*).
// Only a character device is written to, never an ordinary file; a device
// that takes nothing within `limit` (switched off, out of paper) is refused.
TJobResult SendToDevice(const std::string& path, std::string_view bytes, std::chrono::milliseconds limit);

// Sends `bytes` to a network printer, "host" or "host:port" (port 9100 when
// none is given); connecting and sending each have `limit`.
TJobResult SendToNetwork(const std::string& address, std::string_view bytes, std::chrono::milliseconds limit);

}  // namespace apotrax::suite::devices
