#pragma once
// Self-update wired into the suite manager: the update step of the background
// pass, the check-update and restart-update routes, and the hand-over of a
// prepared apply script at the orderly stop.
//
// The update step records its progress in the manager's update fields (under
// the manager lock, never across the manifest request or the download):
// "checking", then "downloading" when a newer file is offered, and finally
// "up_to_date", "offline" (the check failed; with the reason in plain words,
// and the latest version emptied when the service gave no usable answer),
// "checking" (newer version without a file), "cannot_apply" (with the
// reason: this installation cannot replace its own program file) or "ready_to_restart" with the apply script pending. A
// ready update raises the "Update Ready" notification (kind "update"). Once ready, later passes ask the service nothing
// until the process restarts.
//
// The apply script is started only when the restart route asked for the
// stop: a plain stop (the window closed, SIGTERM from a service manager)
// leaves the program as it is, and the next run checks again.
#include "net/router.h"
#include "suite/core/data_files.h"

namespace apotrax::suite {
class TZarvikManager;
}

namespace apotrax::suite::updates {

// {"ok":true,"message":"Checking <maker's site> for latest updates in background..."}
Json CheckUpdateAnswer();

// Registers POST /api/zarvik/check-update (starts a one-shot background pass
// and answers at once) and POST /api/zarvik/restart-update (answers, then
// the orderly stop; a pending update is applied after it), both suite stage
// without a lock, and sets the manager's update step and apply hook.
// `manager` must outlive the server.
void RegisterUpdates(net::TRouter& router, TZarvikManager& manager);

}  // namespace apotrax::suite::updates
