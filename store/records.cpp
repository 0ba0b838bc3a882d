// Chronic-refill register and supplier returns.
#include <cmath>

#include "base/text.h"
#include "platform/clock.h"
#include "store/catalogue.h"
#include "store/db_impl.h"
#include "store/records.h"

namespace apotrax::store {
namespace {

using namespace base;  // NOLINT(google-build-using-namespace): the text and date rules
namespace code = base::refusal;

// The bind names are the same as in kUpdateRefillSql, apart from :rid, so SaveRefill can fill
// either statement with one chain of binds. A name changed in one must be changed in the other.
constexpr const char* kInsertRefillSql =
    "INSERT INTO patient_refills ( patient_name, phone, condition_name, medicine_name, dosage_note, last_dispensed, "
    "next_refill_date, status) VALUES ( :pn, :ph, :cn, :mn, :dn, :ld, :nr, :st);";

constexpr const char* kUpdateRefillSql =
    "UPDATE patient_refills SET patient_name=:pn, phone=:ph, condition_name=:cn,  medicine_name=:mn, "
    "dosage_note=:dn, last_dispensed=:ld, next_refill_date=:nr, status=:st WHERE id=:rid;";

// An UPDATE that matches no row is not an error in SQL, so this lookup is what lets SaveRefill
// refuse an unknown id.
constexpr const char* kRefillExistsSql = "SELECT id FROM patient_refills WHERE id = :rid;";

// The batch with that number of a product with that name (both compared with
// ASCII case ignored). Only the named product's stock is ever touched; when
// two products share the name, the batch with the most left is taken.
constexpr const char* kFindReturnBatchSql =
    "SELECT b.id, b.qty_remaining FROM stock_batches b JOIN products p ON p.id = b.product_id WHERE "
    "UPPER(b.batch_no) = :bno AND UPPER(p.product_name) = :mn ORDER BY b.qty_remaining DESC, b.id ASC LIMIT 1;";

// The statement does not check what is left. The caller must first compare qty_remaining with :dq
// inside the same write.
constexpr const char* kDeductReturnSql =
    "UPDATE stock_batches SET qty_remaining = qty_remaining - :dq WHERE id = :bid;";

constexpr const char* kInsertReturnSql =
    "INSERT INTO supplier_returns ( return_date, supplier_name, medicine_name, batch_no, qty, credit_value_kes, "
    "reason, not_from_stock) VALUES ( :dt, :sp, :mn, :bn, :qt, :cr, :rs, :nfs);";

// A return that takes units off a batch is also queued for the tax authority.
constexpr const char* kOutboxReturnSql =
    "INSERT INTO tax_outbox (kind, reference, product_id, batch_id, qty_change, amount_kes, created_at) SELECT "
    "'SUPPLIER_RETURN', :bn, product_id, id, -:qt, :cr, :ts FROM stock_batches WHERE id = :bid;";
// SQLite reports the latest insert on this connection, whatever its table, so this must run
// straight after the insert whose id is wanted.
constexpr const char* kLastRowIdSql = "SELECT last_insert_rowid() AS rid;";

}  // namespace

// Text is trimmed, checked and defaulted before the write starts, so a missing patient or medicine
// is refused without running any statement. Inside the write only an unknown id is refused.
TResult<std::int32_t> SaveRefill(TApotraxDB& db, const TRefillInput& input) {
  TApotraxDB::TImpl& d = db.Impl();
  const std::string patient = Trim(input.patient_name);
  if (patient.empty()) return Refuse(code::kInvalidInput, "Please enter the patient's full name.");
  const std::string medicine = Trim(input.medicine_name);
  if (medicine.empty()) return Refuse(code::kInvalidInput, "Please enter or select the chronic medicine name.");
  const std::string phone_digits = NormalizePhone(input.phone);
  std::string condition = Trim(input.condition_name);
  // A blank condition is not refused but filed under this default.
  if (condition.empty()) condition = "Hypertension";

  TIsoDate last_date;
  std::string last = Trim(input.last_dispensed);
  if (!TryParseIsoDate(last, &last_date)) {
    // A blank or unreadable date becomes today. It is parsed again because last_date, not the
    // text, is the base for the default refill date below.
    last = platform::TodayPlusDays(0);
    TryParseIsoDate(last, &last_date);
  }
  std::string next = Trim(input.next_refill_date);
  // A valid date from the caller is kept. Otherwise the refill falls 30 days after the last
  // dispensing: 2025-03-01 gives 2025-03-31.
  if (!TryParseIsoDate(next)) next = FormatIsoDate(AddDays(last_date, 30));

  // A status from the caller is stored as given; only a blank one is worked out from the refill
  // date. If today is 2025-03-01, a refill on 2025-03-08 is "Due for Refill" and one on 2025-03-09
  // is "Active".
  std::string state = Trim(input.status);
  // Dates are "yyyy-mm-dd", so text order is calendar order.
  if (state.empty()) state = next > platform::TodayPlusDays(7) ? "Active" : "Due for Refill";

  const std::int32_t refill_id = input.refill_id;
  // Negative ids count as new records too, not only the 0 that the input defaults to.
  const bool is_new = refill_id <= 0;
  std::int32_t saved_id = 0;
  // The lambda sets saved_id by reference, and the value is returned only when the write was not
  // refused.
  TResult<> stored = d.RunCheckedWrite([&]() -> TResult<> {
    if (!is_new) {
      TStatementUse st(d.Prepared(kRefillExistsSql));
      st->Bind("rid", refill_id);
      if (!st->Step()) return Refuse(code::kNotFound, "Selected refill record does not exist.");
    }
    {
      // The inner block ends this use of the statement before the row id is queried.
      TStatementUse st(d.Prepared(is_new ? kInsertRefillSql : kUpdateRefillSql));
      st->Bind("pn", patient)
          .Bind("ph", phone_digits)
          .Bind("cn", condition)
          .Bind("mn", medicine)
          .Bind("dn", Trim(input.dosage_note))
          .Bind("ld", last)
          .Bind("nr", next)
          .Bind("st", state);
      // Only the update has a :rid parameter, so it is bound for that statement alone.
      if (!is_new) st->Bind("rid", refill_id);
      st->Step();
    }
    if (is_new) {
      auto row = db.OpenQuery(kLastRowIdSql);
      saved_id = row->Eof() ? 0 : static_cast<std::int32_t>(row->Int("rid"));
    } else {
      saved_id = refill_id;
    }
    return {};
  });
  if (!stored) return stored.Refusal();
  return saved_id;
}

// Within one write the batch is found, its units are deducted, the tax entry is queued and the
// return is recorded. Both stock refusals come before the first change.
TResult<std::int32_t> SaveSupplierReturn(TApotraxDB& db, const TSupplierReturnInput& input) {
  TApotraxDB::TImpl& d = db.Impl();
  const std::string supplier = Trim(input.supplier_name);
  if (supplier.empty()) return Refuse(code::kInvalidInput, "Please enter the Supplier or Distributor Name.");
  const std::string medicine = Trim(input.medicine_name);
  if (medicine.empty()) return Refuse(code::kInvalidInput, "Please enter or select the Medicine Name being returned.");
  const std::int32_t qty = input.qty;
  if (qty <= 0) return Refuse(code::kInvalidInput, "Return quantity must be at least 1.");
  if (qty > kMaxQuantity) return Refuse(code::kInvalidInput, "Return quantity cannot be more than 1,000,000,000.");
  // A negative credit is recorded as none; one that is not a finite number,
  // or is beyond the ceiling, is refused rather than poisoning the totals.
  if (!std::isfinite(input.credit_value_kes) || input.credit_value_kes > kMaxAmountKES)
    return Refuse(code::kInvalidInput, "Credit value must be a number no larger than KES 100,000,000.");
  // NaN and infinity were refused above, so this only turns negative credits into 0: -50 is stored
  // as 0.
  const double credit = input.credit_value_kes > 0 ? input.credit_value_kes : 0.0;
  std::string date = Trim(input.return_date);
  if (date.empty()) date = platform::TodayPlusDays(0);
  // kFindReturnBatchSql applies UPPER to the column but not to the bound value, so the number must
  // arrive in upper case or it would not match.
  const std::string batch = UpperAscii(Trim(input.batch_no));

  std::int32_t saved_id = 0;
  TResult<> stored = d.RunCheckedWrite([&]() -> TResult<> {
    // A named batch must belong to the named product and hold the units
    // returned: what is recorded as sent back is exactly what leaves the
    // shelf. A return without a batch number changes no stock.
    if (!batch.empty() && !input.not_from_stock) {
      // Zero stands for "no batch found" until the lookup returns a row.
      std::int64_t batch_id = 0;
      std::int64_t remaining = 0;
      {
        TStatementUse find(d.Prepared(kFindReturnBatchSql));
        // The medicine is upper-cased for the comparison only; the return and the messages keep
        // the name as typed.
        find->Bind("bno", batch).Bind("mn", UpperAscii(medicine));
        if (find->Step()) {
          batch_id = find->Int("id");
          remaining = find->Int("qty_remaining");
        }
      }
      if (batch_id <= 0)
        return Refuse(code::kNotFound, "No product named \"" + medicine + "\" has a batch " + batch +
                                           " in stock. Check the medicine name and the batch number, or choose "
                                           "\"not from stock\" for goods that were never entered into stock.");
      // Returning everything is allowed: with 12 left, a return of 12 leaves 0 and a return of 13
      // is refused.
      if (remaining < qty)
        return Refuse(code::kInsufficientStock, "Batch " + batch + " of \"" + medicine + "\" has only " +
                                                    std::to_string(remaining) + " left; a return of " +
                                                    std::to_string(qty) + " cannot be recorded.");
      TStatementUse deduct(d.Prepared(kDeductReturnSql));
      deduct->Bind("dq", static_cast<std::int64_t>(qty)).Bind("bid", batch_id);
      deduct->Step();
      // The statement copies the product id from the batch row and negates the quantity, so a
      // return of 5 is queued as -5 while the credit keeps its sign. Returns that skip the stock
      // branch queue nothing.
      TStatementUse outbox(d.Prepared(kOutboxReturnSql));
      outbox->Bind("bn", batch)
          .Bind("qt", static_cast<std::int64_t>(qty))
          .Bind("cr", credit)
          .Bind("ts", platform::NowIsoSeconds())
          .Bind("bid", batch_id);
      outbox->Step();
    }
    {
      // This runs for returns with and without a stock change. A batch number given with
      // not_from_stock is still recorded, though it was not looked up.
      TStatementUse st(d.Prepared(kInsertReturnSql));
      st->Bind("dt", date)
          .Bind("sp", supplier)
          .Bind("mn", medicine)
          .Bind("bn", batch)
          .Bind("qt", qty)
          .Bind("cr", credit)
          .Bind("rs", Trim(input.reason))
          .Bind("nfs", input.not_from_stock ? 1 : 0);
      st->Step();
    }
    // The outbox insert also sets the last row id, so the id is read only after the return itself
    // has been inserted.
    auto row = db.OpenQuery(kLastRowIdSql);
    saved_id = row->Eof() ? 0 : static_cast<std::int32_t>(row->Int("rid"));
    return {};
  });
  if (!stored) return stored.Refusal();
  return saved_id;
}

}  // namespace apotrax::store
