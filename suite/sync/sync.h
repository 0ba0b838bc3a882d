#pragma once
// Team sync: other devices of the business see this till's data and feed
// actions back into it, on the shop's network or through a room of the
// maker's cloud service named by a room code and protected by a passkey.
//
// Sync never touches the store. It reads the state through this engine's own
// GET /api/state and applies queued actions by calling this engine's routes
// over the loopback address, as the pages do; so those calls run on the
// server's own request threads while the sync request waits, and no lock is
// held across any of them. The manager lock is taken only for the short
// reads and the final write of the integration settings.
//
// Replayed actions come from devices this till does not control, so only
// what a phone in the shop needs is replayed: sales, refills, customer saves
// and the customer delete (TZarvikManager::TeamSyncMayCall), each sent with
// the team-sync token so the staff gate lets exactly those through, whether
// staff access is on or off, and writes each one to the audit log as "Team
// sync". Everything else is reported as skipped with its reason. An action
// the route refuses is skipped too, never counted as merged. The room drops
// its queue when it answers, so skipped actions are not given back to it;
// the answers say so.
#include <cstddef>
#include <string>
#include <vector>

#include "jobs/worker_pool.h"
#include "net/router.h"
#include "suite/core/data_files.h"

namespace apotrax::suite {
class TZarvikManager;
}

namespace apotrax::suite::sync {

inline constexpr const char* kMissingRoomMessage =
    "Enter your Team Sync Code and Team Sync Password (at least 4 characters each) first.";
inline constexpr const char* kStateUnreadableMessage = "Could not read local application state for cloud sync.";
inline constexpr const char* kUnreachableMessage =
    "Could not connect to Zarvik Cloud Sync. Please check your internet connection.";
inline constexpr const char* kIncompleteMessage = "Could not complete Cloud Sync right now. Please try again.";
inline constexpr const char* kSkippedNote =
    "Skipped actions were not applied on this till and the room does not keep them: send them again from the "
    "phone, or enter them here.";
inline constexpr const char* kNotForPhonesReason = "Only sales, refills and customers are taken from other devices.";

// The path of the room's push call under ApiBase(), for an application slug.
std::string PushPath(const std::string& app_slug);

// Why an action with this method and target (path, with a query only for
// the customer delete's "?id=") is never replayed, or "" when it may be. The
// method is compared trimmed and upper-cased.
std::string ReplayRefusal(const std::string& method, const std::string& target);

struct TSkippedAction {
  std::size_t index = 0;  // position in the array that was given
  std::string method;
  std::string path;
  std::string reason;
};

struct TReplayReport {
  // Actions a route took (it answered with a 2xx status).
  int applied = 0;
  std::vector<TSkippedAction> skipped;
};

// Who asked for a replay. The room's actions (caller null) run under the
// team-sync identity alone; actions imported by a caller also need that
// caller's own right to each route, so an import never does more than its
// caller could.
struct TReplayContext {
  const net::TRouter* router = nullptr;  // for the audit log and the caller's rights
  const net::THttpRequest* caller = nullptr;
};

// Replays each element of `actions` in order over loopback: "method"
// (default "POST"), "path", and "body" sent as its JSON text when it is an
// object, as it is when it is text, else "{}". Elements that are not objects,
// actions ReplayRefusal refuses and actions a route refuses are skipped and
// reported. Stops early (the rest reported as skipped) when `stop` is
// requested.
TReplayReport ApplyQueuedActions(TZarvikManager& manager, const Json& actions, const TReplayContext& context = {},
                                 const jobs::TCancelToken& stop = jobs::TCancelToken());

// The skipped actions as the answers show them: [{"index","method","path","reason"}].
Json SkippedJson(const std::vector<TSkippedAction>& skipped);

struct TSyncAnswer {
  int status = 200;
  Json body;
};

// One exchange with the room. `room_arg` and `pass_arg`, when not empty,
// replace the stored code and passkey for this sync (and are stored when it
// succeeds). Answers 422 for a code or passkey under 4 characters, 500 when
// the local state cannot be read, 502 when the service is out of reach or
// answers with no JSON object, the service's object with its status (422
// below 400) when it refuses, and on success
// {"ok":true,"roomCode","appliedMobileActions","syncedAt","message",
//  "skippedMobileActions","skippedActions"} and, when actions were skipped,
// "skippedNote" (the room does not take them back). A failed sync changes no
// setting.
TSyncAnswer CloudSync(TZarvikManager& manager, const std::string& room_arg, const std::string& pass_arg,
                      const net::TRouter* router = nullptr, const jobs::TCancelToken& stop = jobs::TCancelToken());

// The team sync step of the background pass: when "cloudSyncEnabled" is on
// and the stored code and passkey are long enough, one CloudSync with the
// stored values; its answer is dropped.
void RunAutomaticSync(TZarvikManager& manager, const net::TRouter* router, const jobs::TCancelToken& stop);

// GET /api/zarvik/sync/ping, GET /api/zarvik/sync/export, POST
// /api/zarvik/sync/import and POST /api/zarvik/sync/cloud-now (suite stage,
// no lock), and RunAutomaticSync as the manager's team sync step. `manager`
// and `router` must outlive the server and the manager's background passes.
void RegisterSync(net::TRouter& router, TZarvikManager& manager);

}  // namespace apotrax::suite::sync
