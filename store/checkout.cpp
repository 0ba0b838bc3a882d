// Checkout: turns a counter cart into one stored sale, dispensing each line
// from the earliest-expiring usable batches (FEFO). All checks and planning
// happen before the first write; the writes then run in one transaction, so a
// sale is stored whole or not at all.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string_view>

#include "base/failure.h"
#include "base/text.h"
#include "platform/clock.h"
#include "store/batch_rules.h"
#include "store/catalogue.h"
#include "store/checkout.h"
#include "store/db_impl.h"
#include "store/settings.h"

namespace apotrax::store {
namespace {

constexpr const char* kHighestSaleSql = "SELECT COALESCE(MAX(id), 0) AS top FROM dispense_sales;";
constexpr const char* kReferenceLookupSql = "SELECT receipt_no FROM dispense_sales WHERE ref_code = :c LIMIT 1;";
constexpr const char* kProductSql = "SELECT * FROM products WHERE id = :pid;";
constexpr const char* kBatchesSql =
    "SELECT * FROM stock_batches WHERE product_id = :pid AND qty_remaining > 0 ORDER BY expiry_date ASC, id ASC;";

constexpr const char* kInsertSaleSql =
    "INSERT INTO dispense_sales ( id, receipt_no, payment_mode, ref_code, client_name, client_phone, prescriber_name,  "
    "exempt_subtotal_kes, taxable_net_kes, vat16_kes, total_kes, total_cost_kes, notes, created_at) VALUES ( :id, "
    ":rno, "
    ":pm, :rf, :cn, :cp, :pr, :exm, :txn, :vat, :tot, :cst, :nt, :ts);";
constexpr const char* kNewSaleIdSql = "SELECT last_insert_rowid() AS sid;";
constexpr const char* kDeductSql = "UPDATE stock_batches SET qty_remaining = qty_remaining - :tk WHERE id = :bid;";
constexpr const char* kInsertItemSql =
    "INSERT INTO dispense_items ( sale_id, product_id, sku_code, product_name, unit_label, qty,  unit_price_kes, "
    "line_total_kes, line_cost_kes, tax_mode, batches_used, dosage_text, is_controlled, is_dispensed) VALUES ( :sid, "
    ":pid, :sku, :nm, :unt, :qty, :prc, :tot, :cst, :tax, :bat, :dos, :ctl, :dsp);";
// The usable units of a product left once a line is sold.
const std::string& BalanceSql() {
  static const std::string sql =
      "SELECT COALESCE(SUM(qty_remaining),0) AS rem FROM stock_batches WHERE product_id = "
      ":pid AND " +
      UsableBatchSql("") + ";";
  return sql;
}
constexpr const char* kInsertRegisterSql =
    "INSERT INTO controlled_register ( sale_id, receipt_no, dispensed_at, sku_code, product_name, batch_summary,  "
    "qty, client_name, client_phone, prescriber_name, balance_after) VALUES ( :sid, :rno, :ts, :sku, :nm, :bat, "
    ":qty, :cn, :cp, :pr, :bal);";

constexpr const char* kOutboxSaleSql =
    "INSERT INTO tax_outbox (kind, reference, amount_kes, created_at) VALUES ('SALE', :r, :a, :ts);";

constexpr double kVatDivisor = 1.16;

using base::Refuse;
using base::Trim;
using base::UpperAscii;
namespace code = base::refusal;

}  // namespace

namespace {

// The mark file holds two numbers: the reservation, which runs this far ahead
// of the numbers handed out so that a day of sales writes the file once per
// block instead of once per sale, and the floor, the highest number issued
// when the reservation was written, with every sale up to it already on disk.
// A store that still holds the floor after a stop without the orderly close
// lost no answered sale (each is on disk before it is answered), so numbering
// continues after its last sale without a gap; a store that lacks sales up to
// the floor is older content put back, and the whole reservation is skipped
// so that no number that may have reached a customer is issued twice.
constexpr std::int64_t kReceiptMarkBlock = 25;

bool HasMarkFile(const TApotraxDB::TImpl& impl) {
  const std::string& path = impl.database_path;
  return !impl.read_only && !path.empty() && path != ":memory:" && path.rfind("file::memory:", 0) != 0;
}

std::string MarkPath(const TApotraxDB::TImpl& impl) {
  return impl.database_path + ".receipt-mark";
}

std::int64_t HighestSaleInStore(TApotraxDB::TImpl& impl) {
  TStatementUse row(impl.Prepared(kHighestSaleSql));
  return row->Step() ? row->Int("top") : 0;
}

[[noreturn]] void MarkFailure(const std::string& what) {
  throw base::TFailure("The receipt number record beside the store could not be saved, so no sale was made.",
                       what + ": " + std::strerror(errno));
}

// Temp file, flushed, renamed over the old one, folder flushed: a crash at
// any moment leaves the old mark or the new one, never a torn file.
void WriteMarkFile(const std::string& path, std::int64_t reserved, std::int64_t floor) {
  const std::string temp = path + ".tmp";
  const std::string text = std::to_string(reserved) + " " + std::to_string(floor) + "\n";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) MarkFailure("open " + temp);
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    MarkFailure("write " + path);
  }
  const std::string::size_type slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

void SaveMark(TApotraxDB::TImpl& impl, std::int64_t reserved, std::int64_t floor) {
  WriteMarkFile(MarkPath(impl), reserved, floor);
  impl.receipt_mark_saved = reserved;
}

std::int64_t NextSaleNumber(TApotraxDB& db) {
  TApotraxDB::TImpl& d = db.Impl();
  return std::max(HighestSaleInStore(d), d.receipt_mark) + 1;
}

std::string ReceiptNoFor(std::int64_t number) {
  const std::string year = base::Format("%04d", platform::NowLocal().year);
  return base::Format("PHM-%s-%.4lld", year.c_str(), static_cast<long long>(number));
}

// Before a number beyond the saved mark is written into a sale, the mark moves
// a block ahead (on disk first), so the file always covers every number that
// may have reached a customer. The sales committed before this one are
// flushed first, so that the floor written with it is on disk in the store.
void ReserveReceiptNumber(TApotraxDB& db, std::int64_t number) {
  TApotraxDB::TImpl& d = db.Impl();
  if (!HasMarkFile(d) || number <= d.receipt_mark_saved) return;
  if (!db.WaitDurable(db.CommittedTicket())) RefuseWriteAfterFailedFlush(d);
  SaveMark(d, number + kReceiptMarkBlock - 1, number - 1);
}

}  // namespace

void LoadReceiptMark(TApotraxDB::TImpl& impl) {
  if (!HasMarkFile(impl)) return;
  std::int64_t saved = 0;
  std::int64_t floor = 0;
  std::ifstream in(MarkPath(impl));
  if (in && !(in >> saved)) {
    // A mark that cannot be read protects nothing; the store's own sales still
    // set the floor, and the next save writes a sound file.
    std::fprintf(stderr, "ApotraxPOS: the receipt number record %s could not be read; it will be written again.\n",
                 MarkPath(impl).c_str());
    saved = 0;
  } else if (in && !(in >> floor)) {
    floor = saved;  // a mark of one number (an earlier version) is all reservation
  }
  saved = std::max<std::int64_t>(saved, 0);
  floor = std::clamp<std::int64_t>(floor, 0, saved);
  const std::int64_t top = HighestSaleInStore(impl);
  impl.receipt_mark = std::max(impl.receipt_mark, top >= floor ? top : saved);
  impl.receipt_mark_saved = saved;
}

void SaveReceiptMarkExactly(TApotraxDB::TImpl& impl) {
  // While the program runs every number it handed out is in the live store
  // (or was already in the mark), so the exact highest is known here; the
  // reservation on disk only matters after a stop without this save.
  impl.receipt_mark = std::max(impl.receipt_mark, HighestSaleInStore(impl));
  if (!HasMarkFile(impl)) return;
  SaveMark(impl, impl.receipt_mark, impl.receipt_mark);
}

std::string NextReceiptNo(TApotraxDB& db) {
  return ReceiptNoFor(NextSaleNumber(db));
}

// The reference the payment gateway gives a prompt the counter started
// ("MERCH_", 14 digits of local time, "_", 3 digits): it fills the box once the
// gateway confirmed the payment, and is never a code typed or scanned.
static bool IsGatewayReference(const std::string& upper) {
  constexpr std::string_view kPrefix = "MERCH_";
  if (upper.size() != kPrefix.size() + 14 + 1 + 3 || upper.rfind(kPrefix, 0) != 0) return false;
  for (size_t i = kPrefix.size(); i < upper.size(); ++i) {
    const bool separator = i == kPrefix.size() + 14;
    if (separator ? upper[i] != '_' : !std::isdigit(static_cast<unsigned char>(upper[i]))) return false;
  }
  return true;
}

base::TResult<TSalePlan> PlanCheckout(TApotraxDB& db, const TCheckoutInput& input) {
  TApotraxDB::TImpl& d = db.Impl();
  const std::vector<TCartLineInput>& cart = input.cart;
  if (cart.empty()) return Refuse(code::kEmptyCart, "Cart is empty. Add at least one item before completing checkout.");

  // ---- Phase 1: checks and planning. Only reads; a failing read throws. ----
  TPharmacySettings settings;
  LoadSettings(db, settings);

  const std::string reference = UpperAscii(Trim(input.payment_ref));
  if (UpperAscii(input.payment_mode).find("CASH") == std::string::npos && reference.empty())
    return Refuse(code::kMissingReference,
                  "Please enter the M-Pesa Confirmation Code, SHA/Insurance Claim No, or Card Slip Reference.");
  // An M-Pesa confirmation code is at most 10 letters and digits and never
  // digits alone: a barcode scanned into the box, or a phone number, is not one.
  const std::string mode_key = UpperAscii(input.payment_mode);
  if ((mode_key.find("M-PESA") != std::string::npos || mode_key.find("MPESA") != std::string::npos) &&
      !reference.empty() && !IsGatewayReference(reference)) {
    const bool digits_only = reference.find_first_not_of("0123456789") == std::string::npos;
    const bool alphanumeric = reference.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") == std::string::npos;
    if (digits_only || reference.size() > 10 || !alphanumeric)
      return Refuse(code::kInvalidInput, "\"" + Trim(input.payment_ref) +
                                             "\" is not an M-Pesa confirmation code (up to 10 letters and digits, "
                                             "such as QGH7XK2M1P). Check the customer's M-Pesa message and type "
                                             "the code again.");
  }
  if (!reference.empty()) {
    std::string used_on;
    bool used = false;
    {
      TStatementUse st(d.Prepared(kReferenceLookupSql));
      st->Bind("c", reference);
      if (st->Step()) {
        used = true;
        used_on = st->Text("receipt_no");
      }
    }
    if (used)
      return Refuse(code::kDuplicatePayment, "DUPLICATE PAYMENT BLOCKED: Reference \"" + reference +
                                                 "\" was already used on Receipt " + used_on + "!");
  }

  TSalePlan plan;
  plan.idempotency = input.idempotency;
  TSaleReceiptRecord& record = plan.record;
  plan.sale_number = NextSaleNumber(db);
  record.receipt_no = ReceiptNoFor(plan.sale_number);
  record.payment_mode = Trim(input.payment_mode);
  record.ref_code = reference;
  record.client_name = Trim(input.client_name);
  record.client_phone = base::NormalizePhone(input.client_phone);
  record.prescriber_name = Trim(input.prescriber_name);
  record.notes = Trim(input.notes);
  record.created_at = platform::NowIsoSeconds();
  plan.today = platform::TodayIso();
  const std::string& today = plan.today;

  // Units already planned from each batch by earlier lines of this cart. A
  // product named on several lines is thus never planned twice from the same
  // units, and later lines see only what is really left.
  std::map<std::int64_t, std::int64_t> planned_from_batch;
  std::vector<TPlannedLine>& lines = plan.lines;
  lines.reserve(cart.size());
  bool sale_is_controlled = false;

  for (const TCartLineInput& cart_line : cart) {
    if (cart_line.qty < 1) return Refuse(code::kInvalidInput, "Item quantity must be at least 1.");
    if (cart_line.qty > kMaxQuantity)
      return Refuse(code::kInvalidInput, "Item quantity cannot be more than 1,000,000,000.");
    TPlannedLine line;
    TSaleItemDetail& item = line.item;
    std::string default_dosage;
    {
      TStatementUse product(d.Prepared(kProductSql));
      product->Bind("pid", cart_line.product_id);
      if (!product->Step()) return Refuse(code::kNotFound, "Selected item does not exist in inventory.");
      item.product_id = cart_line.product_id;
      item.sku_code = product->Text("sku_code");
      item.product_name = product->Text("product_name");
      item.unit_label = product->Text("unit_label");
      item.unit_price_kes = product->Real("sell_price_kes");
      item.tax_mode = product->Text("tax_mode");
      item.is_controlled = product->Int("is_controlled") != 0;
      item.is_dispensed = product->Int("is_dispensed") != 0;
      default_dosage = product->Text("default_dosage");
    }
    if (item.is_controlled) sale_is_controlled = true;
    // The registry keeps prices finite and below the ceiling; a price stored
    // before it did would make every total of the sale infinite.
    if (!(std::isfinite(item.unit_price_kes) && item.unit_price_kes <= kMaxAmountKES))
      return Refuse(code::kInvalidInput, "The selling price of \"" + item.product_name +
                                             "\" is not a valid amount. Correct it in the catalogue first.");

    // FEFO scan. Every row is visited so the usable count covers the whole
    // usable stock, not just what this line needed.
    std::int64_t still_needed = cart_line.qty;
    std::int64_t usable_in_store = 0;  // usable units before this sale
    std::int64_t usable_left = 0;      // usable units not yet planned by this cart
    std::int64_t unusable = 0;
    std::string first_unusable_batch;
    std::string first_unusable_expiry;
    bool noted_unusable = false;
    std::string summary;
    {
      TStatementUse batch(d.Prepared(kBatchesSql));
      batch->Bind("pid", cart_line.product_id);
      while (batch->Step()) {
        const std::int64_t remaining = batch->Int("qty_remaining");
        const bool usable = IsUsableBatch(batch->Text("status"), batch->Text("expiry_date"), today);
        if (!usable) {
          unusable += remaining;
          if (!noted_unusable) {
            noted_unusable = true;
            first_unusable_batch = batch->Text("batch_no");
            first_unusable_expiry = batch->Text("expiry_date");
          }
          continue;
        }
        const std::int64_t batch_id = batch->Int("id");
        std::int64_t& already = planned_from_batch[batch_id];
        const std::int64_t available = remaining - already;
        usable_in_store += remaining;
        if (available <= 0) continue;
        usable_left += available;
        if (still_needed <= 0) continue;
        const std::int64_t take = available < still_needed ? available : still_needed;
        TBatchTake t;
        t.batch_id = static_cast<std::int32_t>(batch_id);
        t.batch_no = batch->Text("batch_no");
        t.expiry_date = batch->Text("expiry_date");
        t.qty = static_cast<std::int32_t>(take);
        t.cost_price_kes = batch->Real("cost_price_kes");
        line.line_cost_kes += t.cost_price_kes * static_cast<double>(take);
        if (!summary.empty()) summary += ", ";
        summary += base::Format("%s (Exp %s) x%d", t.batch_no.c_str(), t.expiry_date.c_str(), t.qty);
        line.takes.push_back(std::move(t));
        already += take;
        still_needed -= take;
      }
    }
    if (still_needed > 0) {
      // The blocked-stock wording is kept for products whose whole shelf is
      // unusable; stock taken by earlier lines of this cart is reported as
      // insufficient with what is really left.
      if (usable_in_store == 0 && unusable > 0)
        return Refuse(code::kExpiredStock, "EXPIRED STOCK BLOCKED: \"" + item.product_name + "\" Batch " +
                                               first_unusable_batch + " expired on " + first_unusable_expiry +
                                               " and cannot be dispensed!");
      return Refuse(code::kInsufficientStock, "Insufficient unexpired stock for \"" + item.product_name +
                                                  "\": requested " + std::to_string(cart_line.qty) + ", only " +
                                                  std::to_string(usable_left) + " unexpired in stock.");
    }

    const std::string note = Trim(cart_line.dosage_note);
    // Directions belong to dispensed items only (no "use as directed" on toothpaste).
    if (item.is_dispensed) item.dosage_text = note.empty() ? default_dosage : note;
    item.qty = cart_line.qty;
    item.line_total_kes = static_cast<double>(cart_line.qty) * item.unit_price_kes;
    item.batches_used = summary;

    record.total_kes += item.line_total_kes;
    record.total_cost_kes += line.line_cost_kes;
    if (item.tax_mode == "VAT16") {
      const double net = item.line_total_kes / kVatDivisor;
      record.taxable_net_kes += net;
      record.vat16_kes += item.line_total_kes - net;
    } else {
      record.exempt_subtotal_kes += item.line_total_kes;
    }
    lines.push_back(std::move(line));
  }

  if (sale_is_controlled && (record.client_name.empty() || record.prescriber_name.empty()))
    return Refuse(code::kPrescriberRequired, "CONTROLLED / PRESCRIPTION GUARD: Please enter both " +
                                                 settings.client_singular + " Name and " + settings.prescriber_label +
                                                 " Name before dispensing controlled items.");
  plan.settings = std::move(settings);
  return plan;
}

base::TResult<TSaleReceiptRecord> WriteCheckout(TApotraxDB& db, TSalePlan plan) {
  TApotraxDB::TImpl& d = db.Impl();
  TSaleReceiptRecord& record = plan.record;
  std::vector<TPlannedLine>& lines = plan.lines;
  const base::TResult<> stored = d.RunWrite([&] {
    if (plan.sale_number <= 0) plan.sale_number = NextSaleNumber(db);
    ReserveReceiptNumber(db, plan.sale_number);
    {
      TStatementUse st(d.Prepared(kInsertSaleSql));
      st->Bind("id", plan.sale_number).Bind("rno", record.receipt_no).Bind("pm", record.payment_mode);
      if (record.ref_code.empty())
        st->BindNull("rf");
      else
        st->Bind("rf", record.ref_code);
      st->Bind("cn", record.client_name)
          .Bind("cp", record.client_phone)
          .Bind("pr", record.prescriber_name)
          .Bind("exm", record.exempt_subtotal_kes)
          .Bind("txn", record.taxable_net_kes)
          .Bind("vat", record.vat16_kes)
          .Bind("tot", record.total_kes)
          .Bind("cst", record.total_cost_kes)
          .Bind("nt", record.notes)
          .Bind("ts", record.created_at);
      st->Step();
    }
    {
      TStatementUse row(d.Prepared(kNewSaleIdSql));
      record.sale_id = row->Step() ? static_cast<std::int32_t>(row->Int("sid")) : 0;
    }
    for (const TPlannedLine& line : lines) {
      const TSaleItemDetail& item = line.item;
      for (const TBatchTake& take : line.takes) {
        TStatementUse st(d.Prepared(kDeductSql));
        st->Bind("tk", take.qty).Bind("bid", take.batch_id);
        st->Step();
      }
      {
        TStatementUse st(d.Prepared(kInsertItemSql));
        st->Bind("sid", record.sale_id)
            .Bind("pid", item.product_id)
            .Bind("sku", item.sku_code)
            .Bind("nm", item.product_name)
            .Bind("unt", item.unit_label)
            .Bind("qty", item.qty)
            .Bind("prc", item.unit_price_kes)
            .Bind("tot", item.line_total_kes)
            .Bind("cst", line.line_cost_kes)
            .Bind("tax", item.tax_mode)
            .Bind("bat", item.batches_used)
            .Bind("dos", item.dosage_text)
            .Bind("dsp", item.is_dispensed ? 1 : 0)
            .Bind("ctl", item.is_controlled ? 1 : 0);
        st->Step();
      }
      if (!item.is_controlled) continue;
      // Read after this line's deductions: the usable stock left once it is sold.
      std::int64_t balance = 0;
      {
        TStatementUse row(d.Prepared(BalanceSql()));
        row->Bind("pid", item.product_id).Bind("today", plan.today);
        if (row->Step()) balance = row->Int("rem");
      }
      TStatementUse st(d.Prepared(kInsertRegisterSql));
      st->Bind("sid", record.sale_id)
          .Bind("rno", record.receipt_no)
          .Bind("ts", record.created_at)
          .Bind("sku", item.sku_code)
          .Bind("nm", item.product_name)
          .Bind("bat", item.batches_used)
          .Bind("qty", item.qty)
          .Bind("cn", record.client_name)
          .Bind("cp", record.client_phone)
          .Bind("pr", record.prescriber_name)
          .Bind("bal", balance);
      st->Step();
    }
    // The sale for the tax authority's outbox, in the order sales happened.
    {
      TStatementUse st(d.Prepared(kOutboxSaleSql));
      st->Bind("r", record.receipt_no).Bind("a", record.total_kes).Bind("ts", record.created_at);
      st->Step();
    }
    // Last write of the sale: the key is kept only when everything above is.
    if (plan.idempotency) StoreSaleIdempotency(d, *plan.idempotency, record);
  });
  if (!stored) return stored.Refusal();

  for (TPlannedLine& line : lines) record.items.push_back(std::move(line.item));
  return std::move(record);
}

base::TResult<TSaleReceiptRecord> Checkout(TApotraxDB& db, const TCheckoutInput& input,
                                           TPharmacySettings* settings_used) {
  std::optional<TSaleReceiptRecord> sale;
  TPharmacySettings settings;
  const base::TResult<> done = db.Impl().RunCheckedWrite([&]() -> base::TResult<> {
    base::TResult<TSalePlan> plan = PlanCheckout(db, input);
    if (!plan) return plan.Refusal();
    settings = std::move(plan.Value().settings);  // the write does not need them
    base::TResult<TSaleReceiptRecord> written = WriteCheckout(db, std::move(plan.Value()));
    if (!written) return written.Refusal();
    sale = std::move(written.Value());
    return {};
  });
  if (!done) return done.Refusal();
  if (settings_used) *settings_used = std::move(settings);
  return std::move(*sale);
}

}  // namespace apotrax::store
