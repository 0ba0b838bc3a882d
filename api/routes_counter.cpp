// Counter and catalogue routes: settings and presets, products, batches,
// quarantine, the counter sale and receipt reprint.
#include <openssl/evp.h>

#include <optional>

#include "api/routes.h"
#include "api/state.h"
#include "base/text.h"
#include "documents/ureceipt.h"
#include "store/catalogue.h"
#include "store/checkout.h"
#include "store/etims.h"
#include "store/settings.h"

namespace apotrax::api {
namespace {

using documents::TReceiptFormatter;

// A sale and the settings its documents are printed with, read under the
// pharmacy lock. Rendering them touches nothing shared, so it is done after
// the lock is released and other tills sell meanwhile.
struct TSaleDocuments {
  store::TSaleReceiptRecord sale;
  store::TPharmacySettings settings;
  Json etims;                                       // the tax invoice member; null when the sale is not transmitted
  std::optional<store::TEtimsInvoice> tax_invoice;  // as the receipts print it
};

// The sale's tax invoice as the receipts show it: the stored row, or a
// waiting one for a transmitted sale the sender has not reached yet.
std::optional<store::TEtimsInvoice> TaxInvoiceOf(store::TApotraxDB& db, std::int32_t sale_id) {
  if (auto invoice = store::LoadEtimsInvoice(db, sale_id)) return invoice;
  if (!store::IsEtimsSale(db, sale_id)) return std::nullopt;
  store::TEtimsInvoice waiting;
  waiting.sale_id = sale_id;
  waiting.status = "waiting";
  return waiting;
}

Json EtimsMember(store::TApotraxDB& db, std::int32_t sale_id);

// Reads what the documents of a stored sale need; under the pharmacy lock.
void AddTaxInvoice(store::TApotraxDB& db, TSaleDocuments& documents) {
  documents.tax_invoice = TaxInvoiceOf(db, documents.sale.sale_id);
  if (documents.tax_invoice) documents.etims = EtimsMember(db, documents.sale.sale_id);
}

TSaleDocuments StoredSaleDocuments(TRouteContext& context, store::TSaleReceiptRecord sale) {
  TSaleDocuments documents{std::move(sale), {}, nullptr, std::nullopt};
  store::LoadSettings(context.store, documents.settings);
  AddTaxInvoice(context.store, documents);
  return documents;
}

// The tax invoice of a sale: "sent" with the control unit's receipt data and
// the QR text, "waiting", "refused" with the authority's message, or "none"
// for a sale that is not transmitted (eTIMS never connected, or an earlier sale).
Json EtimsMember(store::TApotraxDB& db, std::int32_t sale_id) {
  Json out = Json::object();
  const auto invoice = store::LoadEtimsInvoice(db, sale_id);
  if (!invoice) {
    out["status"] = store::IsEtimsSale(db, sale_id) ? "waiting" : "none";
    return out;
  }
  out["status"] = invoice->status;
  out["message"] = invoice->message;
  out["invoiceNo"] = invoice->invoice_no;
  out["receiptNo"] = invoice->current_receipt_no;
  out["totalReceiptNo"] = invoice->total_receipt_no;
  out["internalData"] = invoice->internal_data;
  out["receiptSignature"] = invoice->receipt_signature;
  out["controlUnitId"] = invoice->control_unit_id;
  out["controlUnitTime"] = invoice->control_unit_time;
  out["mrcNo"] = invoice->mrc_no;
  out["qrText"] = invoice->qr_text;
  return out;
}

// The answer of a sale: its official receipt, bag labels and the text for 80 mm and 58 mm rolls.
void SendSaleDocuments(const TSaleDocuments& documents, THttpResponse& response) {
  const store::TSaleReceiptRecord& sale = documents.sale;
  const store::TPharmacySettings& settings = documents.settings;
  Json answer = Json::object();
  answer["ok"] = true;
  answer["receiptNo"] = sale.receipt_no;
  const store::TEtimsInvoice* invoice = documents.tax_invoice ? &*documents.tax_invoice : nullptr;
  answer["officialHTML"] = TReceiptFormatter::RenderOfficialReceipt(sale, settings, invoice);
  answer["labelsHTML"] = TReceiptFormatter::RenderBagLabels(sale, settings);
  answer["thermal80mm"] =
      TReceiptFormatter::RenderThermalReceipt(sale, settings, documents::kThermalColumns80mm, invoice);
  answer["thermal58mm"] =
      TReceiptFormatter::RenderThermalReceipt(sale, settings, documents::kThermalColumns58mm, invoice);
  // The receipt printer prints this as its own QR code under the text.
  answer["receiptQr"] = invoice && invoice->status == "sent" ? invoice->qr_text : std::string();
  if (!documents.etims.is_null()) answer["etims"] = documents.etims;
  SendJSON(answer.dump(-1, ' ', false, Json::error_handler_t::replace), 200, response);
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

store::TChangeRights CallerChangeRights(TRouteContext& context) {
  store::TChangeRights rights;
  rights.edit_existing = context.router.Allows(context.request, net::TPermission::kEdit);
  rights.weaken_safety = context.router.Allows(context.request, net::TPermission::kManage);
  return rights;
}

void AuditSafetyChanges(TRouteContext& context, const store::TSafetyChanges& changes) {
  for (const std::string& change : changes) context.router.Audit(context.request, change);
}

void RoutePreset(TRouteContext& context) {
  auto body = ParseBodyObject(context.request.body);
  if (!body) return SendBadBody(context.response);
  store::TPharmacySettings settings;
  store::LoadSettings(context.store, settings);
  store::ApplyOutletPreset(MemberText(*body, "outletType", "pharmacy"), settings);
  if (auto saved = store::SaveSettings(context.store, settings); !saved)
    return SendRefusal(saved.Refusal(), context.response);
  store::LoadSettings(context.store, settings);
  Json answer = Json::object();
  answer["ok"] = true;
  answer["settings"] = SettingsToJSON(settings);
  SendJSON(answer.dump(-1, ' ', false, Json::error_handler_t::replace), 200, context.response);
}

void RouteSettings(TRouteContext& context) {
  auto body = ParseBodyObject(context.request.body);
  if (!body) return SendBadBody(context.response);
  store::TPharmacySettings s;
  store::LoadSettings(context.store, s);
  const Json& b = *body;
  s.outlet_name = MemberText(b, "outletName", s.outlet_name);
  s.outlet_type = MemberText(b, "outletType", s.outlet_type);
  s.tagline = MemberText(b, "tagline", s.tagline);
  s.address_line = MemberText(b, "addressLine", s.address_line);
  s.phone_email = MemberText(b, "phoneEmail", s.phone_email);
  s.license_pin_info = MemberText(b, "licensePinInfo", s.license_pin_info);
  s.till_paybill_info = MemberText(b, "tillPaybillInfo", s.till_paybill_info);
  TNumberReader numbers;
  s.expiry_warn_days = numbers.Whole(b, "expiryWarnDays", s.expiry_warn_days);
  s.receipt_footer = MemberText(b, "receiptFooter", s.receipt_footer);
  s.logo_data_uri = MemberText(b, "logoDataURI", s.logo_data_uri);
  s.brand_color = MemberText(b, "brandColor", s.brand_color);
  s.client_singular = MemberText(b, "clientSingular", s.client_singular);
  s.prescriber_label = MemberText(b, "prescriberLabel", s.prescriber_label);
  s.sign1_title = MemberText(b, "sign1Title", s.sign1_title);
  s.sign2_title = MemberText(b, "sign2Title", s.sign2_title);
  s.sign3_title = MemberText(b, "sign3Title", s.sign3_title);
  if (numbers.Problem()) return SendRefusal(*numbers.Problem(), context.response);
  if (auto saved = store::SaveSettings(context.store, s); !saved) return SendRefusal(saved.Refusal(), context.response);
  SendJSON("{\"ok\":true}", 200, context.response);
}

void RouteProduct(TRouteContext& context) {
  auto body = ParseBodyObject(context.request.body);
  if (!body) return SendBadBody(context.response);
  const Json& b = *body;
  TNumberReader numbers;
  store::TProductInput product;
  product.sku = MemberText(b, "skuCode", "");
  product.product_name = MemberText(b, "productName", "");
  product.generic_name = MemberText(b, "genericName", MemberText(b, "generic_name", ""));
  product.category_name = MemberText(b, "categoryName", "General");
  product.unit_label = MemberText(b, "unitLabel", "Pack");
  product.sell_price_kes = numbers.Amount(b, "sellPriceKES", 0);
  product.tax_mode = MemberText(b, "taxMode", "EXEMPT");
  product.is_controlled = MemberFlag(b, "isControlled", false);
  product.reorder_level = numbers.Whole(b, "reorderLevel", 10);
  product.default_dosage = MemberText(b, "defaultDosage", "");
  // Absent: a new product takes its category's default, a stored one keeps its flag.
  if (b.contains("isDispensed")) product.is_dispensed = MemberFlag(b, "isDispensed", true);
  const std::int32_t init_qty = numbers.Whole(b, "initQty", 0, "Opening batch quantity must be a whole number.");
  const double init_cost = numbers.Amount(b, "initCostKES", 0);
  if (numbers.Problem()) return SendRefusal(*numbers.Problem(), context.response);
  if (init_qty < 0) {
    return SendRefusal(base::Refuse(base::refusal::kInvalidInput, "Opening batch quantity cannot be negative."),
                       context.response);
  }

  // An opening batch is received only with a batch number and a quantity;
  // product and batch are stored together or, when either is refused, not at all.
  std::optional<store::TBatchReceipt> opening;
  const std::string init_batch = MemberText(b, "initBatchNo", "");
  if (!base::Trim(init_batch).empty() && init_qty > 0) {
    opening.emplace();
    opening->batch_no = init_batch;
    opening->expiry_date = MemberText(b, "initExpiryDate", "");
    opening->supplier_name = MemberText(b, "initSupplier", "");
    opening->unit_cost_kes = init_cost;
    opening->qty = init_qty;
    opening->confirm_near_expiry = MemberFlag(b, "confirm", false);
  }
  const store::TChangeRights rights = CallerChangeRights(context);
  store::TSafetyChanges changes;
  const base::TResult<std::int32_t> product_id = [&] {
    std::lock_guard<std::mutex> held(context.pharmacy_lock);
    return store::UpsertProductWithBatch(context.store, product, opening, rights, &changes);
  }();
  if (!product_id) return SendRefusal(product_id.Refusal(), context.response);
  AuditSafetyChanges(context, changes);
  SendJSON("{\"ok\":true,\"productId\":" + std::to_string(product_id.Value()) + "}", 200, context.response);
}

void RouteBatch(TRouteContext& context) {
  auto body = ParseBodyObject(context.request.body);
  if (!body) return SendBadBody(context.response);
  const Json& b = *body;
  TNumberReader numbers;
  store::TBatchReceipt receipt;
  receipt.product_id = numbers.Whole(b, "productId", 0);
  receipt.batch_no = MemberText(b, "batchNo", "");
  receipt.expiry_date = MemberText(b, "expiryDate", "");
  receipt.supplier_name = MemberText(b, "supplierName", "");
  receipt.unit_cost_kes = numbers.Amount(b, "costPriceKES", 0);
  receipt.qty = numbers.Whole(b, "qtyAdded", 0, "Quantity received must be a whole number.");
  receipt.confirm_near_expiry = MemberFlag(b, "confirm", false);
  if (numbers.Problem()) return SendRefusal(*numbers.Problem(), context.response);
  const store::TChangeRights rights = CallerChangeRights(context);
  store::TSafetyChanges changes;
  const base::TResult<std::int32_t> batch_id = [&] {
    std::lock_guard<std::mutex> held(context.pharmacy_lock);
    return store::ReceiveBatch(context.store, receipt, rights, &changes);
  }();
  if (!batch_id) return SendRefusal(batch_id.Refusal(), context.response);
  AuditSafetyChanges(context, changes);
  SendJSON("{\"ok\":true,\"batchId\":" + std::to_string(batch_id.Value()) + "}", 200, context.response);
}

void RouteQuarantine(TRouteContext& context) {
  auto body = ParseBodyObject(context.request.body);
  if (!body) return SendBadBody(context.response);
  TNumberReader numbers;
  const std::int32_t batch_id = numbers.Whole(*body, "batchId", 0);
  if (numbers.Problem()) return SendRefusal(*numbers.Problem(), context.response);
  const store::TQuarantineReason why{MemberText(*body, "reason", ""), MemberText(*body, "note", "")};
  if (auto done = store::QuarantineBatch(context.store, batch_id, why); !done)
    return SendRefusal(done.Refusal(), context.response);
  SendJSON("{\"ok\":true}", 200, context.response);
}

// Sells the cart, or finds the sale already stored under its key. Refusals
// are answered here; a sale comes back for its documents.
std::optional<TSaleDocuments> SellOrAnswerAgain(TRouteContext& context) {
  // A counter that lost the answer to a sale sends it again with the same
  // Idempotency-Key: the sale stored under that key is answered again and
  // nothing new is stored. The route runs under the API lock, so the lookup
  // and the checkout that stores the key cannot interleave with another sale.
  std::optional<store::TSaleIdempotency> idempotency;
  if (const std::string key = base::Trim(context.request.Header("Idempotency-Key")); !key.empty()) {
    store::TSaleIdempotency submitted{key, Sha256Hex(context.request.body)};
    if (const auto stored_key = store::FindSaleIdempotency(context.store, submitted.key)) {
      if (stored_key->digest != submitted.digest) {
        SendJSON(ErrorEnvelope("This sale was already submitted with different details."), 409, context.response);
        context.response.AddHeader(kRefusalCodeHeader, base::refusal::kIdempotencyConflict);
        return std::nullopt;
      }
      auto stored = store::LoadSaleByReceipt(context.store, stored_key->receipt_no);
      if (!stored) throw std::runtime_error("The sale stored under this Idempotency-Key could not be read.");
      return StoredSaleDocuments(context, std::move(*stored));
    }
    idempotency = std::move(submitted);
  }

  auto body = ParseBodyObject(context.request.body);
  if (!body) {
    SendBadBody(context.response);
    return std::nullopt;
  }
  const Json& b = *body;
  auto items = b.find("items");
  if (items == b.end() || !items->is_array() || items->empty()) {
    SendRefusal(base::Refuse(base::refusal::kEmptyCart, "Add at least one item to the dispensing cart."),
                context.response);
    return std::nullopt;
  }
  store::TCheckoutInput checkout;
  TNumberReader numbers;
  for (const Json& element : *items) {
    if (!element.is_object()) throw std::runtime_error("Each cart item must be a JSON object.");
    checkout.cart.push_back({numbers.Whole(element, "productId", 0),
                             numbers.Whole(element, "qty", 1, "Item quantity must be a whole number."),
                             MemberText(element, "dosageNote", "")});
  }
  if (numbers.Problem()) {
    SendRefusal(*numbers.Problem(), context.response);
    return std::nullopt;
  }
  checkout.payment_mode = MemberText(b, "paymentMode", "M-Pesa Till");
  checkout.payment_ref = MemberText(b, "refCode", "");
  checkout.client_name = MemberText(b, "clientName", "");
  checkout.client_phone = MemberText(b, "clientPhone", "");
  checkout.prescriber_name = MemberText(b, "prescriberName", "");
  checkout.notes = MemberText(b, "notes", "");
  checkout.idempotency = std::move(idempotency);
  TSaleDocuments documents;
  base::TResult<store::TSaleReceiptRecord> sale = store::Checkout(context.store, checkout, &documents.settings);
  if (!sale) {
    SendRefusal(sale.Refusal(), context.response);
    return std::nullopt;
  }
  documents.sale = std::move(sale.Value());
  AddTaxInvoice(context.store, documents);
  return documents;
}

void RouteSale(TRouteContext& context) {
  // The sale commits without waiting for the disk; the answer waits for it
  // after the pharmacy lock is released, so tills that sell at the same time
  // share one flush instead of queueing behind each other's. Every answer
  // (a refusal or a sale answered again included) waits for everything
  // committed before it, so nothing is answered from a sale that could still
  // be lost.
  const auto send_not_on_disk = [](THttpResponse& response) {
    response = THttpResponse{};
    SendJSON(ErrorEnvelope("This sale could not be confirmed as saved on this computer's disk. Restart "
                           "ApotraxPOS, then press Complete sale again: it will not be recorded twice."),
             500, response);
  };
  // After the disk refused a flush nothing more is sold until a restart
  // shows what the disk really holds (a wait for nothing returns at once).
  if (!context.store.WaitDurable(0)) return send_not_on_disk(context.response);
  store::TSharedFlush flush(context.store);
  std::optional<TSaleDocuments> documents = SellOrAnswerAgain(context);
  flush.Finish();
  const std::uint64_t ticket = context.store.CommittedTicket();
  if (ticket == 0 && !documents) return;
  context.response.finish_unlocked = [&store = context.store, ticket, send_not_on_disk,
                                      documents = std::move(documents)](THttpResponse& response) {
    if (ticket != 0 && !store.WaitDurable(ticket)) return send_not_on_disk(response);
    if (documents) SendSaleDocuments(*documents, response);
  };
}

void RouteSaleView(TRouteContext& context) {
  auto sale = store::LoadSaleByReceipt(context.store, context.request.QueryParam("no"));
  if (!sale) {
    SendJSON("{\"ok\":false,\"error\":\"Receipt not found.\"}", 404, context.response);
    context.response.AddHeader(kRefusalCodeHeader, base::refusal::kNotFound);
    return;
  }
  const std::int32_t sale_id = sale->sale_id;
  TSaleDocuments documents = StoredSaleDocuments(context, std::move(*sale));
  // The sale view answers "none" for a sale that is not transmitted.
  if (documents.etims.is_null()) documents.etims = EtimsMember(context.store, sale_id);
  context.response.finish_unlocked = [documents = std::move(documents)](THttpResponse& response) {
    SendSaleDocuments(documents, response);
  };
}

}  // namespace apotrax::api
