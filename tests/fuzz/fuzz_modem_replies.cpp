// What a modem answers, as any bytes (the serial port is another device): the
// reply is cut into trimmed, non-empty lines without line breaks; the final
// result is one of those lines and is "OK" or an error line; a part counts as
// sent only after "+CMGS" and then "OK" with no error line before; the IMEI is
// 15 digits that stand in an answer line; a model is read only from a reply
// that ended in OK. Each input is also read as two halves (a reply arriving
// in pieces): the lines of the whole are never fewer than those of a half.
#include <cstdint>
#include <string>
#include <vector>

#include "base/text.h"
#include "suite/devices/modem.h"
#include "tests/fuzz/fuzz_support.h"

using apotrax::fuzzing::Check;
namespace devices = apotrax::suite::devices;

namespace {

bool IsDigits(const std::string& text) {
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

void CheckReply(const std::string& reply) {
  const std::vector<std::string> lines = devices::ReplyLines(reply);
  for (const std::string& line : lines) {
    Check(!line.empty(), "reply lines are never empty", reply);
    Check(line.find_first_of("\r\n") == std::string::npos, "reply lines hold no line break", line);
    Check(apotrax::base::Trim(line) == line, "reply lines are trimmed", line);
    Check(reply.find(line) != std::string::npos, "reply lines come from the reply", line);
  }
  const std::string final_result = devices::FinalResult(reply);
  if (!final_result.empty()) {
    Check(final_result == "OK" || devices::IsErrorLine(final_result), "the final result is OK or an error line",
          final_result);
    bool listed = false;
    for (const std::string& line : lines) listed = listed || line == final_result;
    Check(listed, "the final result is one of the reply's lines", final_result);
  }

  const devices::TSendOutcome sent = devices::ReadSendReply(reply);
  Check(!sent.confirmed || sent.done, "a confirmed part is done");
  Check(!(sent.confirmed && !sent.error.empty()), "a confirmed part carries no error", sent.error);
  if (sent.done && !sent.confirmed) Check(devices::IsErrorLine(sent.error), "an unconfirmed end is an error line");
  if (sent.confirmed) {
    // "+CMGS..." comes first, then "OK", and no error line before that OK.
    bool reference = false;
    bool confirmed_here = false;
    for (const std::string& line : lines) {
      Check(!devices::IsErrorLine(line), "no error line before the confirmation", line);
      if (line.rfind("+CMGS", 0) == 0) reference = true;
      if (reference && line == "OK") {
        confirmed_here = true;
        break;
      }
    }
    Check(confirmed_here, "a part is confirmed only by +CMGS then OK", reply);
  }

  const std::vector<std::string> answers = devices::AnswerLines(reply);
  for (const std::string& line : answers)
    Check(line != "OK" && !devices::IsErrorLine(line) && !devices::IsUnsolicited(line),
          "answer lines are neither results nor unsolicited lines", line);
  const std::string imei = devices::FirstImei(reply);
  if (!imei.empty()) {
    Check(imei.size() == 15 && IsDigits(imei), "an IMEI is 15 digits", imei);
    bool found = false;
    for (const std::string& line : answers) found = found || line.find(imei) != std::string::npos;
    Check(found, "an IMEI stands in an answer line", imei);
  }
  const std::string model = devices::ModelOf(reply);
  if (final_result != "OK") Check(model.empty(), "a model only from a reply that ended in OK", model);
  Check(model.find_first_of("\r\n") == std::string::npos, "a model holds no line break", model);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string reply(reinterpret_cast<const char*>(data), size);
  CheckReply(reply);
  const std::string head = reply.substr(0, size / 2);
  CheckReply(head);
  Check(devices::ReplyLines(reply).size() >= devices::ReplyLines(head).size(),
        "a reply never has fewer lines than its first half", reply);
  return 0;
}
