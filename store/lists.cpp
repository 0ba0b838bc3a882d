// The list reads of the screens, reports and exports.
#include "store/lists.h"

#include <limits>

#include "base/text.h"
#include "store/batch_rules.h"
#include "store/database.h"

namespace apotrax::store {

namespace {
// Given as `since` to the views made here. A view knows no change made before `since`, so the
// largest value asks it for none: a report reads its rows in full.
constexpr std::uint64_t kNoJournal = std::numeric_limits<std::uint64_t>::max();

// Guards report_read_hook, which one thread may replace while a report on another copies it.
std::mutex hook_mutex;
std::function<void()> report_read_hook;
}  // namespace

// The connection is opened in the initialiser list, before the lock is taken, so the time this
// needs holds up no sale. Only the start of the read transaction happens under the lock. If making
// the view throws, the lock is released and the reader closed on the way out.
TReportSnapshot::TReportSnapshot(TApotraxDB& db, std::mutex& pharmacy_lock)
    : reader_(std::make_unique<TApotraxDB>(db.DatabasePath(), TApotraxDB::TReadOnly{})) {
  std::lock_guard<std::mutex> held(pharmacy_lock);
  view_ = std::make_unique<TReadView>(db, kNoJournal, *reader_);
}

// reader_ stays null in this form, so code must go through Reads() and not through reader_.
TReportSnapshot::TReportSnapshot(TApotraxDB& db, TSameConnection)
    : view_(std::make_unique<TReadView>(db, kNoJournal, TReadView::TSameConnection{})) {}

// Members are destroyed in reverse order: the view ends its read transaction first, then the
// reader connection closes.
TReportSnapshot::~TReportSnapshot() = default;

// The view argument selects the overload that reuses kept figures and, for a reading view, needs
// no store lock.
void TReportSnapshot::Kpis(TDashboardKpis& kpis) {
  GetDashboardKpis(*view_, kpis);
}

// An empty function removes the hook.
void SetReportReadHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> held(hook_mutex);
  report_read_hook = std::move(hook);
}

void RunReportReadHook() {
  std::function<void()> hook;
  {
    // The hook is copied under the mutex and called after its release. A hook that blocks for long
    // therefore stops nobody from setting another, and a hook may itself call SetReportReadHook
    // without deadlock. One replaced in the meantime still finishes its run.
    std::lock_guard<std::mutex> held(hook_mutex);
    hook = report_read_hook;
  }
  if (hook) hook();
}
namespace {

// The products with their stock; the filter (empty or " WHERE ...") goes
// before the grouping, so a narrowed read computes every column with the same
// expressions as the full list.
std::string ShelfProductsSql(const std::string& filter) {
  // Built once, on the first call, and shared by later ones. This works because no date is part of
  // the text: the day is bound as :today with each query. The left join keeps products without
  // batches, which show 0, 0 and "".
  static const std::string head =
      "SELECT p.*,  COALESCE(SUM(CASE WHEN " + UsableBatchSql("b.") +
      " THEN b.qty_remaining ELSE 0 END), 0) AS avail_qty,  COALESCE(SUM(CASE WHEN b.qty_remaining > 0 AND " +
      BlockedBatchSql("b.") + " THEN b.qty_remaining ELSE 0 END), 0) AS exp_qty,  COALESCE(MIN(CASE WHEN " +
      "b.qty_remaining > 0 AND " + UsableBatchSql("b.") +
      " THEN b.expiry_date ELSE NULL END), '') AS next_exp FROM products p LEFT JOIN stock_batches b ON "
      "b.product_id = p.id";
  return head + filter + " GROUP BY p.id ORDER BY p.product_name ASC;";
}

// The batches with units left; the condition (empty or " AND ...") narrows them.
std::string StockedBatchesSql(const std::string& condition) {
  // `condition` must begin with " AND " because the statement already has its WHERE.
  return "SELECT b.*, p.sku_code, p.product_name, p.unit_label FROM stock_batches b JOIN products p ON p.id = "
         "b.product_id WHERE b.qty_remaining > 0" +
         condition + " ORDER BY b.expiry_date ASC, b.id ASC;";
}

// Has no closing semicolon, since ReadBatchOwners appends either that or a WHERE clause.
constexpr const char* kBatchOwnersSql = "SELECT id, product_id FROM stock_batches";
constexpr const char* kRecentSalesSql =
    "SELECT s.*, (SELECT COUNT(*) FROM dispense_items i WHERE i.sale_id = s.id) AS item_cnt FROM dispense_sales s "
    "ORDER BY s.id DESC LIMIT 50;";
constexpr const char* kSalesRegisterSql = "SELECT * FROM dispense_sales ORDER BY id DESC;";
constexpr const char* kSalesAuditSql = "SELECT * FROM dispense_sales ORDER BY id ASC;";
constexpr const char* kRecentControlledSql = "SELECT * FROM controlled_register ORDER BY id DESC LIMIT 60;";
constexpr const char* kControlledRegisterSql = "SELECT * FROM controlled_register ORDER BY id DESC;";
// Sale rows of the register and controlled movements outside a sale
// (adjustments, refunds, disposals), one time line, newest first. A sale row's
// qty_change is the quantity issued, negative.
constexpr const char* kControlledTimelineSql =
    "SELECT * FROM (SELECT 'SALE' AS kind, dispensed_at AS at, receipt_no AS reference, product_name, batch_summary, "
    "client_name, client_phone, prescriber_name, -qty AS qty_change, balance_after, '' AS actor, '' AS note, 1 AS "
    "src, id FROM controlled_register UNION ALL SELECT kind, moved_at, reference, product_name, batch_no, '', '', '', "
    "qty_change, balance_after, actor, note, 2, id FROM controlled_movements) ORDER BY at DESC, src DESC, id DESC;";
constexpr const char* kRefundsRegisterSql = "SELECT * FROM customer_refunds ORDER BY id DESC;";
// What a batch with units left is worth at cost, by where it stands on :today:
// "QUARANTINED", "EXPIRED", "INACTIVE" (any other status) or its expiry month
// "yyyy-mm".
constexpr const char* kExpiryValueSql =
    "SELECT CASE WHEN status = 'QUARANTINED' THEN 'QUARANTINED' WHEN expiry_date < :today THEN 'EXPIRED' WHEN "
    "status <> 'ACTIVE' THEN 'INACTIVE' ELSE substr(expiry_date, 1, 7) END AS bucket, COUNT(*) AS batches, "
    "COALESCE(SUM(qty_remaining * cost_price_kes), 0) AS value_kes FROM stock_batches WHERE qty_remaining > 0 GROUP "
    "BY bucket ORDER BY bucket;";
constexpr const char* kRefillsSql = "SELECT * FROM patient_refills ORDER BY next_refill_date ASC, id DESC;";
constexpr const char* kRecentReturnsSql = "SELECT * FROM supplier_returns ORDER BY id DESC LIMIT 100;";

// "column IN (1,2,3)": the ids are numbers the program read itself, never input.
std::string IdsIn(const char* column, TIds ids) {
  // For "p.id" and the ids 4 and 7 this gives "p.id IN (4,7)". An empty span gives "p.id IN ()",
  // which in SQLite matches no row.
  std::string out = column;
  out += " IN (";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(ids[i]);
  }
  out += ')';
  return out;
}

}  // namespace

std::unique_ptr<TQueryResult> ReadShelfProducts(TApotraxDB& db, const std::string& today) {
  return db.OpenQuery(ShelfProductsSql(""), {{"today", today}});
}

std::unique_ptr<TQueryResult> ReadShelfProducts(TApotraxDB& db, const std::string& today, TIds product_ids) {
  return db.OpenQuery(ShelfProductsSql(" WHERE " + IdsIn("p.id", product_ids)), {{"today", today}});
}

std::unique_ptr<TQueryResult> ReadStockedBatches(TApotraxDB& db) {
  return db.OpenQuery(StockedBatchesSql(""));
}

// An id whose batch has sold out or does not exist gives no row, so a caller that updates a kept
// list must treat a missing id as a batch to drop.
std::unique_ptr<TQueryResult> ReadStockedBatchesById(TApotraxDB& db, TIds batch_ids) {
  return db.OpenQuery(StockedBatchesSql(" AND " + IdsIn("b.id", batch_ids)));
}

std::unique_ptr<TQueryResult> ReadStockedBatchesOfProducts(TApotraxDB& db, TIds product_ids) {
  return db.OpenQuery(StockedBatchesSql(" AND " + IdsIn("b.product_id", product_ids)));
}

std::unique_ptr<TQueryResult> ReadBatchOwners(TApotraxDB& db) {
  return db.OpenQuery(std::string(kBatchOwnersSql) + ";");
}

std::unique_ptr<TQueryResult> ReadBatchOwners(TApotraxDB& db, TIds batch_ids) {
  return db.OpenQuery(std::string(kBatchOwnersSql) + " WHERE " + IdsIn("id", batch_ids) + ";");
}

std::unique_ptr<TQueryResult> ReadRecentSales(TApotraxDB& db) {
  return db.OpenQuery(kRecentSalesSql);
}

std::unique_ptr<TQueryResult> ReadSalesRegister(TApotraxDB& db) {
  return db.OpenQuery(kSalesRegisterSql);
}

std::unique_ptr<TQueryResult> ReadSalesAudit(TApotraxDB& db) {
  return db.OpenQuery(kSalesAuditSql);
}

std::unique_ptr<TQueryResult> ReadRecentControlledEntries(TApotraxDB& db) {
  return db.OpenQuery(kRecentControlledSql);
}

std::unique_ptr<TQueryResult> ReadControlledRegister(TApotraxDB& db) {
  return db.OpenQuery(kControlledRegisterSql);
}

std::unique_ptr<TQueryResult> ReadRefills(TApotraxDB& db) {
  return db.OpenQuery(kRefillsSql);
}

std::unique_ptr<TQueryResult> ReadRecentSupplierReturns(TApotraxDB& db) {
  return db.OpenQuery(kRecentReturnsSql);
}

std::unique_ptr<TQueryResult> ReadControlledTimeline(TApotraxDB& db) {
  return db.OpenQuery(kControlledTimelineSql);
}

std::unique_ptr<TQueryResult> ReadRefundsRegister(TApotraxDB& db) {
  return db.OpenQuery(kRefundsRegisterSql);
}

// The cases are tried in order, so a quarantined batch past its date lands in "QUARANTINED" and
// not in "EXPIRED"; a batch expiring on `today` is not expired yet. Ten units at a cost of 25 add
// 250 to their bucket. Digits sort before letters, so the months come ahead of the named buckets.
std::unique_ptr<TQueryResult> ReadStockValueByExpiry(TApotraxDB& db, const std::string& today) {
  return db.OpenQuery(kExpiryValueSql, {{"today", today}});
}

namespace {

// The timeline's rows with their source and id, for a range of times.
constexpr const char* kTimelineRangeSql =
    "SELECT * FROM (SELECT 'SALE' AS kind, dispensed_at AS at, receipt_no AS reference, product_name, batch_summary, "
    "client_name, client_phone, prescriber_name, -qty AS qty_change, balance_after, '' AS actor, '' AS note, 1 AS "
    "src, id FROM controlled_register WHERE dispensed_at >= :from AND dispensed_at < :after UNION ALL SELECT kind, "
    "moved_at, reference, product_name, batch_no, '', '', '', qty_change, balance_after, actor, note, 2, id FROM "
    "controlled_movements WHERE moved_at >= :from AND moved_at < :after)";

// SQLite reads a negative limit as no limit. A limit of 0 gives no rows. The text also closes the
// statement, so it must come last.
std::string LimitSql(std::int64_t limit) {
  return " LIMIT " + std::to_string(limit < 0 ? -1 : limit) + ";";
}

// The stored time of the row a page continues after ("" when it is gone:
// the page then starts after nothing older than the range's end).
std::string AnchorTime(TApotraxDB& db, const char* table, const char* column, std::int64_t id) {
  // Table and column become part of the SQL text and cannot be bound, so callers pass only
  // literals for them.
  auto row = db.OpenQuery(std::string("SELECT ") + column + " AS at FROM " + table +
                          " WHERE id = " + std::to_string(id) + ";");
  return row->Eof() ? std::string() : row->Text("at");
}

// "column < at OR (column = at AND ...)": the keyset condition of a page;
// `tie` decides between rows of the same time. An anchor that is gone leaves
// nothing after it.
std::string After(const std::string& column, const std::string& at, const std::string& tie) {
  // This text has no :at in it, which is why the callers bind "at" only when the anchor time is
  // not empty.
  if (at.empty()) return " AND 0";
  // With an anchor at time T and the tie "id < 40", the row with id 39 at T follows and the one
  // with id 41 at T does not; anything earlier than T follows whatever its id. The inner
  // parentheses are needed because a tie may contain OR.
  return " AND (" + column + " < :at OR (" + column + " = :at AND (" + tie + ")))";
}

}  // namespace

TTimeRange DaysRange(const std::string& from, const std::string& to) {
  base::TIsoDate last;
  // Stored times begin with a digit, which sorts above "" and below "~", so this pair takes in all
  // of them. `from` is parsed only to check it.
  if (from.empty() || to.empty() || !base::TryParseIsoDate(from) || !base::TryParseIsoDate(to, &last)) return {"", "~"};
  // The end is excluded, so it is the day after `to`: for the 31st it is the 1st of the next
  // month. A sale late on the last day still sorts below that bare date.
  return {from, base::FormatIsoDate(base::AddDays(last, 1))};
}

std::unique_ptr<TQueryResult> ReadSalesRegister(TApotraxDB& db, const TTimeRange& range, TPagePlace place,
                                                std::int64_t limit) {
  std::string sql = "SELECT * FROM dispense_sales WHERE created_at >= :from AND created_at < :after";
  std::string at;
  // Paging by the last row seen, not by an offset, keeps pages steady: sales added at the top
  // between two calls neither repeat nor skip rows further down.
  if (place.id > 0) {
    at = AnchorTime(db, "dispense_sales", "created_at", place.id);
    sql += After("created_at", at, "id < " + std::to_string(place.id));
  }
  // The order must stay the one After() compares by, time and then id, or pages would lose or
  // repeat rows.
  sql += " ORDER BY created_at DESC, id DESC" + LimitSql(limit);
  if (place.id > 0 && !at.empty()) return db.OpenQuery(sql, {{"from", range.from}, {"after", range.after}, {"at", at}});
  return db.OpenQuery(sql, {{"from", range.from}, {"after", range.after}});
}

std::unique_ptr<TQueryResult> ReadSalesAudit(TApotraxDB& db, const TTimeRange& range) {
  return db.OpenQuery(
      "SELECT * FROM dispense_sales WHERE created_at >= :from AND created_at < :after ORDER BY created_at ASC, id "
      "ASC;",
      {{"from", range.from}, {"after", range.after}});
}

std::unique_ptr<TQueryResult> ReadRefundsRegister(TApotraxDB& db, const TTimeRange& range, TPagePlace place,
                                                  std::int64_t limit) {
  std::string sql = "SELECT * FROM customer_refunds WHERE created_at >= :from AND created_at < :after";
  // Credit notes are ordered by id alone, so the id is the whole page key. No anchor time is
  // looked up, and the page continues correctly even if that row is gone.
  if (place.id > 0) sql += " AND id < " + std::to_string(place.id);
  sql += " ORDER BY id DESC" + LimitSql(limit);
  return db.OpenQuery(sql, {{"from", range.from}, {"after", range.after}});
}

std::unique_ptr<TQueryResult> ReadControlledTimeline(TApotraxDB& db, const TTimeRange& range, TPagePlace place,
                                                     std::int64_t limit) {
  std::string sql = kTimelineRangeSql;
  std::string at;
  if (place.id > 0) {
    // Sale rows and movements are numbered separately, so the same id can exist in both tables;
    // the source tells which one the anchor is in. Any source other than 1 is taken as a movement.
    at = place.source == 1 ? AnchorTime(db, "controlled_register", "dispensed_at", place.id)
                           : AnchorTime(db, "controlled_movements", "moved_at", place.id);
    const std::string src = std::to_string(place.source == 1 ? 1 : 2);
    // "WHERE 1" gives After(), whose text starts with " AND", something to attach to. Within one
    // time, movements (2) come before sale rows (1): after movement 9 follow the movements below 9
    // and then every sale row of that time, while after sale row 9 follow only the sale rows below
    // 9.
    sql += " WHERE 1" +
           After("at", at, "src < " + src + " OR (src = " + src + " AND id < " + std::to_string(place.id) + ")");
  }
  sql += " ORDER BY at DESC, src DESC, id DESC" + LimitSql(limit);
  if (place.id > 0 && !at.empty()) return db.OpenQuery(sql, {{"from", range.from}, {"after", range.after}, {"at", at}});
  return db.OpenQuery(sql, {{"from", range.from}, {"after", range.after}});
}

// Sums the stored amounts as floating-point numbers, unlike the period figures, which add whole
// cents.
TRegisterTotals ReadRegisterTotals(TApotraxDB& db, const TTimeRange& range) {
  TRegisterTotals totals;
  {
    auto row = db.OpenQuery(
        "SELECT COUNT(*) AS n, COALESCE(SUM(total_kes), 0) AS total, COALESCE(SUM(exempt_subtotal_kes), 0) AS "
        "exempt, COALESCE(SUM(vat16_kes), 0) AS vat FROM dispense_sales WHERE created_at >= :from AND created_at < "
        ":after;",
        {{"from", range.from}, {"after", range.after}});
    // No Eof check is needed: the aggregate gives one row even when no sale falls in the range,
    // with a count of 0 and sums turned into 0.
    totals.sale_count = row->Int("n");
    totals.sales_total = row->Real("total");
    totals.exempt_total = row->Real("exempt");
    totals.vat_total = row->Real("vat");
  }
  auto row = db.OpenQuery(
      "SELECT COUNT(*) AS n, COALESCE(SUM(total_kes), 0) AS total FROM customer_refunds WHERE created_at >= :from "
      "AND created_at < :after;",
      {{"from", range.from}, {"after", range.after}});
  totals.refund_count = row->Int("n");
  totals.refund_total = row->Real("total");
  return totals;
}

// Counts over the very statement the pages read from, so the count and the list cannot drift apart
// when its conditions change.
std::int64_t CountControlledTimeline(TApotraxDB& db, const TTimeRange& range) {
  auto row = db.OpenQuery(std::string("SELECT COUNT(*) AS n FROM (") + kTimelineRangeSql + ");",
                          {{"from", range.from}, {"after", range.after}});
  return row->Int("n");
}

// Counts batches without the join to products that the list makes, so the two agree as long as
// each batch has its product.
std::int64_t CountStockedBatches(TApotraxDB& db) {
  return db.OpenQuery("SELECT COUNT(*) AS n FROM stock_batches WHERE qty_remaining > 0;")->Int("n");
}

}  // namespace apotrax::store
