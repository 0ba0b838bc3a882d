#pragma once
// The lists the screens, the reports and the exports show, read as rows. Each
// function runs one statement and returns its rows as a cursor read by column
// name; the caller formats them. Database failures throw TDbError.
//
// Functions taking ids read only the rows with those ids. The ids are numbers
// the program read from the store or its change tracking, never input; callers
// keep each call to a few hundred ids.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "store/database.h"
#include "store/indicators.h"

namespace apotrax::store {

using TIds = std::span<const std::int64_t>;

// ---- Reading for reports -------------------------------------------------------

// What a report or an export reads from: the store as it stood at one moment.
//
// The usual form opens a read-only connection of its own to the file and
// begins a read transaction on it while holding `pharmacy_lock` for that
// moment only (no write is half done then); the lock is released before the
// constructor returns. Every read through Reads() then sees that moment,
// whatever the tills commit meanwhile, so a report that reads a million rows
// never keeps a sale waiting. Several snapshots may be alive at once, beside
// the state's own view.
//
// The same-connection form reads through the store itself; its maker holds
// the pharmacy lock for as long as the snapshot is used (tests and tools).
//
// Kpis() gives the dashboard indicators as the snapshot sees them, reusing
// the figures the store keeps. Database errors throw.
class TReportSnapshot {
 public:
  TReportSnapshot(TApotraxDB& db, std::mutex& pharmacy_lock);
  struct TSameConnection {};
  TReportSnapshot(TApotraxDB& db, TSameConnection);
  ~TReportSnapshot();
  TReportSnapshot(const TReportSnapshot&) = delete;
  TReportSnapshot& operator=(const TReportSnapshot&) = delete;

  TApotraxDB& Reads() { return view_->Reads(); }
  void Kpis(TDashboardKpis& kpis);

 private:
  std::unique_ptr<TApotraxDB> reader_;  // before the view: it outlives it
  std::unique_ptr<TReadView> view_;
};

// Called once by every report body and export file after its snapshot is
// taken and before it reads its rows (nothing when unset). For tests that
// hold a report in the middle of its reads.
void SetReportReadHook(std::function<void()> hook);
void RunReportReadHook();

// ---- Shelf -------------------------------------------------------------------

// Every product column plus its stock on `today` ("yyyy-mm-dd"): avail_qty
// (units in usable batches), exp_qty (units left in blocked batches) and
// next_exp (the earliest expiry of a usable batch with units left, "" when
// none); ordered by product name.
std::unique_ptr<TQueryResult> ReadShelfProducts(TApotraxDB& db, const std::string& today);
// The same rows, computed the same way, for the products in `product_ids`.
std::unique_ptr<TQueryResult> ReadShelfProducts(TApotraxDB& db, const std::string& today, TIds product_ids);

// The batches with units left, every batch column plus the product's
// sku_code, product_name and unit_label; earliest expiry first, then by id.
// The state's batch list and the expiry watchlist both show these rows.
std::unique_ptr<TQueryResult> ReadStockedBatches(TApotraxDB& db);
// The same rows for the batches in `batch_ids`.
std::unique_ptr<TQueryResult> ReadStockedBatchesById(TApotraxDB& db, TIds batch_ids);
// The same rows for the batches of the products in `product_ids`.
std::unique_ptr<TQueryResult> ReadStockedBatchesOfProducts(TApotraxDB& db, TIds product_ids);

// id and product_id of every batch, in no particular order.
std::unique_ptr<TQueryResult> ReadBatchOwners(TApotraxDB& db);
// id and product_id of the batches in `batch_ids` that exist.
std::unique_ptr<TQueryResult> ReadBatchOwners(TApotraxDB& db, TIds batch_ids);

// ---- Sales and registers -----------------------------------------------------

// The 50 latest sales, newest first, every column plus item_cnt (its lines).
std::unique_ptr<TQueryResult> ReadRecentSales(TApotraxDB& db);
// Every sale, newest first (the dispensing sales register).
std::unique_ptr<TQueryResult> ReadSalesRegister(TApotraxDB& db);
// Every sale, oldest first (the sales audit CSV).
std::unique_ptr<TQueryResult> ReadSalesAudit(TApotraxDB& db);

// ---- Registers over a range of days, a page at a time -----------------------------

// Times from `from` (included) to `after` (excluded), compared as text with
// the stored local times: "yyyy-mm-dd" bounds cover whole days. {"", "~"}
// covers every stored time.
struct TTimeRange {
  std::string from;
  std::string after;
};
// The days `from` to `to` ("yyyy-mm-dd", both included) as a time range; any
// bound that is not a date: every time.
TTimeRange DaysRange(const std::string& from, const std::string& to);

// Where a page of a register starts: after the row with that id (0: at the
// newest row), and for the controlled time line, of that source (1: register
// row of a sale, 2: movement outside a sale).
struct TPagePlace {
  std::int64_t id = 0;
  int source = 0;
};

// The sales of the range, newest first (by time, then id), from `place`, at
// most `limit` rows (negative: all).
std::unique_ptr<TQueryResult> ReadSalesRegister(TApotraxDB& db, const TTimeRange& range, TPagePlace place,
                                                std::int64_t limit);
// The sales of the range, oldest first (by time, then id): the audit CSV.
std::unique_ptr<TQueryResult> ReadSalesAudit(TApotraxDB& db, const TTimeRange& range);
// The credit notes of the range, newest first (by id), from `place`.
std::unique_ptr<TQueryResult> ReadRefundsRegister(TApotraxDB& db, const TTimeRange& range, TPagePlace place,
                                                  std::int64_t limit);
// The controlled time line of the range (as ReadControlledTimeline, plus
// src and id), from `place`.
std::unique_ptr<TQueryResult> ReadControlledTimeline(TApotraxDB& db, const TTimeRange& range, TPagePlace place,
                                                     std::int64_t limit);

// Counts and sums of a range: sales (count, total, exempt, vat), refunds
// (count, total) and controlled time-line rows.
struct TRegisterTotals {
  std::int64_t sale_count = 0;
  double sales_total = 0;
  double exempt_total = 0;
  double vat_total = 0;
  std::int64_t refund_count = 0;
  double refund_total = 0;
};
TRegisterTotals ReadRegisterTotals(TApotraxDB& db, const TTimeRange& range);
std::int64_t CountControlledTimeline(TApotraxDB& db, const TTimeRange& range);
// Batches with units left (the rows of the expiry watchlist).
std::int64_t CountStockedBatches(TApotraxDB& db);

// The 60 latest controlled-register entries, newest first.
std::unique_ptr<TQueryResult> ReadRecentControlledEntries(TApotraxDB& db);
// Every controlled-register entry, newest first (the inspection register).
std::unique_ptr<TQueryResult> ReadControlledRegister(TApotraxDB& db);

// The controlled-drugs time line, newest first: each register row of a sale
// (kind "SALE") and each controlled movement outside a sale (adjustment,
// refund, disposal), with kind, at (the time), reference, product_name,
// batch_summary, client_name, client_phone, prescriber_name, qty_change
// (negative for units issued), balance_after, actor and note.
std::unique_ptr<TQueryResult> ReadControlledTimeline(TApotraxDB& db);
// Every customer refund (credit note), newest first.
std::unique_ptr<TQueryResult> ReadRefundsRegister(TApotraxDB& db);
// The cost value of the batches with units left on `today`, by bucket:
// "QUARANTINED", "EXPIRED", "INACTIVE" or the expiry month "yyyy-mm" of a
// usable batch; columns bucket, batches, value_kes.
std::unique_ptr<TQueryResult> ReadStockValueByExpiry(TApotraxDB& db, const std::string& today);

// ---- Records -------------------------------------------------------------------

// Every chronic refill, the next one due first (then the latest entered).
std::unique_ptr<TQueryResult> ReadRefills(TApotraxDB& db);
// The 100 latest supplier returns, newest first.
std::unique_ptr<TQueryResult> ReadRecentSupplierReturns(TApotraxDB& db);

}  // namespace apotrax::store
