// The actions another device sends through the team-sync room, as any JSON
// text: ApplyQueuedActions reads each element's method, path and body and
// replays only what ReplayRefusal allows. The replay calls go to a port where
// nothing listens, so no action is ever taken; every element of an array is
// then reported as skipped exactly once, in order, with a reason, and the
// reason is the refusal whenever there is one. Whatever ReplayRefusal lets
// through is one of the routes a phone may call, by a plain path, with a
// query only for the customer delete's plain id.
#include <cstdint>
#include <memory>
#include <string>

#include "base/text.h"
#include "jobs/scheduler.h"
#include "jobs/worker_pool.h"
#include "suite/core/identity.h"
#include "suite/core/uzarvik.h"
#include "suite/sync/sync.h"
#include "tests/fuzz/fuzz_support.h"

using apotrax::fuzzing::Check;
using apotrax::suite::Json;
namespace team_sync = apotrax::suite::sync;

namespace {

constexpr const char* kNoAnswer = "This computer's server did not answer.";

struct THarness {
  apotrax::fuzzing::TScratchFolder scratch;
  apotrax::jobs::TWorkerPool pool;
  apotrax::jobs::TScheduler scheduler{pool};
  // Port 0: every replay call fails at once, so only the reading is fuzzed.
  apotrax::suite::TZarvikManager manager{
      apotrax::suite::kAppSlug, apotrax::suite::kAppName, scratch.Path(), 0, pool, scheduler};
};

std::string TextMember(const Json& action, const char* key, const char* fallback) {
  const auto found = action.find(key);
  return found != action.end() && found->is_string() ? found->get<std::string>() : fallback;
}

bool IsPlain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
         c == '_' || c == '.';
}

void CheckAllowed(const std::string& method_as_sent, const std::string& target) {
  const std::string refusal = team_sync::ReplayRefusal(method_as_sent, target);
  if (!refusal.empty()) return;
  const std::string method = apotrax::base::UpperAscii(apotrax::base::Trim(method_as_sent));
  const std::size_t question = target.find('?');
  const std::string path = target.substr(0, question);
  Check(apotrax::suite::TZarvikManager::TeamSyncMayCall(method, path), "only a phone's routes are replayed",
        method + " " + target);
  if (question == std::string::npos) return;
  Check(method == "DELETE", "only the customer delete carries a query", target);
  const std::string query = target.substr(question + 1);
  Check(query.rfind("id=", 0) == 0 && query.size() > 3, "the query is id=<id>", target);
  for (const char c : query.substr(3)) Check(IsPlain(c) && c != '/', "the id is plain", target);
}

}  // namespace

// The input is the JSON text of the actions (an array, as the room sends it);
// its first line, when the input starts with "#!", is instead a method and
// target given straight to ReplayRefusal.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static THarness harness;
  std::string text(reinterpret_cast<const char*>(data), size);
  if (text.rfind("#!", 0) == 0) {
    const std::size_t eol = text.find('\n');
    const std::string line = text.substr(2, eol == std::string::npos ? std::string::npos : eol - 2);
    const std::size_t blank = line.find(' ');
    CheckAllowed(line.substr(0, blank), blank == std::string::npos ? "" : line.substr(blank + 1));
    text = eol == std::string::npos ? "" : text.substr(eol + 1);
  }
  const Json actions = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  const team_sync::TReplayReport report = team_sync::ApplyQueuedActions(harness.manager, actions);
  Check(report.applied == 0, "nothing is applied where no server answers");
  if (!actions.is_array()) {
    Check(report.skipped.empty(), "what is not an array replays nothing");
    return 0;
  }
  Check(report.skipped.size() == actions.size(), "every action is reported once");
  for (std::size_t index = 0; index < report.skipped.size(); ++index) {
    const team_sync::TSkippedAction& skipped = report.skipped[index];
    Check(skipped.index == index, "actions are reported in order");
    Check(!skipped.reason.empty(), "a skipped action says why");
    const Json& action = actions[index];
    if (!action.is_object()) continue;
    const std::string method = TextMember(action, "method", "POST");
    const std::string target = apotrax::base::Trim(TextMember(action, "path", ""));
    CheckAllowed(method, target);
    const std::string refusal = team_sync::ReplayRefusal(method, target);
    Check(skipped.reason == (refusal.empty() ? std::string(kNoAnswer) : refusal),
          "the reason is the refusal, or that no server answered", skipped.reason);
    Check(skipped.path == target, "the report names the path as sent, trimmed", skipped.path);
  }
  return 0;
}
