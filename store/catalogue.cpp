// Product and batch registry: products keyed by their normalised SKU, stock
// kept per manufacturer batch so the counter can dispense earliest expiry first.
#include <cmath>

#include "base/text.h"
#include "platform/clock.h"
#include "store/catalogue.h"
#include "store/db_impl.h"

namespace apotrax::store {
namespace {

using base::Refuse;
namespace code = base::refusal;

constexpr const char* kUpsertProductSql =
    "INSERT INTO products ( sku_code, product_name, generic_name, category_name, unit_label, sell_price_kes,  "
    "tax_mode, is_controlled, reorder_level, default_dosage, created_at) VALUES ( :sku, :nm, :gen, :cat, :unt, :prc, "
    ":tax, :ctl, :rol, :dos, :ts) ON CONFLICT(sku_code) DO UPDATE SET  product_name=:nm, generic_name=CASE WHEN "
    ":gen <> '' THEN :gen ELSE generic_name END,  category_name=:cat, unit_label=:unt, sell_price_kes=:prc,  "
    "tax_mode=:tax, is_controlled=:ctl, reorder_level=:rol, default_dosage=:dos;";

constexpr const char* kProductIdSql = "SELECT id FROM products WHERE sku_code = :sku LIMIT 1;";

constexpr const char* kReceiveBatchSql =
    "INSERT INTO stock_batches ( product_id, batch_no, expiry_date, supplier_name, cost_price_kes,  qty_received, "
    "qty_remaining, status, received_at) VALUES ( :pid, :bno, :exp, :sup, :cst, :qty, :qty, 'ACTIVE', :ts) ON "
    "CONFLICT(product_id, batch_no) DO UPDATE SET  expiry_date=:exp, supplier_name=:sup, cost_price_kes=:cst,  "
    "qty_received = qty_received + :qty, qty_remaining = qty_remaining + :qty,  status='ACTIVE';";

constexpr const char* kBatchIdSql = "SELECT id FROM stock_batches WHERE product_id=:pid AND batch_no=:bno LIMIT 1;";

constexpr const char* kQuarantineSql = "UPDATE stock_batches SET status = 'QUARANTINED' WHERE id = :bid;";

// Smallest price that still counts as a real price; 0.01 passes, 0.009 does not.
constexpr double kMinimumPriceExclusive = 0.009;

}  // namespace

bool IsUsableBatch(std::string_view status, std::string_view expiry_date, std::string_view today) {
  return status == "ACTIVE" && !(expiry_date < today);
}

bool IsBlockedBatch(std::string_view status, std::string_view expiry_date, std::string_view today) {
  return status == "QUARANTINED" || expiry_date < today;
}

base::TResult<std::int32_t> UpsertProduct(TApotraxDB& db, const TProductInput& input) {
  TApotraxDB::TImpl& d = db.Impl();
  const std::string sku_code = base::NormalizeSku(input.sku);
  if (sku_code.empty()) return Refuse(code::kInvalidInput, "Please enter a Barcode or Item Code (SKU).");
  const std::string name = base::Trim(input.product_name);
  if (name.empty()) return Refuse(code::kInvalidInput, "Please enter the Medicine / Product Name.");
  // Written so that NaN fails too; an infinite price would poison every total.
  if (!(std::isfinite(input.sell_price_kes) && input.sell_price_kes > kMinimumPriceExclusive))
    return Refuse(code::kInvalidInput, "Unit selling price must be greater than KES 0.");
  const std::string tax = base::EqualsIgnoreCaseAscii(base::Trim(input.tax_mode), "VAT16") ? "VAT16" : "EXEMPT";
  std::string unit = base::Trim(input.unit_label);
  if (unit.empty()) unit = "Pack";
  std::string category = base::Trim(input.category_name);
  if (category.empty()) category = "General";
  const std::int32_t reorder = input.reorder_level < 0 ? 0 : input.reorder_level;

  base::TResult<> stored = d.RunWrite([&] {
    TStatementUse st(d.Prepared(kUpsertProductSql));
    st->Bind("sku", sku_code)
        .Bind("nm", name)
        .Bind("gen", base::Trim(input.generic_name))
        .Bind("cat", category)
        .Bind("unt", unit)
        .Bind("prc", input.sell_price_kes)
        .Bind("tax", tax)
        .Bind("ctl", input.is_controlled ? 1 : 0)
        .Bind("rol", reorder)
        .Bind("dos", base::Trim(input.default_dosage))
        .Bind("ts", platform::NowIsoMinutes());
    st->Step();
  });
  if (!stored) return stored.Refusal();

  // The upsert is committed at this point; a failing read-back throws but
  // leaves the registered product in place.
  std::int32_t product_id = 0;
  {
    TStatementUse st(d.Prepared(kProductIdSql));
    st->Bind("sku", sku_code);
    if (st->Step()) product_id = static_cast<std::int32_t>(st->Int("id"));
  }
  if (product_id <= 0) throw TDbError("the product just stored could not be read back");
  return product_id;
}

base::TResult<std::int32_t> ReceiveBatch(TApotraxDB& db, const TBatchReceipt& input) {
  TApotraxDB::TImpl& d = db.Impl();
  const std::string batch = base::UpperAscii(base::Trim(input.batch_no));
  const std::string expiry = base::Trim(input.expiry_date);
  if (input.product_id <= 0) return Refuse(code::kInvalidInput, "Please select a registered product first.");
  if (batch.empty()) return Refuse(code::kInvalidInput, "Please enter the Manufacturer Batch / Lot Number.");
  if (!base::TryParseIsoDate(expiry))
    return Refuse(code::kInvalidInput, "Please enter a valid Expiry Date in YYYY-MM-DD format.");
  if (input.qty <= 0) return Refuse(code::kInvalidInput, "Quantity received must be at least 1.");
  // Negative, NaN and infinite costs are stored as 0 so cost-of-goods sums stay finite.
  const double cost = std::isfinite(input.unit_cost_kes) && input.unit_cost_kes > 0 ? input.unit_cost_kes : 0.0;

  base::TResult<> stored = d.RunWrite([&] {
    TStatementUse st(d.Prepared(kReceiveBatchSql));
    st->Bind("pid", input.product_id)
        .Bind("bno", batch)
        .Bind("exp", expiry)
        .Bind("sup", base::Trim(input.supplier_name))
        .Bind("cst", cost)
        .Bind("qty", input.qty)
        .Bind("ts", platform::NowIsoMinutes());
    st->Step();
  });
  if (!stored) return stored.Refusal();

  // Committed already; see UpsertProduct.
  std::int32_t batch_id = 0;
  {
    TStatementUse st(d.Prepared(kBatchIdSql));
    st->Bind("pid", input.product_id).Bind("bno", batch);
    if (st->Step()) batch_id = static_cast<std::int32_t>(st->Int("id"));
  }
  if (batch_id <= 0) throw TDbError("the batch just stored could not be read back");
  return batch_id;
}

base::TResult<> QuarantineBatch(TApotraxDB& db, std::int32_t batch_id) {
  TApotraxDB::TImpl& d = db.Impl();
  return d.RunWrite([&] {
    TStatementUse st(d.Prepared(kQuarantineSql));
    st->Bind("bid", batch_id);
    st->Step();
  });
}

}  // namespace apotrax::store
