// Stock routes: adjustments of a batch's quantity and customer refunds with
// their credit notes, and the lists of both.
#include <openssl/evp.h>

#include "api/routes.h"
#include "base/text.h"
#include "documents/ucredit_note.h"
#include "store/stock_moves.h"

namespace apotrax::api {
namespace {

std::string DigestHex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("The request digest could not be computed.");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

std::string Dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json AdjustmentJson(const store::TAdjustment& a) {
  return Json{{"id", a.id},
              {"batchId", a.batch_id},
              {"productId", a.product_id},
              {"productName", a.product_name},
              {"batchNo", a.batch_no},
              {"qtyBefore", a.qty_before},
              {"qtyAfter", a.qty_after},
              {"reason", a.reason},
              {"note", a.note},
              {"source", a.source},
              {"actor", a.actor},
              {"createdAt", a.created_at}};
}

Json RefundJson(const store::TRefundRecord& r) {
  Json lines = Json::array();
  for (const store::TRefundLine& l : r.lines)
    lines.push_back({{"productId", l.product_id},
                     {"productName", l.product_name},
                     {"batchNo", l.batch_no},
                     {"qty", l.qty},
                     {"lineTotalKES", l.line_total_kes},
                     {"unfit", l.unfit}});
  return Json{{"creditNoteNo", r.credit_note_no}, {"receiptNo", r.receipt_no}, {"reason", r.reason},
              {"refundMode", r.refund_mode},      {"refundRef", r.refund_ref}, {"totalKES", r.total_kes},
              {"createdAt", r.created_at},        {"lines", std::move(lines)}};
}

void SendCreditNote(TRouteContext& context, const store::TRefundRecord& refund) {
  store::TPharmacySettings settings;
  store::LoadSettings(context.store, settings);
  Json answer = RefundJson(refund);
  answer["ok"] = true;
  answer["creditNoteHTML"] = documents::RenderCreditNoteA4(refund, settings);
  answer["thermal80mm"] = documents::RenderCreditNote80mm(refund, settings);
  SendJSON(Dump(answer), 200, context.response);
}

}  // namespace

void RouteStockAdjustment(TRouteContext& context) {
  auto body = ParseBodyObject(context.request.body);
  if (!body) return SendBadBody(context.response);
  TNumberReader numbers;
  store::TAdjustmentInput input;
  input.batch_id = numbers.Whole(*body, "batchId", 0);
  input.new_qty = numbers.Whole(*body, "newQty", -1, "The new quantity must be a whole number.");
  input.reason = MemberText(*body, "reason", "");
  input.note = MemberText(*body, "note", "");
  if (numbers.Problem()) return SendRefusal(*numbers.Problem(), context.response);
  auto done = store::AdjustBatch(context.store, input);
  if (!done) return SendRefusal(done.Refusal(), context.response);
  const store::TAdjustment& a = done.Value();
  context.router.Audit(context.request, "Stock adjusted: " + a.product_name + " batch " + a.batch_no + " from " +
                                            std::to_string(a.qty_before) + " to " + std::to_string(a.qty_after) + " (" +
                                            a.reason + ")");
  Json answer = AdjustmentJson(a);
  answer["ok"] = true;
  SendJSON(Dump(answer), 200, context.response);
}

void RouteStockAdjustments(TRouteContext& context) {
  Json list = Json::array();
  for (const store::TAdjustment& a : store::ListAdjustments(context.store)) list.push_back(AdjustmentJson(a));
  SendJSON(Dump(Json{{"ok", true}, {"adjustments", std::move(list)}}), 200, context.response);
}

void RouteRefund(TRouteContext& context) {
  // Sent again with the same Idempotency-Key, a refund is answered with the
  // credit note stored under it and nothing new is stored; the same key with
  // other details is refused. The route runs under the pharmacy lock, so the
  // lookup and the refund that stores the key cannot interleave.
  std::optional<store::TSaleIdempotency> idempotency;
  if (const std::string key = base::Trim(context.request.Header("Idempotency-Key")); !key.empty()) {
    store::TSaleIdempotency submitted{key, DigestHex(context.request.body)};
    if (const auto stored = store::FindRefundIdempotency(context.store, key)) {
      if (stored->digest != submitted.digest) {
        SendJSON(ErrorEnvelope("This refund was already submitted with different details."), 409, context.response);
        context.response.AddHeader(kRefusalCodeHeader, base::refusal::kIdempotencyConflict);
        return;
      }
      auto refund = store::LoadRefund(context.store, stored->credit_note_no);
      if (!refund) throw std::runtime_error("The refund stored under this Idempotency-Key could not be read.");
      return SendCreditNote(context, *refund);
    }
    idempotency = std::move(submitted);
  }
  auto body = ParseBodyObject(context.request.body);
  if (!body) return SendBadBody(context.response);
  const Json& b = *body;
  store::TRefundInput input;
  input.receipt_no = MemberText(b, "receiptNo", "");
  input.reason = MemberText(b, "reason", "");
  input.refund_mode = MemberText(b, "refundMode", "Cash");
  input.refund_ref = MemberText(b, "refundRef", "");
  input.idempotency = std::move(idempotency);
  TNumberReader numbers;
  if (auto lines = b.find("lines"); lines != b.end()) {
    if (!lines->is_array()) return SendBadBody(context.response);
    for (const Json& line : *lines) {
      if (!line.is_object()) return SendBadBody(context.response);
      input.lines.push_back({numbers.Whole(line, "productId", 0),
                             numbers.Whole(line, "qty", 0, "Refunded quantities must be whole numbers."),
                             MemberFlag(line, "unfit", false)});
    }
  }
  if (numbers.Problem()) return SendRefusal(*numbers.Problem(), context.response);
  auto refund = store::RefundSale(context.store, input);
  if (!refund) return SendRefusal(refund.Refusal(), context.response);
  context.router.Audit(context.request, "Refund " + refund.Value().credit_note_no + " on receipt " +
                                            refund.Value().receipt_no + ": KES " +
                                            std::to_string(refund.Value().total_kes));
  SendCreditNote(context, refund.Value());
}

void RouteRefunds(TRouteContext& context) {
  Json list = Json::array();
  for (const store::TRefundRecord& r : store::ListRefunds(context.store)) list.push_back(RefundJson(r));
  SendJSON(Dump(Json{{"ok", true}, {"refunds", std::move(list)}}), 200, context.response);
}

}  // namespace apotrax::api
