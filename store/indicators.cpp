// Dashboard indicators: sales totals over the life of the database and the
// health of the shelf, the controlled register and chronic refills.
//
// The state snapshot asks for these figures on every refresh. The sales
// totals come from the per-day totals the store keeps in the same transaction
// as every change of a sale (day_totals.cpp): a few rows per day of trading
// instead of every sale ever stored, in whole cents, so they are the exact
// sums of the stored amounts rounded to the cent. The other figures are kept
// between calls, in groups, each remembering the change stamp of the tables
// it was computed from and the dates it used:
//   - a group whose tables and dates are unchanged is reused as it is;
//   - the controlled-register count, when every row this store changed since
//     lies above the rows already counted, is continued from the rows above;
//   - the shelf figures (active, near-expiry, expired, low stock) keep what
//     each batch and each product contributes, and only the batches and
//     products this store changed since are read again, with the designed
//     expressions;
//   - anything else (any change made through another connection, a new day,
//     more changes than are remembered) recomputes the group with the
//     designed statements.
// The answer is always the one a full recomputation gives.
//
// Change stamps come from this connection's update hook (which rows of which
// tables this store changed, including rows changed by triggers) and PRAGMA
// data_version (whether another connection committed anything).
// sqlite3_total_changes64 cross-checks the hook: a change the hook did not
// see counts as a change of everything.
//
// The figures are computed through read views (indicators.h): the tracking
// as it stood and a snapshot of the file, usually on a second connection and
// outside the store's lock.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/text.h"
#include "platform/clock.h"
#include "store/batch_rules.h"
#include "store/db_impl.h"
#include "store/indicators.h"
#include "store/settings.h"

namespace apotrax::store {
namespace {

constexpr const char* kProductCountSql = "SELECT COUNT(*) AS cnt FROM products;";

// The three per-batch conditions of the shelf figures, built from the one
// batch rule: active (usable, with units left), near expiry (active and
// expiring by :warn) and expired (blocked, with units left). Dates are bound
// as :today and :warn.
const std::string& ActiveBatchSql() {
  static const std::string sql = "qty_remaining > 0 AND " + UsableBatchSql("");
  return sql;
}
const std::string& NearExpiryBatchSql() {
  static const std::string sql = ActiveBatchSql() + " AND expiry_date <= :warn";
  return sql;
}
const std::string& ExpiredBatchSql() {
  static const std::string sql = "qty_remaining > 0 AND " + BlockedBatchSql("");
  return sql;
}
// A product's usable units, over its batches joined as b.
const std::string& UsableUnitsSql() {
  static const std::string sql =
      "COALESCE(SUM(CASE WHEN " + UsableBatchSql("b.") + " THEN b.qty_remaining ELSE 0 END),0)";
  return sql;
}

const std::string& BatchHealthSql() {
  static const std::string sql = "SELECT  COALESCE(SUM(CASE WHEN " + ActiveBatchSql() +
                                 " THEN 1 ELSE 0 END),0) AS act, COALESCE(SUM(CASE WHEN " + NearExpiryBatchSql() +
                                 " THEN 1 ELSE 0 END),0) AS near_exp, COALESCE(SUM(CASE WHEN " + ExpiredBatchSql() +
                                 " THEN 1 ELSE 0 END),0) AS exp_cnt FROM stock_batches;";
  return sql;
}

const std::string& LowStockSql() {
  static const std::string sql = "SELECT COUNT(*) AS cnt FROM (  SELECT p.id, p.reorder_level,   " + UsableUnitsSql() +
                                 " AS avail   FROM products p LEFT JOIN stock_batches b ON b.product_id = p.id   "
                                 "GROUP BY p.id HAVING avail <= p.reorder_level);";
  return sql;
}

constexpr const char* kControlledCountSql = "SELECT COUNT(*) AS cnt FROM controlled_register;";
constexpr const char* kControlledAfterSqlFormat =
    "SELECT COUNT(*) AS cnt, COALESCE(MAX(id), %lld) AS last FROM controlled_register WHERE id > %lld;";

// What each batch adds to the three batch counts: the expressions of the batch
// health statement, per row; `filter` is empty or " WHERE id IN (...)".
std::string BatchMarksSql(const std::string& filter) {
  static const std::string head = "SELECT id, product_id, CASE WHEN " + ActiveBatchSql() +
                                  " THEN 1 ELSE 0 END AS act, CASE WHEN " + NearExpiryBatchSql() +
                                  " THEN 1 ELSE 0 END AS near_exp, CASE WHEN " + ExpiredBatchSql() +
                                  " THEN 1 ELSE 0 END AS exp_cnt FROM stock_batches";
  return head + filter + ";";
}

// Whether each product counts as low stock: the inner query of the low-stock
// statement, per product; `filter` is empty or " WHERE p.id IN (...)".
std::string LowFlagsSql(const std::string& filter) {
  static const std::string head = "SELECT p.id, " + UsableUnitsSql() +
                                  " <= p.reorder_level AS low FROM products p LEFT JOIN stock_batches b ON "
                                  "b.product_id = p.id";
  return head + filter + " GROUP BY p.id;";
}

// Ids placed into one IN (...) list; more changed rows than kMaxRowRefresh are
// cheaper to recompute in full.
constexpr size_t kIdsPerStatement = 500;
constexpr size_t kMaxRowRefresh = 8000;
// Changed rows remembered per table for callers that refresh row by row.
constexpr size_t kJournalLength = 16384;

// The refill horizon is bound as :horizon.
constexpr const char* kDueRefillsSql =
    "SELECT COUNT(*) AS cnt FROM patient_refills WHERE UPPER(status) NOT IN ('COMPLETED', 'STOPPED') AND "
    "(next_refill_date <= :horizon OR UPPER(status) LIKE '%DUE%');";

// Lines of a sale are read by sale id (the sale lookup and the item count of
// the recent sales); without this index each such read scans every line ever
// sold. Beside the designed schema, answers unchanged.
constexpr const char* kItemsBySaleIndexSql = "CREATE INDEX IF NOT EXISTS idx_items_sale ON dispense_items(sale_id);";

// The tables whose changed rows a read view copies (what the kept figures and
// lists are brought up to date from); asked about any other, it answers "not
// known".
constexpr const char* kViewTables[] = {"dispense_sales", "controlled_register", "stock_batches", "products"};

// Days ahead within which a chronic refill counts as due.
constexpr int kRefillHorizonDays = 7;

// Stamps are drawn from one counter for the whole process, so a number is
// never handed out twice, whichever store object asks.
std::atomic<std::uint64_t> g_last_stamp{0};
std::uint64_t NextStamp() {
  return ++g_last_stamp;
}

// The first row's `column`, 0 without rows; `dates` are bound by name.
std::int64_t ReadInt(TApotraxDB& db, const std::string& sql, const char* column,
                     std::initializer_list<TBoundText> dates = {}) {
  auto row = db.OpenQuery(sql, dates);
  return row->Eof() ? 0 : row->Int(column);
}

using TTableStamps = std::map<std::string, std::uint64_t, std::less<>>;

// A table's change stamp (any table's when empty) from the stamp every table
// has had since the base, the store's last change and each table's last one.
std::uint64_t StampOf(std::uint64_t base, std::uint64_t any, const TTableStamps& tables, std::string_view table) {
  if (table.empty()) return std::max(base, any);
  auto it = tables.find(table);
  return it == tables.end() ? base : std::max(base, it->second);
}

// Comma-separated ids for an IN (...) list: numbers read from the store, never input.
std::string IdList(std::vector<std::int64_t>::const_iterator begin, std::vector<std::int64_t>::const_iterator end) {
  std::string out;
  for (auto it = begin; it != end; ++it) {
    if (!out.empty()) out += ',';
    out += std::to_string(*it);
  }
  return out;
}

void SortUnique(std::vector<std::int64_t>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

}  // namespace

struct TApotraxDB::TImpl::TDerivedFigures {
  // The hook is removed by DropDerivedFigures, under the store's lock: a read
  // view may keep this object alive past that, on another thread.
  TDerivedFigures() = default;
  TDerivedFigures(const TDerivedFigures&) = delete;
  TDerivedFigures& operator=(const TDerivedFigures&) = delete;

  // One group of figures and what it was computed from.
  struct TGroup {
    bool valid = false;
    std::uint64_t stamp = 0;
    std::string dates;
    bool Fresh(std::uint64_t s, const std::string& d) const { return valid && stamp == s && dates == d; }
    void Keep(std::uint64_t s, const std::string& d) { valid = true, stamp = s, dates = d; }
  };

  // ---- Change tracking: written by the hook, read by views; both under the
  // store's lock ----
  std::uint64_t base_stamp = 0;  // every table's stamp since installation or the last outside change
  std::uint64_t any_stamp = 0;   // the last change this store made
  TTableStamps table_stamps;     // this store's last change per table
  // The rows changed per table, each once, with the stamp of its latest
  // change: a batch sold from again and again stays one entry, so a busy
  // counter does not push the journal past its length. Readers ask for rows
  // changed after a stamp, which the latest change alone answers.
  struct TJournal {
    std::map<std::uint64_t, std::int64_t> by_stamp;          // latest change stamp -> rowid
    std::unordered_map<std::int64_t, std::uint64_t> latest;  // rowid -> its entry in by_stamp
    std::uint64_t forgotten_up_to = 0;                       // changes with stamps up to here are no longer listed
    void Note(std::uint64_t stamp, std::int64_t rowid) {
      auto [it, added] = latest.try_emplace(rowid, stamp);
      if (!added) {
        by_stamp.erase(it->second);
        it->second = stamp;
      }
      by_stamp.emplace(stamp, rowid);
      if (by_stamp.size() > kJournalLength) {
        const auto oldest = by_stamp.begin();
        forgotten_up_to = oldest->first;
        latest.erase(oldest->second);
        by_stamp.erase(oldest);
      }
    }
  };
  std::map<std::string, TJournal, std::less<>> journals;
  std::int64_t data_version = 0;
  std::int64_t total_changes_base = 0;
  std::int64_t hooked_changes = 0;

  std::uint64_t Stamp(std::string_view table) const { return StampOf(base_stamp, any_stamp, table_stamps, table); }

  static void OnRowChange(void* self, int /*op*/, const char* /*database*/, const char* table, sqlite3_int64 rowid) {
    auto& d = *static_cast<TDerivedFigures*>(self);
    ++d.hooked_changes;
    const std::uint64_t stamp = NextStamp();
    d.any_stamp = stamp;
    auto it = d.table_stamps.find(std::string_view(table));
    if (it == d.table_stamps.end())
      d.table_stamps.emplace(table, stamp);
    else
      it->second = stamp;
    auto journal = d.journals.find(std::string_view(table));
    if (journal == d.journals.end()) journal = d.journals.emplace(table, TJournal{}).first;
    journal->second.Note(stamp, rowid);
  }

  // The rowids of `table` this store changed after `since`, or false when
  // that is not known (an outside change since, or forgotten changes).
  bool Changed(std::string_view table, std::uint64_t since, std::vector<std::int64_t>& rowids) const {
    rowids.clear();
    if (since < base_stamp) return false;
    auto it = journals.find(table);
    if (it == journals.end()) return true;
    if (since < it->second.forgotten_up_to) return false;
    const auto& changes = it->second.by_stamp;
    for (auto first = changes.upper_bound(since); first != changes.end(); ++first) rowids.push_back(first->second);
    return true;
  }

  // Everything may have changed: every table gets a new stamp and nothing
  // counted so far may be continued.
  void ForgetAll() {
    base_stamp = NextStamp();
    table_stamps.clear();
    journals.clear();
  }

  // ---- Kept figures: used through views, under their own lock (taken after
  // the store's lock by callers that hold that one) ----
  std::mutex figures_mutex;
  TDashboardKpis kpis;
  // Rows counted so far by the register count: every row up to this id.
  // While the only changes since are to rows above it, the count is
  // continued from those rows alone.
  std::int64_t register_high_water = 0;
  TGroup sales, products, stock, controlled, refills;
  // What each batch adds to the batch counts and which products are low,
  // kept with the stock group so single rows can be read again.
  struct TBatchMark {
    std::int64_t product_id = 0;
    int act = 0, near_exp = 0, exp_cnt = 0;
  };
  std::unordered_map<std::int64_t, TBatchMark> batch_marks;
  std::unordered_map<std::int64_t, bool> product_low;
  std::int64_t active_batches = 0, near_batches = 0, expired_batches = 0, low_products = 0;
  bool rows_match = false;  // the kept rows added up to the designed statements' figures
  TKpiCacheCounters counters;

  // The oldest stamp a kept group may be brought up to date from.
  std::uint64_t OldestKeptStamp() const {
    std::uint64_t oldest = std::numeric_limits<std::uint64_t>::max();
    for (const TGroup* g : {&sales, &stock, &controlled})
      if (g->valid) oldest = std::min(oldest, g->stamp);
    return oldest;
  }
};

// The change tracking as it stood when a view was made.
struct TReadView::TCopy {
  std::shared_ptr<TApotraxDB::TImpl::TDerivedFigures> derived;  // the kept figures
  std::uint64_t base_stamp = 0;
  std::uint64_t any_stamp = 0;
  TTableStamps table_stamps;
  struct TChanges {
    std::uint64_t known_after = 0;                             // changes up to this stamp are not listed
    std::vector<std::pair<std::uint64_t, std::int64_t>> rows;  // (latest change stamp, rowid), by stamp
  };
  std::map<std::string, TChanges, std::less<>> journals;
};

namespace {

using TDerived = TApotraxDB::TImpl::TDerivedFigures;

// The figures of the days `from` to `to` (both empty: every day) from the
// per-day totals, all but the register count (below, with the period figures).
void ReadTotals(TApotraxDB& db, const std::string& from, const std::string& to, TPeriodFigures& out);

double CentsToKes(std::int64_t cents) {
  return static_cast<double>(cents) / 100.0;
}

// What the sales totals are read from: the per-day totals, which move with
// every sale and refund (and with them, through the triggers).
std::uint64_t SalesStamp(const TReadView& view) {
  return std::max({view.Stamp("dispense_sales"), view.Stamp("customer_refunds"), view.Stamp("sales_day_totals")});
}

// A failure only leaves reads by sale slower, so it is not reported.
void EnsureReadIndexes(TApotraxDB::TImpl& impl) {
  try {
    impl.RunWrite([&] { impl.conn.Exec(kItemsBySaleIndexSql); });
  } catch (const TDbError&) {
    // Rolled back by RunWrite; the figures are read without the index.
  }
}

// Creates the tracking on first use and takes note of outside changes. The
// caller holds whatever serialises the store (the API lock).
TDerived& SyncDerived(TApotraxDB& db, TApotraxDB::TImpl& impl) {
  if (!impl.derived) {
    // Before the hook and the baseline, so it counts as no change.
    EnsureReadIndexes(impl);
    auto derived = std::make_shared<TDerived>();
    derived->data_version = ReadInt(db, "PRAGMA data_version;", "data_version");
    derived->total_changes_base = sqlite3_total_changes64(impl.conn.Handle());
    derived->ForgetAll();
    sqlite3_update_hook(impl.conn.Handle(), &TDerived::OnRowChange, derived.get());
    impl.derived = std::move(derived);
    return *impl.derived;
  }
  TDerived& d = *impl.derived;
  // PRAGMA data_version moves when another connection committed; the change
  // count of this connection must match what the hook saw.
  const std::int64_t version = ReadInt(db, "PRAGMA data_version;", "data_version");
  const std::int64_t total = sqlite3_total_changes64(impl.conn.Handle());
  if (version != d.data_version || total - d.total_changes_base != d.hooked_changes) {
    // A restored file may lack the read index; creating it changes no rows.
    // Another connection may also have dropped the triggers that keep the
    // per-day totals (by hand, in the sqlite3 shell): they are rebuilt,
    // before the tracking starts afresh below.
    if (version != d.data_version) {
      EnsureReadIndexes(impl);
      EnsureDayTotals(impl);
    }
    d.ForgetAll();
    d.data_version = version;
    d.total_changes_base = sqlite3_total_changes64(impl.conn.Handle());
    d.hooked_changes = 0;
  }
  return d;
}

// The sales totals from the per-day totals: a few rows per day of trading,
// in whole cents, so the figures are the exact sums of the stored amounts
// rounded to the cent, whatever order the days are read in.
void ReadSalesTotals(TApotraxDB& db, TDerived& d) {
  TPeriodFigures all;
  ReadTotals(db, "", "", all);
  TDashboardKpis& k = d.kpis;
  k.saleCount = static_cast<std::int32_t>(all.sale_count);
  k.totalRevenueKES = CentsToKes(all.revenue_cents);
  k.grossProfitKES = CentsToKes(all.MarginCents());
  k.exemptSalesKES = CentsToKes(all.exempt_cents);
  k.taxableSalesKES = CentsToKes(all.taxable_cents);
  k.vat16OutputKES = CentsToKes(all.vat_cents);
  k.mpesaTotalKES = CentsToKes(all.mpesa_cents);
  k.cashTotalKES = CentsToKes(all.cash_cents);
  k.insuranceTotalKES = CentsToKes(all.other_cents);
  ++d.counters.sales_rescans;
}

void ApplyMarks(TDerived& d, const TDerived::TBatchMark& m, int sign) {
  d.active_batches += sign * m.act;
  d.near_batches += sign * m.near_exp;
  d.expired_batches += sign * m.exp_cnt;
}

// Reads the marks of the batches `filter` selects ("" for all), adds them and
// notes their products in `products`.
void ReadMarks(TApotraxDB& db, TDerived& d, const std::string& today, const std::string& warning_date,
               const std::string& filter, std::vector<std::int64_t>& products) {
  auto row = db.OpenQuery(BatchMarksSql(filter), {{"today", today}, {"warn", warning_date}});
  for (; !row->Eof(); row->Next()) {
    TDerived::TBatchMark m;
    m.product_id = row->Int("product_id");
    m.act = static_cast<int>(row->Int("act"));
    m.near_exp = static_cast<int>(row->Int("near_exp"));
    m.exp_cnt = static_cast<int>(row->Int("exp_cnt"));
    ApplyMarks(d, m, +1);
    d.batch_marks[row->Int("id")] = m;
    products.push_back(m.product_id);
  }
}

void ReadLowFlags(TApotraxDB& db, TDerived& d, const std::string& today, const std::string& filter) {
  auto row = db.OpenQuery(LowFlagsSql(filter), {{"today", today}});
  for (; !row->Eof(); row->Next()) {
    const bool low = row->Int("low") != 0;
    d.product_low[row->Int("id")] = low;
    d.low_products += low ? 1 : 0;
  }
}

void SetStockFigures(TDerived& d) {
  d.kpis.activeBatchCount = static_cast<std::int32_t>(d.active_batches);
  d.kpis.nearExpiryBatchCount = static_cast<std::int32_t>(d.near_batches);
  d.kpis.expiredBatchCount = static_cast<std::int32_t>(d.expired_batches);
  d.kpis.lowStockCount = static_cast<std::int32_t>(d.low_products);
}

// The shelf figures with the designed statements, plus every batch's marks and
// every product's flag for later row refreshes.
void RecomputeStock(TApotraxDB& db, TDerived& d, const std::string& today, const std::string& warning_date) {
  std::int64_t act = 0, near_exp = 0, exp_cnt = 0;
  {
    auto row = db.OpenQuery(BatchHealthSql(), {{"today", today}, {"warn", warning_date}});
    if (!row->Eof()) act = row->Int("act"), near_exp = row->Int("near_exp"), exp_cnt = row->Int("exp_cnt");
  }
  const std::int64_t low = ReadInt(db, LowStockSql(), "cnt", {{"today", today}});
  d.batch_marks.clear();
  d.product_low.clear();
  d.active_batches = d.near_batches = d.expired_batches = d.low_products = 0;
  std::vector<std::int64_t> ignored;
  ReadMarks(db, d, today, warning_date, "", ignored);
  ReadLowFlags(db, d, today, "");
  // The rows serve later refreshes only when they add up to the figures.
  d.rows_match =
      d.active_batches == act && d.near_batches == near_exp && d.expired_batches == exp_cnt && d.low_products == low;
  d.active_batches = act, d.near_batches = near_exp, d.expired_batches = exp_cnt, d.low_products = low;
  SetStockFigures(d);
}

std::vector<std::int64_t>::const_iterator ChunkEnd(const std::vector<std::int64_t>& ids, size_t first) {
  return ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), first + kIdsPerStatement));
}

// Reads again only the batches and products this store changed since the
// group was last brought up to date. False when that cannot be done; the
// caller then recomputes.
bool RefreshStockRows(const TReadView& view, TApotraxDB& db, TDerived& d, const std::string& today,
                      const std::string& warning_date) {
  std::vector<std::int64_t> batches, products;
  if (!d.rows_match || !view.Changed("stock_batches", d.stock.stamp, batches) ||
      !view.Changed("products", d.stock.stamp, products))
    return false;
  SortUnique(batches);
  SortUnique(products);
  if (batches.size() + products.size() > kMaxRowRefresh) return false;
  // A changed batch may have moved to another product: its old one counts too.
  for (std::int64_t id : batches) {
    auto it = d.batch_marks.find(id);
    if (it == d.batch_marks.end()) continue;
    ApplyMarks(d, it->second, -1);
    products.push_back(it->second.product_id);
    d.batch_marks.erase(it);
  }
  for (size_t i = 0; i < batches.size(); i += kIdsPerStatement) {
    const auto first = batches.begin() + static_cast<std::ptrdiff_t>(i);
    ReadMarks(db, d, today, warning_date, " WHERE id IN (" + IdList(first, ChunkEnd(batches, i)) + ")", products);
  }
  SortUnique(products);
  for (std::int64_t id : products) {
    auto it = d.product_low.find(id);
    if (it == d.product_low.end()) continue;
    d.low_products -= it->second ? 1 : 0;
    d.product_low.erase(it);
  }
  for (size_t i = 0; i < products.size(); i += kIdsPerStatement) {
    const auto first = products.begin() + static_cast<std::ptrdiff_t>(i);
    ReadLowFlags(db, d, today, " WHERE p.id IN (" + IdList(first, ChunkEnd(products, i)) + ")");
  }
  SetStockFigures(d);
  return true;
}

// True when every row of `table` the view knows to be changed after `since`
// lies above `high_water`: the kept count up to it still holds, and the rows
// above it are read as they are now.
bool OnlyAbove(const TReadView& view, std::string_view table, std::uint64_t since, std::int64_t high_water) {
  std::vector<std::int64_t> rows;
  if (!view.Changed(table, since, rows)) return false;
  return std::all_of(rows.begin(), rows.end(), [&](std::int64_t id) { return id > high_water; });
}

}  // namespace

void GetDashboardKpis(TReadView& view, TDashboardKpis& kpis) {
  kpis = TDashboardKpis{};
  TDerived& d = *view.Tracking().derived;
  std::lock_guard<std::mutex> figures(d.figures_mutex);
  TApotraxDB& db = view.Reads();
  ++d.counters.calls;
  TPharmacySettings settings;
  LoadSettings(db, settings);

  // Dates are produced here from the engine clock, never taken from input.
  const std::string today = platform::TodayPlusDays(0);
  const std::string warning_date = platform::TodayPlusDays(settings.expiry_warn_days);
  const std::string refill_horizon = platform::TodayPlusDays(kRefillHorizonDays);
  TDashboardKpis& k = d.kpis;

  // A group is marked invalid while it is being brought up to date, so a
  // read that throws half way never leaves half-updated figures for reuse.
  // A group kept from a later view than this one (stamp above the view's) is
  // never continued: the view cannot say what changed in between.
  //
  // Sales totals and the sale count: over every sale, no date, read from the
  // per-day totals the store keeps with every change of a sale.
  if (const std::uint64_t s = SalesStamp(view); !d.sales.Fresh(s, "")) {
    d.sales.valid = false;
    ReadSalesTotals(db, d);
    d.sales.Keep(s, "");
    ++d.counters.groups_recomputed;
  }
  if (const std::uint64_t s = view.Stamp("products"); !d.products.Fresh(s, "")) {
    d.products.valid = false;
    k.productCount = static_cast<std::int32_t>(ReadInt(db, kProductCountSql, "cnt"));
    d.products.Keep(s, "");
    ++d.counters.groups_recomputed;
  }
  // The shelf figures: batches and products, today and the warning window.
  if (const std::uint64_t s = std::max(view.Stamp("products"), view.Stamp("stock_batches"));
      !d.stock.Fresh(s, today + warning_date)) {
    const bool refresh = d.stock.valid && d.stock.stamp <= s && d.stock.dates == today + warning_date;
    d.stock.valid = false;
    if (refresh && RefreshStockRows(view, db, d, today, warning_date)) {
      ++d.counters.shelf_row_reads;
    } else {
      RecomputeStock(db, d, today, warning_date);
      ++d.counters.shelf_rescans;
    }
    d.stock.Keep(s, today + warning_date);
    ++d.counters.groups_recomputed;
  }
  if (const std::uint64_t s = view.Stamp("controlled_register"); !d.controlled.Fresh(s, "")) {
    const bool extend = d.controlled.valid && d.controlled.stamp <= s &&
                        OnlyAbove(view, "controlled_register", d.controlled.stamp, d.register_high_water);
    d.controlled.valid = false;
    if (extend) {
      const long long after = d.register_high_water;
      auto row = db.OpenQuery(base::Format(kControlledAfterSqlFormat, after, after));
      if (!row->Eof()) {
        k.controlledLogCount = static_cast<std::int32_t>(k.controlledLogCount + row->Int("cnt"));
        d.register_high_water = row->Int("last");
      }
    } else {
      d.register_high_water = ReadInt(db, "SELECT COALESCE(MAX(id), 0) AS hw FROM controlled_register;", "hw");
      k.controlledLogCount = static_cast<std::int32_t>(ReadInt(db, kControlledCountSql, "cnt"));
    }
    d.controlled.Keep(s, "");
    ++d.counters.groups_recomputed;
  }
  if (const std::uint64_t s = view.Stamp("patient_refills"); !d.refills.Fresh(s, refill_horizon)) {
    d.refills.valid = false;
    k.dueRefillsCount = static_cast<std::int32_t>(ReadInt(db, kDueRefillsSql, "cnt", {{"horizon", refill_horizon}}));
    d.refills.Keep(s, refill_horizon);
    ++d.counters.groups_recomputed;
  }
  kpis = k;
}

void GetDashboardKpis(TApotraxDB& db, TDashboardKpis& kpis) {
  TReadView view(db, std::numeric_limits<std::uint64_t>::max(), TReadView::TSameConnection{});
  GetDashboardKpis(view, kpis);
}

TReadView::TReadView(TApotraxDB& db, std::uint64_t since, TSameConnection) : store_(db), reads_(&db) {
  Take(since);
}

TReadView::TReadView(TApotraxDB& db, std::uint64_t since) : store_(db), reads_(nullptr) {
  TApotraxDB::TImpl& impl = db.Impl();
  if (impl.reader_busy.exchange(true)) throw std::logic_error("A second read view of the store was made at once.");
  try {
    if (!impl.reader) impl.reader = std::make_unique<TApotraxDB>(impl.database_path, TApotraxDB::TReadOnly{});
    // The tracking first: taking it may commit the store's open transaction
    // or add the read index, and the snapshot must include both.
    Take(since);
    // A deferred transaction takes its snapshot at its first read.
    impl.reader->Impl().conn.Exec("BEGIN; SELECT 1 FROM sqlite_master LIMIT 1;");
    reading_ = true;
    shared_reader_ = true;
    reads_ = impl.reader.get();
  } catch (...) {
    impl.reader_busy = false;
    throw;
  }
}

TReadView::TReadView(TApotraxDB& db, std::uint64_t since, TApotraxDB& reader) : store_(db), reads_(nullptr) {
  if (!reader.Impl().read_only) throw std::logic_error("A read view needs a read-only connection.");
  Take(since);
  reader.Impl().conn.Exec("BEGIN; SELECT 1 FROM sqlite_master LIMIT 1;");
  reading_ = true;
  reads_ = &reader;
}

TReadView::~TReadView() {
  if (!reading_) return;
  TApotraxDB::TImpl& reader = reads_->Impl();
  reader.conn.ExecUnchecked("COMMIT;");
  if (!sqlite3_get_autocommit(reader.conn.Handle())) reader.conn.ExecUnchecked("ROLLBACK;");
  if (shared_reader_) store_.Impl().reader_busy = false;
}

void TReadView::Take(std::uint64_t since) {
  TApotraxDB::TImpl& impl = store_.Impl();
  TDerived& d = SyncDerived(store_, impl);
  auto copy = std::make_shared<TCopy>();
  copy->derived = impl.derived;
  copy->base_stamp = d.base_stamp;
  copy->any_stamp = d.any_stamp;
  copy->table_stamps = d.table_stamps;
  std::uint64_t floor = since;
  {
    std::lock_guard<std::mutex> figures(d.figures_mutex);
    floor = std::min(floor, d.OldestKeptStamp());
  }
  for (const char* table : kViewTables) {
    TCopy::TChanges& out = copy->journals[table];
    auto journal = d.journals.find(std::string_view(table));
    if (journal == d.journals.end()) continue;  // not changed since the base stamp
    out.known_after = std::max(journal->second.forgotten_up_to, floor);
    const auto& changes = journal->second.by_stamp;
    for (auto it = changes.upper_bound(floor); it != changes.end(); ++it) out.rows.emplace_back(it->first, it->second);
  }
  copy_ = std::move(copy);
}

std::uint64_t TReadView::Stamp(std::string_view table) const {
  return StampOf(copy_->base_stamp, copy_->any_stamp, copy_->table_stamps, table);
}

bool TReadView::Changed(std::string_view table, std::uint64_t since, std::vector<std::int64_t>& rowids) const {
  const TCopy& c = *copy_;
  rowids.clear();
  if (since < c.base_stamp) return false;
  auto it = c.journals.find(table);
  if (it == c.journals.end()) return false;  // a table whose changes views do not copy
  if (since < it->second.known_after) return false;
  const auto& rows = it->second.rows;
  auto first = std::upper_bound(rows.begin(), rows.end(), since,
                                [](std::uint64_t stamp, const auto& row) { return stamp < row.first; });
  for (; first != rows.end(); ++first) rowids.push_back(first->second);
  return true;
}

void DropDerivedFigures(TApotraxDB::TImpl& impl) {
  if (!impl.derived) return;
  sqlite3_update_hook(impl.conn.Handle(), nullptr, nullptr);
  impl.derived.reset();
}

TKpiCacheCounters KpiCacheCounters(TApotraxDB& db) {
  if (!db.Impl().derived) return TKpiCacheCounters{};
  std::lock_guard<std::mutex> figures(db.Impl().derived->figures_mutex);
  return db.Impl().derived->counters;
}

std::uint64_t ChangeStamp(TApotraxDB& db, std::string_view table) {
  return SyncDerived(db, db.Impl()).Stamp(table);
}

bool ChangedRowIds(TApotraxDB& db, std::string_view table, std::uint64_t since, std::vector<std::int64_t>& rowids) {
  return SyncDerived(db, db.Impl()).Changed(table, since, rowids);
}

// ---- Figures of a period of days --------------------------------------------

namespace {

// Money is stored to the cent; each amount is read as whole cents (rounded by
// SQLite, half away from zero) and added as integers, so the lines of a report
// add up exactly to its total whatever the order of the rows.
constexpr const char* kCents = "CAST(ROUND(%s * 100) AS INTEGER)";

std::string CentsOf(const char* column) {
  return base::Format(kCents, column);
}

// The rows of a period: local time from `from` (inclusive) to the day after
// `to` (exclusive); both bound as text. Times are stored as local
// "yyyy-mm-dd hh:nn:ss", so a text comparison is a comparison of moments.
constexpr const char* kInPeriod = " WHERE created_at >= :from AND created_at < :after";

struct TPeriodBounds {
  std::string from;
  std::string after;
};

TPeriodBounds BoundsOf(const std::string& from, const std::string& to) {
  base::TIsoDate last;
  if (from.empty() || to.empty() || !base::TryParseIsoDate(from) || !base::TryParseIsoDate(to, &last))
    return {"", "~"};  // every stored time lies between these
  return {from, base::FormatIsoDate(base::AddDays(last, 1))};
}

// The shown mode's place in the list: the usual ones first, the rest by name.
int ModeRank(const std::string& mode) {
  static const char* const kOrder[] = {"Cash", "M-Pesa", "Card", "SHA / Insurance"};
  for (int i = 0; i < 4; ++i)
    if (mode == kOrder[i]) return i;
  return 4;
}

TModeFigures& ModeEntry(std::vector<TModeFigures>& modes, const std::string& stored) {
  const std::string shown = PaymentModeLabel(stored);
  for (TModeFigures& m : modes)
    if (m.mode == shown) return m;
  modes.push_back(TModeFigures{shown});
  return modes.back();
}

void SortModes(std::vector<TModeFigures>& modes) {
  std::stable_sort(modes.begin(), modes.end(), [](const TModeFigures& a, const TModeFigures& b) {
    const int ra = ModeRank(a.mode), rb = ModeRank(b.mode);
    if (ra != rb) return ra < rb;
    return a.mode < b.mode;
  });
}

}  // namespace

std::string PaymentModeLabel(std::string_view stored) {
  const std::string trimmed = base::Trim(stored);
  const std::string upper = base::UpperAscii(trimmed);
  auto has = [&](const char* word) { return upper.find(word) != std::string::npos; };
  if (has("M-PESA") || has("MPESA") || has("M PESA")) return "M-Pesa";
  if (has("CASH")) return "Cash";
  if (has("CARD") || has("VISA") || has("MASTERCARD")) return "Card";
  if (has("SHA") || has("NHIF") || has("INSURANCE")) return "SHA / Insurance";
  if (trimmed.empty()) return "Other";
  return trimmed;
}

namespace {

// Adds one stored mode's figures of some days to `out`, by the rules of the
// period figures: the three channels of the lifetime figures (a mode naming
// both M-Pesa and cash counts in both) and the shown mode's line.
void AddModeFigures(const std::string& stored, std::int64_t count, std::int64_t revenue, std::int64_t cost,
                    std::int64_t exempt, std::int64_t taxable, std::int64_t vat, TPeriodFigures& out) {
  out.sale_count += count;
  out.revenue_cents += revenue;
  out.cost_cents += cost;
  out.exempt_cents += exempt;
  out.taxable_cents += taxable;
  out.vat_cents += vat;
  const std::string upper = base::UpperAscii(stored);
  const bool mpesa = upper.find("M-PESA") != std::string::npos;
  const bool cash = upper.find("CASH") != std::string::npos;
  if (mpesa) out.mpesa_cents += revenue;
  if (cash) out.cash_cents += revenue;
  if (!mpesa && !cash) out.other_cents += revenue;
  TModeFigures& m = ModeEntry(out.modes, stored);
  m.sale_count += count;
  m.sales_cents += revenue;
}

void AddModeRefunds(const std::string& stored, std::int64_t count, std::int64_t amount, TPeriodFigures& out) {
  TModeFigures& m = ModeEntry(out.modes, stored);
  m.refund_count += count;
  m.refund_cents += amount;
  out.refund_count += count;
  out.refund_cents += amount;
}

// The register rows of the period, by the period figures' rule.
std::int64_t RegisterCount(TApotraxDB& db, const TPeriodBounds& bounds) {
  auto row = db.OpenQuery(
      "SELECT COUNT(*) AS cnt FROM controlled_register WHERE dispensed_at >= :from AND dispensed_at < :after;",
      {{"from", bounds.from}, {"after", bounds.after}});
  return row->Eof() ? 0 : row->Int("cnt");
}

void ReadTotals(TApotraxDB& db, const std::string& from, const std::string& to, TPeriodFigures& out) {
  out = TPeriodFigures{};
  out.from = from;
  out.to = to;
  const TPeriodBounds bounds = BoundsOf(from, to);
  const bool every_day = bounds.from.empty();
  const std::string sql = std::string(
                              "SELECT mode, SUM(sale_count) AS sc, SUM(revenue_cents) AS rev, SUM(cost_cents) AS cost, "
                              "SUM(exempt_cents) AS exm, SUM(taxable_cents) AS txn, SUM(vat_cents) AS vat, "
                              "SUM(refund_count) AS rc, SUM(refund_cents) AS ra FROM sales_day_totals") +
                          (every_day ? "" : " WHERE day >= :from AND day <= :to") + " GROUP BY mode;";
  auto row = every_day ? db.OpenQuery(sql) : db.OpenQuery(sql, {{"from", from}, {"to", to}});
  for (; !row->Eof(); row->Next()) {
    const std::string stored = row->Text("mode");
    // A mode whose rows were all removed again holds zeros: nothing to show.
    if (row->Int("sc") != 0)
      AddModeFigures(stored, row->Int("sc"), row->Int("rev"), row->Int("cost"), row->Int("exm"), row->Int("txn"),
                     row->Int("vat"), out);
    if (row->Int("rc") != 0) AddModeRefunds(stored, row->Int("rc"), row->Int("ra"), out);
  }
  SortModes(out.modes);
}

}  // namespace

void GetPeriodFigures(TApotraxDB& db, const std::string& from, const std::string& to, TPeriodFigures& out) {
  out = TPeriodFigures{};
  out.from = from;
  out.to = to;
  const TPeriodBounds bounds = BoundsOf(from, to);
  const std::initializer_list<TBoundText> binds = {{"from", bounds.from}, {"after", bounds.after}};
  {
    const std::string sql = "SELECT payment_mode AS mode, COUNT(*) AS cnt, COALESCE(SUM(" + CentsOf("total_kes") +
                            "),0) AS rev, COALESCE(SUM(" + CentsOf("total_cost_kes") + "),0) AS cost, COALESCE(SUM(" +
                            CentsOf("exempt_subtotal_kes") + "),0) AS exm, COALESCE(SUM(" + CentsOf("taxable_net_kes") +
                            "),0) AS txn, COALESCE(SUM(" + CentsOf("vat16_kes") + "),0) AS vat FROM dispense_sales" +
                            kInPeriod + " GROUP BY payment_mode;";
    for (auto row = db.OpenQuery(sql, binds); !row->Eof(); row->Next()) {
      const std::string stored = row->Text("mode");
      const std::int64_t count = row->Int("cnt");
      const std::int64_t revenue = row->Int("rev");
      out.sale_count += count;
      out.revenue_cents += revenue;
      out.cost_cents += row->Int("cost");
      out.exempt_cents += row->Int("exm");
      out.taxable_cents += row->Int("txn");
      out.vat_cents += row->Int("vat");
      // The three channels of the lifetime figures, with their rules (a mode
      // naming both M-Pesa and cash counts in both).
      const std::string upper = base::UpperAscii(stored);
      const bool mpesa = upper.find("M-PESA") != std::string::npos;
      const bool cash = upper.find("CASH") != std::string::npos;
      if (mpesa) out.mpesa_cents += revenue;
      if (cash) out.cash_cents += revenue;
      if (!mpesa && !cash) out.other_cents += revenue;
      TModeFigures& m = ModeEntry(out.modes, stored);
      m.sale_count += count;
      m.sales_cents += revenue;
    }
  }
  {
    const std::string sql = "SELECT refund_mode AS mode, COUNT(*) AS cnt, COALESCE(SUM(" + CentsOf("total_kes") +
                            "),0) AS amt FROM customer_refunds" + kInPeriod + " GROUP BY refund_mode;";
    for (auto row = db.OpenQuery(sql, binds); !row->Eof(); row->Next()) {
      TModeFigures& m = ModeEntry(out.modes, row->Text("mode"));
      m.refund_count += row->Int("cnt");
      m.refund_cents += row->Int("amt");
      out.refund_count += row->Int("cnt");
      out.refund_cents += row->Int("amt");
    }
  }
  {
    const std::string sql =
        "SELECT COUNT(*) AS cnt FROM controlled_register WHERE dispensed_at >= :from AND "
        "dispensed_at < :after;";
    auto row = db.OpenQuery(sql, binds);
    out.controlled_count = row->Eof() ? 0 : row->Int("cnt");
  }
  SortModes(out.modes);
}

void GetKeptPeriodFigures(TApotraxDB& db, const std::string& from, const std::string& to, TPeriodFigures& out) {
  ReadTotals(db, from, to, out);
  out.controlled_count = RegisterCount(db, BoundsOf(from, to));
}

std::vector<TModeFigures> GetKeptLifetimeModes(TApotraxDB& db) {
  TPeriodFigures all;
  ReadTotals(db, "", "", all);
  return std::move(all.modes);
}

std::int64_t AddSalesByMode(TApotraxDB& db, std::int64_t after_id, std::vector<TModeFigures>& modes) {
  std::int64_t last = after_id;
  const std::string sql = "SELECT payment_mode AS mode, COUNT(*) AS cnt, COALESCE(SUM(" + CentsOf("total_kes") +
                          "),0) AS rev, MAX(id) AS last FROM dispense_sales WHERE id > " + std::to_string(after_id) +
                          " GROUP BY payment_mode;";
  for (auto row = db.OpenQuery(sql); !row->Eof(); row->Next()) {
    TModeFigures& m = ModeEntry(modes, row->Text("mode"));
    m.sale_count += row->Int("cnt");
    m.sales_cents += row->Int("rev");
    last = std::max(last, row->Int("last"));
  }
  SortModes(modes);
  return last;
}

void SetRefundsByMode(TApotraxDB& db, std::vector<TModeFigures>& modes) {
  for (TModeFigures& m : modes) m.refund_count = m.refund_cents = 0;
  const std::string sql = "SELECT refund_mode AS mode, COUNT(*) AS cnt, COALESCE(SUM(" + CentsOf("total_kes") +
                          "),0) AS amt FROM customer_refunds GROUP BY refund_mode;";
  for (auto row = db.OpenQuery(sql); !row->Eof(); row->Next()) {
    TModeFigures& m = ModeEntry(modes, row->Text("mode"));
    m.refund_count += row->Int("cnt");
    m.refund_cents += row->Int("amt");
  }
  std::erase_if(modes, [](const TModeFigures& m) { return m.sale_count == 0 && m.refund_count == 0; });
  SortModes(modes);
}

std::vector<TDayModeTakings> GetDailyTakings(TApotraxDB& db, const std::string& from, const std::string& to) {
  const TPeriodBounds bounds = BoundsOf(from, to);
  const std::initializer_list<TBoundText> binds = {{"from", bounds.from}, {"after", bounds.after}};
  std::map<std::pair<std::string, std::string>, TDayModeTakings> rows;
  auto entry = [&](const std::string& day, const std::string& stored) -> TDayModeTakings& {
    const std::string mode = PaymentModeLabel(stored);
    TDayModeTakings& t = rows[{day, mode}];
    t.day = day;
    t.mode = mode;
    return t;
  };
  {
    const std::string sql = "SELECT substr(created_at, 1, 10) AS day, payment_mode AS mode, COALESCE(SUM(" +
                            CentsOf("total_kes") + "),0) AS amt FROM dispense_sales" + kInPeriod +
                            " GROUP BY day, payment_mode;";
    for (auto row = db.OpenQuery(sql, binds); !row->Eof(); row->Next())
      entry(row->Text("day"), row->Text("mode")).sales_cents += row->Int("amt");
  }
  {
    const std::string sql = "SELECT substr(created_at, 1, 10) AS day, refund_mode AS mode, COALESCE(SUM(" +
                            CentsOf("total_kes") + "),0) AS amt FROM customer_refunds" + kInPeriod +
                            " GROUP BY day, refund_mode;";
    for (auto row = db.OpenQuery(sql, binds); !row->Eof(); row->Next())
      entry(row->Text("day"), row->Text("mode")).refund_cents += row->Int("amt");
  }
  std::vector<TDayModeTakings> out;
  out.reserve(rows.size());
  for (auto& [key, value] : rows) out.push_back(std::move(value));
  return out;
}

}  // namespace apotrax::store
