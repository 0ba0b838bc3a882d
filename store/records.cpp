// Chronic-refill register and supplier returns.
#include <algorithm>
#include <cmath>

#include "platform/clock.h"
#include "store/db_impl.h"

namespace apotrax::store {
namespace {

constexpr const char* kInsertRefillSql =
    "INSERT INTO patient_refills ( patient_name, phone, condition_name, medicine_name, dosage_note, last_dispensed, "
    "next_refill_date, status) VALUES ( :pn, :ph, :cn, :mn, :dn, :ld, :nr, :st);";

constexpr const char* kUpdateRefillSql =
    "UPDATE patient_refills SET patient_name=:pn, phone=:ph, condition_name=:cn,  medicine_name=:mn, "
    "dosage_note=:dn, last_dispensed=:ld, next_refill_date=:nr, status=:st WHERE id=:rid;";

// A batch of the named product wins; otherwise any batch with that number that
// still has stock.
constexpr const char* kFindReturnBatchSql =
    "SELECT b.id, b.qty_remaining FROM stock_batches b JOIN products p ON p.id = b.product_id WHERE "
    "UPPER(b.batch_no) = :bno AND (UPPER(p.product_name) = :mn OR b.qty_remaining > 0) ORDER BY CASE WHEN "
    "UPPER(p.product_name) = :mn THEN 0 ELSE 1 END LIMIT 1;";

constexpr const char* kDeductReturnSql =
    "UPDATE stock_batches SET qty_remaining = qty_remaining - :dq WHERE id = :bid;";

constexpr const char* kInsertReturnSql =
    "INSERT INTO supplier_returns ( return_date, supplier_name, medicine_name, batch_no, qty, credit_value_kes, "
    "reason) VALUES ( :dt, :sp, :mn, :bn, :qt, :cr, :rs);";

constexpr const char* kLastRowIdSql = "SELECT last_insert_rowid() AS rid;";

}  // namespace

bool TApotraxDB::SaveRefill(std::int32_t refill_id, const std::string& patient_name, const std::string& phone,
                            const std::string& condition_name, const std::string& medicine_name,
                            const std::string& dosage_note, const std::string& last_dispensed,
                            const std::string& next_refill_date, const std::string& status, std::int32_t& record_id,
                            std::string& message) {
  record_id = 0;
  message.clear();
  const std::string patient = Trim(patient_name);
  if (patient.empty()) {
    message = "Please enter the patient's full name.";
    return false;
  }
  const std::string medicine = Trim(medicine_name);
  if (medicine.empty()) {
    message = "Please enter or select the chronic medicine name.";
    return false;
  }
  const std::string phone_digits = NormalizePhone(phone);
  std::string condition = Trim(condition_name);
  if (condition.empty()) condition = "Hypertension";

  TIsoDate last_date;
  std::string last = Trim(last_dispensed);
  if (!TryParseIsoDate(last, &last_date)) {
    last = TodayPlusDays(0);
    TryParseIsoDate(last, &last_date);
  }
  std::string next = Trim(next_refill_date);
  if (!TryParseIsoDate(next)) next = FormatIsoDate(AddDays(last_date, 30));

  std::string state = Trim(status);
  // Dates are "yyyy-mm-dd", so text order is calendar order.
  if (state.empty()) state = next > TodayPlusDays(7) ? "Active" : "Due for Refill";

  const bool is_new = refill_id <= 0;
  std::int32_t saved_id = 0;
  bool ok = impl_->RunWrite(message, [&] {
    {
      TStatementUse st(impl_->Prepared(is_new ? kInsertRefillSql : kUpdateRefillSql));
      st->Bind("pn", patient)
          .Bind("ph", phone_digits)
          .Bind("cn", condition)
          .Bind("mn", medicine)
          .Bind("dn", Trim(dosage_note))
          .Bind("ld", last)
          .Bind("nr", next)
          .Bind("st", state);
      if (!is_new) st->Bind("rid", refill_id);
      st->Step();
    }
    if (is_new) {
      auto row = OpenQuery(kLastRowIdSql);
      saved_id = row->Eof() ? 0 : static_cast<std::int32_t>(row->Int("rid"));
    } else {
      // An id that matches no row changes nothing and is still handed back.
      saved_id = refill_id;
    }
  });
  if (ok) record_id = saved_id;
  return ok;
}

bool TApotraxDB::SaveSupplierReturn(const std::string& return_date, const std::string& supplier_name,
                                    const std::string& medicine_name, const std::string& batch_no, std::int32_t qty,
                                    double credit_value_kes, const std::string& reason, std::int32_t& return_id,
                                    std::string& message) {
  return_id = 0;
  message.clear();
  const std::string supplier = Trim(supplier_name);
  if (supplier.empty()) {
    message = "Please enter the Supplier or Distributor Name.";
    return false;
  }
  const std::string medicine = Trim(medicine_name);
  if (medicine.empty()) {
    message = "Please enter or select the Medicine Name being returned.";
    return false;
  }
  if (qty <= 0) {
    message = "Return quantity must be at least 1.";
    return false;
  }
  // A credit that is negative or not a finite number is recorded as none.
  const double credit = std::isfinite(credit_value_kes) && credit_value_kes > 0 ? credit_value_kes : 0.0;
  std::string date = Trim(return_date);
  if (date.empty()) date = TodayPlusDays(0);
  const std::string batch = UpperAscii(Trim(batch_no));

  std::int32_t saved_id = 0;
  bool ok = impl_->RunWrite(message, [&] {
    if (!batch.empty()) {
      std::int64_t batch_id = 0;
      std::int64_t remaining = 0;
      {
        TStatementUse find(impl_->Prepared(kFindReturnBatchSql));
        find->Bind("bno", batch).Bind("mn", UpperAscii(medicine));
        if (find->Step()) {
          batch_id = find->Int("id");
          remaining = find->Int("qty_remaining");
        }
      }
      // Never takes a batch below zero: only what is left on it goes back.
      if (batch_id > 0 && remaining > 0) {
        TStatementUse deduct(impl_->Prepared(kDeductReturnSql));
        deduct->Bind("dq", std::min<std::int64_t>(qty, remaining)).Bind("bid", batch_id);
        deduct->Step();
      }
    }
    {
      TStatementUse st(impl_->Prepared(kInsertReturnSql));
      st->Bind("dt", date)
          .Bind("sp", supplier)
          .Bind("mn", medicine)
          .Bind("bn", batch)
          .Bind("qt", qty)
          .Bind("cr", credit)
          .Bind("rs", Trim(reason));
      st->Step();
    }
    auto row = OpenQuery(kLastRowIdSql);
    saved_id = row->Eof() ? 0 : static_cast<std::int32_t>(row->Int("rid"));
  });
  if (ok) return_id = saved_id;
  return ok;
}

}  // namespace apotrax::store
