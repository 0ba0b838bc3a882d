// Product and batch registry: products keyed by their normalised SKU, stock
// kept per manufacturer batch so the counter can dispense earliest expiry first.
#include <cmath>

#include "platform/clock.h"
#include "store/db_impl.h"

namespace apotrax::store {
namespace {

// An existing SKU keeps its id and created_at, since the update part names neither. A blank
// generic name leaves the stored one in place, but a blank dosage overwrites the old one. The ON
// CONFLICT clause needs a unique key on sku_code.
constexpr const char* kUpsertProductSql =
    "INSERT INTO products ( sku_code, product_name, generic_name, category_name, unit_label, sell_price_kes,  "
    "tax_mode, is_controlled, reorder_level, default_dosage, created_at) VALUES ( :sku, :nm, :gen, :cat, :unt, :prc, "
    ":tax, :ctl, :rol, :dos, :ts) ON CONFLICT(sku_code) DO UPDATE SET  product_name=:nm, generic_name=CASE WHEN "
    ":gen <> '' THEN :gen ELSE generic_name END,  category_name=:cat, unit_label=:unt, sell_price_kes=:prc,  "
    "tax_mode=:tax, is_controlled=:ctl, reorder_level=:rol, default_dosage=:dos;";

// The id is looked up by key because last_insert_rowid() does not report the row when the upsert
// updated an existing one.
constexpr const char* kProductIdSql = "SELECT id FROM products WHERE sku_code = :sku LIMIT 1;";

// A first delivery sets received and remaining to the same quantity; a repeat delivery adds to
// both. A batch with 100 received and 40 remaining that takes in 60 more becomes 160 and 100.
// Expiry, supplier and cost are replaced by the latest values, status becomes ACTIVE whatever it
// was, and received_at keeps the first time.
constexpr const char* kReceiveBatchSql =
    "INSERT INTO stock_batches ( product_id, batch_no, expiry_date, supplier_name, cost_price_kes,  qty_received, "
    "qty_remaining, status, received_at) VALUES ( :pid, :bno, :exp, :sup, :cst, :qty, :qty, 'ACTIVE', :ts) ON "
    "CONFLICT(product_id, batch_no) DO UPDATE SET  expiry_date=:exp, supplier_name=:sup, cost_price_kes=:cst,  "
    "qty_received = qty_received + :qty, qty_remaining = qty_remaining + :qty,  status='ACTIVE';";

constexpr const char* kBatchIdSql = "SELECT id FROM stock_batches WHERE product_id=:pid AND batch_no=:bno LIMIT 1;";

// Only the status changes; the quantities stay on the batch.
constexpr const char* kQuarantineSql = "UPDATE stock_batches SET status = 'QUARANTINED' WHERE id = :bid;";

// Smallest price that still counts as a real price; 0.01 passes, 0.009 does not.
constexpr double kMinimumPriceExclusive = 0.009;

}  // namespace

// Inputs are checked in order and the first failure sets message and returns before anything is
// written. After the upsert, the id is read back in a separate step, so product_id stays 0 until
// then.
bool TApotraxDB::UpsertProduct(const std::string& sku, const std::string& product_name,
                               const std::string& generic_name, const std::string& category_name,
                               const std::string& unit_label, double sell_price_kes, const std::string& tax_mode,
                               bool is_controlled, std::int32_t reorder_level, const std::string& default_dosage,
                               std::int32_t& product_id, std::string& message) {
  product_id = 0;
  message.clear();
  // The same normalised code is used for the upsert and the read-back, so both address one row. A
  // code that is empty after normalising is refused.
  const std::string sku_code = NormalizeSku(sku);
  if (sku_code.empty()) {
    message = "Please enter a Barcode or Item Code (SKU).";
    return false;
  }
  const std::string name = Trim(product_name);
  if (name.empty()) {
    message = "Please enter the Medicine / Product Name.";
    return false;
  }
  // Written so that NaN fails too; an infinite price would poison every total.
  if (!(std::isfinite(sell_price_kes) && sell_price_kes > kMinimumPriceExclusive)) {
    message = "Unit selling price must be greater than KES 0.";
    return false;
  }
  // Just two values reach the table: "vat16" in any letter case becomes "VAT16", and other text,
  // including blank, becomes "EXEMPT".
  const std::string tax = EqualsIgnoreCaseAscii(Trim(tax_mode), "VAT16") ? "VAT16" : "EXEMPT";
  std::string unit = Trim(unit_label);
  if (unit.empty()) unit = "Pack";
  std::string category = Trim(category_name);
  if (category.empty()) category = "General";
  // A negative reorder level is stored as 0 rather than refused.
  const std::int32_t reorder = reorder_level < 0 ? 0 : reorder_level;

  const bool stored = impl_->RunWrite(message, [&] {
    TStatementUse st(impl_->Prepared(kUpsertProductSql));
    // :ts appears only in the insert part of the statement, so it has no effect on a product that
    // already exists.
    st->Bind("sku", sku_code)
        .Bind("nm", name)
        .Bind("gen", Trim(generic_name))
        .Bind("cat", category)
        .Bind("unt", unit)
        .Bind("prc", sell_price_kes)
        .Bind("tax", tax)
        .Bind("ctl", is_controlled ? 1 : 0)
        .Bind("rol", reorder)
        .Bind("dos", Trim(default_dosage))
        .Bind("ts", platform::NowIsoMinutes());
    st->Step();
  });
  if (!stored) return false;

  // The upsert is committed at this point; a failing read-back is reported
  // but leaves the registered product in place.
  try {
    TStatementUse st(impl_->Prepared(kProductIdSql));
    st->Bind("sku", sku_code);
    if (st->Step()) product_id = static_cast<std::int32_t>(st->Int("id"));
  } catch (const TDbError& e) {
    message = e.what();
    return false;
  }
  return product_id > 0;
}

// Follows the same pattern as UpsertProduct: check, write, then read the id back. Calling it twice
// with the same delivery adds the quantity twice, because the upsert accumulates.
bool TApotraxDB::ReceiveBatch(std::int32_t product_id, const std::string& batch_no, const std::string& expiry_date,
                              const std::string& supplier_name, double unit_cost_kes, std::int32_t qty,
                              std::int32_t& batch_id, std::string& message) {
  batch_id = 0;
  message.clear();
  // Upper-casing makes "ab12" and "AB12" the same key, so a repeat delivery tops up the existing
  // batch instead of opening a second one.
  const std::string batch = UpperAscii(Trim(batch_no));
  const std::string expiry = Trim(expiry_date);
  if (product_id <= 0) {
    message = "Please select a registered product first.";
    return false;
  }
  if (batch.empty()) {
    message = "Please enter the Manufacturer Batch / Lot Number.";
    return false;
  }
  if (!TryParseIsoDate(expiry)) {
    message = "Please enter a valid Expiry Date in YYYY-MM-DD format.";
    return false;
  }
  if (qty <= 0) {
    message = "Quantity received must be at least 1.";
    return false;
  }
  // Negative, NaN and infinite costs are stored as 0 so cost-of-goods sums stay finite.
  const double cost = std::isfinite(unit_cost_kes) && unit_cost_kes > 0 ? unit_cost_kes : 0.0;

  const bool stored = impl_->RunWrite(message, [&] {
    TStatementUse st(impl_->Prepared(kReceiveBatchSql));
    // The single :qty value fills both quantity columns on insert and is added to both on update.
    st->Bind("pid", product_id)
        .Bind("bno", batch)
        .Bind("exp", expiry)
        .Bind("sup", Trim(supplier_name))
        .Bind("cst", cost)
        .Bind("qty", qty)
        .Bind("ts", platform::NowIsoMinutes());
    st->Step();
  });
  if (!stored) return false;

  // Committed already; see UpsertProduct.
  try {
    // The lookup must use the same product id and upper-cased batch number that were just written.
    TStatementUse st(impl_->Prepared(kBatchIdSql));
    st->Bind("pid", product_id).Bind("bno", batch);
    if (st->Step()) batch_id = static_cast<std::int32_t>(st->Int("id"));
  } catch (const TDbError& e) {
    message = e.what();
    return false;
  }
  return batch_id > 0;
}

// The result tells whether the write succeeded. An id that names no batch changes no row, and SQL
// does not treat that as an error.
bool TApotraxDB::QuarantineBatch(std::int32_t batch_id, std::string& message) {
  message.clear();
  return impl_->RunWrite(message, [&] {
    TStatementUse st(impl_->Prepared(kQuarantineSql));
    st->Bind("bid", batch_id);
    st->Step();
  });
}

}  // namespace apotrax::store
