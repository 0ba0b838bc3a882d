#pragma once
// Stock movements other than sales and receipts: adjustments of a batch's
// quantity, customer refunds with their credit notes, and the outbox that
// keeps every movement in the order it happened for the tax authority.
// Each operation is one transaction: its stock change, its own rows, the
// register rows of controlled products and its outbox rows are stored
// together or not at all. Refusals change nothing; database failures throw.
#include <cstdint>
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
  std::string source;  // MANUAL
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
std::optional<TRefundRecord> LoadRefund(TApotraxDB& db, const std::string& credit_note_no);
// Newest first, with their lines.
std::vector<TRefundRecord> ListRefunds(TApotraxDB& db, int limit = 200);

}  // namespace apotrax::store
