#pragma once
// The pharmacy JSON routes. Every route runs with the pharmacy lock held and
// inside the router's error net: what it throws becomes a 500 answer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/uapi.h"
#include "store/database.h"

namespace apotrax::api {

struct TRouteContext {
  store::TApotraxDB& store;
  const std::string& base_folder;
  const THttpRequest& request;
  THttpResponse& response;
};

struct TPharmacyRoute {
  const char* method;
  const char* path;
  void (*run)(TRouteContext&);
  // The largest body the server reads for it; 0: the default for JSON routes.
  std::size_t max_body_bytes = 0;
};

// In matching order.
const std::vector<TPharmacyRoute>& PharmacyRoutes();

// Request members: looked up by exact name, counted only when the JSON kind
// matches (text: string, number: number, flag: true/false); otherwise the
// default. A whole number sent with a fraction is truncated toward zero and
// clamped to the 32-bit range.
std::string MemberText(const Json& object, std::string_view name, const std::string& fallback);
double MemberNumber(const Json& object, std::string_view name, double fallback);
std::int32_t MemberInt(const Json& object, std::string_view name, std::int32_t fallback);
bool MemberFlag(const Json& object, std::string_view name, bool fallback);

// The 400 answer for a body that is empty or not a JSON object.
void SendBadBody(THttpResponse& response);
// The 400 answer carrying a store operation's refusal: the designed message in
// the envelope, its stable code in the X-Refusal-Code header.
void SendRefusal(const base::TRefusal& refusal, THttpResponse& response);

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

}  // namespace apotrax::api
