// Stock routes: adjustments of a batch's quantity and customer refunds with
// their credit notes, and the lists of both.
#include <openssl/evp.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "api/routes.h"
#include "base/text.h"
#include "documents/ucredit_note.h"
#include "documents/udisposal.h"
#include "store/catalogue.h"
#include "store/etims.h"
#include "store/stock_moves.h"

namespace apotrax::api {
namespace {

// RouteRefund keeps this digest of the raw request body beside the idempotency key. It works on
// bytes, so the same JSON with other spacing or member order gives a different digest.
std::string DigestHex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // EVP_Digest returns 1 on success and sets length to the bytes it wrote. SHA-256 writes 32,
  // fewer than the buffer can hold, so the loop below stops at length and not at the buffer's
  // size.
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("The request digest could not be computed.");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    // The high four bits go first, then the low four: a byte of 0xA7 becomes "a7", and the 32
    // bytes make 64 characters.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

// Compact JSON text. The replace handler swaps invalid UTF-8 for the replacement character; with
// the library's default handler one badly encoded product name or note would throw and lose the
// whole answer.
std::string Dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Both the answer to a new adjustment and the list of adjustments are built here, so a page can
// read either with the same member names.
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

// The part of a refund that the credit note answer and the refund list share. Each caller adds
// "etims" itself, since that needs the database and this function reads only the record.
Json RefundJson(const store::TRefundRecord& r) {
  Json lines = Json::array();
  // One entry per refunded line, each with its own batch number. A refund without lines gives an
  // empty array, not null.
  for (const store::TRefundLine& l : r.lines)
    lines.push_back({{"productId", l.product_id},
                     {"productName", l.product_name},
                     {"batchNo", l.batch_no},
                     {"qty", l.qty},
                     {"lineTotalKES", l.line_total_kes},
                     {"unfit", l.unfit}});
  return Json{{"creditNoteNo", r.credit_note_no}, {"receiptNo", r.receipt_no}, {"reason", r.reason},
              {"refundMode", r.refund_mode},      {"refundRef", r.refund_ref}, {"totalKES", r.total_kes},
              {"createdAt", r.created_at},        {"actor", r.actor},          {"lines", std::move(lines)}};
}

// Where the refund's credit note stands with the tax authority: "sent" (with
// KRA's receipt data), "waiting", "refused" (with KRA's message), "skipped"
// (its sale was made before the till was connected), "none" (not sent).
Json EtimsOfRefund(store::TApotraxDB& db, const store::TRefundRecord& refund) {
  Json out = Json::object();
  const auto note = store::LoadEtimsCreditNote(db, refund.id);
  // Without a stored note only "status" is set, so a reader of this object must expect the other
  // members to be absent. The sale then decides: "waiting" if it is an eTIMS sale, "none" if not.
  if (!note) {
    out["status"] = store::IsEtimsSale(db, refund.sale_id) ? "waiting" : "none";
    return out;
  }
  const store::TEtimsInvoice& d = note->document;
  out["status"] = d.status;
  out["message"] = d.message;
  out["invoiceNo"] = d.invoice_no;
  // The note carries two invoice numbers: its own, from the document, and that of the sale it
  // reverses, which is kept on the note itself.
  out["originalInvoiceNo"] = note->original_invoice_no;
  out["receiptNo"] = d.current_receipt_no;
  out["internalData"] = d.internal_data;
  out["receiptSignature"] = d.receipt_signature;
  out["controlUnitId"] = d.control_unit_id;
  out["controlUnitTime"] = d.control_unit_time;
  out["qrText"] = d.qr_text;
  return out;
}

// Ends both paths of RouteRefund, the new refund and the repeated one, so both answers have the
// same shape. Settings and tax status are read afresh each time, so a repeat can show a later
// status than the first answer did.
void SendCreditNote(TRouteContext& context, const store::TRefundRecord& refund) {
  store::TPharmacySettings settings;
  store::LoadSettings(context.store, settings);
  Json answer = RefundJson(refund);
  answer["ok"] = true;
  answer["etims"] = EtimsOfRefund(context.store, refund);
  answer["creditNoteHTML"] = documents::RenderCreditNoteA4(refund, settings);
  answer["thermal80mm"] = documents::RenderCreditNote80mm(refund, settings);
  SendJSON(Dump(answer), 200, context.response);
}

// The audit log lives behind the manager lock, which is never taken under
// the pharmacy lock: the entry is written once the router has released it.
void AuditWhenUnlocked(TRouteContext& context, std::string event) {
  // The callback already registered is taken out first, because the assignment below replaces it.
  // The new one calls it at its end, so a second registration adds to the first and does not drop
  // it.
  auto previous = std::move(context.response.finish_unlocked);
  // The router and request are captured by reference and must still exist when the callback runs.
  // The event text is moved in, because the caller's string is gone by then.
  context.response.finish_unlocked = [&router = context.router, &request = context.request, event = std::move(event),
                                      previous = std::move(previous)](THttpResponse& response) {
    // With two registrations the later event is written first, then the earlier one through
    // previous. The first registration may have nothing to call, hence the test.
    router.Audit(request, event);
    if (previous) previous(response);
  };
}

// The name kept in the records for whoever made the change: the signed-in
// user, "Team sync" for a replay, or the till itself when nobody is signed
// in. Asking takes the manager lock, so these routes ask first and take the
// pharmacy lock afterwards.
std::string Actor(const TRouteContext& context) {
  std::string name = base::Trim(context.router.CallerName(context.request));
  // The name was trimmed above, so one made only of blanks counts as nobody signed in.
  return name.empty() ? std::string(store::kTillActor) : name;
}

}  // namespace

void RouteStockAdjustment(TRouteContext& context) {
  const std::string actor = Actor(context);
  std::lock_guard<std::mutex> held(context.pharmacy_lock);
  auto body = ParseBodyObject(context.request.body);
  if (!body) return SendBadBody(context.response);
  TNumberReader numbers;
  store::TAdjustmentInput input;
  // The fallbacks are values that no real request needs: batch 0, and a quantity of -1, which
  // keeps an absent "newQty" apart from a real adjustment down to 0.
  input.batch_id = numbers.Whole(*body, "batchId", 0);
  input.new_qty = numbers.Whole(*body, "newQty", -1, "The new quantity must be a whole number.");
  input.reason = MemberText(*body, "reason", "");
  input.note = MemberText(*body, "note", "");
  input.actor = actor;
  // The reader is asked once, after all numbers are read. This must come before AdjustBatch, or a
  // fallback could be stored in place of a number that could not be read.
  if (numbers.Problem()) return SendRefusal(*numbers.Problem(), context.response);
  auto done = store::AdjustBatch(context.store, input);
  if (!done) return SendRefusal(done.Refusal(), context.response);
  const store::TAdjustment& a = done.Value();
  // Registered only after the change has succeeded, so a refused adjustment leaves no audit entry.
  AuditWhenUnlocked(context, "Stock adjusted: " + a.product_name + " batch " + a.batch_no + " from " +
                                 std::to_string(a.qty_before) + " to " + std::to_string(a.qty_after) + " (" + a.reason +
                                 ")");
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
  // other details is refused. The lookup and the refund that stores the key
  // run under one hold of the pharmacy lock, so they cannot interleave.
  const std::string actor = Actor(context);
  std::lock_guard<std::mutex> held(context.pharmacy_lock);
  std::optional<store::TSaleIdempotency> idempotency;
  // A key of blanks counts as no key. The refund then goes ahead without one, and sending it again
  // is handled as a new refund.
  if (const std::string key = base::Trim(context.request.Header("Idempotency-Key")); !key.empty()) {
    store::TSaleIdempotency submitted{key, DigestHex(context.request.body)};
    if (const auto stored = store::FindRefundIdempotency(context.store, key)) {
      // The key alone does not prove a repeat. If the body differs in a single byte, the answer is
      // 409 and the stored credit note is not shown.
      if (stored->digest != submitted.digest) {
        SendJSON(ErrorEnvelope("This refund was already submitted with different details."), 409, context.response);
        context.response.AddHeader(kRefusalCodeHeader, base::refusal::kIdempotencyConflict);
        return;
      }
      // A repeat is answered from the stored refund, before the body is parsed and without
      // reaching RefundSale or the audit log. A key whose refund cannot be loaded means
      // inconsistent records, so it throws and does not refund again.
      auto refund = store::LoadRefund(context.store, stored->credit_note_no);
      if (!refund) throw std::runtime_error("The refund stored under this Idempotency-Key could not be read.");
      return SendCreditNote(context, *refund);
    }
    // Only a key not seen before gets here. It travels inside the input so that RefundSale can
    // store it with the refund; stored separately, a failure in between could leave one without
    // the other.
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
  input.actor = actor;
  TNumberReader numbers;
  // An absent "lines" leaves the list empty and RefundSale decides what that means. A "lines" that
  // is not an array, or an entry that is not an object, refuses the whole request before anything
  // is stored.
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
  AuditWhenUnlocked(context, "Refund " + refund.Value().credit_note_no + " on receipt " + refund.Value().receipt_no +
                                 ": KES " + std::to_string(refund.Value().total_kes));
  SendCreditNote(context, refund.Value());
}

void RouteRefundable(TRouteContext& context) {
  // The receipt number is trimmed and upper-cased for the lookup, so " ab12 " finds "AB12". The
  // refusal below quotes it trimmed but in the user's own letter case.
  const auto sale =
      store::LoadRefundable(context.store, base::UpperAscii(base::Trim(context.request.QueryParam("receiptNo"))));
  if (!sale)
    return SendRefusal(
        base::Refuse(base::refusal::kNotFound,
                     "Receipt \"" + base::Trim(context.request.QueryParam("receiptNo")) + "\" was not found."),
        context.response);
  Json lines = Json::array();
  // What can still be refunded is sold less refunded: 10 sold and 3 refunded leaves 7. A line
  // refunded in full stays in the list with 0.
  for (const store::TRefundableLine& l : sale->lines)
    lines.push_back({{"productId", l.product_id},
                     {"productName", l.product_name},
                     {"unitPriceKES", l.unit_price_kes},
                     {"isControlled", l.is_controlled},
                     {"soldQty", l.sold},
                     {"refundedQty", l.refunded},
                     {"refundableQty", l.sold - l.refunded}});
  SendJSON(Dump(Json{{"ok", true},
                     {"receiptNo", sale->receipt_no},
                     {"clientName", sale->client_name},
                     {"createdAt", sale->created_at},
                     {"lines", std::move(lines)}}),
           200, context.response);
}

void RouteRefunds(TRouteContext& context) {
  Json list = Json::array();
  for (const store::TRefundRecord& r : store::ListRefunds(context.store)) {
    Json one = RefundJson(r);
    // The tax status is looked up refund by refund, so the number of database reads grows with the
    // length of the list.
    one["etims"] = EtimsOfRefund(context.store, r);
    list.push_back(std::move(one));
  }
  SendJSON(Dump(Json{{"ok", true}, {"refunds", std::move(list)}}), 200, context.response);
}

namespace {

// Turns a count into JSON, blind or with the expected figures. The start route always asks for the
// blind form, the close route for the full one, and the view route lets the request choose.
Json CountJson(const store::TStockCount& count, bool show_expected) {
  Json lines = Json::array();
  double variance_value = 0;
  for (const store::TCountLine& l : count.lines) {
    Json line = {{"batchId", l.batch_id},         {"productId", l.product_id}, {"skuCode", l.sku_code},
                 {"productName", l.product_name}, {"batchNo", l.batch_no},     {"expiryDate", l.expiry_date},
                 {"counted", l.counted},          {"countedBy", l.counted_by}, {"countedAt", l.counted_at}};
    // A batch not yet counted has no "countedQty" at all, so it cannot be mistaken for one counted
    // as 0.
    if (l.counted) line["countedQty"] = l.counted_qty;
    // A blind count shows no expected quantity, and so no variance, until asked.
    if (show_expected) {
      // A counted line shows the expected quantity recorded on it; a line not yet counted has only
      // the batch's current quantity to show.
      line["expectedQty"] = l.counted ? l.expected_qty : l.current_qty;
      line["variance"] = l.Variance();
      line["varianceKES"] = static_cast<double>(l.Variance()) * l.unit_cost_kes;
      // Surpluses and shortages offset each other in the total: a variance of -2 at a cost of 50
      // and one of 1 at 30 add up to -100 + 30 = -70.
      variance_value += static_cast<double>(l.Variance()) * l.unit_cost_kes;
    }
    lines.push_back(std::move(line));
  }
  Json answer = {{"countId", count.id},
                 {"status", count.status},
                 {"category", count.scope.category},
                 {"productIds", count.scope.product_ids},
                 {"startedBy", count.started_by},
                 {"startedAt", count.started_at},
                 {"lines", std::move(lines)}};
  // Left out of a blind count as well, since the total alone would reveal that something differs.
  if (show_expected) answer["varianceKES"] = variance_value;
  return answer;
}

}  // namespace

void RouteStockCountStart(TRouteContext& context) {
  const std::string actor = Actor(context);
  std::lock_guard<std::mutex> held(context.pharmacy_lock);
  auto body = ParseBodyObject(context.request.body);
  if (!body) return SendBadBody(context.response);
  store::TCountScope scope;
  scope.category = MemberText(*body, "category", "");
  TNumberReader numbers;
  if (auto ids = body->find("productIds"); ids != body->end()) {
    if (!ids->is_array()) return SendBadBody(context.response);
    for (const Json& id : *ids) {
      // The reader takes a number by its member name, but these ids are bare array elements. Each
      // is wrapped in a small object so that it goes through the same whole-number check.
      const Json holder = {{"id", id}};
      scope.product_ids.push_back(numbers.Whole(holder, "id", 0));
    }
  }
  if (numbers.Problem()) return SendRefusal(*numbers.Problem(), context.response);
  auto started = store::StartCount(context.store, scope, actor);
  if (!started) return SendRefusal(started.Refusal(), context.response);
  AuditWhenUnlocked(context, "Stock count " + std::to_string(started.Value()) + " started");
  // StartCount returns only the new count's id, so the lines are loaded here. The pharmacy lock is
  // still held, and the dereference below relies on a successful start having left a count open.
  auto count = store::LoadOpenCount(context.store);
  Json answer = CountJson(*count, false);
  answer["ok"] = true;
  SendJSON(Dump(answer), 200, context.response);
}

void RouteStockCount(TRouteContext& context) {
  auto count = store::LoadOpenCount(context.store);
  // Having no open count is a normal state, answered with 200 and a null count, not as an error.
  if (!count) return SendJSON("{\"ok\":true,\"count\":null}", 200, context.response);
  // Exactly "1" reveals the expected quantities; any other value, or none, keeps the count blind.
  const bool show = context.request.QueryParam("showExpected") == "1";
  SendJSON(Dump(Json{{"ok", true}, {"count", CountJson(*count, show)}}), 200, context.response);
}

void RouteStockCountSave(TRouteContext& context) {
  const std::string actor = Actor(context);
  std::lock_guard<std::mutex> held(context.pharmacy_lock);
  auto body = ParseBodyObject(context.request.body);
  if (!body) return SendBadBody(context.response);
  TNumberReader numbers;
  const std::int32_t count_id = numbers.Whole(*body, "countId", 0);
  std::vector<store::TCountEntry> entries;
  auto lines = body->find("lines");
  // Unlike in a refund, "lines" is required here: a save without it is refused as a bad body.
  if (lines == body->end() || !lines->is_array()) return SendBadBody(context.response);
  for (const Json& line : *lines) {
    if (!line.is_object()) return SendBadBody(context.response);
    // The fallback of -1 keeps an absent "countedQty" apart from a shelf truly counted as 0.
    entries.push_back({numbers.Whole(line, "batchId", 0),
                       numbers.Whole(line, "countedQty", -1, "Counted quantities must be whole numbers.")});
  }
  if (numbers.Problem()) return SendRefusal(*numbers.Problem(), context.response);
  if (auto saved = store::SaveCounts(context.store, count_id, entries, actor); !saved)
    return SendRefusal(saved.Refusal(), context.response);
  // "saved" is the number of entries sent, so a batch named twice in the request counts twice.
  SendJSON("{\"ok\":true,\"saved\":" + std::to_string(entries.size()) + "}", 200, context.response);
}

void RouteStockCountClose(TRouteContext& context) {
  auto body = ParseBodyObject(context.request.body);
  if (!body) return SendBadBody(context.response);
  TNumberReader numbers;
  const std::int32_t count_id = numbers.Whole(*body, "countId", 0);
  const bool approve = MemberFlag(*body, "approve", false);
  std::map<std::int32_t, std::string> reasons;
  // JSON member names are text, so the batch id "12" is converted to the key 12. Reasons are
  // optional: a "reasons" that is not an object, or a reason that is not text, is passed over
  // without a refusal.
  if (auto given = body->find("reasons"); given != body->end() && given->is_object())
    for (const auto& [batch, reason] : given->items())
      if (reason.is_string()) reasons[std::atoi(batch.c_str())] = reason.get<std::string>();
  if (numbers.Problem()) return SendRefusal(*numbers.Problem(), context.response);
  // Asked before the pharmacy lock is taken (asking takes the manager lock).
  const std::string actor = Actor(context);
  // The right is asked for only when the request approves the count, and before CloseCount runs,
  // so a refusal here leaves the count as it was.
  if (approve && !context.router.Allows(context.request, net::TPermission::kApproveCount))
    return SendRefusal(base::Refuse(store::kNotAllowedCode, "Approving a stock count needs the approve-count right."),
                       context.response);
  // The lambda limits the pharmacy lock to CloseCount alone. It is released before the audit call
  // below, which can therefore write directly and needs no AuditWhenUnlocked.
  const auto closed = [&] {
    std::lock_guard<std::mutex> held(context.pharmacy_lock);
    return store::CloseCount(context.store, count_id, approve, reasons, actor);
  }();
  if (!closed) return SendRefusal(closed.Refusal(), context.response);
  if (approve) context.router.Audit(context.request, "Stock count " + std::to_string(count_id) + " approved");
  Json answer = CountJson(closed.Value(), true);
  answer["ok"] = true;
  SendJSON(Dump(answer), 200, context.response);
}

void RouteDisposal(TRouteContext& context) {
  const std::string actor = Actor(context);
  std::lock_guard<std::mutex> held(context.pharmacy_lock);
  auto body = ParseBodyObject(context.request.body);
  if (!body) return SendBadBody(context.response);
  store::TDisposalInput input;
  TNumberReader numbers;
  auto ids = body->find("batchIds");
  if (ids == body->end() || !ids->is_array()) return SendBadBody(context.response);
  // Bare ids are wrapped in an object for the reader, as in RouteStockCountStart. An unreadable id
  // is still pushed, but the check on the reader stops the request before any batch is disposed
  // of.
  for (const Json& id : *ids) input.batch_ids.push_back(numbers.Whole(Json{{"id", id}}, "id", 0));
  input.method = MemberText(*body, "method", "");
  input.witness_name = MemberText(*body, "witnessName", "");
  input.reference = MemberText(*body, "reference", "");
  input.actor = actor;
  if (numbers.Problem()) return SendRefusal(*numbers.Problem(), context.response);
  auto done = store::DisposeBatches(context.store, input);
  if (!done) return SendRefusal(done.Refusal(), context.response);
  // A reference into done, which lives to the end of the function. The audit text, the lines and
  // the printed document all come from this stored result and not from the request.
  const store::TDisposal& disposal = done.Value();
  AuditWhenUnlocked(context, "Disposal " + std::to_string(disposal.id) + " of " +
                                 std::to_string(disposal.lines.size()) + " batches witnessed by " +
                                 disposal.witness_name);
  store::TPharmacySettings settings;
  store::LoadSettings(context.store, settings);
  Json lines = Json::array();
  for (const store::TDisposalLine& l : disposal.lines)
    lines.push_back({{"batchId", l.batch_id},
                     {"productName", l.product_name},
                     {"batchNo", l.batch_no},
                     {"expiryDate", l.expiry_date},
                     {"qty", l.qty},
                     {"valueKES", l.value_kes}});
  SendJSON(Dump(Json{{"ok", true},
                     {"disposalId", disposal.id},
                     {"totalValueKES", disposal.total_value_kes},
                     {"lines", std::move(lines)},
                     {"documentHTML", documents::RenderDisposalA4(disposal, settings)}}),
           200, context.response);
}

}  // namespace apotrax::api
