// Product and batch registry: products keyed by their normalised SKU, stock
// kept per manufacturer batch so the counter can dispense earliest expiry first.
#include <cmath>

#include "base/text.h"
#include "platform/clock.h"
#include "store/catalogue.h"
#include "store/db_impl.h"
#include "store/settings.h"

namespace apotrax::store {
namespace {

using base::Refuse;
namespace code = base::refusal;

// Checks and stores products and stock receipts, and puts batches into quarantine. Input is first
// turned into a trimmed, defaulted and range-checked value, so most refusals come before any write
// starts. The rights checks, the upsert, the reading back of the id and the tax outbox row then
// run inside one RunCheckedWrite callback, because they depend on what is stored at that moment.
// Notes on safety changes gather in a local list and reach the caller's list after the write has
// succeeded.
constexpr const char* kUpsertProductSql =
    "INSERT INTO products ( sku_code, product_name, generic_name, category_name, unit_label, sell_price_kes,  "
    "tax_mode, is_controlled, reorder_level, default_dosage, is_dispensed, created_at) VALUES ( :sku, :nm, :gen, "
    ":cat, :unt, :prc, :tax, :ctl, :rol, :dos, CASE WHEN :dsp >= 0 THEN :dsp ELSE :dspdef END, :ts) ON "
    "CONFLICT(sku_code) DO UPDATE SET  is_dispensed=CASE WHEN :dsp >= 0 THEN :dsp ELSE is_dispensed END, "
    "product_name=:nm, generic_name=CASE WHEN "
    ":gen <> '' THEN :gen ELSE generic_name END,  category_name=:cat, unit_label=:unt, sell_price_kes=:prc,  "
    "tax_mode=:tax, is_controlled=:ctl, reorder_level=:rol, default_dosage=:dos;";

// Finds the id by SKU after the upsert. SQLite's last insert id would not do, since it is left
// unchanged when the upsert takes its update branch.
constexpr const char* kProductIdSql = "SELECT id FROM products WHERE sku_code = :sku LIMIT 1;";

// A second receipt of the same batch adds to both counters: with 100 received and 40 remaining, a
// receipt of 50 gives 150 and 90. Expiry, supplier and cost are overwritten, so the units already
// there take the new cost as well, while received_at stays that of the first receipt. Status and
// quarantine fields are reset unconditionally, which is why WriteBatch must check the rights
// first.
constexpr const char* kReceiveBatchSql =
    "INSERT INTO stock_batches ( product_id, batch_no, expiry_date, supplier_name, cost_price_kes,  qty_received, "
    "qty_remaining, status, received_at) VALUES ( :pid, :bno, :exp, :sup, :cst, :qty, :qty, 'ACTIVE', :ts) ON "
    "CONFLICT(product_id, batch_no) DO UPDATE SET  expiry_date=:exp, supplier_name=:sup, cost_price_kes=:cst,  "
    "qty_received = qty_received + :qty, qty_remaining = qty_remaining + :qty,  status='ACTIVE', "
    "quarantine_reason='', quarantine_note='';";

// Every unit received is also queued for the tax authority, in order.
constexpr const char* kOutboxReceivedSql =
    "INSERT INTO tax_outbox (kind, reference, product_id, batch_id, qty_change, amount_kes, created_at) VALUES "
    "('BATCH_RECEIVED', :bno, :pid, :bid, :qty, :amt, :ts);";
// Needs both keys: the same batch number may exist under several products.
constexpr const char* kBatchIdSql = "SELECT id FROM stock_batches WHERE product_id=:pid AND batch_no=:bno LIMIT 1;";

// Leaves the quantities as they are. The batch leaves usable stock through its status alone, and a
// later receipt into it clears the reason and note again.
constexpr const char* kQuarantineSql =
    "UPDATE stock_batches SET status = 'QUARANTINED', quarantine_reason = :why, quarantine_note = :note WHERE id = "
    ":bid;";

// An UPDATE that matches no row still succeeds in SQL, so QuarantineBatch uses this to tell an
// unknown batch from a stored one.
constexpr const char* kBatchExistsSql = "SELECT id FROM stock_batches WHERE id = :bid;";

// The product as stored, read inside the write that would change it.
constexpr const char* kStoredProductSql =
    "SELECT product_name, generic_name, category_name, unit_label, sell_price_kes, tax_mode, is_controlled, "
    "reorder_level, default_dosage, is_dispensed FROM products WHERE sku_code = :sku LIMIT 1;";

// The batch as stored (what it has received so far, its expiry and status)
// and its product's SKU, read inside the receipt's transaction.
constexpr const char* kStoredBatchSql =
    "SELECT b.qty_received, b.expiry_date, b.status, p.sku_code FROM stock_batches b JOIN products p ON p.id = "
    "b.product_id WHERE b.product_id=:pid AND b.batch_no=:bno LIMIT 1;";

// Smallest price that still counts as a real price; 0.01 passes, 0.009 does not.
constexpr double kMinimumPriceExclusive = 0.009;

// A product as it will be stored: every text trimmed and defaulted.
struct TCheckedProduct {
  // The conflict key of the upsert; not empty once CheckProduct has accepted the input.
  std::string sku_code;
  std::string name;
  // May stay empty, which means "keep the stored generic name" when the product already exists.
  std::string generic;
  std::string category;
  std::string unit;
  // Finite, above kMinimumPriceExclusive and no more than kMaxAmountKES.
  double price = 0;
  std::string tax;
  bool is_controlled = false;
  std::int32_t reorder = 0;
  std::string dosage;
  int dispensed = -1;  // 1 or 0 when given; -1 keeps the stored flag (or the category's default)
};

// A batch receipt as it will be stored, without its product.
struct TCheckedBatch {
  // Trimmed and upper-cased, so "ab12" and "AB12" land on the same stored batch.
  std::string batch_no;
  // Kept as YYYY-MM-DD text, whose alphabetical order is also date order; the expiry comparisons
  // in C++ and SQL rely on that.
  std::string expiry;
  std::string supplier;
  double cost = 0;
  // From 1 to kMaxQuantity for a single receipt; WriteBatch checks the running total of the batch.
  std::int32_t qty = 0;
};

// Works on the input alone and stops at the first failed check. A missing SKU or name and a bad
// price are refused, while the other fields fall back to defaults.
base::TResult<TCheckedProduct> CheckProduct(const TProductInput& input) {
  TCheckedProduct p;
  p.sku_code = base::NormalizeSku(input.sku);
  if (p.sku_code.empty()) return Refuse(code::kInvalidInput, "Please enter a Barcode or Item Code (SKU).");
  p.name = base::Trim(input.product_name);
  if (p.name.empty()) return Refuse(code::kInvalidInput, "Please enter the Medicine / Product Name.");
  // Written so that NaN fails too; an infinite price would poison every total.
  if (input.sell_price_kes > kMaxAmountKES)
    return Refuse(code::kInvalidInput, "Unit selling price cannot be more than KES 100,000,000.");
  // NaN slips past the ceiling test above, because comparing it with > gives false, and is caught
  // here by isfinite. Positive infinity has already been refused as too large.
  if (!(std::isfinite(input.sell_price_kes) && input.sell_price_kes > kMinimumPriceExclusive))
    return Refuse(code::kInvalidInput, "Unit selling price must be greater than KES 0.");
  p.price = input.sell_price_kes;
  // Unknown or empty text becomes EXEMPT instead of being refused, and "vat16" in any letter case
  // becomes VAT16.
  p.tax = base::EqualsIgnoreCaseAscii(base::Trim(input.tax_mode), "VAT16") ? "VAT16" : "EXEMPT";
  p.unit = base::Trim(input.unit_label);
  // The defaults are filled in before the comparison with the stored row, so sending a blank unit
  // again for a product stored as "Pack" does not count as a change.
  if (p.unit.empty()) p.unit = "Pack";
  p.category = base::Trim(input.category_name);
  if (p.category.empty()) p.category = "General";
  p.generic = base::Trim(input.generic_name);
  p.is_controlled = input.is_controlled;
  p.reorder = input.reorder_level < 0 ? 0 : input.reorder_level;
  p.dosage = base::Trim(input.default_dosage);
  // An absent value leaves -1 in place, which the upsert reads as "not given"; an explicit false
  // must become 0 to stay distinct from it.
  if (input.is_dispensed) p.dispensed = *input.is_dispensed ? 1 : 0;
  return p;
}

// Every check of a receipt except its product, in the designed order.
base::TResult<TCheckedBatch> CheckBatch(const TBatchReceipt& input) {
  TCheckedBatch b;
  b.batch_no = base::UpperAscii(base::Trim(input.batch_no));
  b.expiry = base::Trim(input.expiry_date);
  if (b.batch_no.empty()) return Refuse(code::kInvalidInput, "Please enter the Manufacturer Batch / Lot Number.");
  if (!base::TryParseIsoDate(b.expiry))
    return Refuse(code::kInvalidInput, "Please enter a valid Expiry Date in YYYY-MM-DD format.");
  if (input.qty <= 0) return Refuse(code::kInvalidInput, "Quantity received must be at least 1.");
  if (input.qty > kMaxQuantity)
    return Refuse(code::kInvalidInput, "Quantity received cannot be more than 1,000,000,000.");
  // A negative cost is stored as 0; one that is not a finite number, or is
  // beyond the ceiling, would poison every cost-of-goods sum and is refused.
  if (!std::isfinite(input.unit_cost_kes) || input.unit_cost_kes > kMaxAmountKES)
    return Refuse(code::kInvalidInput, "Unit cost must be a number no larger than KES 100,000,000.");
  // Zero is a valid cost, for instance for free stock, and gives an outbox amount of 0.
  b.cost = input.unit_cost_kes > 0 ? input.unit_cost_kes : 0.0;
  b.supplier = base::Trim(input.supplier_name);
  b.qty = input.qty;
  return b;
}

// Expired stock never goes on the shelf; stock that expires within the warning
// days goes on only when the pharmacist confirmed it.
base::TResult<> CheckReceiptExpiry(TApotraxDB& db, const TCheckedBatch& b, bool confirmed) {
  const std::string today = platform::TodayIso();
  // The comparison is strict: a batch that expires today is not yet expired, in agreement with
  // IsUsableBatch.
  if (b.expiry < today)
    return Refuse(code::kExpiredStock, base::Format("Batch %s expired on %s. Expired stock cannot be received into "
                                                    "stock: return it to the supplier or set it aside for disposal.",
                                                    b.batch_no.c_str(), b.expiry.c_str()));
  // Comes after the expired test, so a confirmation waives the near-expiry warning but does not
  // let expired stock in.
  if (confirmed) return {};
  TPharmacySettings settings;
  LoadSettings(db, settings);
  // The last day of the window counts: with 90 warning days, a batch expiring in exactly 90 days
  // needs confirmation and one expiring in 91 does not.
  if (b.expiry <= platform::TodayPlusDays(settings.expiry_warn_days))
    return Refuse(
        kConfirmNearExpiry,
        base::Format("Batch %s expires on %s, within the %d-day expiry warning. Confirm to receive it anyway.",
                     b.batch_no.c_str(), b.expiry.c_str(), static_cast<int>(settings.expiry_warn_days)));
  return {};
}

const char* YesNo(bool flag) {
  return flag ? "Yes" : "No";
}

// Inside a write: refuses a change to the stored product that `rights` do not
// cover, and notes the safety changes it makes. A product stored with exactly
// these details is no change at all.
base::TResult<> CheckProductChange(TApotraxDB::TImpl& d, const TCheckedProduct& p, const TChangeRights& rights,
                                   TSafetyChanges* changes) {
  TStatementUse st(d.Prepared(kStoredProductSql));
  st->Bind("sku", p.sku_code);
  // No stored row means a new product, which needs none of the rights tested below and yields no
  // safety note.
  if (!st->Step()) return {};
  const bool was_controlled = st->Int("is_controlled") != 0;
  // An empty generic name keeps the stored one (see the upsert).
  const bool same =
      st->Text("product_name") == p.name && (p.generic.empty() || st->Text("generic_name") == p.generic) &&
      st->Text("category_name") == p.category && st->Text("unit_label") == p.unit &&
      st->Real("sell_price_kes") == p.price && st->Text("tax_mode") == p.tax && was_controlled == p.is_controlled &&
      st->Int("reorder_level") == p.reorder && st->Text("default_dosage") == p.dosage &&
      (p.dispensed < 0 || st->Int("is_dispensed") == p.dispensed);
  // Sending identical details passes even without edit rights, so registering a known product
  // again with an opening batch is not refused at this point.
  if (same) return {};
  if (!rights.edit_existing)
    return Refuse(kNotAllowedCode, base::Format("Product %s is already registered. Changing it needs edit rights; "
                                                "ask a manager or the owner.",
                                                p.sku_code.c_str()));
  // Just one direction needs the stronger right: turning the flag on is covered by edit_existing.
  // Both directions are noted below.
  if (was_controlled && !p.is_controlled && !rights.weaken_safety)
    return Refuse(kNotAllowedCode, base::Format("Product %s is a controlled drug. Only a manager or the owner can "
                                                "turn the controlled-drug flag off.",
                                                p.sku_code.c_str()));
  if (was_controlled != p.is_controlled && changes)
    changes->push_back(base::Format("Product %s: controlled drug %s → %s", p.sku_code.c_str(), YesNo(was_controlled),
                                    YesNo(p.is_controlled)));
  return {};
}

// Inside a write: upserts the product and reads its id back.
base::TResult<std::int32_t> WriteProduct(TApotraxDB::TImpl& d, const TCheckedProduct& p, const TChangeRights& rights,
                                         TSafetyChanges* changes) {
  // Must run before the upsert, which overwrites the very values this check compares with.
  if (base::TResult<> allowed = CheckProductChange(d, p, rights, changes); !allowed) return allowed.Refusal();
  {
    // One statement serves both new and known SKUs. With :dsp at -1, an insert takes the
    // category's default from :dspdef and an update keeps the stored flag; 0 or 1 wins in both
    // cases. An update leaves created_at alone, so the :ts bound here matters for new products.
    TStatementUse st(d.Prepared(kUpsertProductSql));
    st->Bind("sku", p.sku_code)
        .Bind("nm", p.name)
        .Bind("gen", p.generic)
        .Bind("cat", p.category)
        .Bind("unt", p.unit)
        .Bind("prc", p.price)
        .Bind("tax", p.tax)
        .Bind("ctl", p.is_controlled ? 1 : 0)
        .Bind("rol", p.reorder)
        .Bind("dos", p.dosage)
        .Bind("dsp", p.dispensed)
        .Bind("dspdef", DispensedByDefault(p.category) ? 1 : 0)
        .Bind("ts", platform::NowIsoMinutes());
    st->Step();
  }
  TStatementUse st(d.Prepared(kProductIdSql));
  st->Bind("sku", p.sku_code);
  const std::int64_t id = st->Step() ? st->Int("id") : 0;
  // The row was written a moment ago, so a missing id is a storage failure and not a user error;
  // hence an exception instead of a refusal.
  if (id <= 0) throw TDbError("the product just stored could not be read back");
  return static_cast<std::int32_t>(id);
}

// Inside a write: receives the batch into the product and reads its id back.
// Refuses a receipt that would take the batch past the ceiling, and one that
// changes a stored batch in a way `rights` do not cover; notes the safety
// changes it makes (the receipt sets the expiry and re-activates the batch).
base::TResult<std::int32_t> WriteBatch(TApotraxDB::TImpl& d, std::int32_t product_id, const TCheckedBatch& b,
                                       const TChangeRights& rights, TSafetyChanges* changes) {
  {
    // The old row has to be read before the upsert replaces its expiry and status. When there is
    // none, the batch is new and no rights are needed.
    TStatementUse st(d.Prepared(kStoredBatchSql));
    st->Bind("pid", product_id).Bind("bno", b.batch_no);
    if (st->Step()) {
      const std::int64_t received = st->Int("qty_received");
      // Summed in 64 bits, so the addition cannot wrap. With 999,999,990 already received, a
      // receipt of 20 is refused and one of 10 still fits. Units sold do not make room, since
      // qty_received counts what came in and not what is left.
      if (received + b.qty > kMaxQuantity)
        return Refuse(code::kInvalidInput,
                      base::Format("Batch %s has already received %lld units; one batch can receive at most "
                                   "1,000,000,000 in all. Receive the rest under another batch number.",
                                   b.batch_no.c_str(), static_cast<long long>(received)));
      const std::string sku = st->Text("sku_code");
      const std::string expiry = st->Text("expiry_date");
      const bool quarantined = st->Text("status") == "QUARANTINED";
      // Unlike a product sent again unchanged, a repeated receipt has no free pass: it adds stock
      // even when the other details match.
      if (!rights.edit_existing)
        return Refuse(kNotAllowedCode, base::Format("Batch %s of %s is already in stock. Receiving more into it needs "
                                                    "edit rights; ask a manager or the owner.",
                                                    b.batch_no.c_str(), sku.c_str()));
      if (quarantined && !rights.weaken_safety)
        return Refuse(kNotAllowedCode, base::Format("Batch %s of %s is quarantined. Receiving into it would put it "
                                                    "back on sale, which only a manager or the owner can do.",
                                                    b.batch_no.c_str(), sku.c_str()));
      // Applies to an earlier date as well as a later one, because any differing text counts as a
      // change.
      if (expiry != b.expiry && !rights.weaken_safety)
        return Refuse(kNotAllowedCode, base::Format("Batch %s of %s expires on %s. Only a manager or the owner can "
                                                    "change its expiry date.",
                                                    b.batch_no.c_str(), sku.c_str(), expiry.c_str()));
      if (changes && quarantined)
        changes->push_back(
            base::Format("Batch %s of %s: quarantine lifted, back on sale", b.batch_no.c_str(), sku.c_str()));
      if (changes && expiry != b.expiry)
        changes->push_back(base::Format("Batch %s of %s: expiry %s → %s", b.batch_no.c_str(), sku.c_str(),
                                        expiry.c_str(), b.expiry.c_str()));
    }
  }
  {
    TStatementUse st(d.Prepared(kReceiveBatchSql));
    st->Bind("pid", product_id)
        .Bind("bno", b.batch_no)
        .Bind("exp", b.expiry)
        .Bind("sup", b.supplier)
        .Bind("cst", b.cost)
        .Bind("qty", b.qty)
        .Bind("ts", platform::NowIsoMinutes());
    st->Step();
  }
  // Read back by key because the receipt may have updated an existing row; the outbox entry below
  // needs this id.
  TStatementUse st(d.Prepared(kBatchIdSql));
  st->Bind("pid", product_id).Bind("bno", b.batch_no);
  const std::int64_t id = st->Step() ? st->Int("id") : 0;
  if (id <= 0) throw TDbError("the batch just stored could not be read back");
  // Queues this receipt's own quantity, not the batch's total: 20 units at a cost of 12.50 give a
  // quantity of 20 and an amount of 250. A second receipt of the same batch adds a second entry.
  TStatementUse outbox(d.Prepared(kOutboxReceivedSql));
  outbox->Bind("bno", b.batch_no)
      .Bind("pid", product_id)
      .Bind("bid", id)
      .Bind("qty", b.qty)
      .Bind("amt", b.cost * static_cast<double>(b.qty))
      .Bind("ts", platform::NowIsoSeconds());
  outbox->Step();
  return static_cast<std::int32_t>(id);
}

}  // namespace

// The in-memory twin of UsableBatchSql. Change both together, or counts made in SQL will disagree
// with decisions made here.
bool IsUsableBatch(std::string_view status, std::string_view expiry_date, std::string_view today) {
  return status == "ACTIVE" && !(expiry_date < today);
}

// Not the exact opposite of IsUsableBatch: an unexpired batch whose status is neither ACTIVE nor
// QUARANTINED is neither usable nor blocked. BlockedBatchSql states the same rule.
bool IsBlockedBatch(std::string_view status, std::string_view expiry_date, std::string_view today) {
  return status == "QUARANTINED" || expiry_date < today;
}

// Looks for the words anywhere in the lower-cased category, so a longer word containing one also
// matches. The words in the list must themselves be lower case to match. A category without any of
// them counts as dispensed.
bool DispensedByDefault(std::string_view category) {
  const std::string lower = base::LowerAscii(category);
  for (const char* word : kNotDispensedCategoryWords)
    if (lower.find(word) != std::string::npos) return false;
  return true;
}

base::TResult<std::int32_t> UpsertProduct(TApotraxDB& db, const TProductInput& input) {
  return UpsertProductWithBatch(db, input, std::nullopt);
}

// Product and opening batch are both checked before the write begins, so a bad batch is refused
// before the product is touched. The batch goes to the product written here; the product_id inside
// the opening receipt is not used.
base::TResult<std::int32_t> UpsertProductWithBatch(TApotraxDB& db, const TProductInput& product,
                                                   const std::optional<TBatchReceipt>& opening,
                                                   const TChangeRights& rights, TSafetyChanges* changes) {
  TApotraxDB::TImpl& d = db.Impl();
  base::TResult<TCheckedProduct> checked = CheckProduct(product);
  if (!checked) return checked.Refusal();
  std::optional<TCheckedBatch> batch;
  if (opening) {
    base::TResult<TCheckedBatch> checked_batch = CheckBatch(*opening);
    if (!checked_batch) return checked_batch.Refusal();
    if (base::TResult<> fresh = CheckReceiptExpiry(db, checked_batch.Value(), opening->confirm_near_expiry); !fresh)
      return fresh.Refusal();
    batch = std::move(checked_batch.Value());
  }
  std::int32_t product_id = 0;
  // Changes are noted only once the whole write has been stored.
  TSafetyChanges made;
  base::TResult<> stored = d.RunCheckedWrite([&]() -> base::TResult<> {
    // Starts the notes afresh, so that running this callback again would not list the same change
    // twice.
    made.clear();
    base::TResult<std::int32_t> written = WriteProduct(d, checked.Value(), rights, &made);
    if (!written) return written.Refusal();
    product_id = written.Value();
    if (!batch) return {};
    base::TResult<std::int32_t> batch_id = WriteBatch(d, product_id, *batch, rights, &made);
    if (!batch_id) return batch_id.Refusal();
    return {};
  });
  if (!stored) return stored.Refusal();
  // Appends, so notes the caller already holds from earlier calls are kept.
  if (changes) changes->insert(changes->end(), made.begin(), made.end());
  return product_id;
}

base::TResult<std::int32_t> ReceiveBatch(TApotraxDB& db, const TBatchReceipt& input, const TChangeRights& rights,
                                         TSafetyChanges* changes) {
  TApotraxDB::TImpl& d = db.Impl();
  // Applies to this entry point only; a receipt passed as an opening batch takes its id from the
  // product just written.
  if (input.product_id <= 0) return Refuse(code::kInvalidInput, "Please select a registered product first.");
  base::TResult<TCheckedBatch> checked = CheckBatch(input);
  if (!checked) return checked.Refusal();
  if (base::TResult<> fresh = CheckReceiptExpiry(db, checked.Value(), input.confirm_near_expiry); !fresh)
    return fresh.Refusal();
  std::int32_t batch_id = 0;
  TSafetyChanges made;
  base::TResult<> stored = d.RunCheckedWrite([&]() -> base::TResult<> {
    made.clear();
    base::TResult<std::int32_t> written = WriteBatch(d, input.product_id, checked.Value(), rights, &made);
    if (!written) return written.Refusal();
    batch_id = written.Value();
    return {};
  });
  if (!stored) return stored.Refusal();
  if (changes) changes->insert(changes->end(), made.begin(), made.end());
  return batch_id;
}

// Validates the reason before starting the write. Quarantining a batch that is already quarantined
// succeeds and replaces its reason and note.
base::TResult<> QuarantineBatch(TApotraxDB& db, std::int32_t batch_id, const TQuarantineReason& why) {
  TApotraxDB::TImpl& d = db.Impl();
  const std::string reason = base::UpperAscii(base::Trim(why.reason));
  const std::string note = base::Trim(why.note);
  if (reason != "RECALL" && reason != "DAMAGED" && reason != "EXPIRED" && reason != "OTHER")
    return Refuse(code::kInvalidInput,
                  "Please choose why this batch is quarantined: recall, damaged, expired or other (with a note).");
  // For the other three reasons the note is optional, but it is stored when given.
  if (reason == "OTHER" && note.empty())
    return Refuse(code::kInvalidInput, "Please write a note saying why this batch is quarantined.");
  return d.RunCheckedWrite([&]() -> base::TResult<> {
    {
      // Looks the batch up inside the same write as the update, so the answer still holds when the
      // status is set.
      TStatementUse st(d.Prepared(kBatchExistsSql));
      st->Bind("bid", batch_id);
      if (!st->Step()) return Refuse(code::kNotFound, "Selected batch does not exist in inventory.");
    }
    TStatementUse st(d.Prepared(kQuarantineSql));
    st->Bind("bid", batch_id).Bind("why", reason).Bind("note", note);
    st->Step();
    return {};
  });
}

}  // namespace apotrax::store
