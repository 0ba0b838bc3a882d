#include "suite/devices/modem.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "suite/devices/sms_pdu.h"
#include "suite/messaging/text.h"

namespace apotrax::suite::devices {
namespace {

using TClock = std::chrono::steady_clock;
using TDeadline = TClock::time_point;

// A serial port opened raw at 115200 baud, 8 data bits, no parity, one stop
// bit, no flow control; closed with the object.
class TSerialPort {
 public:
  TSerialPort() = default;
  ~TSerialPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  TSerialPort(const TSerialPort&) = delete;
  TSerialPort& operator=(const TSerialPort&) = delete;

  // Opens `path` only when it is a character device that is a terminal;
  // otherwise `error` says why and nothing was written.
  bool Open(const std::string& path, std::string& error) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
      missing_ = errno == ENOENT;
      error = std::strerror(errno);
      return false;
    }
    if (!S_ISCHR(info.st_mode)) {
      error = "not a serial device";
      return false;
    }
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
      denied_ = errno == EACCES || errno == EPERM;
      error = std::strerror(errno);
      return false;
    }
    termios mode{};
    if (!::isatty(fd_) || ::tcgetattr(fd_, &mode) != 0) {
      error = "not a serial device";
      return false;
    }
    ::cfmakeraw(&mode);
    ::cfsetispeed(&mode, B115200);
    ::cfsetospeed(&mode, B115200);
    mode.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB | CSIZE | CRTSCTS);
    mode.c_cflag |= CS8 | CLOCAL | CREAD;
    mode.c_cc[VMIN] = 0;
    mode.c_cc[VTIME] = 0;
    if (::tcsetattr(fd_, TCSANOW, &mode) != 0) {
      error = std::strerror(errno);
      return false;
    }
    ::tcflush(fd_, TCIFLUSH);
    return true;
  }

  // Why the last Open failed: the user may not open the port, or there is none.
  bool Denied() const { return denied_; }
  bool Missing() const { return missing_; }

  bool Write(std::string_view bytes, TDeadline deadline) {
    while (!bytes.empty()) {
      const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
      if (written > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(written));
        continue;
      }
      if (written < 0 && errno != EAGAIN && errno != EINTR) return false;
      if (!WaitFor(POLLOUT, deadline)) return false;
    }
    return true;
  }

  // Reads into `reply` until `done(reply)` holds or the deadline passes.
  template <class TDone>
  bool ReadUntil(std::string& reply, TDone done, TDeadline deadline) {
    char chunk[512];
    while (!done(reply)) {
      const ssize_t got = ::read(fd_, chunk, sizeof chunk);
      if (got > 0) {
        reply.append(chunk, static_cast<std::size_t>(got));
        continue;
      }
      if (got < 0 && errno != EAGAIN && errno != EINTR) return false;
      if (!WaitFor(POLLIN, deadline)) return done(reply);
    }
    return true;
  }

 private:
  bool WaitFor(short events, TDeadline deadline) {
    // Rounded up: a wait that ends while less than a millisecond is left
    // would stop short of the deadline, and callers that compare the clock
    // with that same deadline afterwards would see time still left.
    const auto now = TClock::now();
    if (now >= deadline) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd entry{fd_, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, 100)));
    // A hung-up pseudo-terminal reports POLLHUP at once; treat it as silence
    // until the deadline rather than spinning.
    if (ready > 0 && (entry.revents & events) == 0) ::usleep(20000);
    return true;
  }

  int fd_ = -1;
  bool denied_ = false;
  bool missing_ = false;
};

constexpr const char* kDialoutHint =
    "This user may not open the port: add the user to the dialout group (sudo adduser USER dialout), then sign out "
    "and in again";

}  // namespace

// The lines of a modem reply, blank lines and surrounding blanks dropped.
std::vector<std::string> ReplyLines(const std::string& reply) {
  std::vector<std::string> lines;
  std::string line;
  for (const char c : reply + "\n") {
    if (c == '\r' || c == '\n') {
      line = base::Trim(line);
      if (!line.empty()) lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  return lines;
}

bool IsErrorLine(const std::string& line) {
  return line.rfind("ERROR", 0) == 0 || line.rfind("+CMS ERROR", 0) == 0 || line.rfind("+CME ERROR", 0) == 0;
}

// The final result line of a reply ("OK" or an error line), or "".
std::string FinalResult(const std::string& reply) {
  for (const std::string& line : ReplyLines(reply))
    if (line == "OK" || IsErrorLine(line)) return line;
  return "";
}

TSendOutcome ReadSendReply(const std::string& reply) {
  TSendOutcome outcome;
  bool reference = false;
  for (const std::string& line : ReplyLines(reply)) {
    if (IsErrorLine(line)) {
      outcome.error = line;
      outcome.done = true;
      return outcome;
    }
    if (line.rfind("+CMGS", 0) == 0) reference = true;
    if (reference && line == "OK") {
      outcome.confirmed = outcome.done = true;
      return outcome;
    }
  }
  return outcome;
}

namespace {

TDeadline Earlier(TDeadline a, TDeadline b) {
  return std::min(a, b);
}

// Sends one command and waits for its final result; "" on silence.
std::string Command(TSerialPort& port, const std::string& command, TDeadline deadline, std::string* reply_out) {
  std::string reply;
  if (!port.Write(command, deadline)) return "";
  port.ReadUntil(
      reply, [](const std::string& r) { return !FinalResult(r).empty(); }, deadline);
  if (reply_out) *reply_out = reply;
  return FinalResult(reply);
}

}  // namespace

// Lines a modem may send at any moment, not in answer to a command.
bool IsUnsolicited(const std::string& line) {
  return line == "RING" || line == "NO CARRIER" || line[0] == '+' || line[0] == '^' || line.rfind("AT", 0) == 0 ||
         line == "Call Ready" || line == "SMS Ready";
}

// The answer lines of a reply: no echo, no unsolicited line, no final result.
std::vector<std::string> AnswerLines(const std::string& reply) {
  std::vector<std::string> lines;
  for (const std::string& line : ReplyLines(reply))
    if (line != "OK" && !IsErrorLine(line) && !IsUnsolicited(line)) lines.push_back(line);
  return lines;
}

std::string FirstImei(const std::string& reply) {
  for (const std::string& line : AnswerLines(reply)) {
    std::size_t run = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
      run = line[i] >= '0' && line[i] <= '9' ? run + 1 : 0;
      if (run == 15) return line.substr(i - 14, 15);
    }
  }
  return "";
}

// The model: the answer lines of a reply that ended in OK.
std::string ModelOf(const std::string& reply) {
  if (FinalResult(reply) != "OK") return "";
  std::string model;
  for (const std::string& line : AnswerLines(reply)) model += (model.empty() ? "" : " ") + line;
  return model;
}

namespace {

// One send at a time per port, in this process: a second request for the
// same port waits for the first within its own time limit. A flag under a
// mutex and a condition variable rather than std::timed_mutex, whose timed
// lock the thread sanitizer cannot follow (it then reports every unlock).
struct TPortGate {
  std::mutex mutex;
  std::condition_variable freed;
  bool busy = false;
};

// The port's turn: taken within a deadline, given back however the send ends.
class TPortTurn {
 public:
  explicit TPortTurn(std::shared_ptr<TPortGate> gate) : gate_(std::move(gate)) {}
  ~TPortTurn() {
    if (!held_) return;
    {
      std::lock_guard lock(gate_->mutex);
      gate_->busy = false;
    }
    gate_->freed.notify_one();
  }
  TPortTurn(const TPortTurn&) = delete;
  TPortTurn& operator=(const TPortTurn&) = delete;

  // Waits until the port is free or `deadline` passes; true when taken.
  bool TakeUntil(TDeadline deadline) {
    std::unique_lock lock(gate_->mutex);
    if (!gate_->freed.wait_until(lock, deadline, [this] { return !gate_->busy; })) return false;
    return held_ = gate_->busy = true;
  }

 private:
  std::shared_ptr<TPortGate> gate_;
  bool held_ = false;
};

std::shared_ptr<TPortGate> PortGate(const std::string& port) {
  static std::mutex guard;
  static std::map<std::string, std::shared_ptr<TPortGate>> gates;
  std::error_code ignored;
  const std::string key = std::filesystem::weakly_canonical(port, ignored).string();
  std::lock_guard lock(guard);
  auto& gate = gates[key.empty() ? port : key];
  if (!gate) gate = std::make_shared<TPortGate>();
  return gate;
}

struct TRecipient {
  std::string written;  // the piece between commas, trimmed
  std::string phone;    // international form, "" when it holds no number
  bool sent = false;
  int parts_sent = 0;
  std::string status;
};

// Sends one part (a PDU) on an open port; "" when the modem confirmed it,
// otherwise what happened. The reply is read only after the prompt, and the
// PDU is hexadecimal, so nothing of the message can be taken for a reply.
std::string SendPart(TSerialPort& port, const TSmsPdu& part, const TModemTimings& timings, TDeadline overall) {
  const TDeadline prompt_by = Earlier(TClock::now() + timings.command_reply, overall);
  std::string reply;
  if (!port.Write("AT+CMGS=" + std::to_string(part.tpdu_octets) + "\r", prompt_by))
    return "Could not write to the modem";
  port.ReadUntil(
      reply, [](const std::string& r) { return r.find('>') != std::string::npos || !FinalResult(r).empty(); },
      prompt_by);
  if (reply.find('>') == std::string::npos) {
    const std::string final = FinalResult(reply);
    // Leaves any half-open message input so the next command is read as one.
    port.Write("\x1B", TClock::now() + std::chrono::milliseconds(200));
    return final.empty() ? "No message prompt from the modem" : "Modem refused the message (" + final + ")";
  }
  reply.clear();
  const TDeadline sent_by = Earlier(TClock::now() + timings.send_reply, overall);
  if (!port.Write(part.hex + "\x1A", sent_by)) return "Could not write to the modem";
  TSendOutcome outcome;
  port.ReadUntil(
      reply, [&outcome](const std::string& r) { return (outcome = ReadSendReply(r)).done; }, sent_by);
  if (outcome.confirmed) return "";
  if (!outcome.error.empty()) return "Modem refused the message (" + outcome.error + ")";
  return "No confirmation from the modem after the message";
}

// Sends every part of one message to one recipient, in order; stops at the first part not confirmed.
void SendOne(TSerialPort& port, TRecipient& recipient, const TSmsEncoding& message, const TModemTimings& timings,
             TDeadline overall) {
  const int parts = static_cast<int>(message.parts.size());
  for (int i = 0; i < parts; ++i) {
    const std::string failure = SendPart(port, message.parts[static_cast<std::size_t>(i)], timings, overall);
    if (!failure.empty()) {
      recipient.status =
          parts == 1 ? failure : failure + base::Format(" at part %d of %d; %d part(s) had been sent", i + 1, parts, i);
      return;
    }
    ++recipient.parts_sent;
  }
  recipient.sent = true;
  recipient.status = parts == 1 ? "Sent" : base::Format("Sent (%d parts)", parts);
}

// Ties the parts of one message together on the phone; any value, new for each message.
std::uint8_t NextReference() {
  static std::atomic<unsigned> next{static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count())};
  return static_cast<std::uint8_t>(next++);
}

messaging::TRouteAnswer Refuse(int status, const std::string& message) {
  Json body = Json::object();
  body["ok"] = false;
  body["error"] = message;
  return {status, std::move(body)};
}

}  // namespace

std::vector<std::string> SerialPorts() {
  std::vector<std::string> ports;
  if (const char* named = std::getenv("APOTRAX_SERIAL_PORTS")) {
    const std::string text = named;
    std::size_t start = 0;
    while (start <= text.size()) {
      const std::size_t comma = std::min(text.find(',', start), text.size());
      const std::string port = base::Trim(text.substr(start, comma - start));
      if (!port.empty()) ports.push_back(port);
      start = comma + 1;
    }
    return ports;
  }
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/dev", error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("ttyUSB", 0) == 0 || name.rfind("ttyACM", 0) == 0) {
      ports.push_back(entry.path().string());
    } else if (name.rfind("ttyS", 0) == 0) {
      // Only a port with a UART behind it; the kernel lists many without.
      const int fd = ::open(entry.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) continue;
      serial_struct serial{};
      if (::ioctl(fd, TIOCGSERIAL, &serial) == 0 && serial.type != PORT_UNKNOWN) ports.push_back(entry.path().string());
      ::close(fd);
    }
  }
  std::sort(ports.begin(), ports.end());
  return ports;
}

std::vector<TModemInfo> ProbeModems(const TModemTimings& timings) {
  std::vector<TModemInfo> modems;
  for (const std::string& port : SerialPorts()) {
    TModemInfo modem{"Serial / USB GSM Modem (" + port + ")", port, "", ""};
    const bool uart = port.rfind("/dev/ttyS", 0) == 0 && !std::getenv("APOTRAX_SERIAL_PORTS");
    // The scan waits its turn like a send and never opens (or flushes) a port in the middle of one.
    TPortTurn turn(PortGate(port));
    if (!turn.TakeUntil(TClock::now() + timings.probe_reply)) {
      modem.status = "Busy: an SMS send is using this port";
      modems.push_back(std::move(modem));
      continue;
    }
    TSerialPort serial;
    std::string error;
    if (!serial.Open(port, error)) {
      if (uart) continue;
      modem.status = serial.Denied()    ? std::string(kDialoutHint)
                     : serial.Missing() ? std::string("Not found: the port is not there (unplugged?)")
                                        : "Not usable: " + error;
      modems.push_back(std::move(modem));
      continue;
    }
    const auto probe_by = [&timings] { return TClock::now() + timings.probe_reply; };
    Command(serial, "ATE0\r", probe_by(), nullptr);  // echo off, so replies hold only answers
    const std::string at = Command(serial, "AT\r", probe_by(), nullptr);
    if (at.empty()) {
      if (uart) continue;
      modem.status = "No answer: nothing on this port replied to AT";
    } else if (at != "OK") {
      modem.status = "Not ready: the modem answered " + at + " to AT";
    } else {
      modem.status = "Ready";
      std::string model_reply;
      std::string imei_reply;
      Command(serial, "AT+GMM\r", probe_by(), &model_reply);
      Command(serial, "AT+CGSN\r", probe_by(), &imei_reply);
      modem.imei = FirstImei(imei_reply);
      if (const std::string model = ModelOf(model_reply); !model.empty()) modem.model = model;
    }
    modems.push_back(std::move(modem));
  }
  return modems;
}

std::string ModemSafeText(const std::string& message) {
  std::string text = message;
  std::erase_if(text, [](char c) { return c == '\x1A' || c == '\x1B'; });
  return text;
}

messaging::TRouteAnswer SendViaModem(TZarvikManager& manager, const std::string& port_override, const Json& settings,
                                     const std::string& recipients, const std::string& message,
                                     const TModemTimings& timings) {
  std::string port = base::Trim(port_override);
  if (port.empty()) {
    const auto stored = settings.find("modemPort");
    if (stored != settings.end() && stored->is_string()) port = base::Trim(stored->get<std::string>());
  }
  if (port.empty())
    return Refuse(
        422,
        "No GSM modem is chosen for SMS. On the Devices screen, press Scan connected hardware and choose the modem.");

  std::vector<TRecipient> list;
  std::size_t start = 0;
  int with_phone = 0;
  while (start <= recipients.size()) {
    const std::size_t comma = std::min(recipients.find(',', start), recipients.size());
    TRecipient recipient;
    recipient.written = base::Trim(recipients.substr(start, comma - start));
    recipient.phone = messaging::InternationalPhone(recipients.substr(start, comma - start));
    recipient.status = recipient.phone.empty() ? "Skipped: no telephone number" : "Not sent";
    with_phone += recipient.phone.empty() ? 0 : 1;
    list.push_back(std::move(recipient));
    start = comma + 1;
  }
  const int total = static_cast<int>(list.size());
  const TDeadline overall = TClock::now() + timings.per_recipient * std::max(with_phone, 1);
  const std::string text = ModemSafeText(message);

  // Why nothing was sent when the failure lies with the port, not a number.
  std::string port_failure;
  TPortTurn turn(PortGate(port));
  TSerialPort serial;
  std::string error;
  if (with_phone == 0) {
    // Nothing to send.
  } else if (!turn.TakeUntil(overall)) {
    port_failure = "GSM modem on " + port + " is busy with another send. Try again shortly.";
  } else if (!serial.Open(port, error)) {
    port_failure = "Could not open GSM modem port " + port + ": " + error +
                   (serial.Denied() ? std::string(". ") + kDialoutHint + "." : std::string("."));
  } else {
    const auto command_by = [&] { return Earlier(TClock::now() + timings.command_reply, overall); };
    const std::string echo = Command(serial, "ATE0\r", command_by(), nullptr);
    const std::string mode = echo == "OK" ? Command(serial, "AT+CMGF=0\r", command_by(), nullptr) : echo;
    if (mode.empty()) {
      port_failure = "GSM modem on " + port + " did not answer. Check that it is connected and switched on.";
    } else if (mode != "OK") {
      port_failure = "GSM modem on " + port + " refused PDU mode (" + mode + "). Check SIM card & signal.";
    } else {
      for (TRecipient& recipient : list) {
        if (recipient.phone.empty()) continue;
        if (TClock::now() >= overall) {
          recipient.status = "Not sent: the time limit of this request was reached";
          continue;
        }
        SendOne(serial, recipient, EncodeSms(recipient.phone, text, NextReference()), timings, overall);
        // A wait cut short by the request's limit says so, not what the modem had not yet said.
        if (!recipient.sent && TClock::now() >= overall)
          recipient.status = "Not sent: the time limit of this request was reached";
      }
    }
  }
  if (!port_failure.empty())
    for (TRecipient& recipient : list)
      if (!recipient.phone.empty()) recipient.status = port_failure;

  const int sent =
      static_cast<int>(std::count_if(list.begin(), list.end(), [](const TRecipient& r) { return r.sent; }));
  int parts_sent = 0;
  for (const TRecipient& recipient : list) parts_sent += recipient.parts_sent;
  const int parts = static_cast<int>(EncodeSms("0", text, 0).parts.size());
  const std::string parts_note =
      parts > 1 ? base::Format(" Each message went as %d parts (%d parts sent in all).", parts, parts_sent) : "";
  Json results = Json::array();
  for (const TRecipient& recipient : list)
    results.push_back({{"recipient", recipient.written},
                       {"phone", recipient.phone},
                       {"sent", recipient.sent},
                       {"status", recipient.status}});

  if (sent < 1) {
    auto answer = Refuse(422, !port_failure.empty()
                                  ? port_failure
                                  : "GSM modem on " + port + " did not respond to AT+CMGS. Check SIM card & signal.");
    answer.body["channel"] = "modem";
    answer.body["sentCount"] = 0;
    answer.body["totalCount"] = total;
    answer.body["partsPerMessage"] = parts;
    answer.body["partsSent"] = parts_sent;
    answer.body["results"] = std::move(results);
    return answer;
  }
  try {
    messaging::AppendSmsLog(manager, "GSM Modem (" + port + ")", "Sent",
                            base::Format("Dispatched %d/%d SMS via GSM modem", sent, total) +
                                (parts > 1 ? base::Format(" (%d parts each, %d parts sent)", parts, parts_sent) : ""),
                            total);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "SMS log not written: %s\n", failure.what());
  }
  Json body = Json::object();
  body["ok"] = true;
  body["channel"] = "modem";
  body["sentCount"] = sent;
  body["totalCount"] = total;
  body["partsPerMessage"] = parts;
  body["partsSent"] = parts_sent;
  body["message"] = base::Format("Sent %d/%d SMS via GSM Modem (%s).", sent, total, port.c_str()) + parts_note;
  body["results"] = std::move(results);
  return {200, std::move(body)};
}

messaging::TModemSender MakeModemSender(TZarvikManager& manager, TModemTimings timings) {
  return [&manager, timings](const std::string& port, const Json& settings, const std::string& recipients,
                             const std::string& message) {
    return SendViaModem(manager, port, settings, recipients, message, timings);
  };
}

}  // namespace apotrax::suite::devices
