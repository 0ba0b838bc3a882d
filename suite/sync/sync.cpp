/*
 * Shares this till's state with a remote room and replays actions, queued by the room or sent in
 * an import request, against the engine's own HTTP server. A cloud sync reads the local state over
 * loopback, pushes it, applies the queue that comes back, pushes again if an action took effect,
 * and finally stores the room details and the time. Every action goes through the path check, and
 * through a permission check when its caller is known, before it is sent with the team-sync token.
 * The manager lock covers only the settings file and is released before any HTTP call.
 */
#include "suite/sync/sync.h"

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "platform/clock.h"
#include "suite/core/endpoints.h"
#include "suite/core/identity.h"
#include "suite/core/integrations.h"
#include "suite/core/routes.h"
#include "suite/core/uzarvik.h"
#include "suite/outbound/http_client.h"

namespace apotrax::suite::sync {
namespace {

// Counted in bytes after trimming, for both the room code and the passkey. The automatic pass
// applies the same limit, so it does not start a sync that would be refused.
constexpr std::size_t kMinCredentialLength = 4;
// Measured on the whole target, query included: 256 bytes pass, 257 are refused.
constexpr std::size_t kMaxReplayPathLength = 256;
// The header that carries the team-sync token to the staff gate.
constexpr const char* kTeamSyncHeader = "X-Zvk-Token";

// The fallback applies only when the key is missing or its value is not text. An empty string that
// was sent is returned as it is, so an action with "method": "" does not turn into a POST.
std::string TextOf(const Json& object, const char* key, const std::string& fallback = "") {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : fallback;
}

// Only a JSON true counts: the text "true" or the number 1 reads as false.
bool FlagOf(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

std::string JsonText(const Json& value) {
  // Bytes that are not valid UTF-8 become replacement characters. With the default handler dump()
  // would throw, and one bad byte in a state or an error text would stop the whole answer.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json Parsed(const std::string& text) {
  return ParseJsonText(text);
}

Json Refusal(const char* message) {
  Json answer = Json::object();
  answer["ok"] = false;
  answer["error"] = message;
  return answer;
}

TTransferLimits LimitsFor(const jobs::TCancelToken& stop) {
  TTransferLimits limits;
  // The callback keeps its own copy of the token, so the limits stay usable after the caller's
  // reference is gone.
  if (stop.stop_possible()) limits.stop_requested = [stop] { return stop.stop_requested(); };
  return limits;
}

// The path is appended unescaped, so it must start with a slash and, for a replayed action, must
// already have passed ReplayRefusal.
std::string LocalUrl(const TZarvikManager& manager, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(manager.Port()) + path;
}

// GET /api/state of this engine. Only a 200 answer is the state: anything
// else (a refusal, a failure of the store) must not be pushed to the room as
// if it were this till's data.
struct TLocalState {
  // Stays false when there was no answer at all. The text may still hold the body of an error
  // answer, so this flag has to be checked before the text is used.
  bool read = false;  // the server answered 200
  std::string text;
};
TLocalState ReadLocalState(const TZarvikManager& manager, const jobs::TCancelToken& stop) {
  const TOutboundResult answer = HttpRequest({.method = "GET",
                                              .url = LocalUrl(manager, "/api/state"),
                                              .body = "",
                                              .content_type = "",
                                              .accept = "application/json",
                                              .extra_headers = {}},
                                             LimitsFor(stop));
  return {answer.ok && answer.http_status == 200, answer.response_body};
}

// The state as a JSON value, or discarded when it is not JSON.
Json ParsedState(const TLocalState& state) {
  // An unread or empty state is discarded too, so export and import need just one test to decide
  // whether to include "state".
  if (!state.read || state.text.empty()) return Json(Json::value_t::discarded);
  return Parsed(state.text);
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  // substr clips the prefix length to the text, so a text shorter than the prefix simply compares
  // unequal.
  return text.substr(0, prefix.size()) == prefix;
}

// The percent sign is left out on purpose of the rule: an escaped character could otherwise decode
// to a different path after the check. '?', '#' and '&' do not pass either.
bool IsPlainPathCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
         c == '_' || c == '.';
}

// An id as the customer delete's query carries it: the route reads it raw,
// so only characters that need no escaping are taken.
bool IsPlainId(std::string_view id) {
  // An empty id is refused, so a bare "id=" never reaches the delete route.
  if (id.empty() || id.size() > 128) return false;
  // A slash is fine in a path but not in an id: "c-17" passes, while "a/b", "a%20b" and "a&x=1" do
  // not.
  for (const char c : id)
    if (!IsPlainPathCharacter(c) || c == '/') return false;
  return true;
}

// The route's error text, for the reason a refused action was skipped.
std::string RefusalOf(const TOutboundResult& answer) {
  // A body that is not a JSON object with a text "error" leaves only the status. A 409 with the
  // error "Closed" gives "This till refused it (HTTP 409): Closed"; without one it gives "This
  // till refused it (HTTP 409)."
  const Json parsed = ParseJsonText(answer.response_body);
  std::string error;
  if (parsed.is_object()) {
    const auto found = parsed.find("error");
    if (found != parsed.end() && found->is_string()) error = found->get<std::string>();
  }
  // The cut is made at 200 bytes and may split a multi-byte character; JsonText later replaces the
  // broken tail instead of throwing.
  if (error.size() > 200) error = error.substr(0, 200) + "...";
  std::string reason = base::Format("This till refused it (HTTP %d)", answer.http_status);
  return error.empty() ? reason + "." : reason + ": " + error;
}

// The permission a caller needs for an action it imports: the route's own,
// and delete rights for a customer deleted by POST.
net::TPermission NeededPermission(const net::TRouter& router, const std::string& method, const std::string& route_path,
                                  const std::string& body) {
  // A route for which the router reports no permission asks for the owner's, the strict choice for
  // anything unknown.
  net::TPermission needed = router.PermissionOf(method, route_path).value_or(net::TPermission::kOwner);
  // This route takes its action from the body, so the route's permission alone cannot tell a
  // delete from another change. The comparison ignores case: "Delete" needs delete rights as well.
  if (method == "POST" && route_path == "/api/zarvik/customers" &&
      base::LowerAscii(TextOf(ParseSuiteBody(body), "action")) == "delete")
    needed = net::TPermission::kDelete;
  return needed;
}

// Writes a replayed action to the staff audit log in the team-sync identity.
void AuditReplay(const TZarvikManager& manager, const net::TRouter* router, const std::string& method,
                 const std::string& target, const std::string& outcome) {
  // Without a router the replay still runs; it just leaves no audit entry.
  if (router == nullptr) return;
  // Only the method, path and token header are filled in, the header being what ties the entry to
  // team sync. The path loses its query here, while the audit text keeps the full target and so
  // the deleted id.
  net::THttpRequest as_team_sync;
  as_team_sync.method = method;
  as_team_sync.path = target.substr(0, target.find('?'));
  as_team_sync.headers.emplace_back(kTeamSyncHeader, manager.TeamSyncToken());
  router->Audit(as_team_sync, "Synced action " + outcome + ": " + method + " " + target);
}

TSkippedAction Skipped(std::size_t index, std::string method, std::string path, std::string reason) {
  return {index, std::move(method), std::move(path), std::move(reason)};
}

// With consume_queue true the room hands over its queued actions and drops them; with false the
// push only updates the state. A null state leaves the member out altogether, which differs from
// sending a JSON null.
Json PushMessage(const TZarvikManager& manager, const std::string& room, const std::string& passkey, bool consume_queue,
                 const Json* state) {
  Json message = Json::object();
  message["room_code"] = room;
  message["passkey"] = passkey;
  message["machine_id"] = manager.MachineId();
  message["consume_queue"] = consume_queue;
  if (state) message["state"] = *state;
  return message;
}

TOutboundResult Push(const TZarvikManager& manager, const Json& message, const jobs::TCancelToken& stop) {
  return HttpRequest({.method = "POST",
                      .url = ApiBase() + PushPath(manager.AppSlug()),
                      .body = JsonText(message),
                      .content_type = "application/json",
                      .accept = "application/json",
                      .extra_headers = {}},
                     LimitsFor(stop));
}

void SendSuiteJson(const Json& value, int status, net::THttpResponse& response) {
  net::SendJSON(JsonText(value), status, response);
}

// No route lock is requested: handlers here call back into this same server and take the manager
// lock themselves for the settings.
void AddRoute(net::TRouter& router, const char* method, const char* path, net::TPermission permission,
              net::TRouteHandler handler) {
  router.Add({method, path, net::TStage::kSuite, net::TLockPolicy::kNone, std::move(handler), 0, permission});
}

// Declared early because CloudSync calls it. The definition sits in a later unnamed namespace,
// which within one source file is the same namespace as this one.
TSyncAnswer FinishSync(TZarvikManager& manager, const std::string& room, const std::string& passkey,
                       const std::string& pass_arg, const Json& room_answer, const net::TRouter* router,
                       const jobs::TCancelToken& stop);

}  // namespace

std::string PushPath(const std::string& app_slug) {
  return "/api/suite/" + app_slug + "/cloud-sync/push";
}

// Returns an empty string when the action may be replayed, otherwise the reason for refusing it.
// Checks run from the shape of the target to the list of permitted routes and then the query, so
// the first failing rule supplies the reason.
std::string ReplayRefusal(const std::string& method_as_sent, const std::string& target) {
  const std::string method = base::UpperAscii(base::Trim(method_as_sent));
  if (!StartsWith(target, "/api/")) return "Only API paths of this system are replayed.";
  if (target.size() > kMaxReplayPathLength) return "The path is too long.";
  const std::size_t question = target.find('?');
  // Without a '?' the position is npos and the path is the whole target.
  const std::string path = target.substr(0, question);
  constexpr const char* kNotPlain = "Only plain API paths are replayed (no escapes or special characters).";
  for (const char c : path) {
    if (!IsPlainPathCharacter(c)) return kNotPlain;
  }
  // Dot segments are resolved by HTTP clients before sending ("/api/x/./y"
  // goes out as "/api/x/y"), so a path with one could reach a route other
  // than the one checked here.
  if (path.find("/.") != std::string::npos || path.find("..") != std::string::npos ||
      path.find("//") != std::string::npos)
    return kNotPlain;
  // Asked with the normalised method and the path without its query, after the path is known to be
  // plain, so the route judged is the route the request will reach.
  if (!TZarvikManager::TeamSyncMayCall(method, path)) return kNotForPhonesReason;
  if (question != std::string::npos) {
    const std::string query = target.substr(question + 1);
    // For "/api/zarvik/customers?id=c-17" the query is "id=c-17" and the id "c-17". A second
    // parameter, as in "id=c-17&x=1", fails because '&' and '=' are not plain. The prefix test
    // comes first, which keeps substr(3) within the text.
    if (method != "DELETE" || !StartsWith(query, "id=") || !IsPlainId(std::string_view(query).substr(3)))
      return "Only the customer delete carries a query, and only its plain id.";
  }
  return "";
}

// Replays the actions one at a time in list order. Each entry ends up either counted as applied or
// listed as skipped, so for an array of 5 with 3 applied the report lists 2. Anything but an array
// yields an empty report.
TReplayReport ApplyQueuedActions(TZarvikManager& manager, const Json& actions, const TReplayContext& context,
                                 const jobs::TCancelToken& stop) {
  TReplayReport report;
  if (!actions.is_array()) return report;
  for (std::size_t index = 0; index < actions.size(); ++index) {
    const Json& action = actions[index];
    if (!action.is_object()) {
      report.skipped.push_back(Skipped(index, "", "", "The action is not an object."));
      continue;
    }
    // A missing method means POST. Trimming and upper-casing happen once, here, so the path check,
    // the permission check, the request and the audit entry all see the same values.
    const std::string method = base::UpperAscii(base::Trim(TextOf(action, "method", "POST")));
    const std::string target = base::Trim(TextOf(action, "path"));
    // The loop keeps going after a stop so that each remaining action is reported as skipped. The
    // room has already dropped its queue by then, and leaving early would lose them without a
    // trace.
    if (stop.stop_requested()) {
      report.skipped.push_back(Skipped(index, method, target, "This computer was shutting down."));
      continue;
    }
    const std::string refusal = ReplayRefusal(method, target);
    if (!refusal.empty()) {
      report.skipped.push_back(Skipped(index, method, target, refusal));
      continue;
    }
    // An object is serialised and a string is taken as a body that is already text. A missing
    // body, or one of another kind such as an array or number, is sent as an empty object.
    std::string body = "{}";
    const auto found = action.find("body");
    if (found != action.end() && found->is_object()) {
      body = JsonText(*found);
    } else if (found != action.end() && found->is_string()) {
      body = found->get<std::string>();
    }
    // Applies when both a caller and a router are given, as in an import. A cloud sync has no
    // caller, so its actions are limited by ReplayRefusal and the server's own checks.
    if (context.caller != nullptr && context.router != nullptr &&
        !context.router->Allows(*context.caller,
                                NeededPermission(*context.router, method, target.substr(0, target.find('?')), body))) {
      report.skipped.push_back(Skipped(index, method, target, "Your staff account may not do this."));
      continue;
    }
    // The team-sync token lets these calls through the staff gate for
    // exactly the routes checked above, and names them in the audit log.
    const TOutboundResult answer =
        HttpRequest({.method = method,
                     .url = LocalUrl(manager, target),
                     .body = body,
                     .content_type = "application/json",
                     .accept = "application/json",
                     .extra_headers = {std::string(kTeamSyncHeader) + ": " + manager.TeamSyncToken()}},
                    LimitsFor(stop));
    // Nothing is audited here because there is no status to record. The actions after this one are
    // still tried.
    if (!answer.ok) {
      report.skipped.push_back(Skipped(index, method, target, "This computer's server did not answer."));
    } else if (answer.http_status >= 200 && answer.http_status < 300) {
      // Only a 2xx status counts as applied; a redirect lands in the refused branch like an error
      // does.
      ++report.applied;
      AuditReplay(manager, context.router, method, target, "applied");
    } else {
      report.skipped.push_back(Skipped(index, method, target, RefusalOf(answer)));
      AuditReplay(manager, context.router, method, target, base::Format("refused (HTTP %d)", answer.http_status));
    }
  }
  return report;
}

Json SkippedJson(const std::vector<TSkippedAction>& skipped) {
  Json list = Json::array();
  for (const TSkippedAction& action : skipped) {
    Json entry = Json::object();
    // Position in the list as it was received, which lets the sender match an entry even when
    // paths repeat or the action had none.
    entry["index"] = action.index;
    entry["method"] = action.method;
    entry["path"] = action.path;
    entry["reason"] = action.reason;
    list.push_back(std::move(entry));
  }
  return list;
}

TSyncAnswer CloudSync(TZarvikManager& manager, const std::string& room_arg, const std::string& pass_arg,
                      const net::TRouter* router, const jobs::TCancelToken& stop) {
  std::string room;
  std::string passkey;
  {
    // Held just long enough to copy the two values; the calls below can each take a full time
    // limit.
    auto guard = manager.Lock();
    const Json settings = LoadIntegrations(manager);
    // Text that was sent at all, blanks included, replaces the stored value:
    // a code of blanks is refused rather than quietly swapped for the stored one.
    room = room_arg.empty() ? TextOf(settings, "syncRoomCode") : room_arg;
    // Room code and passkey fall back separately, so a newly sent code can be combined with the
    // stored passkey.
    passkey = pass_arg.empty() ? TextOf(settings, "syncPasskey") : pass_arg;
  }
  // Room codes ignore case, " ab12 " becoming "AB12", while the passkey keeps its case.
  room = base::UpperAscii(base::Trim(room));
  passkey = base::Trim(passkey);
  if (room.size() < kMinCredentialLength || passkey.size() < kMinCredentialLength)
    return {422, Refusal(kMissingRoomMessage)};

  const TLocalState state = ReadLocalState(manager, stop);
  if (!state.read) return {500, Refusal(kStateUnreadableMessage)};
  Json state_value = ParsedState(state);
  // A state that is not JSON is still pushed, wrapped as a JSON string, so the room receives what
  // the server answered.
  if (state_value.is_discarded()) state_value = state.text;

  const TOutboundResult pushed = Push(manager, PushMessage(manager, room, passkey, true, &state_value), stop);
  if (!pushed.ok) return {502, Refusal(kUnreachableMessage)};
  const Json room_answer = Parsed(pushed.response_body);
  if (!room_answer.is_object()) return {502, Refusal(kIncompleteMessage)};
  // The room's own refusal is passed on unchanged. Its status is kept if it is an error, so 403
  // stays 403, but a 200 whose "ok" is not true becomes 422 so that the caller does not take it
  // for success.
  if (!FlagOf(room_answer, "ok")) return {pushed.http_status >= 400 ? pushed.http_status : 422, room_answer};

  // From here on an unexpected failure (a settings file that cannot be
  // written, say) answers as an incomplete sync; the settings then stay as
  // they were.
  try {
    return FinishSync(manager, room, passkey, pass_arg, room_answer, router, stop);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "[ZarvikCode] cloud sync could not be completed: %s\n", error.what());
    std::fflush(stderr);
    return {502, Refusal(kIncompleteMessage)};
  }
}

namespace {

TSyncAnswer FinishSync(TZarvikManager& manager, const std::string& room, const std::string& passkey,
                       const std::string& pass_arg, const Json& room_answer, const net::TRouter* router,
                       const jobs::TCancelToken& stop) {
  TReplayReport replay;
  const auto queued = room_answer.find("queued_actions");
  if (queued != room_answer.end() && queued->is_array() && !queued->empty())
    replay = ApplyQueuedActions(manager, *queued, TReplayContext{.router = router, .caller = nullptr}, stop);
  // When every action was skipped the replay changed nothing, and the state from the first push
  // still stands.
  if (replay.applied >= 1) {
    // The room holds the result of what was applied; its answer to this
    // second push changes nothing here.
    const TLocalState after = ReadLocalState(manager, stop);
    if (after.read) {
      const Json after_value = ParsedState(after);
      Push(manager, PushMessage(manager, room, passkey, false, after_value.is_discarded() ? nullptr : &after_value),
           stop);
    }
  }

  // Read once, after the replay, so the stored lastCloudSyncAt and the answered syncedAt show the
  // same moment.
  const platform::TLocalTime now = platform::NowLocal();
  {
    auto guard = manager.Lock();
    // Loaded afresh because the settings may have changed while the calls ran; saving the copy
    // read at the start would undo such a change.
    Json settings = LoadIntegrations(manager);
    settings["syncRoomCode"] = room;
    // Written only when a passkey came with this call. Otherwise the stored one is left alone,
    // including one changed during the sync.
    if (!pass_arg.empty()) settings["syncPasskey"] = passkey;
    settings["lastCloudSyncAt"] = platform::FormatIsoSeconds(now);
    SaveIntegrations(manager, settings);
  }

  Json answer = Json::object();
  answer["ok"] = true;
  answer["roomCode"] = room;
  answer["appliedMobileActions"] = replay.applied;
  answer["syncedAt"] = base::Format("%02d:%02d:%02d", now.hour, now.minute, now.second);
  answer["message"] = base::Format("Cloud Sync completed (%d mobile action(s) merged).", replay.applied);
  answer["skippedMobileActions"] = replay.skipped.size();
  answer["skippedActions"] = SkippedJson(replay.skipped);
  // The room dropped its queue when it answered the first push.
  if (!replay.skipped.empty()) answer["skippedNote"] = kSkippedNote;
  return {200, answer};
}

}  // namespace

// Does nothing unless the setting is a JSON true and both stored credentials are long enough. The
// answer of the sync is not used, so a failed pass leaves lastCloudSyncAt unchanged and the next
// pass starts over.
void RunAutomaticSync(TZarvikManager& manager, const net::TRouter* router, const jobs::TCancelToken& stop) {
  {
    auto guard = manager.Lock();
    const Json settings = LoadIntegrations(manager);
    const auto enabled = settings.find("cloudSyncEnabled");
    if (enabled == settings.end() || !enabled->is_boolean() || !enabled->get<bool>()) return;
    if (base::Trim(TextOf(settings, "syncRoomCode")).size() < kMinCredentialLength ||
        base::Trim(TextOf(settings, "syncPasskey")).size() < kMinCredentialLength)
      return;
  }
  // Empty arguments make CloudSync use the stored credentials and keep it from writing the passkey
  // back.
  CloudSync(manager, "", "", router, stop);
}

// The handlers and the background step hold references to the manager and the router, so both must
// outlive them.
void RegisterSync(net::TRouter& router, TZarvikManager& manager) {
  AddRoute(router, "GET", "/api/zarvik/sync/ping", net::TPermission::kPublic,
           [&manager](const net::THttpRequest&, net::THttpResponse& response) {
             Json answer = Json::object();
             answer["ok"] = true;
             answer["appSlug"] = manager.AppSlug();
             answer["appName"] = manager.AppName();
             answer["version"] = kSuiteVersion;
             answer["machineId"] = manager.MachineId();
             answer["port"] = manager.Port();
             answer["lanPhoneURL"] = "http://" + manager.LanAddress() + ":" + std::to_string(manager.Port()) + "/";
             SendSuiteJson(answer, 200, response);
           });
  AddRoute(router, "GET", "/api/zarvik/sync/export", net::TPermission::kExport,
           [&manager](const net::THttpRequest&, net::THttpResponse& response) {
             Json answer = Json::object();
             answer["ok"] = true;
             answer["appSlug"] = manager.AppSlug();
             answer["appName"] = manager.AppName();
             answer["version"] = kSuiteVersion;
             answer["machineId"] = manager.MachineId();
             answer["exportedAt"] = platform::NowIsoSeconds();
             const Json state = ParsedState(ReadLocalState(manager, jobs::TCancelToken()));
             // An unreadable state does not fail the export: "ok" stays true and "state" is
             // absent, which a reader has to check for.
             if (!state.is_discarded()) answer["state"] = state;
             SendSuiteJson(answer, 200, response);
           });
  AddRoute(router, "POST", "/api/zarvik/sync/import", net::TPermission::kCreateOrEdit,
           [&manager, &router](const net::THttpRequest& request, net::THttpResponse& response) {
             const Json body = ParseSuiteBody(request.body);
             const auto actions = body.find("actions");
             // The request is passed as the caller, so an import can do no more than the sender's
             // own permissions allow. A body without "actions" gives an empty report.
             const TReplayReport replay =
                 actions != body.end()
                     ? ApplyQueuedActions(manager, *actions, TReplayContext{.router = &router, .caller = &request})
                     : TReplayReport{};
             Json answer = Json::object();
             // True even if every action was skipped; the counts and the "skipped" list tell the
             // outcome.
             answer["ok"] = true;
             answer["appliedCount"] = replay.applied;
             answer["skippedCount"] = replay.skipped.size();
             answer["skipped"] = SkippedJson(replay.skipped);
             // Read after the replay, so the sender gets the state with its own applied actions in
             // it.
             const Json state = ParsedState(ReadLocalState(manager, jobs::TCancelToken()));
             if (!state.is_discarded()) answer["state"] = state;
             SendSuiteJson(answer, 200, response);
           });
  AddRoute(router, "POST", "/api/zarvik/sync/cloud-now", net::TPermission::kCreateOrEdit,
           [&manager, &router](const net::THttpRequest& request, net::THttpResponse& response) {
             const Json body = ParseSuiteBody(request.body);
             // A field that is absent or not text arrives as an empty string, which selects the
             // stored value.
             const TSyncAnswer answer =
                 CloudSync(manager, TextOf(body, "syncRoomCode"), TextOf(body, "syncPasskey"), &router);
             SendSuiteJson(answer.body, answer.status, response);
           });
  manager.SetBackgroundStep(TBackgroundStep::kTeamSync, [&manager, &router](const jobs::TCancelToken& stop) {
    RunAutomaticSync(manager, &router, stop);
  });
}

}  // namespace apotrax::suite::sync
