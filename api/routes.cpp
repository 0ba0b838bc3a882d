#include "api/routes.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "apotrax_config.h"
#include "base/json_depth.h"
#include "base/text.h"
#include "platform/program_folder.h"
#include "store/catalogue.h"

namespace apotrax::api {

const std::vector<TPharmacyRoute>& PharmacyRoutes() {
  using net::TPermission;
  // Changing an existing product or batch, lifting a quarantine, moving an
  // expiry or turning the controlled flag off need more than the entry here:
  // the product, batch and import routes ask the router for the stronger
  // rights themselves, before they take the pharmacy lock.
  static const std::vector<TPharmacyRoute> routes = {
      {"GET", "/api/state", &RouteState, TPermission::kRead, 0, /*takes_lock_itself=*/true},
      {"POST", "/api/preset", &RoutePreset, TPermission::kSettings},
      {"POST", "/api/settings", &RouteSettings, TPermission::kSettings},
      {"POST", "/api/product", &RouteProduct, TPermission::kCreateOrEdit, 0, /*takes_lock_itself=*/true},
      {"POST", "/api/batch", &RouteBatch, TPermission::kCreateOrEdit, 0, /*takes_lock_itself=*/true},
      {"POST", "/api/quarantine", &RouteQuarantine, TPermission::kCreateOrEdit},
      {"POST", "/api/refill", &RouteRefill, TPermission::kCreateOrEdit},
      {"POST", "/api/supplier-return", &RouteSupplierReturn, TPermission::kCreateOrEdit},
      {"POST", "/api/sale", &RouteSale, TPermission::kCreateOrEdit},
      {"GET", "/api/sale-view", &RouteSaleView, TPermission::kRead},
      {"POST", "/api/import-stock", &RouteImportStock, TPermission::kCreateOrEdit, config::kMaxUploadBodyBytes,
       /*takes_lock_itself=*/true},
      {"POST", "/api/template", &RouteTemplate, TPermission::kRead},
      // Reports and exports take the pharmacy lock only to begin their read
      // snapshot: a sale never waits for them.
      {"GET", "/api/report-preview", &RouteReportPreview, TPermission::kRead, 0, /*takes_lock_itself=*/true},
      {"POST", "/api/export-reports", &RouteExportReports, TPermission::kExport, 0, /*takes_lock_itself=*/true},
      {"GET", "/api/export-progress", &RouteExportProgress, TPermission::kExport, 0, /*takes_lock_itself=*/true},
      {"GET", "/api/export-file", &RouteExportFile, TPermission::kExport, 0, /*takes_lock_itself=*/true},
      {"GET", "/api/export-archive", &RouteExportArchive, TPermission::kExport, 0, /*takes_lock_itself=*/true},
      {"GET", "/api/dashboard-charts", &RouteDashboardCharts, TPermission::kRead},
      // The stock routes ask for the caller's name (the manager lock) before
      // they take the pharmacy lock.
      {"POST", "/api/stock-adjustment", &RouteStockAdjustment, TPermission::kAdjustStock, 0,
       /*takes_lock_itself=*/true},
      {"GET", "/api/stock-adjustments", &RouteStockAdjustments, TPermission::kRead},
      {"POST", "/api/refund", &RouteRefund, TPermission::kRefund, 0, /*takes_lock_itself=*/true},
      {"GET", "/api/refunds", &RouteRefunds, TPermission::kRead},
      {"GET", "/api/refundable", &RouteRefundable, TPermission::kRead},
      {"POST", "/api/stock-count/start", &RouteStockCountStart, TPermission::kAdjustStock, 0,
       /*takes_lock_itself=*/true},
      {"GET", "/api/stock-count", &RouteStockCount, TPermission::kRead},
      {"POST", "/api/stock-count/save", &RouteStockCountSave, TPermission::kAdjustStock, 0, /*takes_lock_itself=*/true},
      // Approval asks the router for the approve-count right before it
      // takes the pharmacy lock.
      {"POST", "/api/stock-count/close", &RouteStockCountClose, TPermission::kAdjustStock, 0,
       /*takes_lock_itself=*/true},
      {"POST", "/api/disposal", &RouteDisposal, TPermission::kAdjustStock, 0, /*takes_lock_itself=*/true},
  };
  return routes;
}

void RegisterPharmacyModule(net::TRouter& router, store::TApotraxDB& store, const std::string& base_folder) {
  // The front end: one page and its icon font, served without the lock.
  const auto page = [base_folder](const THttpRequest&, THttpResponse& response) { SendPage(base_folder, response); };
  // Assets are served before the gate: the sign-in screen must load.
  router.Add({"GET", "/", net::TStage::kAsset, net::TLockPolicy::kNone, page});
  router.Add({"GET", "/index.html", net::TStage::kAsset, net::TLockPolicy::kNone, page});
  router.Add({"GET", "/fonts/fontawesome.ttf", net::TStage::kAsset, net::TLockPolicy::kNone,
              [base_folder](const THttpRequest&, THttpResponse& response) {
                SendFile(platform::UiFolder(base_folder) + "fontawesome.ttf", "font/ttf", response);
              }});
  for (const TPharmacyRoute& route : PharmacyRoutes()) {
    router.Add({route.method, route.path, net::TStage::kPharmacy,
                route.takes_lock_itself ? net::TLockPolicy::kNone : net::TLockPolicy::kPharmacy,
                [&store, base_folder, run = route.run, &lock = router.PharmacyLock(), &router](
                    const THttpRequest& request, THttpResponse& response) {
                  if (!JsonValuesWithin(request.body, kMaxJsonValues)) return SendBodyTooLarge(response);
                  TRouteContext context{store, base_folder, request, response, lock, router};
                  run(context);
                },
                route.max_body_bytes, route.permission});
  }
  router.SetAnswers(
      [](THttpResponse& response) {
        SendJSON("{\"ok\":false,\"error\":\"Requested action is not available.\"}", 404, response);
      },
      [](const std::string& message, THttpResponse& response) {
        response = THttpResponse{};
        SendJSON(ErrorEnvelope(message), 500, response);
      });
}

std::optional<Json> ParseBodyObject(const std::string& body) {
  if (base::Trim(body).empty() || !base::JsonNestingWithin(body)) return std::nullopt;
  Json value;
  try {
    value = Json::parse(body);
  } catch (const Json::out_of_range&) {
    // Well-formed JSON holding a number no double can hold (1e400): a value
    // to refuse like any other wrong one, not a failure of the server.
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  return value;
}

std::string ErrorEnvelope(const std::string& message) {
  // Invalid UTF-8 in a message is replaced rather than failing the answer.
  return "{\"ok\":false,\"error\":" + Json(message).dump(-1, ' ', false, Json::error_handler_t::replace) + "}";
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

namespace {

// One decimal number and nothing else, after trimming; whatever the locale.
std::optional<double> NumberInText(const std::string& text) {
  const std::string trimmed = base::Trim(text);
  double value = 0;
  const char* end = trimmed.data() + trimmed.size();
  auto [ptr, ec] = std::from_chars(trimmed.data(), end, value, std::chars_format::general);
  if (trimmed.empty() || ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

// The member as a number: a JSON number, or text holding one; nothing for any
// other kind.
std::optional<double> NumberMember(const Json* value) {
  if (value->is_number()) return value->get<double>();
  if (value->is_string()) return NumberInText(value->get<std::string>());
  return std::nullopt;
}

}  // namespace

void TNumberReader::Note(const char* message) {
  if (!problem_) problem_ = base::Refuse(base::refusal::kInvalidInput, message);
}

double TNumberReader::Amount(const Json& object, std::string_view name, double fallback) {
  const Json* value = Member(object, name);
  if (!value) return fallback;
  const std::optional<double> number = NumberMember(value);
  if (!number) {
    Note(kCheckDetailsMessage);
    return fallback;
  }
  return *number;
}

std::int32_t TNumberReader::Whole(const Json& object, std::string_view name, std::int32_t fallback,
                                  const char* fraction_message) {
  const Json* value = Member(object, name);
  if (!value) return fallback;
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  // Integers are read exactly, without a detour through double.
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int32_t>(u);
  }
  if (value->is_number_integer()) {
    const auto i = value->get<std::int64_t>();
    return i < kMin ? kMin : i > kMax ? kMax : static_cast<std::int32_t>(i);
  }
  const std::optional<double> number = NumberMember(value);
  if (!number) {
    Note(kCheckDetailsMessage);
    return fallback;
  }
  if (std::trunc(*number) != *number) {
    Note(fraction_message);
    return fallback;
  }
  return *number < kMin ? kMin : *number > kMax ? kMax : static_cast<std::int32_t>(*number);
}

bool MemberFlag(const Json& object, std::string_view name, bool fallback) {
  const Json* value = Member(object, name);
  return value && value->is_boolean() ? value->get<bool>() : fallback;
}

void SendBadBody(THttpResponse& response) {
  SendJSON(ErrorEnvelope(kCheckDetailsMessage), 400, response);
  response.AddHeader(kRefusalCodeHeader, base::refusal::kInvalidInput);
}

void SendRefusal(const base::TRefusal& refusal, THttpResponse& response) {
  if (refusal.code == store::kConfirmNearExpiry) {
    // The screen asks the pharmacist and sends the same request with "confirm".
    Json answer = {{"ok", false}, {"error", refusal.message}, {"needsConfirm", true}};
    SendJSON(answer.dump(-1, ' ', false, Json::error_handler_t::replace), 400, response);
    response.AddHeader(kRefusalCodeHeader, refusal.code);
    return;
  }
  SendJSON(ErrorEnvelope(refusal.message), refusal.code == store::kNotAllowedCode ? 403 : 400, response);
  response.AddHeader(kRefusalCodeHeader, refusal.code);
}

}  // namespace apotrax::api
