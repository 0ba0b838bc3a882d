// Counter and catalogue routes: settings and presets, products, batches,
// quarantine, the counter sale and receipt reprint.
#include <openssl/evp.h>

#include <optional>

#include "api/routes.h"
#include "api/state.h"
#include "documents/ureceipt.h"

namespace apotrax::api {
namespace {

using documents::TReceiptFormatter;

void SendSaleDocuments(TRouteContext& context, const store::TSaleReceiptRecord& sale) {
  store::TPharmacySettings settings;
  context.store.LoadSettings(settings);
  Json answer = Json::object();
  answer["ok"] = true;
  answer["receiptNo"] = sale.receipt_no;
  answer["officialHTML"] = TReceiptFormatter::RenderOfficialReceipt(sale, settings);
  answer["labelsHTML"] = TReceiptFormatter::RenderBagLabels(sale, settings);
  answer["thermal80mm"] = TReceiptFormatter::RenderThermalReceipt(sale, settings);
  SendJSON(answer.dump(-1, ' ', false, Json::error_handler_t::replace), 200, context.response);
}

// Lower-case hex SHA-256 of the bytes of a request body.
std::string Sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("The request digest could not be computed.");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

}  // namespace

void RoutePreset(TRouteContext& context) {
  auto body = ParseBodyObject(context.request.body);
  if (!body) return SendBadBody(context.response);
  store::TPharmacySettings settings;
  context.store.LoadSettings(settings);
  store::TApotraxDB::ApplyOutletPreset(MemberText(*body, "outletType", "pharmacy"), settings);
  std::string message;
  if (!context.store.SaveSettings(settings, message)) return SendRefusal(message, context.response);
  context.store.LoadSettings(settings);
  Json answer = Json::object();
  answer["ok"] = true;
  answer["settings"] = SettingsToJSON(settings);
  SendJSON(answer.dump(-1, ' ', false, Json::error_handler_t::replace), 200, context.response);
}

void RouteSettings(TRouteContext& context) {
  auto body = ParseBodyObject(context.request.body);
  if (!body) return SendBadBody(context.response);
  store::TPharmacySettings s;
  context.store.LoadSettings(s);
  const Json& b = *body;
  s.outlet_name = MemberText(b, "outletName", s.outlet_name);
  s.outlet_type = MemberText(b, "outletType", s.outlet_type);
  s.tagline = MemberText(b, "tagline", s.tagline);
  s.address_line = MemberText(b, "addressLine", s.address_line);
  s.phone_email = MemberText(b, "phoneEmail", s.phone_email);
  s.license_pin_info = MemberText(b, "licensePinInfo", s.license_pin_info);
  s.till_paybill_info = MemberText(b, "tillPaybillInfo", s.till_paybill_info);
  s.expiry_warn_days = MemberInt(b, "expiryWarnDays", s.expiry_warn_days);
  s.receipt_footer = MemberText(b, "receiptFooter", s.receipt_footer);
  s.logo_data_uri = MemberText(b, "logoDataURI", s.logo_data_uri);
  s.brand_color = MemberText(b, "brandColor", s.brand_color);
  s.client_singular = MemberText(b, "clientSingular", s.client_singular);
  s.prescriber_label = MemberText(b, "prescriberLabel", s.prescriber_label);
  s.sign1_title = MemberText(b, "sign1Title", s.sign1_title);
  s.sign2_title = MemberText(b, "sign2Title", s.sign2_title);
  s.sign3_title = MemberText(b, "sign3Title", s.sign3_title);
  std::string message;
  if (!context.store.SaveSettings(s, message)) return SendRefusal(message, context.response);
  SendJSON("{\"ok\":true}", 200, context.response);
}

void RouteProduct(TRouteContext& context) {
  auto body = ParseBodyObject(context.request.body);
  if (!body) return SendBadBody(context.response);
  const Json& b = *body;
  std::int32_t product_id = 0;
  std::string message;
  const std::string generic = MemberText(b, "genericName", MemberText(b, "generic_name", ""));
  if (!context.store.UpsertProduct(MemberText(b, "skuCode", ""), MemberText(b, "productName", ""), generic,
                                   MemberText(b, "categoryName", "General"), MemberText(b, "unitLabel", "Pack"),
                                   MemberNumber(b, "sellPriceKES", 0), MemberText(b, "taxMode", "EXEMPT"),
                                   MemberFlag(b, "isControlled", false), MemberInt(b, "reorderLevel", 10),
                                   MemberText(b, "defaultDosage", ""), product_id, message))
    return SendRefusal(message, context.response);

  const std::int32_t init_qty = MemberInt(b, "initQty", 0);
  const std::string init_batch = MemberText(b, "initBatchNo", "");
  if (!store::Trim(init_batch).empty() && init_qty > 0) {
    std::int32_t batch_id = 0;
    if (!context.store.ReceiveBatch(product_id, init_batch, MemberText(b, "initExpiryDate", ""),
                                    MemberText(b, "initSupplier", ""), MemberNumber(b, "initCostKES", 0), init_qty,
                                    batch_id, message))
      return SendRefusal(message, context.response);
  }
  SendJSON("{\"ok\":true,\"productId\":" + std::to_string(product_id) + "}", 200, context.response);
}

void RouteBatch(TRouteContext& context) {
  auto body = ParseBodyObject(context.request.body);
  if (!body) return SendBadBody(context.response);
  const Json& b = *body;
  std::int32_t batch_id = 0;
  std::string message;
  if (!context.store.ReceiveBatch(MemberInt(b, "productId", 0), MemberText(b, "batchNo", ""),
                                  MemberText(b, "expiryDate", ""), MemberText(b, "supplierName", ""),
                                  MemberNumber(b, "costPriceKES", 0), MemberInt(b, "qtyAdded", 0), batch_id, message))
    return SendRefusal(message, context.response);
  SendJSON("{\"ok\":true,\"batchId\":" + std::to_string(batch_id) + "}", 200, context.response);
}

void RouteQuarantine(TRouteContext& context) {
  auto body = ParseBodyObject(context.request.body);
  if (!body) return SendBadBody(context.response);
  std::string message;
  if (!context.store.QuarantineBatch(MemberInt(*body, "batchId", 0), message))
    return SendRefusal(message, context.response);
  SendJSON("{\"ok\":true}", 200, context.response);
}

void RouteSale(TRouteContext& context) {
  // A counter that lost the answer to a sale sends it again with the same
  // Idempotency-Key: the sale stored under that key is answered again and
  // nothing new is stored. The route runs under the API lock, so the lookup
  // and the checkout that stores the key cannot interleave with another sale.
  std::optional<store::TSaleIdempotency> idempotency;
  if (const std::string key = store::Trim(context.request.Header("Idempotency-Key")); !key.empty()) {
    store::TSaleIdempotency submitted{key, Sha256Hex(context.request.body)};
    std::string stored_digest;
    std::string receipt_no;
    if (context.store.FindSaleIdempotency(submitted.key, stored_digest, receipt_no)) {
      if (stored_digest != submitted.digest) {
        SendJSON(ErrorEnvelope("This sale was already submitted with different details."), 409, context.response);
        return;
      }
      store::TSaleReceiptRecord stored;
      if (!context.store.LoadSaleByReceipt(receipt_no, stored))
        throw std::runtime_error("The sale stored under this Idempotency-Key could not be read.");
      return SendSaleDocuments(context, stored);
    }
    idempotency = std::move(submitted);
  }

  auto body = ParseBodyObject(context.request.body);
  if (!body) return SendBadBody(context.response);
  const Json& b = *body;
  auto items = b.find("items");
  if (items == b.end() || !items->is_array() || items->empty()) {
    SendJSON("{\"ok\":false,\"error\":\"Add at least one item to the dispensing cart.\"}", 400, context.response);
    return;
  }
  std::vector<store::TCartLineInput> cart;
  for (const Json& element : *items) {
    if (!element.is_object()) throw std::runtime_error("Each cart item must be a JSON object.");
    cart.push_back({MemberInt(element, "productId", 0), MemberInt(element, "qty", 1),
                    MemberText(element, "dosageNote", "")});
  }
  store::TSaleReceiptRecord sale;
  std::string message;
  if (!context.store.Checkout(cart, MemberText(b, "paymentMode", "M-Pesa Till"), MemberText(b, "refCode", ""),
                              MemberText(b, "clientName", ""), MemberText(b, "clientPhone", ""),
                              MemberText(b, "prescriberName", ""), MemberText(b, "notes", ""),
                              idempotency ? &*idempotency : nullptr, sale, message))
    return SendRefusal(message, context.response);
  SendSaleDocuments(context, sale);
}

void RouteSaleView(TRouteContext& context) {
  store::TSaleReceiptRecord sale;
  if (!context.store.LoadSaleByReceipt(context.request.QueryParam("no"), sale)) {
    SendJSON("{\"ok\":false,\"error\":\"Receipt not found.\"}", 404, context.response);
    return;
  }
  SendSaleDocuments(context, sale);
}

}  // namespace apotrax::api
