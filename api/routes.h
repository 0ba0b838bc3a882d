#pragma once
// The pharmacy JSON routes. Every route runs inside the router's error net
// (what it throws becomes a 500 answer) and, unless it is marked to take the
// lock itself, with the pharmacy lock held.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/uapi.h"
#include "store/catalogue.h"
#include "store/database.h"

namespace apotrax::api {

struct TRouteContext {
  store::TApotraxDB& store;
  const std::string& base_folder;
  const THttpRequest& request;
  THttpResponse& response;
  std::mutex& pharmacy_lock;  // held by the router unless the route takes it itself
  // Asked for rights beyond the route's entry and told what to audit. Asking
  // takes the manager lock, which is never taken under the pharmacy lock: a
  // route that asks takes the pharmacy lock itself, after asking.
  const net::TRouter& router;
};

struct TPharmacyRoute {
  const char* method;
  const char* path;
  void (*run)(TRouteContext&);
  // What the caller must be allowed to do (see net::TPermission).
  net::TPermission permission = net::TPermission::kOwner;
  // The largest body the server reads for it; 0: the default for JSON routes.
  std::size_t max_body_bytes = 0;
  // The route takes the pharmacy lock itself, only for as long as it needs
  // it (the state, read mostly from a snapshot outside the lock).
  bool takes_lock_itself = false;
};

// In matching order.
const std::vector<TPharmacyRoute>& PharmacyRoutes();

// Text and flag members: looked up by exact name, counted only when the JSON
// kind matches (text: string, flag: true/false); otherwise the default.
std::string MemberText(const Json& object, std::string_view name, const std::string& fallback);
bool MemberFlag(const Json& object, std::string_view name, bool fallback);

// The answer for a member of the wrong kind.
inline constexpr const char* kCheckDetailsMessage = "Please check the entered details and try again.";

// Numeric members of a request. A JSON number, or text holding one decimal
// number and nothing else ("3", " 120.50 "), is read as that number; an
// absent member gives the default. Any other value (other text, true/false,
// null, an array or object) is never guessed at: the reader keeps the first
// such problem so the route reads all its members and then refuses once with
// Problem(). Ranges (at least 1, the ceilings) are the store's to check.
class TNumberReader {
 public:
  // A decimal amount (always finite: JSON holds no infinities, and numeric
  // text must be finite).
  double Amount(const Json& object, std::string_view name, double fallback);
  // A whole number (quantity, id, level). A value with a fraction is refused
  // with `fraction_message`; values beyond the 32-bit range are clamped to it,
  // never wrapped, so a quantity that large still meets the store's ceiling.
  std::int32_t Whole(const Json& object, std::string_view name, std::int32_t fallback,
                     const char* fraction_message = kCheckDetailsMessage);
  // The first problem met, if any.
  const std::optional<base::TRefusal>& Problem() const { return problem_; }

 private:
  void Note(const char* message);
  std::optional<base::TRefusal> problem_;
};

// The 400 answer for a body that is empty or not a JSON object.
void SendBadBody(THttpResponse& response);
// The answer carrying a store operation's refusal: the designed message in
// the envelope, its stable code in the X-Refusal-Code header; 403 for a
// change the caller's rights do not cover, 400 for any other.
void SendRefusal(const base::TRefusal& refusal, THttpResponse& response);

// What the caller of a product, batch or import request may change beyond
// registering new ones (edit rights; a manager's rights for the safety
// rules). Asked without the pharmacy lock held.
store::TChangeRights CallerChangeRights(TRouteContext& context);
// Writes each safety change to the audit log in the caller's name, after the
// pharmacy lock is released.
void AuditSafetyChanges(TRouteContext& context, const store::TSafetyChanges& changes);

// Route handlers, grouped by the file that defines them.
void RouteState(TRouteContext& context);   // state.cpp
void RoutePreset(TRouteContext& context);  // routes_counter.cpp
void RouteSettings(TRouteContext& context);
void RouteProduct(TRouteContext& context);
void RouteBatch(TRouteContext& context);
void RouteQuarantine(TRouteContext& context);
void RouteSale(TRouteContext& context);
void RouteSaleView(TRouteContext& context);
void RouteRefill(TRouteContext& context);  // routes_records.cpp
void RouteSupplierReturn(TRouteContext& context);
void RouteImportStock(TRouteContext& context);
void RouteTemplate(TRouteContext& context);
void RouteReportPreview(TRouteContext& context);
void RouteExportReports(TRouteContext& context);
void RouteExportProgress(TRouteContext& context);
void RouteExportFile(TRouteContext& context);
void RouteExportArchive(TRouteContext& context);
void RouteDashboardCharts(TRouteContext& context);
void RouteStockAdjustment(TRouteContext& context);  // routes_stock.cpp
void RouteStockAdjustments(TRouteContext& context);
void RouteRefund(TRouteContext& context);
void RouteRefunds(TRouteContext& context);
void RouteRefundable(TRouteContext& context);
void RouteStockCountStart(TRouteContext& context);
void RouteStockCount(TRouteContext& context);
void RouteStockCountSave(TRouteContext& context);
void RouteStockCountClose(TRouteContext& context);
void RouteDisposal(TRouteContext& context);

}  // namespace apotrax::api
