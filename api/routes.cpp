#include "api/routes.h"

#include <cmath>
#include <limits>

namespace apotrax::api {

const std::vector<TRoute>& PharmacyRoutes() {
  static const std::vector<TRoute> routes = {
      {"GET", "/api/state", &RouteState},
      {"POST", "/api/preset", &RoutePreset},
      {"POST", "/api/settings", &RouteSettings},
      {"POST", "/api/product", &RouteProduct},
      {"POST", "/api/batch", &RouteBatch},
      {"POST", "/api/quarantine", &RouteQuarantine},
      {"POST", "/api/refill", &RouteRefill},
      {"POST", "/api/supplier-return", &RouteSupplierReturn},
      {"POST", "/api/sale", &RouteSale},
      {"GET", "/api/sale-view", &RouteSaleView},
      {"POST", "/api/import-stock", &RouteImportStock},
      {"POST", "/api/template", &RouteTemplate},
      {"GET", "/api/report-preview", &RouteReportPreview},
      {"POST", "/api/export-reports", &RouteExportReports},
  };
  return routes;
}

namespace {
const Json* Member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(name));
  return it == object.end() ? nullptr : &*it;
}
}  // namespace

std::string MemberText(const Json& object, std::string_view name, const std::string& fallback) {
  const Json* value = Member(object, name);
  return value && value->is_string() ? value->get<std::string>() : fallback;
}

double MemberNumber(const Json& object, std::string_view name, double fallback) {
  const Json* value = Member(object, name);
  return value && value->is_number() ? value->get<double>() : fallback;
}

std::int32_t MemberInt(const Json& object, std::string_view name, std::int32_t fallback) {
  const Json* value = Member(object, name);
  if (!value || !value->is_number()) return fallback;
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  if (value->is_number_integer()) {
    if (value->is_number_unsigned()) {
      const auto u = value->get<std::uint64_t>();
      return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int32_t>(u);
    }
    const auto i = value->get<std::int64_t>();
    return i < kMin ? kMin : i > kMax ? kMax : static_cast<std::int32_t>(i);
  }
  const double d = std::trunc(value->get<double>());
  return d < kMin ? kMin : d > kMax ? kMax : static_cast<std::int32_t>(d);
}

bool MemberFlag(const Json& object, std::string_view name, bool fallback) {
  const Json* value = Member(object, name);
  return value && value->is_boolean() ? value->get<bool>() : fallback;
}

void SendBadBody(THttpResponse& response) {
  SendJSON("{\"ok\":false,\"error\":\"Please check the entered details and try again.\"}", 400, response);
}

void SendRefusal(const std::string& message, THttpResponse& response) {
  SendJSON(ErrorEnvelope(message), 400, response);
}

}  // namespace apotrax::api
