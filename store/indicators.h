#pragma once
// Dashboard indicators and the change tracking that lets callers keep figures
// derived from the data between calls.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace apotrax::store {

class TApotraxDB;

struct TDashboardKpis {
  double totalRevenueKES = 0;
  double grossProfitKES = 0;
  double exemptSalesKES = 0;
  double taxableSalesKES = 0;
  double vat16OutputKES = 0;
  double mpesaTotalKES = 0;
  double cashTotalKES = 0;
  double insuranceTotalKES = 0;
  std::int32_t productCount = 0;
  std::int32_t activeBatchCount = 0;
  std::int32_t nearExpiryBatchCount = 0;
  std::int32_t expiredBatchCount = 0;
  std::int32_t lowStockCount = 0;
  std::int32_t saleCount = 0;
  std::int32_t controlledLogCount = 0;
  std::int32_t dueRefillsCount = 0;
};

// A consistent view of the store for reading outside the lock that
// serialises it, and what the change tracking said at that moment.
//
// Made while the caller holds that lock. The reading view starts a read
// transaction on the store's own reader connection (a second connection to
// the file, opened on first use), so every read through Reads() sees the store
// exactly as it was when the view was made, whatever is committed after; the
// lock can be released at once and sales go on while the view is read. One
// reading view at a time per store: the caller serialises them (a second one
// while the first is alive throws std::logic_error).
//
// The same-connection view reads through the store itself; its maker keeps
// holding the lock for as long as the view is used.
//
// Stamp and Changed answer as ChangeStamp and ChangedRowIds did when the view
// was made. Changed knows the rows of sales, register entries, batches and
// products only, and no change made before `since` or before the oldest kept
// indicator figures: asked about others, it answers false (not known).
// Database errors throw.
class TReadView {
 public:
  struct TSameConnection {};
  TReadView(TApotraxDB& db, std::uint64_t since);
  TReadView(TApotraxDB& db, std::uint64_t since, TSameConnection);
  // A reading view through `reader`, a read-only connection (TReadOnly) to
  // the same file owned by the caller, which lives longer than the view.
  // Any number of these may be alive at once, beside the store's own
  // reading view: reports use them so that they never wait for the state.
  TReadView(TApotraxDB& db, std::uint64_t since, TApotraxDB& reader);
  // Ends the read transaction; the view may be dropped without the lock.
  ~TReadView();
  TReadView(const TReadView&) = delete;
  TReadView& operator=(const TReadView&) = delete;

  TApotraxDB& Store() { return store_; }
  TApotraxDB& Reads() { return *reads_; }
  std::uint64_t Stamp(std::string_view table = {}) const;
  bool Changed(std::string_view table, std::uint64_t since, std::vector<std::int64_t>& rowids) const;

  struct TCopy;  // the tracking as it stood (indicators.cpp)
  const TCopy& Tracking() const { return *copy_; }

 private:
  void Take(std::uint64_t since);
  TApotraxDB& store_;
  TApotraxDB* reads_;
  bool reading_ = false;        // a read transaction on the reader is open
  bool shared_reader_ = false;  // the reader is the store's own (one view at a time)
  std::shared_ptr<const TCopy> copy_;
};

// Dashboard indicators as the view sees them; database errors throw. The
// figures are kept between calls (with the store that made the view) and
// reused, or brought up to date from the rows changed since, while the data
// they come from and the date are unchanged; the answer is always the one a
// full recomputation over the view gives. Safe without the store's lock for a
// reading view; kept figures are guarded by a lock of their own, taken after
// the store's lock by callers that hold it.
void GetDashboardKpis(TReadView& view, TDashboardKpis& kpis);
// The same over a same-connection view; the caller holds the store's lock.
void GetDashboardKpis(TApotraxDB& db, TDashboardKpis& kpis);

// How GetDashboardKpis has answered so far (for tests and benchmarks).
struct TKpiCacheCounters {
  std::uint64_t calls = 0;
  std::uint64_t sales_rescans = 0;      // sales totals read again from the per-day totals
  std::uint64_t shelf_rescans = 0;      // shelf figures computed over every batch and product
  std::uint64_t shelf_row_reads = 0;    // shelf figures brought up to date from changed rows only
  std::uint64_t groups_recomputed = 0;  // groups of figures not reused as they were, of five per call
};
TKpiCacheCounters KpiCacheCounters(TApotraxDB& db);

// Change tracking for caches of figures derived from the data: for `table`
// (any table when empty) a number that stays the same while its rows are
// unchanged and moves on when they may have changed, through this store or
// through another connection to the file (a restore). No number is handed
// out twice in the process, not even by different store objects. Database
// errors throw.
std::uint64_t ChangeStamp(TApotraxDB& db, std::string_view table = {});
// The rowids of `table` this store changed after `since` (a ChangeStamp of
// that table), each once, in the order of their latest change. False when
// that is not known (another connection changed the file, or more rows were
// changed than are remembered): the caller must then read everything again.
bool ChangedRowIds(TApotraxDB& db, std::string_view table, std::uint64_t since, std::vector<std::int64_t>& rowids);

// ---- Figures of a period of days ------------------------------------------------
//
// Sales and refunds belong to the local day of their stored time. Amounts are
// whole cents (each stored amount rounded to the cent, then added as integers),
// so the mode lines add up exactly to the totals.

struct TModeFigures {
  std::string mode;  // as PaymentModeLabel shows it
  std::int64_t sale_count = 0;
  std::int64_t sales_cents = 0;
  std::int64_t refund_count = 0;
  std::int64_t refund_cents = 0;
};

struct TPeriodFigures {
  std::string from, to;  // as asked; both empty: every sale and refund ever stored
  std::int64_t sale_count = 0;
  std::int64_t revenue_cents = 0;
  std::int64_t cost_cents = 0;
  std::int64_t exempt_cents = 0;
  std::int64_t taxable_cents = 0;
  std::int64_t vat_cents = 0;
  // The three channels of the lifetime figures: modes naming M-Pesa, modes
  // naming cash (a mode naming both counts in both), and every other mode.
  std::int64_t mpesa_cents = 0;
  std::int64_t cash_cents = 0;
  std::int64_t other_cents = 0;
  std::int64_t refund_count = 0;
  std::int64_t refund_cents = 0;
  std::int64_t controlled_count = 0;  // controlled-register rows of sales in the period
  // One entry per shown mode with sales or refunds: cash, M-Pesa, card,
  // SHA / insurance first, then the others by name. Their sales add up to
  // revenue_cents and their refunds to refund_cents.
  std::vector<TModeFigures> modes;
  std::int64_t NetCents() const { return revenue_cents - refund_cents; }
  std::int64_t MarginCents() const { return revenue_cents - cost_cents; }
};

// The name a stored payment or refund mode is shown and added up under:
// "M-Pesa", "Cash", "Card", "SHA / Insurance" when the text names one of them
// (in that order of precedence, any case), otherwise the trimmed text itself
// ("Other" when empty).
std::string PaymentModeLabel(std::string_view stored);

// The figures of the days `from` to `to` ("yyyy-mm-dd", both included; the
// caller checks them). Both empty, or either not a date: every day. Reads
// every sale's time (no index on it: a restore accepts the designed schema
// only). Database errors throw.
void GetPeriodFigures(TApotraxDB& db, const std::string& from, const std::string& to, TPeriodFigures& out);

// Lifetime mode figures kept up to date by a caller: AddSalesByMode adds the
// sales above `after_id` to `modes` and returns the highest sale id read
// (`after_id` when none); SetRefundsByMode sets every mode's refunds to those
// of every refund ever stored and drops modes left without sales or refunds.
// Integer cents, so adding in steps gives what one full read gives.
std::int64_t AddSalesByMode(TApotraxDB& db, std::int64_t after_id, std::vector<TModeFigures>& modes);
void SetRefundsByMode(TApotraxDB& db, std::vector<TModeFigures>& modes);

// The same figures as GetPeriodFigures, read from the per-day totals the store
// keeps with every change of a sale or refund (a few rows per day instead of
// every sale of the period); the register count is read as there.
void GetKeptPeriodFigures(TApotraxDB& db, const std::string& from, const std::string& to, TPeriodFigures& out);
// Every sale and refund ever stored by shown mode, as AddSalesByMode from 0
// followed by SetRefundsByMode gives them, from the per-day totals.
std::vector<TModeFigures> GetKeptLifetimeModes(TApotraxDB& db);

struct TDayModeTakings {
  std::string day;  // yyyy-mm-dd
  std::string mode;
  std::int64_t sales_cents = 0;
  std::int64_t refund_cents = 0;
};
// Sales and refunds of each day from `from` to `to` by shown mode, by day then
// mode; days without any are left out.
std::vector<TDayModeTakings> GetDailyTakings(TApotraxDB& db, const std::string& from, const std::string& to);

}  // namespace apotrax::store
