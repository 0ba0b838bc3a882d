// Adjustments, customer refunds and the tax outbox (see stock_moves.h).
#include "store/stock_moves.h"

#include <algorithm>
#include <map>
#include <regex>

#include "base/text.h"
#include "platform/clock.h"
#include "store/batch_rules.h"
#include "store/catalogue.h"
#include "store/db_impl.h"

namespace apotrax::store {
namespace {

using base::Refuse;
using base::Trim;
namespace code = base::refusal;

// The id column is left out, so the database assigns it; ListOutbox pages by that id.
constexpr const char* kOutboxInsertSql =
    "INSERT INTO tax_outbox (kind, reference, product_id, batch_id, qty_change, amount_kes, created_at) VALUES (:k, "
    ":r, :p, :b, :q, :a, :ts);";
// The join brings in the SKU and the controlled flag, which decide whether AdjustBatch has to
// write a register row.
constexpr const char* kBatchSql =
    "SELECT b.*, p.product_name, p.sku_code, p.is_controlled FROM stock_batches b JOIN products p ON p.id = "
    "b.product_id WHERE b.id = :b;";
// Sets an absolute quantity, as an adjustment states what the batch holds. Refunds use kAddQtySql
// instead, which adds to whatever is there.
constexpr const char* kSetQtySql = "UPDATE stock_batches SET qty_remaining = :q WHERE id = :b;";
constexpr const char* kInsertAdjustmentSql =
    "INSERT INTO stock_adjustments (batch_id, product_id, qty_before, qty_after, reason, note, source, actor, "
    "created_at) VALUES (:b, :p, :before, :after, :r, :n, :s, :a, :ts);";
// Gives the rowid of the latest insert into any table on this connection.
constexpr const char* kLastIdSql = "SELECT last_insert_rowid() AS id;";
constexpr const char* kInsertMovementSql =
    "INSERT INTO controlled_movements (moved_at, kind, reference, product_id, sku_code, product_name, batch_no, "
    "qty_change, balance_after, actor, note) VALUES (:ts, :k, :r, :p, :sku, :nm, :bn, :q, :bal, :a, :n);";

// Call this straight after the insert whose id is wanted. A register, outbox or line insert in
// between would make it return the wrong row's id.
std::int64_t LastId(TApotraxDB::TImpl& d) {
  TStatementUse row(d.Prepared(kLastIdSql));
  return row->Step() ? row->Int("id") : 0;
}

// The usable units of a product: the balance the register carries.
std::int64_t UsableBalance(TApotraxDB::TImpl& d, std::int32_t product_id) {
  // The text is built once and kept. The fragment from UsableBatchSql refers to :today, which is
  // bound anew on each call, so the kept text does not freeze the date. COALESCE turns the NULL
  // sum of a product without matching batches into 0.
  static const std::string sql =
      "SELECT COALESCE(SUM(qty_remaining),0) AS rem FROM stock_batches WHERE product_id = "
      ":pid AND " +
      UsableBatchSql("") + ";";
  TStatementUse row(d.Prepared(sql));
  row->Bind("pid", product_id).Bind("today", platform::TodayIso());
  return row->Step() ? row->Int("rem") : 0;
}

// Callers fill this with a brace list, by position. Most fields are strings, so a field added or
// moved in the middle could shift values into the wrong columns and still compile.
struct TMovement {
  std::string kind;
  std::string reference;
  std::int32_t product_id = 0;
  std::string sku_code;
  std::string product_name;
  std::string batch_no;
  // Signed: negative when units leave a batch, positive when they come in.
  std::int64_t qty_change = 0;
  std::string actor;
  std::string note;
  std::string at;
};

// A register row for a controlled product, with the balance after the move.
void WriteRegisterMovement(TApotraxDB::TImpl& d, const TMovement& m) {
  // The balance is read from the batches as they are at this moment, so the caller has to update
  // the quantities first. Called earlier, it would record the balance before the move.
  const std::int64_t balance = UsableBalance(d, m.product_id);
  TStatementUse st(d.Prepared(kInsertMovementSql));
  st->Bind("ts", m.at)
      .Bind("k", m.kind)
      .Bind("r", m.reference)
      .Bind("p", m.product_id)
      .Bind("sku", m.sku_code)
      .Bind("nm", m.product_name)
      .Bind("bn", m.batch_no)
      .Bind("q", m.qty_change)
      .Bind("bal", balance)
      .Bind("a", m.actor)
      .Bind("n", m.note);
  st->Step();
}

// The product name and batch number come from the joins in ListAdjustments, not from the
// adjustment's own table, so a query feeding this function has to select them as well.
TAdjustment AdjustmentFromRow(const TQueryResult& row) {
  TAdjustment a;
  a.id = row.Int("id");
  a.batch_id = static_cast<std::int32_t>(row.Int("batch_id"));
  a.product_id = static_cast<std::int32_t>(row.Int("product_id"));
  a.product_name = row.Text("product_name");
  a.batch_no = row.Text("batch_no");
  a.qty_before = row.Int("qty_before");
  a.qty_after = row.Int("qty_after");
  a.reason = row.Text("reason");
  a.note = row.Text("note");
  a.source = row.Text("source");
  a.actor = row.Text("actor");
  a.created_at = row.Text("created_at");
  return a;
}

}  // namespace

// ---- Outbox ----

void AppendOutbox(TApotraxDB& db, const TOutboxRow& row) {
  // The row's id is ignored, which is why callers pass 0. AdjustBatch and RefundSale call this
  // inside their own write, so that the stock change and its outbox row belong together.
  TStatementUse st(db.Impl().Prepared(kOutboxInsertSql));
  st->Bind("k", row.kind)
      .Bind("r", row.reference)
      .Bind("p", row.product_id)
      .Bind("b", row.batch_id)
      .Bind("q", row.qty_change)
      .Bind("a", row.amount_kes)
      .Bind("ts", row.created_at.empty() ? platform::NowIsoSeconds() : row.created_at);
  st->Step();
}

// A reader pages by passing the last id it has seen: after 40 with a limit of 10, it gets the ten
// lowest ids above 40. Ids may have gaps, so the next call must use the last id returned and not
// add the limit.
std::vector<TOutboxRow> ListOutbox(TApotraxDB& db, std::int64_t after_id, int limit) {
  std::vector<TOutboxRow> rows;
  const std::string after = std::to_string(after_id);
  // SQLite takes a negative LIMIT as no limit at all, so a negative value is raised to 0 and
  // yields an empty list.
  const std::string count = std::to_string(std::max(limit, 0));
  for (auto r = db.OpenQuery(
           "SELECT * FROM tax_outbox WHERE id > CAST(:after AS INTEGER) ORDER BY id ASC LIMIT CAST(:n AS INTEGER);",
           {{"after", after}, {"n", count}});
       !r->Eof(); r->Next()) {
    rows.push_back({r->Int("id"), r->Text("kind"), r->Text("reference"),
                    static_cast<std::int32_t>(r->Int("product_id")), static_cast<std::int32_t>(r->Int("batch_id")),
                    r->Int("qty_change"), r->Real("amount_kes"), r->Text("created_at")});
  }
  return rows;
}

// ---- Adjustments ----

std::string NormalizeAdjustmentReason(const std::string& reason) {
  std::string key;
  // Case and separators are evened out before the lookup: "Theft or loss" becomes THEFT_OR_LOSS
  // and "theft/loss" becomes THEFT_LOSS. Each separator gives one underscore, so a doubled space
  // inside the text finds no match.
  for (char c : base::UpperAscii(Trim(reason))) key += (c == ' ' || c == '-' || c == '/') ? '_' : c;
  // Several spellings lead to one stored code. Every stored code is also a key, so passing a code
  // that was already normalised gives it back unchanged; a new code needs its own entry for that
  // to hold.
  static const std::map<std::string, std::string> kReasons = {{"COUNT_CORRECTION", "COUNT_CORRECTION"},
                                                              {"DAMAGED", "DAMAGED"},
                                                              {"EXPIRED", "EXPIRED"},
                                                              {"THEFT_OR_LOSS", "THEFT_LOSS"},
                                                              {"THEFT_LOSS", "THEFT_LOSS"},
                                                              {"THEFT", "THEFT_LOSS"},
                                                              {"LOSS", "THEFT_LOSS"},
                                                              {"DONATION", "DONATION"},
                                                              {"OTHER", "OTHER"}};
  const auto found = kReasons.find(key);
  // An empty result means the reason is not known. AdjustBatch and CloseCount both test for it, so
  // it must not be used as a real code.
  return found == kReasons.end() ? std::string() : found->second;
}

// Sets a batch to a given quantity and leaves the full trail: the adjustment, a register row if
// the product is controlled, and an outbox row. Manual changes, stock counts and disposals differ
// here only in their input.
base::TResult<TAdjustment> AdjustBatch(TApotraxDB& db, const TAdjustmentInput& input) {
  const std::string reason = NormalizeAdjustmentReason(input.reason);
  if (reason.empty())
    return Refuse(code::kInvalidInput,
                  "Choose a reason for the adjustment: count correction, damaged, expired, theft or loss, donation or "
                  "other.");
  const std::string note = Trim(input.note);
  // "Other" says nothing by itself, so it needs a note. The remaining reasons may go without one.
  if (reason == "OTHER" && note.empty())
    return Refuse(code::kInvalidInput, "Describe the reason in the note when the reason is \"other\".");
  if (input.new_qty < 0) return Refuse(code::kInvalidInput, "Stock cannot go below 0.");
  if (input.new_qty > kMaxQuantity)
    return Refuse(code::kInvalidInput, "A batch cannot hold more than 1,000,000,000 units.");

  TApotraxDB::TImpl& d = db.Impl();
  TAdjustment adjustment;
  const base::TResult<> done = d.RunCheckedWrite([&]() -> base::TResult<> {
    bool controlled = false;
    std::string sku;
    {
      TStatementUse b(d.Prepared(kBatchSql));
      b->Bind("b", input.batch_id);
      // The batch is read inside the write, so qty_before is the quantity this change really
      // starts from, even when the caller looked at the batch earlier.
      if (!b->Step()) return Refuse(code::kNotFound, "That batch does not exist.");
      adjustment.batch_id = input.batch_id;
      adjustment.product_id = static_cast<std::int32_t>(b->Int("product_id"));
      adjustment.product_name = b->Text("product_name");
      adjustment.batch_no = b->Text("batch_no");
      adjustment.qty_before = b->Int("qty_remaining");
      controlled = b->Int("is_controlled") != 0;
      sku = b->Text("sku_code");
    }
    // A change of 0 would leave empty rows in the adjustments, the register and the outbox.
    // Callers that may reach the same quantity have to skip the call themselves, as CloseCount
    // does.
    if (adjustment.qty_before == input.new_qty)
      return Refuse(code::kInvalidInput, "Batch " + adjustment.batch_no + " already holds " +
                                             std::to_string(input.new_qty) + " units: nothing to adjust.");
    adjustment.qty_after = input.new_qty;
    adjustment.reason = reason;
    adjustment.note = note;
    // Counts pass "COUNT" and disposals "DISPOSAL"; without a source the change is taken as made
    // by hand.
    adjustment.source = input.source.empty() ? "MANUAL" : input.source;
    adjustment.actor = Trim(input.actor);
    adjustment.created_at = platform::NowIsoSeconds();
    {
      // The quantity has to change before WriteRegisterMovement runs, because the register's
      // balance is summed from the batches.
      TStatementUse st(d.Prepared(kSetQtySql));
      st->Bind("q", adjustment.qty_after).Bind("b", adjustment.batch_id);
      st->Step();
    }
    {
      TStatementUse st(d.Prepared(kInsertAdjustmentSql));
      st->Bind("b", adjustment.batch_id)
          .Bind("p", adjustment.product_id)
          .Bind("before", adjustment.qty_before)
          .Bind("after", adjustment.qty_after)
          .Bind("r", adjustment.reason)
          .Bind("n", adjustment.note)
          .Bind("s", adjustment.source)
          .Bind("a", adjustment.actor)
          .Bind("ts", adjustment.created_at);
      st->Step();
    }
    // Taken before the register and outbox inserts below, which would change the last rowid. The
    // number also forms the reference that ties those rows to this adjustment: id 57 gives
    // "ADJ-57".
    adjustment.id = LastId(d);
    const std::string reference = "ADJ-" + std::to_string(adjustment.id);
    // From 10 units to 7 the change is -3, and from 7 to 10 it is 3.
    const std::int64_t change = adjustment.qty_after - adjustment.qty_before;
    if (controlled)
      WriteRegisterMovement(
          d, {"ADJUSTMENT", reference, adjustment.product_id, sku, adjustment.product_name, adjustment.batch_no, change,
              adjustment.actor, reason + (note.empty() ? "" : ": " + note), adjustment.created_at});
    // Written for every adjustment, controlled or not. The amount is 0 because no money changes
    // hands.
    AppendOutbox(
        db, {0, "ADJUSTMENT", reference, adjustment.product_id, adjustment.batch_id, change, 0, adjustment.created_at});
    return {};
  });
  if (!done) return done.Refusal();
  return adjustment;
}

std::vector<TAdjustment> ListAdjustments(TApotraxDB& db, int limit) {
  std::vector<TAdjustment> list;
  const std::string count = std::to_string(std::max(limit, 0));
  // Newest first. The left joins keep an adjustment in the list even if its product or batch row
  // no longer exists.
  for (auto r = db.OpenQuery(
           "SELECT a.*, p.product_name, b.batch_no FROM stock_adjustments a LEFT JOIN products p ON p.id = "
           "a.product_id LEFT JOIN stock_batches b ON b.id = a.batch_id ORDER BY a.id DESC LIMIT CAST(:n AS INTEGER);",
           {{"n", count}});
       !r->Eof(); r->Next())
    list.push_back(AdjustmentFromRow(*r));
  return list;
}

// ---- Refunds ----

namespace {

constexpr const char* kNextRefundSql = "SELECT COALESCE(MAX(id), 0) + 1 AS nxt FROM customer_refunds;";
// Groups by the batch the units were sold from, not the one they went to. Units returned unfit
// therefore still use up what can be refunded against their original batch.
constexpr const char* kRefundedSql =
    "SELECT l.batch_id, SUM(l.qty) AS q FROM customer_refund_lines l JOIN customer_refunds r ON r.id = l.refund_id "
    "WHERE r.sale_id = :s AND l.product_id = :p GROUP BY l.batch_id;";
constexpr const char* kBatchByNoSql = "SELECT * FROM stock_batches WHERE product_id = :p AND batch_no = :bn;";
// Adds in SQL rather than writing back a quantity read earlier.
constexpr const char* kAddQtySql = "UPDATE stock_batches SET qty_remaining = qty_remaining + :q WHERE id = :b;";
constexpr const char* kInsertQuarantineSql =
    "INSERT INTO stock_batches (product_id, batch_no, expiry_date, supplier_name, cost_price_kes, qty_received, "
    "qty_remaining, status, received_at) VALUES (:p, :bn, :exp, :sup, :cost, 0, :q, 'QUARANTINED', :ts);";
constexpr const char* kInsertRefundSql =
    "INSERT INTO customer_refunds (credit_note_no, sale_id, receipt_no, reason, refund_mode, refund_ref, total_kes, "
    "actor, created_at) VALUES (:cn, :s, :rno, :r, :m, :ref, :tot, :a, :ts);";
// batch_id is the batch the units were sold from and to_batch_id the one they went into; the two
// differ for unfit units.
constexpr const char* kInsertRefundLineSql =
    "INSERT INTO customer_refund_lines (refund_id, product_id, sku_code, product_name, batch_id, batch_no, "
    "to_batch_id, qty, unit_price_kes, line_total_kes, unfit, is_controlled) VALUES (:rid, :p, :sku, :nm, :b, :bn, "
    ":to, :q, :prc, :tot, :u, :c);";
// Refund keys are kept as long as sale keys (30 days): long enough for any
// counter to retry a refund whose answer was lost. An expired key is not
// found; expired keys are deleted by the periodic key expiry
// (PruneExpiredKeys), never on the refund's own path.
constexpr int kRefundKeyKeepDays = 30;
// The cutoff is part of the lookup, so an expired key counts as absent even while its row still
// exists.
constexpr const char* kFindKeySql =
    "SELECT body_digest, credit_note_no FROM refund_idempotency WHERE idem_key = :k AND created_at >= :cut;";
// The lookup ran under the same lock and found no live key of this name, so a
// row still holding it has expired and is replaced.
constexpr const char* kInsertKeySql =
    "INSERT OR REPLACE INTO refund_idempotency (idem_key, body_digest, refund_id, credit_note_no, created_at) VALUES "
    "(:k, :d, "
    ":rid, :cn, :ts);";

// "yyyy-mm-dd hh:nn:ss" of the engine clock kRefundKeyKeepDays ago; compares
// as text with the stored refund times.
std::string RefundKeyCutoff() {
  const platform::TLocalTime now = platform::NowLocal();
  // Goes back by calendar days and keeps the time of day: 2027-03-31 14:05:09 gives 2027-03-01
  // 14:05:09. substr(10) cuts the date off the formatted time and leaves the space and the clock
  // part.
  const base::TIsoDate day = base::AddDays(base::TIsoDate{now.year, now.month, now.day}, -kRefundKeyKeepDays);
  return base::FormatIsoDate(day) + platform::FormatIsoSeconds(now).substr(10);
}

// What a sold line took from each batch, from its stored summary
// "B1 (Exp 2027-01-31) x3, B2 (Exp 2027-02-28) x1". A batch number may hold
// ", ", so a piece that does not end in the pattern joins the next one.
struct TSoldTake {
  std::string batch_no;
  std::int64_t qty = 0;
};
// For the summary "A, 7 (Exp 2027-01-31) x2" the first piece "A" does not match and waits in
// pending; joined with the next piece it matches, and gives batch "A, 7" with 2 units. Text left
// in pending at the end is dropped.
std::vector<TSoldTake> ParseBatchesUsed(const std::string& summary) {
  // Compiled once, as building a std::regex is costly. The anchors make a piece match as a whole,
  // and the groups catch the batch number and the units.
  static const std::regex kTake(R"(^(.*) \(Exp [^)]*\) x(\d+)$)");
  std::vector<TSoldTake> takes;
  std::string pending;
  std::size_t start = 0;
  // With <= an empty summary still makes one pass; its empty piece does not match, so the result
  // is empty.
  while (start <= summary.size()) {
    std::size_t comma = summary.find(", ", start);
    const std::string piece = summary.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    pending = pending.empty() ? piece : pending + ", " + piece;
    std::smatch m;
    if (std::regex_match(pending, m, kTake)) {
      takes.push_back({m[1].str(), std::stoll(m[2].str())});
      pending.clear();
    }
    if (comma == std::string::npos) break;
    start = comma + 2;
  }
  return takes;
}

// Holds copies of the columns, so the statement behind FindBatch is finished with before the
// caller updates the same table.
struct TBatchRow {
  std::int32_t id = 0;
  std::string batch_no;
  std::string expiry_date;
  std::string supplier_name;
  double cost = 0;
  std::string status;
};

// Sale summaries name batches by number, not by id, so this is the way back from a sold unit to
// its batch row. It returns nothing if the product has no batch of that number.
std::optional<TBatchRow> FindBatch(TApotraxDB::TImpl& d, std::int32_t product_id, const std::string& batch_no) {
  TStatementUse b(d.Prepared(kBatchByNoSql));
  b->Bind("p", product_id).Bind("bn", batch_no);
  if (!b->Step()) return std::nullopt;
  return TBatchRow{static_cast<std::int32_t>(b->Int("id")),
                   b->Text("batch_no"),
                   b->Text("expiry_date"),
                   b->Text("supplier_name"),
                   b->Real("cost_price_kes"),
                   b->Text("status")};
}

// The quarantined batch that holds units of `origin` returned unfit to sell;
// made on first use with no units received, so the batch's own arithmetic
// shows every unit in it came back from a customer.
std::int32_t QuarantineBatchFor(TApotraxDB::TImpl& d, std::int32_t product_id, const TBatchRow& origin,
                                std::int64_t qty, const std::string& at) {
  // The name is derived from the original batch, so a later unfit return from "B1" finds
  // "B1-UNFIT" again and adds to it. Changing the suffix would start a second quarantine batch
  // beside the old one.
  const std::string name = origin.batch_no + "-UNFIT";
  if (auto existing = FindBatch(d, product_id, name)) {
    // The status is set again along with the quantity, so that returned units stay out of sale
    // even if the batch's status was changed in the meantime.
    TStatementUse st(d.Prepared(
        "UPDATE stock_batches SET qty_remaining = qty_remaining + :q, status = 'QUARANTINED' WHERE id = :b;"));
    st->Bind("q", qty).Bind("b", existing->id);
    st->Step();
    return existing->id;
  }
  // Expiry, supplier and cost are carried over from the original batch, so a later disposal values
  // these units at the cost they were bought for.
  TStatementUse st(d.Prepared(kInsertQuarantineSql));
  st->Bind("p", product_id)
      .Bind("bn", name)
      .Bind("exp", origin.expiry_date)
      .Bind("sup", origin.supplier_name)
      .Bind("cost", origin.cost)
      .Bind("q", qty)
      .Bind("ts", at);
  st->Step();
  return static_cast<std::int32_t>(LastId(d));
}

// One product of the sale: what was sold, from which batches, at what price.
struct TSoldProduct {
  std::int32_t product_id = 0;
  std::string sku_code;
  std::string product_name;
  double unit_price_kes = 0;
  bool is_controlled = false;
  std::int64_t sold = 0;
  // RefundSale walks this list backwards, so its order decides which batch gets units back first.
  std::vector<TSoldTake> takes;  // summed per batch number, in the order sold
};

}  // namespace

// The number follows the next refund id: id 42 in 2027 gives "CRN-2027-0042". The counter does not
// restart with the year, and ids above 9999 simply print longer. Nothing is reserved: two calls
// without a refund stored in between give the same number, so RefundSale calls this inside its
// write.
std::string NextCreditNoteNo(TApotraxDB& db) {
  std::int64_t next = 1;
  {
    TStatementUse row(db.Impl().Prepared(kNextRefundSql));
    if (row->Step()) next = row->Int("nxt");
  }
  return base::Format("CRN-%04d-%.4lld", platform::NowLocal().year, static_cast<long long>(next));
}

// Returns the digest stored with the key as well as the credit note, so that a caller can tell a
// repeat of the same request from another one under the same key.
std::optional<TStoredRefundKey> FindRefundIdempotency(TApotraxDB& db, const std::string& key) {
  TStatementUse st(db.Impl().Prepared(kFindKeySql));
  st->Bind("k", key).Bind("cut", RefundKeyCutoff());
  if (!st->Step()) return std::nullopt;
  return TStoredRefundKey{st->Text("body_digest"), st->Text("credit_note_no")};
}

// Shows what can still be refunded on a receipt. Sale lines of the same product are merged into
// one, because earlier refunds are summed per product and could not be split between lines.
std::optional<TRefundableSale> LoadRefundable(TApotraxDB& db, const std::string& receipt_no) {
  const std::optional<TSaleReceiptRecord> sale = LoadSaleByReceipt(db, receipt_no);
  if (!sale) return std::nullopt;
  TRefundableSale out{sale->receipt_no, sale->client_name, sale->created_at, {}};
  for (const TSaleItemDetail& item : sale->items) {
    auto it = std::find_if(out.lines.begin(), out.lines.end(),
                           [&](const TRefundableLine& l) { return l.product_id == item.product_id; });
    if (it == out.lines.end()) {
      out.lines.push_back({item.product_id, item.product_name, item.unit_price_kes, item.is_controlled, 0, 0});
      // push_back may move the vector's storage and leave the old iterator invalid, so it is taken
      // again.
      it = out.lines.end() - 1;
    }
    it->sold += item.qty;
  }
  for (TRefundableLine& line : out.lines) {
    TStatementUse st(db.Impl().Prepared(kRefundedSql));
    // The query gives one row per batch, and the rows are added up to a total for the product.
    st->Bind("s", sale->sale_id).Bind("p", line.product_id);
    while (st->Step()) line.refunded += st->Int("q");
  }
  return out;
}

// Takes back all or part of a sale. It first works out what is left to refund, then checks the
// request, returns the units to batches, and last writes the refund with its register, outbox and
// key rows. An empty list of lines asks for everything left.
base::TResult<TRefundRecord> RefundSale(TApotraxDB& db, const TRefundInput& input) {
  TRefundRecord refund;
  refund.reason = Trim(input.reason);
  refund.refund_mode = Trim(input.refund_mode);
  refund.refund_ref = base::UpperAscii(Trim(input.refund_ref));
  refund.actor = Trim(input.actor);
  if (refund.reason.empty()) return Refuse(code::kInvalidInput, "Give the reason for the refund.");
  if (refund.refund_mode.empty()) refund.refund_mode = "Cash";
  // Any mode containing "cash" in any case goes without a reference. An empty mode has just become
  // "Cash", so it passes too.
  if (base::UpperAscii(refund.refund_mode).find("CASH") == std::string::npos && refund.refund_ref.empty())
    return Refuse(code::kMissingReference, "Enter the reference of the money refund (for M-Pesa, the reversal code).");
  // Without this, a negative line could offset a positive one in the totals per product checked
  // further down.
  for (const TRefundLineInput& line : input.lines)
    if (line.qty < 1) return Refuse(code::kInvalidInput, "Each refunded quantity must be at least 1.");

  TApotraxDB::TImpl& d = db.Impl();
  const base::TResult<> done = d.RunCheckedWrite([&]() -> base::TResult<> {
    // The sale and its earlier refunds are read inside the write, so the limits below are worked
    // out in the same step that uses them up.
    const std::optional<TSaleReceiptRecord> sale = LoadSaleByReceipt(db, input.receipt_no);
    if (!sale) return Refuse(code::kNotFound, "Receipt \"" + Trim(input.receipt_no) + "\" was not found.");
    refund.sale_id = sale->sale_id;
    refund.receipt_no = sale->receipt_no;
    refund.client_name = sale->client_name;

    // What each product of the sale sold, from which batches.
    std::vector<TSoldProduct> products;
    for (const TSaleItemDetail& item : sale->items) {
      auto it = std::find_if(products.begin(), products.end(),
                             [&](const TSoldProduct& p) { return p.product_id == item.product_id; });
      if (it == products.end()) {
        products.push_back(
            {item.product_id, item.sku_code, item.product_name, item.unit_price_kes, item.is_controlled, 0, {}});
        it = products.end() - 1;
      }
      it->sold += item.qty;
      for (TSoldTake& take : ParseBatchesUsed(item.batches_used)) {
        // Takes of one batch must be merged, because earlier refunds are known only per batch.
        // With B1 x3 and B1 x2 kept apart and 4 units already refunded, the room would come out as
        // -1 and -2; merged, it is 5 - 4 = 1.
        auto same = std::find_if(it->takes.begin(), it->takes.end(),
                                 [&](const TSoldTake& t) { return t.batch_no == take.batch_no; });
        if (same == it->takes.end())
          it->takes.push_back(std::move(take));
        else
          same->qty += take.qty;
      }
    }

    // What is still refundable per product and batch.
    std::map<std::int32_t, std::map<std::int32_t, std::int64_t>> refunded;  // product -> batch id -> units
    // Summed over all products of the sale: 5 sold with 2 refunded and 1 sold with 1 refunded
    // leave 3. At 0 there is nothing to give back, and the refusal carries its own code so that a
    // caller can tell it from a bad request.
    std::int64_t left_on_sale = 0;
    for (const TSoldProduct& p : products) {
      TStatementUse st(d.Prepared(kRefundedSql));
      st->Bind("s", refund.sale_id).Bind("p", p.product_id);
      std::int64_t total = 0;
      while (st->Step()) {
        refunded[p.product_id][static_cast<std::int32_t>(st->Int("batch_id"))] = st->Int("q");
        total += st->Int("q");
      }
      left_on_sale += p.sold - total;
    }
    if (left_on_sale <= 0)
      return Refuse(kAlreadyRefundedCode, "Receipt " + refund.receipt_no + " was already refunded in full.");

    // The lines asked for, or everything still refundable.
    std::vector<TRefundLineInput> wanted = input.lines;
    // Products already refunded in full are left out, and the rest are taken as fit to sell, so
    // they go back to their own batches.
    if (wanted.empty()) {
      for (const TSoldProduct& p : products) {
        std::int64_t back = 0;
        for (const auto& [batch, qty] : refunded[p.product_id]) back += qty;
        if (p.sold > back) wanted.push_back({p.product_id, static_cast<std::int32_t>(p.sold - back), false});
      }
    }
    // A product named on several lines is checked against its total.
    std::map<std::int32_t, std::int64_t> asked;
    // Two lines of 2 units each would both pass against 3 units left, but together they ask for 4
    // and are refused. One product can be on two lines when part of it comes back unfit.
    for (const TRefundLineInput& line : wanted) asked[line.product_id] += line.qty;
    for (const auto& [product_id, qty] : asked) {
      const std::int32_t wanted_id = product_id;  // clang before 16 cannot capture a structured binding
      auto p = std::find_if(products.begin(), products.end(),
                            [wanted_id](const TSoldProduct& s) { return s.product_id == wanted_id; });
      if (p == products.end()) return Refuse(code::kNotFound, "That item is not on receipt " + refund.receipt_no + ".");
      std::int64_t back = 0;
      for (const auto& [batch, units] : refunded[product_id]) back += units;
      if (qty > p->sold - back)
        return Refuse(kRefundExceedsSaleCode, "Only " + std::to_string(p->sold - back) + " of \"" + p->product_name +
                                                  "\" can be refunded on receipt " + refund.receipt_no + " (" +
                                                  std::to_string(p->sold) + " sold, " + std::to_string(back) +
                                                  " refunded before).");
    }

    // Number and time are fixed once here, so that the refund, its register rows, its outbox rows
    // and its key all carry the same values.
    refund.credit_note_no = NextCreditNoteNo(db);
    refund.created_at = platform::NowIsoSeconds();
    // Lines first in memory: each unit goes back to a batch it was sold from,
    // the batch sold last first.
    for (const TRefundLineInput& line : wanted) {
      // The search cannot come up empty: the check above refused any product that is not on the
      // receipt.
      const TSoldProduct& p = *std::find_if(products.begin(), products.end(),
                                            [&](const TSoldProduct& s) { return s.product_id == line.product_id; });
      std::int64_t still = line.qty;
      // For a sale of B1 x3 and then B2 x1, a refund of 2 puts 1 unit back into B2 and 1 into B1.
      // One requested line can thus become several refund lines.
      for (auto take = p.takes.rbegin(); take != p.takes.rend() && still > 0; ++take) {
        const std::optional<TBatchRow> batch = FindBatch(d, p.product_id, take->batch_no);
        // A batch that is gone cannot take units back. The loop tries the others, and whatever
        // finds no place is refused below.
        if (!batch) continue;
        // A reference into the map, so the units placed here also count for later lines of this
        // request. Otherwise a fit and an unfit line for one product could both use the same room.
        std::int64_t& back = refunded[p.product_id][batch->id];
        const std::int64_t room = take->qty - back;
        if (room <= 0) continue;
        const std::int64_t qty = std::min(room, still);
        back += qty;
        still -= qty;
        TRefundLine out;
        out.product_id = p.product_id;
        out.sku_code = p.sku_code;
        out.product_name = p.product_name;
        out.batch_id = batch->id;
        out.batch_no = batch->batch_no;
        out.qty = static_cast<std::int32_t>(qty);
        out.unit_price_kes = p.unit_price_kes;
        out.line_total_kes = p.unit_price_kes * static_cast<double>(qty);
        out.unfit = line.unfit;
        out.is_controlled = p.is_controlled;
        // Unfit units go into the quarantine batch and the original batch's quantity stays as it
        // is. batch_id still names the original, which is what kRefundedSql counts by.
        if (line.unfit) {
          out.to_batch_id = QuarantineBatchFor(d, p.product_id, *batch, qty, refund.created_at);
        } else {
          TStatementUse st(d.Prepared(kAddQtySql));
          st->Bind("q", qty).Bind("b", batch->id);
          st->Step();
          out.to_batch_id = batch->id;
        }
        refund.total_kes += out.line_total_kes;
        refund.lines.push_back(std::move(out));
      }
      // Some units may already have been added to batches by now, so this refusal relies on
      // RunCheckedWrite to undo the updates made so far.
      if (still > 0)
        return Refuse(code::kNotFound, "The batches \"" + p.product_name + "\" was sold from on receipt " +
                                           refund.receipt_no + " are no longer in the store.");
    }

    {
      // Stored only now because the total is the sum of the lines built above.
      TStatementUse st(d.Prepared(kInsertRefundSql));
      st->Bind("cn", refund.credit_note_no)
          .Bind("s", refund.sale_id)
          .Bind("rno", refund.receipt_no)
          .Bind("r", refund.reason)
          .Bind("m", refund.refund_mode)
          .Bind("ref", refund.refund_ref)
          .Bind("tot", refund.total_kes)
          .Bind("a", refund.actor)
          .Bind("ts", refund.created_at);
      st->Step();
    }
    // Read before the line inserts, which need this id and would replace the last rowid.
    refund.id = LastId(d);
    for (const TRefundLine& line : refund.lines) {
      {
        TStatementUse st(d.Prepared(kInsertRefundLineSql));
        st->Bind("rid", refund.id)
            .Bind("p", line.product_id)
            .Bind("sku", line.sku_code)
            .Bind("nm", line.product_name)
            .Bind("b", line.batch_id)
            .Bind("bn", line.batch_no)
            .Bind("to", line.to_batch_id)
            .Bind("q", line.qty)
            .Bind("prc", line.unit_price_kes)
            .Bind("tot", line.line_total_kes)
            .Bind("u", line.unfit ? 1 : 0)
            .Bind("c", line.is_controlled ? 1 : 0);
        st->Step();
      }
      // The quantities were already updated in the loop above, as the register's balance requires.
      // The row names the batch the units were sold from, and its kind shows whether they came
      // back fit.
      if (line.is_controlled)
        WriteRegisterMovement(
            d, {line.unfit ? "REFUND_UNFIT" : "REFUND", refund.credit_note_no, line.product_id, line.sku_code,
                line.product_name, line.batch_no, line.qty, refund.actor,
                "Returned on receipt " + refund.receipt_no + (line.unfit ? ", unfit to sell: quarantined" : ""),
                refund.created_at});
      // Unlike the register row, this one names the batch the units went into, with a positive
      // quantity and the money for the line.
      AppendOutbox(db, {0, "REFUND", refund.credit_note_no, line.product_id, line.to_batch_id, line.qty,
                        line.line_total_kes, refund.created_at});
    }
    // One closing row for the whole credit note, after its lines. Product, batch and quantity are
    // 0 because it stands for the total only.
    AppendOutbox(db, {0, "CREDIT_NOTE", refund.credit_note_no, 0, 0, 0, refund.total_kes, refund.created_at});
    // The key is stored in the same write as the refund, so that a retry finds either both or
    // neither. A refused refund does not reach this point and leaves its key free for another try.
    if (input.idempotency) {
      TStatementUse st(d.Prepared(kInsertKeySql));
      st->Bind("k", input.idempotency->key)
          .Bind("d", input.idempotency->digest)
          .Bind("rid", refund.id)
          .Bind("cn", refund.credit_note_no)
          .Bind("ts", refund.created_at);
      st->Step();
    }
    return {};
  });
  if (!done) return done.Refusal();
  return refund;
}

namespace {

// Needs refund.id to be set and appends to refund.lines, so it has to be called once on a record
// that has no lines yet.
void LoadRefundLines(TApotraxDB& db, TRefundRecord& refund) {
  const std::string id = std::to_string(refund.id);
  for (auto r = db.OpenQuery("SELECT * FROM customer_refund_lines WHERE refund_id = CAST(:id AS INTEGER) ORDER BY id;",
                             {{"id", id}});
       !r->Eof(); r->Next()) {
    TRefundLine line;
    line.product_id = static_cast<std::int32_t>(r->Int("product_id"));
    line.sku_code = r->Text("sku_code");
    line.product_name = r->Text("product_name");
    line.batch_id = static_cast<std::int32_t>(r->Int("batch_id"));
    line.batch_no = r->Text("batch_no");
    line.to_batch_id = static_cast<std::int32_t>(r->Int("to_batch_id"));
    line.qty = static_cast<std::int32_t>(r->Int("qty"));
    line.unit_price_kes = r->Real("unit_price_kes");
    line.line_total_kes = r->Real("line_total_kes");
    line.unfit = r->Int("unfit") != 0;
    line.is_controlled = r->Int("is_controlled") != 0;
    refund.lines.push_back(std::move(line));
  }
}

// Fills the header only; the lines come from LoadRefundLines. client_name is not a column of the
// refund table, so the row has to come from kRefundSelect.
TRefundRecord RefundFromRow(const TQueryResult& r) {
  TRefundRecord refund;
  refund.id = r.Int("id");
  refund.credit_note_no = r.Text("credit_note_no");
  refund.sale_id = static_cast<std::int32_t>(r.Int("sale_id"));
  refund.receipt_no = r.Text("receipt_no");
  refund.client_name = r.Text("client_name");
  refund.reason = r.Text("reason");
  refund.refund_mode = r.Text("refund_mode");
  refund.refund_ref = r.Text("refund_ref");
  refund.total_kes = r.Real("total_kes");
  refund.actor = r.Text("actor");
  refund.created_at = r.Text("created_at");
  return refund;
}

// The left join and COALESCE keep a refund whose sale row is missing, with an empty client name.
// The text ends in a space because callers append their own WHERE or ORDER BY.
constexpr const char* kRefundSelect =
    "SELECT r.*, COALESCE(s.client_name, '') AS client_name FROM customer_refunds r LEFT JOIN dispense_sales s ON "
    "s.id = r.sale_id ";

}  // namespace

std::optional<TRefundRecord> LoadRefund(TApotraxDB& db, const std::string& credit_note_no) {
  std::optional<TRefundRecord> refund;
  {
    // The number is trimmed but otherwise has to match as stored. The block around this query ends
    // it before the lines are loaded.
    auto r = db.OpenQuery(std::string(kRefundSelect) + "WHERE r.credit_note_no = :cn;", {{"cn", Trim(credit_note_no)}});
    if (r->Eof()) return std::nullopt;
    refund = RefundFromRow(*r);
  }
  LoadRefundLines(db, *refund);
  return refund;
}

std::vector<TRefundRecord> ListRefunds(TApotraxDB& db, int limit) {
  std::vector<TRefundRecord> list;
  const std::string count = std::to_string(std::max(limit, 0));
  // Newest first, headers only. The lines are fetched after this loop has ended, with one more
  // query per refund, so the limit also bounds the number of queries.
  for (auto r =
           db.OpenQuery(std::string(kRefundSelect) + "ORDER BY r.id DESC LIMIT CAST(:n AS INTEGER);", {{"n", count}});
       !r->Eof(); r->Next())
    list.push_back(RefundFromRow(*r));
  for (TRefundRecord& refund : list) LoadRefundLines(db, refund);
  return list;
}

}  // namespace apotrax::store
