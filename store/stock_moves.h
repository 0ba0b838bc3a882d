#pragma once
// Stock movements other than sales and receipts: adjustments of a batch's
// quantity, customer refunds with their credit notes, and the outbox that
// keeps every movement in the order it happened for the tax authority.
// Each operation is one transaction: its stock change, its own rows, the
// register rows of controlled products and its outbox rows are stored
// together or not at all. Refusals change nothing; database failures throw.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "store/checkout.h"

namespace apotrax::store {

class TApotraxDB;

// Refusal codes of these operations, beside base::refusal.
inline constexpr const char* kAlreadyRefundedCode = "already_refunded";
inline constexpr const char* kRefundExceedsSaleCode = "refund_exceeds_sale";
// The name kept as the actor of a change made at the till with nobody signed
// in (staff access off).
inline constexpr const char* kTillActor = "Till";

// ---- Outbox ----

// One movement or document waiting for the tax authority.
struct TOutboxRow {
  std::int64_t id = 0;
  std::string kind;       // SALE, BATCH_RECEIVED, REFUND, CREDIT_NOTE, ADJUSTMENT, SUPPLIER_RETURN
  std::string reference;  // receipt, credit note or adjustment number
  std::int32_t product_id = 0;
  std::int32_t batch_id = 0;
  std::int64_t qty_change = 0;  // units into (+) or out of (-) the batch
  double amount_kes = 0;
  std::string created_at;
};

// Appends a row; meant to run inside the write of the movement it records.
void AppendOutbox(TApotraxDB& db, const TOutboxRow& row);
// Rows after `after_id`, oldest first, at most `limit`.
std::vector<TOutboxRow> ListOutbox(TApotraxDB& db, std::int64_t after_id = 0, int limit = 1000);

// ---- Adjustments ----

struct TAdjustmentInput {
  std::int32_t batch_id = 0;
  std::int64_t new_qty = 0;
  // count correction, damaged, expired, theft or loss, donation, other (a
  // note is then required); case and separators do not matter.
  std::string reason;
  std::string note;
  std::string actor;
  std::string source = "MANUAL";  // MANUAL, COUNT
};

struct TAdjustment {
  std::int64_t id = 0;
  std::int32_t batch_id = 0;
  std::int32_t product_id = 0;
  std::string product_name;
  std::string batch_no;
  std::int64_t qty_before = 0;
  std::int64_t qty_after = 0;
  std::string reason;  // COUNT_CORRECTION, DAMAGED, EXPIRED, THEFT_LOSS, DONATION, OTHER
  std::string note;
  std::string source;  // MANUAL, COUNT
  std::string actor;
  std::string created_at;
};

// The reason in its stored form, or empty when it is none of the reasons.
std::string NormalizeAdjustmentReason(const std::string& reason);
// Sets a batch's quantity, with its adjustment row, the register row of a
// controlled product and its outbox row. Refused: unknown batch, a quantity
// below 0 or past the ceiling, no change, an unknown reason, "other" without a
// note.
base::TResult<TAdjustment> AdjustBatch(TApotraxDB& db, const TAdjustmentInput& input);
// Newest first.
std::vector<TAdjustment> ListAdjustments(TApotraxDB& db, int limit = 200);

// ---- Refunds ----

struct TRefundLineInput {
  std::int32_t product_id = 0;
  std::int32_t qty = 0;
  bool unfit = false;  // goes to a quarantined batch instead of back on the shelf
};

struct TRefundInput {
  std::string receipt_no;
  // Empty: everything on the receipt not yet refunded.
  std::vector<TRefundLineInput> lines;
  std::string reason;
  std::string refund_mode;  // Cash, M-Pesa reversal, ...
  std::string refund_ref;   // required for every mode but cash
  std::string actor;
  std::optional<TSaleIdempotency> idempotency;
};

struct TRefundLine {
  std::int32_t product_id = 0;
  std::string sku_code;
  std::string product_name;
  std::int32_t batch_id = 0;  // the batch it was sold from
  std::string batch_no;
  std::int32_t to_batch_id = 0;  // where the units went: that batch, or its quarantine batch
  std::int32_t qty = 0;
  double unit_price_kes = 0;
  double line_total_kes = 0;
  bool unfit = false;
  bool is_controlled = false;
};

struct TRefundRecord {
  std::int64_t id = 0;
  std::string credit_note_no;
  std::int32_t sale_id = 0;
  std::string receipt_no;
  std::string client_name;
  std::string reason;
  std::string refund_mode;
  std::string refund_ref;
  double total_kes = 0;
  std::string actor;
  std::string created_at;
  std::vector<TRefundLine> lines;
};

// "CRN-yyyy-nnnn" for the next refund.
std::string NextCreditNoteNo(TApotraxDB& db);
// Refunds lines of a stored sale. Refused with nothing changed: an unknown
// receipt (not_found), a sale refunded in full before (already_refunded), more
// of a product than was sold and not yet refunded or a product not on the
// receipt (refund_exceeds_sale, not_found), bad quantities, a missing reason,
// or a missing reference for a mode other than cash.
base::TResult<TRefundRecord> RefundSale(TApotraxDB& db, const TRefundInput& input);
// Digest and credit note stored under a refund's Idempotency-Key.
struct TStoredRefundKey {
  std::string digest;
  std::string credit_note_no;
};
std::optional<TStoredRefundKey> FindRefundIdempotency(TApotraxDB& db, const std::string& key);
// What a sale's products can still be refunded: per product, sold and
// refunded before. Nothing for an unknown receipt.
struct TRefundableLine {
  std::int32_t product_id = 0;
  std::string product_name;
  double unit_price_kes = 0;
  bool is_controlled = false;
  std::int64_t sold = 0;
  std::int64_t refunded = 0;
};
struct TRefundableSale {
  std::string receipt_no;
  std::string client_name;
  std::string created_at;
  std::vector<TRefundableLine> lines;
};
std::optional<TRefundableSale> LoadRefundable(TApotraxDB& db, const std::string& receipt_no);
std::optional<TRefundRecord> LoadRefund(TApotraxDB& db, const std::string& credit_note_no);
// Newest first, with their lines.
std::vector<TRefundRecord> ListRefunds(TApotraxDB& db, int limit = 200);

// ---- Stock counts ----

// Refusal code of a count that is not open (closed, or never started).
inline constexpr const char* kCountNotOpenCode = "count_not_open";

struct TCountScope {
  std::string category;                   // when set: that category only
  std::vector<std::int32_t> product_ids;  // when set: those products only
};

struct TCountLine {
  std::int32_t batch_id = 0;
  std::int32_t product_id = 0;
  std::string sku_code;
  std::string product_name;
  std::string batch_no;
  std::string expiry_date;
  double unit_cost_kes = 0;
  std::int64_t current_qty = 0;  // on the shelf now
  bool counted = false;
  std::int64_t counted_qty = 0;
  std::int64_t expected_qty = 0;  // the batch's quantity when it was counted
  std::string counted_by;
  std::string counted_at;
  std::int64_t Variance() const { return counted ? counted_qty - expected_qty : 0; }
};

struct TStockCount {
  std::int64_t id = 0;
  TCountScope scope;
  std::string status;  // OPEN, CLOSED
  std::string started_by;
  std::string started_at;
  std::vector<TCountLine> lines;  // every batch in scope, by product and expiry
};

// Opens a count over the scope; refused while another count is open.
base::TResult<std::int64_t> StartCount(TApotraxDB& db, const TCountScope& scope, const std::string& actor);
// The open count with its sheet, if any.
std::optional<TStockCount> LoadOpenCount(TApotraxDB& db);
// Saves counted quantities (the last save of a batch wins), each against the
// batch's quantity at this moment. Refused whole: a count not open, a batch
// outside the count, a quantity below 0.
struct TCountEntry {
  std::int32_t batch_id = 0;
  std::int64_t counted_qty = 0;
};
base::TResult<> SaveCounts(TApotraxDB& db, std::int64_t count_id, const std::vector<TCountEntry>& entries,
                           const std::string& actor);
// The variance of every counted batch; with `approve`, one adjustment per
// differing batch (its current quantity moved by the variance, never below
// 0) and the count closed. Every differing batch needs a reason in
// `reasons` (by batch id) when approving.
base::TResult<TStockCount> CloseCount(TApotraxDB& db, std::int64_t count_id, bool approve,
                                      const std::map<std::int32_t, std::string>& reasons, const std::string& actor);

// ---- Disposal of expired or unfit stock ----

struct TDisposalInput {
  std::vector<std::int32_t> batch_ids;  // expired or quarantined batches only
  std::string method;                   // return to supplier, incineration, other
  std::string witness_name;
  std::string reference;
  std::string actor;
};

struct TDisposalLine {
  std::int32_t batch_id = 0;
  std::string product_name;
  std::string batch_no;
  std::string expiry_date;
  std::int64_t qty = 0;
  double unit_cost_kes = 0;
  double value_kes = 0;
};

struct TDisposal {
  std::int64_t id = 0;
  std::string method;
  std::string witness_name;
  std::string reference;
  double total_value_kes = 0;
  std::string created_at;
  std::vector<TDisposalLine> lines;
};

// Takes every listed batch to 0 through adjustments (source DISPOSAL) and
// records the disposal with each batch's quantity and value. Refused whole:
// no batches, a batch that is neither expired nor quarantined or holds
// nothing, no method or no witness.
base::TResult<TDisposal> DisposeBatches(TApotraxDB& db, const TDisposalInput& input);

}  // namespace apotrax::store
