#pragma once
// GSM modems on serial ports: finding them (a port is "Ready" only when it
// answered AT with OK; then model and IMEI through AT+GMM and AT+CGSN) and
// sending SMS in PDU mode (ATE0, AT+CMGF=0, one AT+CMGS per part).
//
// A port is used only when it opens as a terminal device, so a path named in
// a request or setting never makes this code write into an ordinary file.
// A part counts as sent only when the modem answers +CMGS and then OK, read
// after the prompt; a recipient counts as sent only when every part of the
// message was. Silence, ERROR, a port that cannot be opened and a missing
// prompt are failures, each with its own status text. The scan and every
// send take the port's turn: one use at a time per port, so a scan never
// opens a port in the middle of a send. A request as a whole is bounded by a
// time that grows with its recipients.
#include <chrono>
#include <string>
#include <vector>

#include "suite/messaging/messaging.h"

namespace apotrax::suite {
class TZarvikManager;
}

namespace apotrax::suite::devices {

struct TModemInfo {
  std::string model;
  std::string port;
  std::string imei;  // 15 digits or empty
  std::string status;
};

// How long the dialogue waits for the modem. The defaults are those of a
// real modem on a mobile network; tests shorten them.
struct TModemTimings {
  std::chrono::milliseconds probe_reply{500};     // each probe command
  std::chrono::milliseconds command_reply{3000};  // AT+CMGF, the prompt
  std::chrono::milliseconds send_reply{9000};     // +CMGS after Ctrl-Z
  // Added to the overall limit of a request once per recipient with a phone.
  std::chrono::milliseconds per_recipient{15000};
};

// Reading what a modem answered (any bytes: the port is another device).
// The lines of a reply, blank lines and surrounding blanks dropped.
std::vector<std::string> ReplyLines(const std::string& reply);
// "ERROR", "+CMS ERROR..." or "+CME ERROR...".
bool IsErrorLine(const std::string& line);
// The final result line of a reply ("OK" or an error line), or "".
std::string FinalResult(const std::string& reply);
// What the reply to one AT+CMGS part says: done once an error line or
// "+CMGS: n" followed by "OK" was read; confirmed only in the second case.
struct TSendOutcome {
  bool done = false;
  bool confirmed = false;  // "+CMGS: n" then "OK"
  std::string error;       // the first error line
};
TSendOutcome ReadSendReply(const std::string& reply);
// Lines a modem may send at any moment, not in answer to a command.
bool IsUnsolicited(const std::string& line);
// The answer lines of a reply: no echo, no unsolicited line, no final result.
std::vector<std::string> AnswerLines(const std::string& reply);
// The first run of 15 digits in an answer line (the IMEI), or "".
std::string FirstImei(const std::string& reply);
// The model: the answer lines of a reply that ended in OK, joined by blanks.
std::string ModelOf(const std::string& reply);

// The serial ports to probe: the comma-separated paths of
// APOTRAX_SERIAL_PORTS when it is set, else /dev/ttyUSB*, /dev/ttyACM* and
// the /dev/ttyS* with a real UART behind them, in name order.
std::vector<std::string> SerialPorts();

// Asks each port for its model and IMEI. USB, ACM and named ports are listed
// even when silent or unusable, with a status that says why (default model
// text, empty IMEI); a /dev/ttyS* port only when it answered.
std::vector<TModemInfo> ProbeModems(const TModemTimings& timings = {});

// The message as it is encoded: Ctrl-Z (26) and ESC (27) removed.
std::string ModemSafeText(const std::string& message);

// The modem send of POST /api/zarvik/sms/send: port override (else the
// "modemPort" setting), recipients text split at every ",", the message.
messaging::TRouteAnswer SendViaModem(TZarvikManager& manager, const std::string& port_override, const Json& settings,
                                     const std::string& recipients, const std::string& message,
                                     const TModemTimings& timings = {});

// SendViaModem bound to `manager`, for RegisterMessaging.
messaging::TModemSender MakeModemSender(TZarvikManager& manager, TModemTimings timings = {});

}  // namespace apotrax::suite::devices
