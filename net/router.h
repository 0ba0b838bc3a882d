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
};

// Answers the request itself (true) or lets it pass (false).
using TGate = std::function<bool(const THttpRequest&, THttpResponse&)>;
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

  // Held by every kPharmacy route; other code that touches the store takes it too.
  std::mutex& PharmacyLock() { return pharmacy_lock_; }

 private:
  const TRoute* Find(TStage stage, const std::string& method, const std::string& path) const;
  void Run(const TRoute& route, const THttpRequest& request, THttpResponse& response);

  std::vector<TRoute> routes_;
  TGate gate_;
  TNotFoundAnswer not_found_;
  TErrorAnswer error_;
  TAccessCheck access_check_;
  TRejectionAnswer rejection_;
  std::mutex pharmacy_lock_;
};

}  // namespace apotrax::net
