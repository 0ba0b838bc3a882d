/*
 * Sends print jobs by three routes, a CUPS queue, a character device opened by path, or a TCP
 * connection to a printer, and lists the CUPS queues. A CUPS job stays on one connection: the
 * queue is chosen and its state checked, the job is created and its bytes sent, then job and
 * printer are polled until it ends or is cancelled. Callers look at the connection's fault before
 * trusting an answer, because a timed-out call otherwise looks like an ordinary failure. The
 * device and network routes share a deadline-bound write loop and succeed once the bytes are
 * taken, which says nothing about printing. One process-wide flag makes the job polling give up
 * early.
 */
#include "suite/devices/printers.h"

#include <cups/cups.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

namespace apotrax::suite::devices {
namespace {

using TClock = std::chrono::steady_clock;

// Shared by StopPrintWaits, which sets it, and AwaitJob, which reads it on each poll; atomic
// because the two may run on different threads.
std::atomic<bool>& WaitsStopped() {
  static std::atomic<bool> stopped{false};
  return stopped;
}

// Why a call to the scheduler failed, as the answer to the caller.
enum class TCupsFault { kNone, kNotRunning, kNoAnswer };

// One connection to the scheduler, used for a whole call and closed with it.
// Each wait for the scheduler ends after the answer limit; a wait that ran
// out marks the connection as faulted so the caller can say why.
class TCupsConnection {
 public:
  explicit TCupsConnection(const TCupsLimits& limits) : limits_(limits) {
    int cancel = 0;
    // Cleared so that the test after a failed connect does not read a value left by some earlier
    // call.
    errno = 0;
    http_ = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                         static_cast<int>(limits.answer.count()), &cancel);
    if (!http_) {
      fault_ = errno == ETIMEDOUT || errno == EAGAIN ? TCupsFault::kNoAnswer : TCupsFault::kNotRunning;
      return;
    }
    // Checked every quarter second, so the limit holds for every single wait.
    httpSetTimeout(http_, 0.25, &TCupsConnection::KeepWaiting, this);
  }
  ~TCupsConnection() {
    if (http_) httpClose(http_);
  }
  TCupsConnection(const TCupsConnection&) = delete;
  TCupsConnection& operator=(const TCupsConnection&) = delete;

  // Null when the connect failed. Code that passes this handle to CUPS directly must call Arm()
  // first; Do() does that itself.
  http_t* Http() const { return http_; }
  TCupsFault Fault() const { return fault_; }

  // Sends a request and returns the answer (nullptr on failure; Fault() tells a timeout).
  ipp_t* Do(ipp_t* request, const char* resource) {
    // Takes ownership of the request: cupsDoRequest frees it, and without a connection it is freed
    // here. The caller frees only the answer, and ippDelete accepts a null one.
    if (!http_) {
      ippDelete(request);
      return nullptr;
    }
    Arm();
    ipp_t* answer = cupsDoRequest(http_, request, resource);
    return answer;
  }
  // Starts the limit for the next wait.
  void Arm() { deadline_ = TClock::now() + limits_.answer; }

 private:
  // CUPS calls this when a wait has stalled for the timeout interval; 1 means keep waiting, 0
  // gives up. The fault is not cleared afterwards, so a connection that timed out once stays
  // faulted for its whole life.
  static int KeepWaiting(http_t*, void* data) {
    auto* self = static_cast<TCupsConnection*>(data);
    if (TClock::now() < self->deadline_) return 1;
    self->fault_ = TCupsFault::kNoAnswer;
    return 0;
  }

  TCupsLimits limits_;
  http_t* http_ = nullptr;
  TCupsFault fault_ = TCupsFault::kNone;
  // Already expired, so a wait begun before any Arm() is given up at its first timeout check.
  TClock::time_point deadline_ = TClock::now();
};

std::string Seconds(std::chrono::milliseconds limit) {
  // Rounded up to whole seconds: 1500 ms gives 2499 / 1000 = 2 seconds, and 1000 ms gives 1999 /
  // 1000 = 1 second.
  const long long whole = (limit.count() + 999) / 1000;
  return std::to_string(whole) + (whole == 1 ? " second" : " seconds");
}

// Any fault other than kNotRunning is worded as a missing answer, so call this only after a failed
// connect or a recorded fault.
TJobResult ServiceFault(const TCupsConnection& cups, const TCupsLimits& limits) {
  if (cups.Fault() == TCupsFault::kNotRunning)
    return {false, 503,
            "The print service (CUPS) is not running on this computer. Start it (sudo systemctl start cups) and try "
            "again."};
  return {false, 503,
          "The print service (CUPS) did not answer within " + Seconds(limits.answer) +
              ". Restart it (sudo systemctl restart cups) and try again; nothing was printed."};
}

// For refusals by the scheduler or a missing queue. These are the only results here that set the
// fourth member to true; other failures leave it at its default.
TJobResult Refused(const std::string& words) {
  return {false, 422, words.empty() ? std::string("No active printer queue") : words, true};
}

std::string PrinterUri(const std::string& name) {
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0, "/printers/%s", name.c_str());
  return uri;
}

// Starts a request with its target and user in the operation group. Callers add their own
// operation attributes and then hand it to TCupsConnection::Do, which frees it.
ipp_t* NewRequest(ipp_op_t operation, const std::string& printer) {
  ipp_t* request = ippNewRequest(operation);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, PrinterUri(printer).c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  return request;
}

// The defaults describe a healthy queue, so an attribute the scheduler leaves out does not count
// as a problem.
struct TPrinterState {
  bool found = false;
  int state = IPP_PSTATE_IDLE;
  bool accepting = true;
  std::vector<std::string> reasons;
  // Compares prefixes because IPP may append a severity: "offline" also matches "offline-report"
  // and "offline-error".
  bool Has(std::string_view reason) const {
    return std::any_of(reasons.begin(), reasons.end(), [&](const std::string& r) { return r.rfind(reason, 0) == 0; });
  }
};

// False only when the connection is faulted. A queue that does not exist still returns true, with
// found left false.
bool ReadState(TCupsConnection& cups, const std::string& printer, TPrinterState& out) {
  ipp_t* request = NewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, printer);
  static const char* const kWanted[] = {"printer-state", "printer-state-reasons", "printer-is-accepting-jobs"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3, nullptr, kWanted);
  ipp_t* answer = cups.Do(request, "/");
  if (cups.Fault() != TCupsFault::kNone) {
    ippDelete(answer);
    return false;
  }
  // IPP's success codes are the lowest ones and end at this value. cupsLastError() describes the
  // latest request, so it must be read before another one is made.
  out.found = answer && cupsLastError() <= IPP_STATUS_OK_EVENTS_COMPLETE;
  if (out.found) {
    if (ipp_attribute_t* a = ippFindAttribute(answer, "printer-state", IPP_TAG_ENUM)) out.state = ippGetInteger(a, 0);
    if (ipp_attribute_t* a = ippFindAttribute(answer, "printer-is-accepting-jobs", IPP_TAG_BOOLEAN))
      out.accepting = ippGetBoolean(a, 0) != 0;
    if (ipp_attribute_t* a = ippFindAttribute(answer, "printer-state-reasons", IPP_TAG_KEYWORD))
      for (int i = 0; i < ippGetCount(a); ++i) {
        const char* reason = ippGetString(a, i, nullptr);
        // "none" is IPP's way of saying there is no reason. Dropping it keeps the list empty,
        // which StateProblem relies on when it decides whether to quote a reason.
        if (reason && std::strcmp(reason, "none") != 0) out.reasons.emplace_back(reason);
      }
  }
  ippDelete(answer);
  return true;
}

// The printable width of the page the queue's driver lays out (its default
// media less the side margins), in inches; 0 when the queue reports none, as
// a raw queue does. False when the scheduler did not answer.
bool DriverWidthInches(TCupsConnection& cups, const std::string& printer, double& inches) {
  inches = 0;
  ipp_t* request = NewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, printer);
  static const char* const kWanted[] = {"media-col-default"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 1, nullptr, kWanted);
  ipp_t* answer = cups.Do(request, "/");
  if (cups.Fault() != TCupsFault::kNone) {
    ippDelete(answer);
    return false;
  }
  ipp_attribute_t* media = answer ? ippFindAttribute(answer, "media-col-default", IPP_TAG_BEGIN_COLLECTION) : nullptr;
  // This collection and the nested media-size belong to the answer, so the numbers are read out
  // before the answer is deleted.
  if (ipp_t* col = media ? ippGetCollection(media, 0) : nullptr) {
    // A missing attribute counts as 0: without margins the full width is used, and without a size
    // the result is not positive and inches stays 0.
    auto number = [](ipp_t* in, const char* name) {
      ipp_attribute_t* a = in ? ippFindAttribute(in, name, IPP_TAG_INTEGER) : nullptr;
      return a ? ippGetInteger(a, 0) : 0;
    };
    ipp_attribute_t* size = ippFindAttribute(col, "media-size", IPP_TAG_BEGIN_COLLECTION);
    // Hundredths of a millimetre.
    const int width = number(size ? ippGetCollection(size, 0) : nullptr, "x-dimension") -
                      number(col, "media-left-margin") - number(col, "media-right-margin");
    // An inch is 2540 hundredths of a millimetre: a width of 8000 with margins of 400 on both
    // sides leaves 7200, or about 2.83 inches.
    if (width > 0) inches = width / 2540.0;
  }
  ippDelete(answer);
  return true;
}

// "" when the printer can take a job now; otherwise what is wrong and what to do.
std::string StateProblem(const TPrinterState& state, const std::string& printer) {
  // The checks below run in order and the first hit gives the text, so a queue that is both
  // stopped and refusing jobs is reported as paused. A reason is quoted only if none begins with
  // "paused": a lone "media-empty-error" yields "is paused (media-empty-error)".
  const std::string quoted = "The printer \"" + printer + "\"";
  // CUPS marks a queue "paused" both when someone paused it and when its device failed.
  if (state.state == IPP_PSTATE_STOPPED)
    return quoted + " is paused" +
           (state.Has("paused") || state.reasons.empty() ? std::string() : " (" + state.reasons.front() + ")") +
           ". Check that it is switched on, connected and has paper, then resume it in the system's printer "
           "settings (or: cupsenable " +
           printer + ") and try again.";
  if (!state.accepting)
    return quoted + " is not accepting jobs. Allow jobs again in the system's printer settings (or: cupsaccept " +
           printer + ") and try again.";
  // Offline is a reason and not a state, so a queue can be idle and accepting jobs and still be
  // caught here.
  if (state.Has("offline"))
    return quoted + " is offline. Check its power and its cable or network connection, then try again.";
  return "";
}

// Returns nothing: a caller that needs to know whether the scheduler answered checks Fault()
// afterwards. With purge-job the scheduler also drops its record of the job.
void Cancel(TCupsConnection& cups, const std::string& printer, int job) {
  ipp_t* request = NewRequest(IPP_OP_CANCEL_JOB, printer);
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job);
  ippAddBoolean(request, IPP_TAG_OPERATION, "purge-job", 1);
  ippDelete(cups.Do(request, "/jobs/"));
}

// Returns 0 when there is no answer or no job-state. IPP job states start at 3, so AwaitJob
// matches 0 to no outcome and, unless the connection is faulted, carries on.
int JobState(TCupsConnection& cups, const std::string& printer, int job) {
  ipp_t* request = NewRequest(IPP_OP_GET_JOB_ATTRIBUTES, printer);
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job);
  static const char* const kWanted[] = {"job-state"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 1, nullptr, kWanted);
  ipp_t* answer = cups.Do(request, "/");
  int state = 0;
  if (answer)
    if (ipp_attribute_t* a = ippFindAttribute(answer, "job-state", IPP_TAG_ENUM)) state = ippGetInteger(a, 0);
  ippDelete(answer);
  return state;
}

// Waits until the job has printed; cancels it when it has not within the limit.
TJobResult AwaitJob(TCupsConnection& cups, const std::string& printer, int job, const TCupsLimits& limits) {
  // Covers the wait for printing as a whole, while each request inside the loop has its own answer
  // limit. The limit is tested after a poll, so the job's state is read at least once even with a
  // limit of zero.
  const auto deadline = TClock::now() + limits.job_done;
  for (;;) {
    // The job is read before the printer, so a job that has completed counts as printed even if
    // the printer stopped right after it or the time has just run out.
    const int state = JobState(cups, printer, job);
    if (cups.Fault() != TCupsFault::kNone) return ServiceFault(cups, limits);
    if (state == IPP_JSTATE_COMPLETED) return {true, 200, ""};
    if (state == IPP_JSTATE_CANCELED || state == IPP_JSTATE_ABORTED)
      return {false, 422,
              "The printer \"" + printer +
                  "\" could not print the job; nothing was printed. Check that it is switched on and connected, then "
                  "try again."};
    TPrinterState printer_state;
    if (!ReadState(cups, printer, printer_state)) return ServiceFault(cups, limits);
    std::string problem = StateProblem(printer_state, printer);
    // Replaces the "is paused" text: SubmitJob found the queue running before it created the job,
    // so a stop seen here happened afterwards.
    if (printer_state.state == IPP_PSTATE_STOPPED)
      problem = "The printer \"" + printer +
                "\" stopped while printing: it may be switched off, unplugged or out of paper. Check it, then "
                "resume it (cupsenable " +
                printer + ").";
    // Read once, so that the decision to cancel and the message chosen below rest on the same
    // value.
    const bool stopping = WaitsStopped().load();
    if (!problem.empty() || stopping || TClock::now() >= deadline) {
      // Cancelled before any of the returns below, since a job left in the queue could print after
      // the caller was told it failed. When several causes hold, a printer problem is reported
      // first, then the stop, then the limit.
      Cancel(cups, printer, job);
      if (cups.Fault() != TCupsFault::kNone) return ServiceFault(cups, limits);
      if (!problem.empty()) return {false, 422, problem + " The job was cancelled, so it will not print later."};
      if (stopping) return {false, 503, "The engine is stopping; the print job was cancelled and will not print."};
      return {false, 422,
              "The printer \"" + printer + "\" did not finish the job within " + Seconds(limits.job_done) +
                  ", so the job was cancelled and will not print later. Check the printer and try again."};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

// Nothing here resets the flag. A running AwaitJob notices it at its next poll and cancels its
// job; a later one does the same unless its first poll already finds the job finished.
void StopPrintWaits() {
  WaitsStopped() = true;
}

// Returns an empty list when the scheduler cannot be reached, just as when it has no queues; the
// reason is not passed on.
std::vector<TPrinterInfo> ListPrinters(const TCupsLimits& limits) {
  std::vector<TPrinterInfo> printers;
  TCupsConnection cups(limits);
  if (!cups.Http()) return printers;
  cups_dest_t* dests = nullptr;
  cups.Arm();
  const int count = cupsGetDests2(cups.Http(), &dests);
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
    // A queue without a device-uri shows the address of the queue itself instead.
    if (printer.port.empty()) printer.port = option("printer-uri-supported");
    printer.is_default = dest.is_default != 0;
    // These options arrive as text, so the state is compared as a string; "5" is IPP's value for a
    // stopped printer.
    const bool stopped = option("printer-state") == "5";
    const bool refusing = option("printer-is-accepting-jobs") == "false";
    // All reasons come joined in one string here, so this looks for the word anywhere in it,
    // unlike the prefix test in TPrinterState::Has.
    const bool offline = option("printer-state-reasons").find("offline") != std::string::npos;
    printer.status = stopped || refusing || offline ? "Offline" : "Ready";
    printers.push_back(std::move(printer));
  }
  cupsFreeDests(count, dests);
  return printers;
}

TJobResult SubmitJob(const std::string& printer, const std::string& title, std::string_view bytes, TJobFormat format,
                     const TCupsLimits& limits, const TTextLayout& layout) {
  TCupsConnection cups(limits);
  if (!cups.Http()) return ServiceFault(cups, limits);
  std::string name = printer;
  if (name.empty()) {
    // With no name given, a null name asks CUPS for the user's default destination.
    cups.Arm();
    cups_dest_t* dest = cupsGetNamedDest(cups.Http(), nullptr, nullptr);
    if (cups.Fault() != TCupsFault::kNone) {
      if (dest) cupsFreeDests(1, dest);
      return ServiceFault(cups, limits);
    }
    if (!dest) return Refused("No active printer queue");
    // Copied first, because the name belongs to the destination freed on the next line.
    name = dest->name;
    cupsFreeDests(1, dest);
  }

  TPrinterState state;
  // Checked before a job exists, so a missing, paused or offline queue is refused with nothing to
  // cancel.
  if (!ReadState(cups, name, state)) return ServiceFault(cups, limits);
  if (!state.found) return Refused("The printer \"" + name + "\" does not exist");
  if (std::string problem = StateProblem(state, name); !problem.empty()) return {false, 422, problem};

  int num_options = 0;
  cups_option_t* options = nullptr;
  if (format == TJobFormat::kText && layout.columns > 0) {
    // The driver sets text at the characters per inch it is given across the
    // printable width of its page, and breaks every longer line. The width is
    // the driver's own when it reports one; otherwise the roll's, edge to edge.
    double inches = 0;
    if (!DriverWidthInches(cups, name, inches)) return ServiceFault(cups, limits);
    const bool driver_width = inches > 0;
    // If the roll's width is not positive either, no options are set and the driver keeps its own
    // pitch.
    if (!driver_width) inches = layout.paper_inches;
    if (inches > 0) {
      // Rounded up: a driver counts whole characters, so a pitch a hair too
      // small would leave the last column off every full line.
      char cpi[16];
      // For 42 columns on 7200 / 2540 inches the pitch is 14.8167, rounded up to 14.82, which fits
      // 42.009 characters; 14.81 would fit only 41.98, so 41 whole ones. The small addend lifts
      // exact results too: 48 columns on 3 inches give 16.01, not 16.00.
      std::snprintf(cpi, sizeof cpi, "%.2f", std::ceil(layout.columns / inches * 100.0 + 1e-6) / 100.0);
      num_options = cupsAddOption("cpi", cpi, num_options, &options);
      // The roll's width was taken edge to edge, so the pitch is right only if the side margins
      // are zero as well.
      if (!driver_width)
        for (const char* margin : {"page-left", "page-right"})
          num_options = cupsAddOption(margin, "0", num_options, &options);
    }
  }
  cups.Arm();
  const int job = cupsCreateJob(cups.Http(), name.c_str(), title.c_str(), num_options, options);
  // Freed before the checks below so that none of their returns leaks the options.
  cupsFreeOptions(num_options, options);
  // A timeout also yields no job number, so the fault is tested first; otherwise it would be
  // reported as a refusal by the queue.
  if (cups.Fault() != TCupsFault::kNone) return ServiceFault(cups, limits);
  if (job <= 0) return Refused(cupsLastErrorString());

  // Raw data goes to the printer unfiltered; the text type sends it through the driver's text
  // conversion, where the pitch set above takes effect.
  const char* mime = format == TJobFormat::kRaw ? CUPS_FORMAT_RAW : CUPS_FORMAT_TEXT;
  cups.Arm();
  // The last argument marks this as the job's only document. If the start is refused, the && keeps
  // any bytes from being written.
  const bool sent = cupsStartDocument(cups.Http(), name.c_str(), job, title.c_str(), mime, 1) == HTTP_STATUS_CONTINUE &&
                    cupsWriteRequestData(cups.Http(), bytes.data(), bytes.size()) == HTTP_STATUS_CONTINUE;
  // Kept now because cupsFinishDocument, which runs even after a failed send to end the request,
  // replaces the last error.
  const std::string send_error = sent ? "" : cupsLastErrorString();
  cups.Arm();
  const bool finished = cupsFinishDocument(cups.Http(), name.c_str()) <= IPP_STATUS_OK_EVENTS_COMPLETE;
  if (cups.Fault() != TCupsFault::kNone) return ServiceFault(cups, limits);
  if (!sent || !finished) {
    // Copied before Cancel, whose own request would overwrite the error text.
    const std::string error = sent ? cupsLastErrorString() : send_error;
    Cancel(cups, name, job);
    return Refused(error);
  }
  // Acceptance by the scheduler is not yet success; the result depends on how the job ends.
  return AwaitJob(cups, name, job, limits);
}

}  // namespace apotrax::suite::devices

namespace apotrax::suite::devices {
namespace {

// Writes everything to a non-blocking descriptor before the deadline.
bool WriteAll(int fd, std::string_view bytes, TClock::time_point deadline) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (written < 0 && errno != EAGAIN && errno != EINTR) return false;
    // The deadline is looked at only when a write makes no progress. The remainder is cut to whole
    // milliseconds, so less than one millisecond left counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
    if (left <= 0) return false;
    pollfd entry{fd, POLLOUT, 0};
    // Waits at most 200 ms at a time and then tries the write again. An error or hang-up ends the
    // loop at once instead of using up the remaining time.
    if (::poll(&entry, 1, static_cast<int>(std::min<long long>(left, 200))) > 0 &&
        (entry.revents & (POLLERR | POLLHUP)))
      return false;
  }
  return true;
}

}  // namespace

TJobResult SendToDevice(const std::string& path, std::string_view bytes, std::chrono::milliseconds limit) {
  const std::string named = "The printer device " + path;
  if (path.empty())
    return {false, 422, "No printer device is set. Enter the USB printer's device (for example /dev/usb/lp0)."};
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return {false, 422, named + " is not there. Check that the printer is plugged in and switched on."};
  // Tested before opening, so a path that names an ordinary file or directory is never written to.
  if (!S_ISCHR(info.st_mode)) return {false, 422, path + " is not a printer device; nothing was written to it."};
  // Non-blocking, so a printer that takes no data cannot hold the write past the deadline kept by
  // WriteAll. O_NOCTTY keeps a terminal device from becoming the process's controlling terminal.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == EACCES || errno == EPERM)
      return {false, 422,
              named +
                  " may not be opened by this user. Add the user to the lp group (sudo adduser USER lp), sign "
                  "out and in again, and try again."};
    return {false, 422, named + " could not be opened (" + std::strerror(errno) + "). Check that it is plugged in."};
  }
  const bool ok = WriteAll(fd, bytes, TClock::now() + limit);
  ::close(fd);
  if (!ok)
    return {false, 422,
            named + " did not take the job within " + Seconds(limit) +
                ". Check that it is switched on, has paper and its cover is closed."};
  // Means that the device accepted every byte, not that the page came out.
  return {true, 200, ""};
}

TJobResult SendToNetwork(const std::string& address, std::string_view bytes, std::chrono::milliseconds limit) {
  std::string host = address;
  std::string port = "9100";
  // Splits only at a single colon with something after it: "printer:9101" gives host "printer" and
  // port "9101". "printer:" and IPv6 addresses with several colons stay whole and use port 9100.
  if (const std::size_t colon = address.rfind(':');
      colon != std::string::npos && address.find(':') == colon && colon + 1 < address.size()) {
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  if (host.empty())
    return {false, 422, "No network printer address is set. Enter the printer's address (for example 192.168.1.50)."};
  const std::string named = "The network printer at " + host + ":" + port;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port must be a number; a service name makes the lookup fail and is reported as a printer
  // that could not be found.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found)
    return {false, 422, named + " could not be found. Check the address in the printer settings."};
  // Set after the name lookup and shared by all addresses tried, so a slow first address leaves
  // less time for the next.
  const auto deadline = TClock::now() + limit;
  int fd = -1;
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    bool connected = false;
    // The usual result of a non-blocking connect: the attempt goes on in the background and the
    // poll waits for its outcome.
    if (errno == EINPROGRESS) {
      pollfd entry{fd, POLLOUT, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
      int error = 0;
      socklen_t size = sizeof error;
      // A socket becomes writable when its connect fails as well, so SO_ERROR has to be read to
      // tell the two apart.
      connected = left > 0 && ::poll(&entry, 1, static_cast<int>(left)) > 0 &&
                  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    }
    if (!connected) {
      ::close(fd);
      // Back to -1 so that the loop tries the next address and, after the last one, the check
      // below sees that none connected.
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) return {false, 422, named + " did not answer. Check that it is switched on and on the shop's network."};
  // The bytes get a fresh limit of their own, so connecting and sending together may take up to
  // about twice the limit.
  const bool ok = WriteAll(fd, bytes, TClock::now() + limit);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
  if (!ok)
    return {false, 422,
            named + " did not take the job within " + Seconds(limit) + ". Check that it is switched on and has paper."};
  return {true, 200, ""};
}

}  // namespace apotrax::suite::devices
