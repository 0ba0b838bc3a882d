#pragma once
// The one table of routes. Modules register their routes at start-up; every
// request is then offered, in this order, to
//   1. asset routes (the pages and files of the front end),
//   2. the gate (staff access: may answer the request itself, e.g. 401),
//   3. suite routes,
//   4. pharmacy routes,
// and answered "not found" when none matches. Matching is exact on method and
// path. One error net covers every stage: whatever a handler throws becomes a
// 500 answer, never a closed connection.
#include <functional>
#include <mutex>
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
};

// Answers the request itself (true) or lets it pass (false).
using TGate = std::function<bool(const THttpRequest&, THttpResponse&)>;
// Builds the answer for an unmatched request (404) or a failed handler (500,
// with the text to show).
using TNotFoundAnswer = std::function<void(THttpResponse&)>;
using TErrorAnswer = std::function<void(const std::string& message, THttpResponse&)>;

class TRouter {
 public:
  TRouter();

  // Registration happens before the server starts; none of these may be
  // called while requests are dispatched. Add throws std::logic_error when
  // the method and path are already taken.
  void Add(TRoute route);
  void SetGate(TGate gate);
  void SetAnswers(TNotFoundAnswer not_found, TErrorAnswer error);

  // Offers the request to the stages in order; safe from many threads at once.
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
  std::mutex pharmacy_lock_;
};

}  // namespace apotrax::net
