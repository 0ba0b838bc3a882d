// Stock counts (see stock_moves.h). A batch's variance is taken against its
// quantity at the moment it was counted, so sales between counting a batch
// and closing the count never show as a variance; on approval the variance
// moves the batch's quantity as it is then.
#include <algorithm>

#include "base/text.h"
#include "platform/clock.h"
#include "store/catalogue.h"
#include "store/db_impl.h"
#include "store/stock_moves.h"

namespace apotrax::store {
namespace {

using base::Refuse;
namespace code = base::refusal;

// Order and duplicates are kept, so {4, 17} becomes "4,17" and an empty list becomes "".
// StartCount stores this text and SplitIds reads it back.
std::string JoinIds(const std::vector<std::int32_t>& ids) {
  std::string out;
  for (std::int32_t id : ids) out += (out.empty() ? "" : ",") + std::to_string(id);
  return out;
}

// Reverses JoinIds. Empty pieces are skipped, so "4,,17," gives {4, 17} and "" gives no ids; a
// piece that does not start with a number makes std::stol throw.
std::vector<std::int32_t> SplitIds(const std::string& text) {
  std::vector<std::int32_t> ids;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::string piece = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!piece.empty()) ids.push_back(static_cast<std::int32_t>(std::stol(piece)));
    if (comma == std::string::npos) break;
    // A trailing comma puts start at text.size(), which ends the loop without a further piece.
    start = comma + 1;
  }
  return ids;
}

// Reads the count's header first, then rebuilds its sheet from the batches as they stand now. The
// sheet itself is not stored: a new batch in scope with stock appears on the next load, and one
// that sells out uncounted drops off.
std::optional<TStockCount> LoadCount(TApotraxDB& db, std::int64_t id) {
  TStockCount count;
  {
    auto r = db.OpenQuery("SELECT * FROM stock_counts WHERE id = CAST(:id AS INTEGER);", {{"id", std::to_string(id)}});
    if (r->Eof()) return std::nullopt;
    count.id = r->Int("id");
    count.scope.category = r->Text("category");
    count.scope.product_ids = SplitIds(r->Text("product_ids"));
    count.status = r->Text("status");
    count.started_by = r->Text("started_by");
    count.started_at = r->Text("started_at");
  }
  const std::string id_text = std::to_string(id);
  // The commas at both ends let the query look for whole ids: in ",4,17," it finds ",17," but not
  // ",1,". An empty list becomes ",,", which the query takes as no product filter.
  const std::string ids = "," + JoinIds(count.scope.product_ids) + ",";
  // Category and product list both have to match when both are given, and an empty category
  // matches every product. A batch with nothing left stays on the sheet once it has a count line,
  // because its variance still has to be settled by CloseCount.
  for (auto r = db.OpenQuery(
           "SELECT b.id, b.product_id, p.sku_code, p.product_name, b.batch_no, b.expiry_date, b.cost_price_kes, "
           "b.qty_remaining, l.counted_qty, l.expected_qty, l.counted_by, l.counted_at, l.batch_id AS counted_batch "
           "FROM stock_batches b JOIN products p ON p.id = b.product_id LEFT JOIN stock_count_lines l ON "
           "l.batch_id = b.id AND l.count_id = CAST(:id AS INTEGER) WHERE (:cat = '' OR p.category_name = :cat "
           "COLLATE NOCASE) AND (:ids = ',,' OR instr(:ids, ',' || p.id || ',') > 0) AND (b.qty_remaining > 0 OR "
           "l.batch_id IS NOT NULL) ORDER BY p.product_name, b.expiry_date, b.id;",
           {{"id", id_text}, {"cat", count.scope.category}, {"ids", ids}});
       !r->Eof(); r->Next()) {
    TCountLine line;
    line.batch_id = static_cast<std::int32_t>(r->Int("id"));
    line.product_id = static_cast<std::int32_t>(r->Int("product_id"));
    line.sku_code = r->Text("sku_code");
    line.product_name = r->Text("product_name");
    line.batch_no = r->Text("batch_no");
    line.expiry_date = r->Text("expiry_date");
    line.unit_cost_kes = r->Real("cost_price_kes");
    // This is the live quantity, while expected_qty is the one frozen when the batch was counted.
    // CloseCount needs both, so they must not be merged.
    line.current_qty = r->Int("qty_remaining");
    // The joined batch id is NULL when no count line exists. The counted quantity cannot tell
    // this, since 0 is a valid count for an empty shelf.
    line.counted = !r->IsNull("counted_batch");
    line.counted_qty = r->Int("counted_qty");
    line.expected_qty = r->Int("expected_qty");
    line.counted_by = r->Text("counted_by");
    line.counted_at = r->Text("counted_at");
    count.lines.push_back(std::move(line));
  }
  return count;
}

// Whether a batch falls in the count's scope, whatever it holds now: a batch
// that sold out between reading the sheet and saving its count can still be
// counted (its shelf may not be empty at all).
bool InScope(TApotraxDB& db, const TCountScope& scope, std::int32_t batch_id) {
  // The category and product conditions repeat those in LoadCount and have to change together with
  // them, or SaveCounts would accept batches that the sheet leaves out. What is missing here on
  // purpose is the test on qty_remaining.
  auto r = db.OpenQuery(
      "SELECT 1 AS hit FROM stock_batches b JOIN products p ON p.id = b.product_id WHERE b.id = CAST(:b AS INTEGER) "
      "AND (:cat = '' OR p.category_name = :cat COLLATE NOCASE) AND (:ids = ',,' OR instr(:ids, ',' || p.id || ',') > "
      "0);",
      {{"b", std::to_string(batch_id)}, {"cat", scope.category}, {"ids", "," + JoinIds(scope.product_ids) + ","}});
  return !r->Eof();
}

}  // namespace

// Opens a count and returns its id. Only the scope is stored here; batches get their lines later,
// through SaveCounts.
base::TResult<std::int64_t> StartCount(TApotraxDB& db, const TCountScope& scope, const std::string& actor) {
  TApotraxDB::TImpl& d = db.Impl();
  std::int64_t id = 0;
  const base::TResult<> done = d.RunCheckedWrite([&]() -> base::TResult<> {
    {
      // One count may be open at a time, and LoadOpenCount depends on that to find it without an
      // id. The test sits in the same write as the insert, so that the two are not separate steps.
      TStatementUse open(d.Prepared("SELECT id FROM stock_counts WHERE status = 'OPEN' LIMIT 1;"));
      if (open->Step())
        return Refuse(code::kInvalidInput, "Stock count " + std::to_string(open->Int("id")) +
                                               " is still open: close it before starting another.");
    }
    TStatementUse st(d.Prepared(
        "INSERT INTO stock_counts (category, product_ids, started_by, started_at) VALUES (:c, :p, :a, :ts);"));
    // The category is trimmed because LoadCount compares it with the product's category as a
    // whole; a scope of blanks thus becomes '' and covers every category.
    st->Bind("c", base::Trim(scope.category))
        .Bind("p", JoinIds(scope.product_ids))
        .Bind("a", base::Trim(actor))
        .Bind("ts", platform::NowIsoSeconds());
    st->Step();
    // SQLite reports the rowid of the latest insert on the connection, so no other insert may come
    // between the one above and this query.
    TStatementUse row(d.Prepared("SELECT last_insert_rowid() AS id;"));
    id = row->Step() ? row->Int("id") : 0;
    return {};
  });
  if (!done) return done.Refusal();
  return id;
}

// Returns nothing when no count is open. The inner block ends the id query before LoadCount starts
// its own queries.
std::optional<TStockCount> LoadOpenCount(TApotraxDB& db) {
  std::int64_t id = 0;
  {
    auto r = db.OpenQuery("SELECT id FROM stock_counts WHERE status = 'OPEN' ORDER BY id DESC LIMIT 1;");
    if (r->Eof()) return std::nullopt;
    id = r->Int("id");
  }
  return LoadCount(db, id);
}

base::TResult<> SaveCounts(TApotraxDB& db, std::int64_t count_id, const std::vector<TCountEntry>& entries,
                           const std::string& actor) {
  TApotraxDB::TImpl& d = db.Impl();
  // The entries are saved as one write: a refusal on any entry is returned for the whole call, and
  // the entries after it are not looked at.
  return d.RunCheckedWrite([&]() -> base::TResult<> {
    // The count is loaded inside the write, so its status is tested in the same step that adds the
    // lines. A closed count takes no more entries.
    const std::optional<TStockCount> count = LoadCount(db, count_id);
    if (!count || count->status != "OPEN") return Refuse(kCountNotOpenCode, "This stock count is not open.");
    const std::string at = platform::NowIsoSeconds();
    for (const TCountEntry& entry : entries) {
      if (entry.counted_qty < 0 || entry.counted_qty > kMaxQuantity)
        return Refuse(code::kInvalidInput, "A counted quantity must be between 0 and 1,000,000,000.");
      const auto line = std::find_if(count->lines.begin(), count->lines.end(),
                                     [&](const TCountLine& l) { return l.batch_id == entry.batch_id; });
      // The loaded sheet answers for most batches without another query. InScope is asked only for
      // a batch missing from it, such as one that sold its last unit after the sheet was shown.
      if (line == count->lines.end() && !InScope(db, count->scope, entry.batch_id))
        return Refuse(code::kNotFound, "Batch " + std::to_string(entry.batch_id) + " is not part of this count.");
      // The quantity as it is now, not as the sheet was read: a sale since
      // then is not a variance.
      std::int64_t expected = 0;
      {
        TStatementUse q(d.Prepared("SELECT qty_remaining FROM stock_batches WHERE id = :b;"));
        q->Bind("b", entry.batch_id);
        if (q->Step()) expected = q->Int("qty_remaining");
      }
      // Counting a batch again replaces both its count and its expected quantity, so the variance
      // starts afresh from the recount. This needs a unique key on count and batch; with two rows
      // for one batch, the join in LoadCount would list it twice.
      TStatementUse st(d.Prepared(
          "INSERT OR REPLACE INTO stock_count_lines (count_id, batch_id, expected_qty, counted_qty, counted_by, "
          "counted_at) VALUES (:c, :b, :e, :q, :a, :ts);"));
      st->Bind("c", count_id)
          .Bind("b", entry.batch_id)
          .Bind("e", expected)
          .Bind("q", entry.counted_qty)
          .Bind("a", base::Trim(actor))
          .Bind("ts", at);
      st->Step();
    }
    return {};
  });
}

// With approve false this changes nothing and returns the count, still open, for a look at its
// variances. With approve true it moves the stock through AdjustBatch and closes the count.
base::TResult<TStockCount> CloseCount(TApotraxDB& db, std::int64_t count_id, bool approve,
                                      const std::map<std::int32_t, std::string>& reasons, const std::string& actor) {
  TApotraxDB::TImpl& d = db.Impl();
  std::optional<TStockCount> count;
  const base::TResult<> done = d.RunCheckedWrite([&]() -> base::TResult<> {
    // The count lives outside the lambda so that it can be returned after the write. Its lines
    // keep the quantities from before the adjustments.
    count = LoadCount(db, count_id);
    if (!count || count->status != "OPEN") return Refuse(kCountNotOpenCode, "This stock count is not open.");
    if (!approve) return {};
    for (const TCountLine& line : count->lines) {
      if (line.Variance() == 0) continue;
      // Reasons are keyed by batch id. A batch without an entry gets an empty reason, which fails
      // the next test, so a difference cannot be approved unexplained. Testing here rather than
      // leaving it to AdjustBatch lets the message name the batch and its numbers.
      const auto reason = reasons.find(line.batch_id);
      const std::string given = reason == reasons.end() ? std::string() : reason->second;
      if (NormalizeAdjustmentReason(given).empty())
        return Refuse(code::kInvalidInput, "Give a reason for the difference on " + line.product_name + " batch " +
                                               line.batch_no + " (counted " + std::to_string(line.counted_qty) +
                                               ", expected " + std::to_string(line.expected_qty) + ").");
      // The variance is applied to today's quantity. A batch counted at 8 with 10 expected has a
      // variance of -2; if 3 units were sold since, it holds 7 and goes to 5. With only 1 unit
      // left the result would be -1, so it stops at 0.
      const std::int64_t target = std::max<std::int64_t>(0, line.current_qty + line.Variance());
      // This happens when a batch with a shortfall has since sold out: 0 stays 0. AdjustBatch
      // refuses a change to the same quantity, and without this line that refusal would block the
      // whole close.
      if (target == line.current_qty) continue;
      // The note is never empty, so the reason "other" passes AdjustBatch's demand for a note. The
      // write here encloses the one AdjustBatch opens. Earlier batches may already be adjusted
      // when a later one is refused, so the close relies on RunCheckedWrite to drop the work of a
      // refused body.
      auto adjusted =
          AdjustBatch(db, {line.batch_id, target, given, "Stock count " + std::to_string(count_id), actor, "COUNT"});
      if (!adjusted) return adjusted.Refusal();
    }
    TStatementUse st(
        d.Prepared("UPDATE stock_counts SET status = 'CLOSED', closed_by = :a, closed_at = :ts WHERE id = :c;"));
    st->Bind("a", base::Trim(actor)).Bind("ts", platform::NowIsoSeconds()).Bind("c", count_id);
    st->Step();
    // The copy in memory was read before the update, so its status is brought into line by hand.
    count->status = "CLOSED";
    return {};
  });
  if (!done) return done.Refusal();
  return std::move(*count);
}

}  // namespace apotrax::store

namespace apotrax::store {

// Empties whole batches and records who witnessed it. The stock moves through AdjustBatch, so each
// batch also gets an adjustment, an outbox row and, for a controlled product, a register row.
base::TResult<TDisposal> DisposeBatches(TApotraxDB& db, const TDisposalInput& input) {
  using base::Refuse;
  namespace code = base::refusal;
  TDisposal disposal;
  disposal.method = base::Trim(input.method);
  disposal.witness_name = base::Trim(input.witness_name);
  disposal.reference = base::Trim(input.reference);
  // These tests need no data from the store, so they come before the write is started.
  if (input.batch_ids.empty()) return Refuse(code::kInvalidInput, "Choose the batches to dispose of.");
  if (disposal.method.empty()) return Refuse(code::kInvalidInput, "Give the method of disposal.");
  if (disposal.witness_name.empty()) return Refuse(code::kInvalidInput, "Give the name of the witness.");
  TApotraxDB::TImpl& d = db.Impl();
  const base::TResult<> done = d.RunCheckedWrite([&]() -> base::TResult<> {
    disposal.created_at = platform::NowIsoSeconds();
    const std::string today = platform::TodayIso();
    for (std::int32_t batch_id : input.batch_ids) {
      TDisposalLine line;
      std::string status;
      {
        TStatementUse b(d.Prepared(
            "SELECT b.*, p.product_name FROM stock_batches b JOIN products p ON p.id = b.product_id WHERE b.id = "
            ":b;"));
        b->Bind("b", batch_id);
        if (!b->Step()) return Refuse(code::kNotFound, "Batch " + std::to_string(batch_id) + " does not exist.");
        line.batch_id = batch_id;
        line.product_name = b->Text("product_name");
        line.batch_no = b->Text("batch_no");
        line.expiry_date = b->Text("expiry_date");
        line.qty = b->Int("qty_remaining");
        line.unit_cost_kes = b->Real("cost_price_kes");
        status = b->Text("status");
      }
      // Both dates are ISO text, so text order is date order. A batch expiring on 2027-01-31 is
      // not expired on that day but is on 2027-02-01.
      const bool expired = line.expiry_date < today;
      if (!expired && status != "QUARANTINED")
        return Refuse(code::kInvalidInput, "Batch " + line.batch_no + " of " + line.product_name +
                                               " is neither expired nor quarantined: it cannot be disposed of.");
      // A batch named twice in the input stops here the second time, since the first pass has
      // already set it to 0; the whole disposal is then refused.
      if (line.qty <= 0)
        return Refuse(code::kInvalidInput, "Batch " + line.batch_no + " of " + line.product_name + " holds nothing.");
      // The loss is valued at cost, not at selling price: 12 units at 35.50 make 426.00.
      line.value_kes = line.unit_cost_kes * static_cast<double>(line.qty);
      // The target is 0 because a disposal takes all that the batch holds. A batch that is both
      // expired and quarantined is recorded as expired; "damaged" is left for quarantined stock
      // still in date.
      auto adjusted = AdjustBatch(
          db, {batch_id, 0, expired ? "expired" : "damaged", "Disposal: " + disposal.method, input.actor, "DISPOSAL"});
      if (!adjusted) return adjusted.Refusal();
      disposal.total_value_kes += line.value_kes;
      disposal.lines.push_back(std::move(line));
    }
    {
      // The header goes in after the loop because its total is known only then, and before the
      // lines because they need its id.
      TStatementUse st(d.Prepared(
          "INSERT INTO stock_disposals (method, witness_name, reference, total_value_kes, actor, created_at) VALUES "
          "(:m, :w, :r, :v, :a, :ts);"));
      st->Bind("m", disposal.method)
          .Bind("w", disposal.witness_name)
          .Bind("r", disposal.reference)
          .Bind("v", disposal.total_value_kes)
          .Bind("a", base::Trim(input.actor))
          .Bind("ts", disposal.created_at);
      st->Step();
    }
    {
      // Read before the line inserts below, which would replace the last rowid with their own.
      TStatementUse row(d.Prepared("SELECT last_insert_rowid() AS id;"));
      disposal.id = row->Step() ? row->Int("id") : 0;
    }
    // The lines store copies of the name, batch number, expiry and cost, so the record does not
    // change when the product or batch is edited later.
    for (const TDisposalLine& line : disposal.lines) {
      TStatementUse st(d.Prepared(
          "INSERT INTO stock_disposal_lines (disposal_id, batch_id, product_name, batch_no, expiry_date, qty, "
          "unit_cost_kes, value_kes) VALUES (:d, :b, :n, :bn, :e, :q, :c, :v);"));
      st->Bind("d", disposal.id)
          .Bind("b", line.batch_id)
          .Bind("n", line.product_name)
          .Bind("bn", line.batch_no)
          .Bind("e", line.expiry_date)
          .Bind("q", line.qty)
          .Bind("c", line.unit_cost_kes)
          .Bind("v", line.value_kes);
      st->Step();
    }
    return {};
  });
  if (!done) return done.Refusal();
  return disposal;
}

}  // namespace apotrax::store
