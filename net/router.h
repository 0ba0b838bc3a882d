#pragma once
// The one table of routes. Modules register their routes at start-up; every
// request first meets the access check (which device may use the system at
// all; see SetAccessCheck) and is then offered, in this order, to
//   1. asset routes (the pages and files of the front end),
//   2. the gate (staff access: may answer the request itself, e.g. 401),
//   3. suite routes,
//   4. pharmacy routes,
// and answered "not found" when none matches. Matching is exact on method and
// path. One error net covers every stage: whatever a handler throws becomes a
// 500 answer, never a closed connection.
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/http.h"

namespace apotrax::net {

enum class TStage { kAsset, kSuite, kPharmacy };

// kPharmacy: the handler runs holding the pharmacy lock (the store has one
// connection and is used only under it). kNone: the handler serialises its
// own work; slow work belongs in a job, not in a handler holding a lock.
enum class TLockPolicy { kNone, kPharmacy };

// What a caller must be allowed to do to use a route, read by the staff-access
// gate from this table (never from words in the path). While staff access is
// off every request passes; while it is on:
//   kPublic       the gate never looks (sign-in, public information);
//   kRead         the till itself may read without a session, staff with one;
//   kCreate, kEdit, kCreateOrEdit, kDelete, kExport, kPrint, kSettings,
//   kManageUsers  the session's user needs that action;
//   kManage       a manager's rights: changes that weaken a safety rule
//                 (the controlled flag, a quarantine lifted, an expiry moved);
//   kAdjustStock, kApproveCount, kRefund
//                 the session's user may adjust stock, approve a count or
//                 refund a sale (owner and managers by default);
//   kOwner        the owner only (the default: a route nobody classified).
enum class TPermission {
  kOwner,
  kPublic,
  kRead,
  kCreate,
  kEdit,
  kCreateOrEdit,
  kDelete,
  kExport,
  kPrint,
  kSettings,
  kManage,
  kManageUsers,
  kAdjustStock,
  kApproveCount,
  kRefund,
};

using TRouteHandler = std::function<void(const THttpRequest&, THttpResponse&)>;

struct TRoute {
  std::string method;
  std::string path;
  TStage stage = TStage::kPharmacy;
  TLockPolicy lock = TLockPolicy::kPharmacy;
  TRouteHandler handler;
  // The largest body the server reads for this route; 0: the server's
  // default (TServerOptions::max_body_bytes, sized for JSON requests).
  std::size_t max_body_bytes = 0;
  TPermission permission = TPermission::kOwner;
};

// Answers the request itself (true) or lets it pass (false), given the
// permission the matched route needs. Only matched suite and pharmacy routes
// meet the gate; an unmatched request is answered "not found".
using TGate = std::function<bool(const THttpRequest&, TPermission, THttpResponse&)>;
// Whether the caller of a request (its session) holds a permission; a route
// asks it for changes that need more than the route's own entry.
using TRightsCheck = std::function<bool(const THttpRequest&, TPermission)>;
// Writes an event to the staff audit log in the name of the request's caller.
using TAuditSink = std::function<void(const THttpRequest&, const std::string& event)>;
// The name of the request's caller as records keep it (the signed-in user,
// or the sender of a replay); empty when the caller has no session.
using TCallerName = std::function<std::string(const THttpRequest&)>;
// Builds the answer for an unmatched request (404) or a failed handler (500,
// with the text to show).
using TNotFoundAnswer = std::function<void(THttpResponse&)>;
using TErrorAnswer = std::function<void(const std::string& message, THttpResponse&)>;
// Decides from the head alone (peer address, method, path, headers; the body
// is not read yet) whether a request may be served at all: nothing lets it
// on, a rejection refuses it before any stage.
using TAccessCheck = std::function<std::optional<TRejection>(const THttpRequest& head)>;
// Builds the answer of a refused request (the access check's, or the
// server's own 413 and 503).
using TRejectionAnswer = std::function<void(const TRejection&, const THttpRequest& head, THttpResponse&)>;

class TRouter {
 public:
  TRouter();

  // Registration happens before the server starts; none of these may be
  // called while requests are dispatched. Add throws std::logic_error when
  // the method and path are already taken.
  void Add(TRoute route);
  void SetGate(TGate gate);
  // Both default to "allowed" and "written nowhere" (no staff access module).
  void SetRightsCheck(TRightsCheck check);
  void SetAuditSink(TAuditSink sink);
  // Defaults to "nobody known" (an empty name).
  void SetCallerName(TCallerName name);
  void SetAnswers(TNotFoundAnswer not_found, TErrorAnswer error);
  // Replaces the access check; the default is net::RefuseOtherDevices (see
  // net/request_guard.h), which refuses every device but this machine.
  void SetAccessCheck(TAccessCheck check);
  // The default answers refusals in plain text.
  void SetRejectionAnswer(TRejectionAnswer answer);

  // Called by the server once the head is read, before any byte of the body:
  // false with `answer` filled when the access check refuses the request;
  // true otherwise, with max_body_bytes set to the matched route's own limit
  // (left as it came, the server's default, when the route names none or no
  // route matches). Safe from many threads at once.
  bool Admit(const THttpRequest& head, std::size_t& max_body_bytes, THttpResponse& answer) const;
  // The answer of a refused request, built by the rejection answer.
  void Reject(const TRejection& rejection, const THttpRequest& head, THttpResponse& answer) const;

  // Runs the access check, then offers the request to the stages in order;
  // safe from many threads at once.
  THttpResponse Dispatch(const THttpRequest& request);

  // Whether the request's caller holds `permission`; safe from many threads.
  bool Allows(const THttpRequest& request, TPermission permission) const;
  // Writes `event` to the audit log in the caller's name.
  void Audit(const THttpRequest& request, const std::string& event) const;
  // The caller's name (see TCallerName). Asking may take the manager lock, so
  // it is never asked under the pharmacy lock.
  std::string CallerName(const THttpRequest& request) const;
  // The permission of the route at method and path (suite or pharmacy stage),
  // or nothing when no such route exists.
  std::optional<TPermission> PermissionOf(const std::string& method, const std::string& path) const;

  // Held by every kPharmacy route; other code that touches the store takes it too.
  std::mutex& PharmacyLock() { return pharmacy_lock_; }

 private:
  const TRoute* Find(TStage stage, const std::string& method, const std::string& path) const;
  void Run(const TRoute& route, const THttpRequest& request, THttpResponse& response);

  std::vector<TRoute> routes_;
  TGate gate_;
  TRightsCheck rights_check_;
  TAuditSink audit_sink_;
  TCallerName caller_name_;
  TNotFoundAnswer not_found_;
  TErrorAnswer error_;
  TAccessCheck access_check_;
  TRejectionAnswer rejection_;
  std::mutex pharmacy_lock_;
};

}  // namespace apotrax::net
