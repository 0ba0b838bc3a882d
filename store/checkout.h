#pragma once
// Checkout: a counter cart becomes one stored sale, each line dispensed from
// the earliest-expiring usable batches (FEFO). Planning only reads; the plan
// is then written in the same transaction, so a sale is stored whole or not
// at all.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "store/settings.h"

namespace apotrax::store {

class TApotraxDB;

struct TCartLineInput {
  std::int32_t product_id = 0;
  std::int32_t qty = 0;
  std::string dosage_note;
};

// The Idempotency-Key sent with a counter sale and the SHA-256 (lower-case
// hex) of the request body it came with.
struct TSaleIdempotency {
  std::string key;
  std::string digest;
};

struct TCheckoutInput {
  std::vector<TCartLineInput> cart;
  std::string payment_mode;
  std::string payment_ref;
  std::string client_name;
  std::string client_phone;
  std::string prescriber_name;
  std::string notes;
  // When set, stored with the new sale inside the sale's own transaction (keys
  // older than 30 days are pruned there): sale and key are kept together or
  // not at all.
  std::optional<TSaleIdempotency> idempotency;
};

struct TBatchTake {
  std::int32_t batch_id = 0;
  std::string batch_no;
  std::string expiry_date;
  std::int32_t qty = 0;
  double cost_price_kes = 0;
};

struct TSaleItemDetail {
  std::int32_t product_id = 0;
  std::string sku_code;
  std::string product_name;
  std::string unit_label;
  std::int32_t qty = 0;
  double unit_price_kes = 0;
  double line_total_kes = 0;
  std::string tax_mode;
  std::string batches_used;
  std::string dosage_text;
  bool is_controlled = false;
  // Sold with dosage directions and a bag label (the product's flag at the sale).
  bool is_dispensed = true;
};

struct TSaleReceiptRecord {
  std::int32_t sale_id = 0;
  std::string receipt_no;
  std::string payment_mode;
  std::string ref_code;
  std::string client_name;
  std::string client_phone;
  std::string prescriber_name;
  double exempt_subtotal_kes = 0;
  double taxable_net_kes = 0;
  double vat16_kes = 0;
  double total_kes = 0;
  double total_cost_kes = 0;
  std::string notes;
  std::string created_at;
  std::vector<TSaleItemDetail> items;
};

// One planned cart line: the item as it will be stored and what it takes
// from which batches.
struct TPlannedLine {
  TSaleItemDetail item;
  std::vector<TBatchTake> takes;
  double line_cost_kes = 0;
};

// A checked sale ready to be written: header totals and the FEFO takes.
struct TSalePlan {
  TSaleReceiptRecord record;     // items empty until written
  std::int64_t sale_number = 0;  // the sale's id and the number in its receipt
  std::vector<TPlannedLine> lines;
  std::string today;  // the date the usable rule was applied for
  std::optional<TSaleIdempotency> idempotency;
  TPharmacySettings settings;  // as read for the checks
};

// "PHM-yyyy-nnnn" for the next sale: after every sale of this store and after
// every number ever issued before (the receipt mark), so a store put back
// from an older copy never hands out a number a customer already holds.
std::string NextReceiptNo(TApotraxDB& db);
// Every check and the FEFO plan, reading only. Refusals carry the designed
// messages in their designed order.
base::TResult<TSalePlan> PlanCheckout(TApotraxDB& db, const TCheckoutInput& input);
// Writes a plan in one transaction: header, lines, deductions, register rows
// and the idempotency key. A database failure rolls everything back and
// throws TDbError; a constraint of the schema comes back as a refusal.
base::TResult<TSaleReceiptRecord> WriteCheckout(TApotraxDB& db, TSalePlan plan);
// PlanCheckout then WriteCheckout, in one transaction from the first read to
// the commit: the checks and the writes see one state of the store, and the
// sale's reads share one read of the write-ahead log instead of one each.
// When `settings_used` is given, a stored sale also hands back the settings it
// was checked with (the documents of the sale are printed with them).
base::TResult<TSaleReceiptRecord> Checkout(TApotraxDB& db, const TCheckoutInput& input,
                                           TPharmacySettings* settings_used = nullptr);

// The body digest and receipt number stored for a key younger than 30 days,
// if any. Database errors throw.
struct TStoredIdempotency {
  std::string digest;
  std::string receipt_no;
};
std::optional<TStoredIdempotency> FindSaleIdempotency(TApotraxDB& db, const std::string& key);

// Deletes up to `batch` expired Idempotency-Keys (older than 30 days) of
// sales, then of refunds, oldest first, in one short transaction; returns
// how many went. The periodic key expiry calls it under the pharmacy lock
// until a batch comes back short. Database errors throw.
std::int64_t PruneExpiredKeys(TApotraxDB& db, std::int64_t batch);

// The sale with that receipt number and its lines; nothing when there is none.
std::optional<TSaleReceiptRecord> LoadSaleByReceipt(TApotraxDB& db, const std::string& receipt_no);

}  // namespace apotrax::store
