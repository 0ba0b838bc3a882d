// Sale records lookup: rebuilds a stored sale, header and lines, from its
// receipt number so a receipt can be viewed or printed again.
#include <cstdio>

#include "base/text.h"
#include "store/checkout.h"
#include "store/db_impl.h"

namespace apotrax::store {
namespace {

constexpr const char* kSaleByReceiptSql = "SELECT * FROM dispense_sales WHERE receipt_no = :rno LIMIT 1;";
// The %d takes the sale id read from the header row, an integer, so no typed text enters this SQL.
// Sorting by id gives the lines the same order at each reading.
constexpr const char* kSaleItemsSqlFormat = "SELECT * FROM dispense_items WHERE sale_id = %d ORDER BY id ASC;";

}  // namespace

// The header is read first because its id selects the lines; an unknown receipt number returns
// nullopt before the second query. A sale without lines still returns a record, with empty items.
std::optional<TSaleReceiptRecord> LoadSaleByReceipt(TApotraxDB& db, const std::string& receipt_no) {
  TSaleReceiptRecord record;
  {
    // The inner block ends the use of the prepared statement, which resets it, before the item
    // query is opened.
    TStatementUse st(db.Impl().Prepared(kSaleByReceiptSql));
    // Blanks around a typed number are dropped, so " R17 " looks for "R17".
    st->Bind("rno", base::Trim(receipt_no));
    if (!st->Step()) return std::nullopt;
    record.sale_id = static_cast<std::int32_t>(st->Int("id"));
    record.receipt_no = st->Text("receipt_no");
    record.payment_mode = st->Text("payment_mode");
    record.ref_code = st->Text("ref_code");  // NULL reads as empty
    record.client_name = st->Text("client_name");
    record.client_phone = st->Text("client_phone");
    record.prescriber_name = st->Text("prescriber_name");
    record.exempt_subtotal_kes = st->Real("exempt_subtotal_kes");
    record.taxable_net_kes = st->Real("taxable_net_kes");
    record.vat16_kes = st->Real("vat16_kes");
    record.total_kes = st->Real("total_kes");
    record.total_cost_kes = st->Real("total_cost_kes");
    record.notes = st->Text("notes");
    record.created_at = st->Text("created_at");
  }

  char sql[128];
  // The longest text fits: 62 fixed characters, at most 11 for a 32-bit id and the closing zero
  // make 74 of the 128 bytes.
  std::snprintf(sql, sizeof sql, kSaleItemsSqlFormat, record.sale_id);
  for (auto row = db.OpenQuery(sql); !row->Eof(); row->Next()) {
    TSaleItemDetail item;
    item.product_id = static_cast<std::int32_t>(row->Int("product_id"));
    item.sku_code = row->Text("sku_code");
    item.product_name = row->Text("product_name");
    item.unit_label = row->Text("unit_label");
    item.qty = static_cast<std::int32_t>(row->Int("qty"));
    item.unit_price_kes = row->Real("unit_price_kes");
    item.line_total_kes = row->Real("line_total_kes");
    item.tax_mode = row->Text("tax_mode");
    item.batches_used = row->Text("batches_used");
    item.dosage_text = row->Text("dosage_text");
    item.is_controlled = row->Int("is_controlled") != 0;
    item.is_dispensed = row->Int("is_dispensed") != 0;
    record.items.push_back(std::move(item));
  }
  return record;
}

}  // namespace apotrax::store
