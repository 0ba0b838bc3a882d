// The state text with its kept lists and indicator figures must be, byte for
// byte, what a store that has never answered before computes from the same
// data: after the counter's own work, after changes made through another
// connection, and after the date moves on.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "api/state.h"
#include "tests/support/temp_folder.h"

namespace apotrax::api {
namespace {

using apotrax::testing::StoreTest;
using apotrax::testing::TTempFolder;

// Runs statements through a connection of its own, as a restore or a backup
// tool would.
void ExecOutside(const std::string& path, const std::string& sql) {
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(raw);
    throw std::runtime_error("cannot open " + path);
  }
  sqlite3_busy_timeout(raw, 5000);
  char* error = nullptr;
  const int rc = sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &error);
  const std::string message = error ? error : "";
  sqlite3_free(error);
  sqlite3_close_v2(raw);
  if (rc != SQLITE_OK) throw std::runtime_error(message);
}

// Overwrites the file at `path` with the contents of `source` through the
// online backup interface, the way a restore replaces a store.
void RestoreOutside(const std::string& source, const std::string& path) {
  sqlite3* from = nullptr;
  sqlite3* to = nullptr;
  sqlite3_open_v2(source.c_str(), &from, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_open_v2(path.c_str(), &to, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_busy_timeout(to, 5000);
  sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
  const int rc = backup ? sqlite3_backup_step(backup, -1) : sqlite3_errcode(to);
  if (backup) sqlite3_backup_finish(backup);
  const std::string message = sqlite3_errmsg(to);
  sqlite3_close_v2(from);
  sqlite3_close_v2(to);
  if (rc != SQLITE_DONE) throw std::runtime_error("restore failed: " + message);
}

class StateCacheTest : public StoreTest {
 protected:
  std::int32_t Product(const std::string& sku, double price, const std::string& tax = "EXEMPT", bool controlled = false,
                       std::int32_t reorder = 10) {
    return testing::AddProduct(*db, {sku, "Item " + sku, "", "", "", price, tax, controlled, reorder, ""});
  }
  std::int32_t Batch(std::int32_t product, const std::string& no, const std::string& expiry, std::int32_t qty,
                     double cost = 0.37) {
    return testing::AddBatch(*db, {product, no, expiry, "Supplier", cost, qty});
  }
  void Sale(const std::vector<store::TCartLineInput>& cart, const std::string& mode, const std::string& ref = "",
            const std::string& client = "", const std::string& prescriber = "") {
    ASSERT_TRUE(store::Checkout(*db, {.cart = cart,
                                      .payment_mode = mode,
                                      .payment_ref = ref,
                                      .client_name = client,
                                      .client_phone = "0712345678",
                                      .prescriber_name = prescriber})
                    .Ok());
  }

  // A shop with awkward prices (sums of them are not exact in binary), both
  // tax classes, a controlled item, batches on every side of the expiry
  // rules, refills and returns, and a few sales.
  void StockShop() {
    a_ = Product("AMOX", 0.1, "EXEMPT");
    b_ = Product("SUN", 116.17, "VAT16");
    c_ = Product("CODEINE", 33.333, "EXEMPT", /*controlled=*/true);
    d_ = Product("BULK", 1e7 + 0.3, "VAT16", false, 0);
    Product("NOSTOCK", 12.5);
    // Same name as AMOX: the list is ordered by name, so the two must keep
    // their relative places whatever their stock does.
    twin_ = testing::AddProduct(*db, {"AMOX-B", "Item AMOX", "", "", "", 0.2, "EXEMPT", false, 5, ""});
    ASSERT_GT(twin_, 0);
    Batch(twin_, "T-GOOD", "2027-02-01", 60);
    Batch(a_, "A-OLD", "2026-06-14", 40);
    Batch(a_, "A-TODAY", "2026-06-15", 30);
    Batch(a_, "A-LATER", "2027-01-01", 500);
    Batch(b_, "B-NEAR", "2026-09-13", 200);
    Batch(b_, "B-GOOD", "2026-09-14", 200);
    const std::int32_t q = Batch(c_, "C-QUAR", "2027-03-01", 50);
    Batch(c_, "C-GOOD", "2027-05-01", 300);
    Batch(d_, "D-GOOD", "2028-01-01", 100);
    ASSERT_TRUE(store::QuarantineBatch(*db, q, {"DAMAGED", ""}).Ok());
    ASSERT_TRUE(store::SaveRefill(*db, {0, "Wanjiru", "0711000000", "Diabetes", "Metformin", "", "2026-06-01",
                                        "2026-06-22", "Active"})
                    .Ok());
    ASSERT_TRUE(
        store::SaveRefill(*db, {0, "Otieno", "", "", "Insulin", "", "2026-06-01", "2026-06-23", "Active"}).Ok());
    ASSERT_TRUE(
        store::SaveSupplierReturn(*db, {"2026-06-10", "Supplier", "Item AMOX", "A-OLD", 3, 0.3, "Expired"}).Ok());
    Sale({{a_, 3, ""}, {b_, 1, ""}}, "Cash");
    Sale({{d_, 1, ""}}, "M-Pesa Till", "QK1");
  }

  // The snapshot a store that has never answered before computes from a copy
  // of the file as it stands. A copy, so opening and closing that store (which
  // checkpoints and may refresh planner statistics) does not count as an
  // outside change for the store under test.
  std::string Fresh() {
    TTempFolder copy;
    std::filesystem::create_directories(copy.File("data"));
    for (const char* suffix : {"", "-wal"}) {
      if (std::filesystem::exists(DatabasePath() + suffix))
        std::filesystem::copy_file(DatabasePath() + suffix, copy.File("data/apotrax_pos.sqlite3") + suffix);
    }
    store::TApotraxDB other(copy.File("data/apotrax_pos.sqlite3"));
    return BuildStateJSON(other).dump(-1, ' ', false, Json::error_handler_t::replace);
  }

  // The state as the engine builds it: a snapshot under the lock, read
  // outside it.
  std::string State() { return BuildStateText(*db, pharmacy_lock_); }

  std::mutex pharmacy_lock_;
  std::int32_t a_ = 0, b_ = 0, c_ = 0, d_ = 0, twin_ = 0;
};

TEST_F(StateCacheTest, kept_answers_equal_a_fresh_store_through_a_day_of_counter_work) {
  StockShop();
  ASSERT_EQ(State(), Fresh());
  const auto first = store::KpiCacheCounters(*db);

  struct Step {
    const char* name;
    std::function<void()> run;
  } steps[] = {
      {"nothing changed", [] {}},
      {"cash sale of two lines",
       [&] {
         Sale({{a_, 7, ""}, {b_, 2, ""}}, "Cash");
       }},
      {"sale of the twin",
       [&] {
         Sale({{twin_, 59, ""}}, "Cash");
       }},
      {"sale across two batches",
       [&] {
         Sale({{a_, 40, ""}}, "Cash");
       }},
      {"M-Pesa sale of a large amount",
       [&] {
         Sale({{d_, 3, ""}, {a_, 1, ""}}, "M-Pesa Till", "QK2");
       }},
      {"controlled sale",
       [&] {
         Sale({{c_, 4, ""}}, "SHA Claim", "SHA-9", "Akinyi", "Dr. Barasa");
       }},
      {"refused sale changes nothing",
       [&] {
         EXPECT_FALSE(store::Checkout(*db, testing::Cart({{a_, 100000, ""}}, "Cash")).Ok());
       }},
      {"batch received", [&] { Batch(b_, "B-NEW", "2026-07-01", 5); }},
      {"sale emptying a batch",
       [&] {
         Sale({{d_, 96, ""}}, "Card", "CRD-1");
       }},
      {"warning window widened",
       [&] {
         store::TPharmacySettings s;
         store::LoadSettings(*db, s);
         s.expiry_warn_days = 200;
         ASSERT_TRUE(store::SaveSettings(*db, s).Ok());
       }},
      {"refill saved",
       [&] {
         ASSERT_TRUE(store::SaveRefill(
                         *db, {0, "Chebet", "", "", "Salbutamol", "", "2026-06-10", "2026-06-30", "Due for Refill"})
                         .Ok());
       }},
      {"supplier return reduces a batch",
       [&] {
         ASSERT_TRUE(
             store::SaveSupplierReturn(*db, {"2026-06-15", "Supplier", "Item SUN", "B-NEAR", 2, 1.5, "Damaged"}).Ok());
       }},
      {"price changed", [&] { Product("SUN", 120.5, "VAT16"); }},
      {"product renamed",
       [&] {
         ASSERT_GT(testing::AddProduct(*db, {"SUN", "Sunscreen SPF50", "", "", "", 120.5, "VAT16", false, 10, ""}), 0);
       }},
      {"new product", [&] { Product("ZINC", 9.99); }},
      {"sales after the rest", [&] {
         Sale({{a_, 1, ""}}, "Cash");
         Sale({{b_, 1, ""}, {c_, 1, ""}}, "Insurance", "INS-4", "Mutua", "Dr. Hassan");
       }}};

  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.run();
    EXPECT_EQ(State(), Fresh());
  }
  // The shelf figures were read again in full once, for the new warning
  // window, and otherwise only from the changed rows.
  const auto last = store::KpiCacheCounters(*db);
  EXPECT_EQ(last.shelf_rescans, first.shelf_rescans + 1);
}

// A state is read from a snapshot outside the lock while tills go on
// selling: the snapshot answers as the store stood when it was taken, even
// when figures kept by a later read are newer than it, and the next state
// sees everything.
TEST_F(StateCacheTest, a_snapshot_answers_as_the_store_stood_while_sales_go_on) {
  StockShop();
  ASSERT_EQ(State(), Fresh());
  store::TDashboardKpis then;
  store::GetDashboardKpis(*db, then);
  const std::string sales_then = db->OpenQuery("SELECT COUNT(*) AS n FROM dispense_sales;")->Text("n");

  {
    store::TReadView view(*db, store::ChangeStamp(*db));
    EXPECT_THROW({ store::TReadView second(*db, 0); }, std::logic_error);
    // Made after the snapshot: a sale, a received batch, a quarantine, and a
    // read of the figures under the lock that keeps them as they are now.
    Sale({{a_, 5, ""}, {c_, 2, ""}}, "Cash", "", "Akinyi", "Dr. Barasa");
    Batch(b_, "B-LATE", "2026-08-01", 9);
    ASSERT_TRUE(store::QuarantineBatch(*db, Batch(d_, "D-BAD", "2027-01-01", 4), {"DAMAGED", ""}).Ok());
    store::TDashboardKpis now;
    store::GetDashboardKpis(*db, now);
    ASSERT_EQ(now.saleCount, then.saleCount + 1);

    store::TDashboardKpis seen;
    store::GetDashboardKpis(view, seen);
    EXPECT_EQ(view.Reads().OpenQuery("SELECT COUNT(*) AS n FROM dispense_sales;")->Text("n"), sales_then);
    const auto figures = [](const store::TDashboardKpis& k) {
      return std::make_pair(
          std::vector<double>{k.totalRevenueKES, k.grossProfitKES, k.exemptSalesKES, k.taxableSalesKES,
                              k.vat16OutputKES, k.mpesaTotalKES, k.cashTotalKES, k.insuranceTotalKES},
          std::vector<std::int32_t>{k.productCount, k.activeBatchCount, k.nearExpiryBatchCount, k.expiredBatchCount,
                                    k.lowStockCount, k.saleCount, k.controlledLogCount, k.dueRefillsCount});
    };
    EXPECT_EQ(figures(seen), figures(then));
  }
  EXPECT_EQ(State(), Fresh());
  Sale({{a_, 1, ""}}, "Cash");
  EXPECT_EQ(State(), Fresh());
}

TEST_F(StateCacheTest, an_unchanged_store_reads_no_list_and_no_figure_again) {
  StockShop();
  const std::string before = State();
  const std::uint64_t builds = StateListBuilds();
  const auto counters = store::KpiCacheCounters(*db);
  EXPECT_EQ(State(), before);
  EXPECT_EQ(StateListBuilds(), builds);
  EXPECT_EQ(store::KpiCacheCounters(*db).groups_recomputed, counters.groups_recomputed);
  EXPECT_EQ(store::KpiCacheCounters(*db).calls, counters.calls + 1);
}

TEST_F(StateCacheTest, a_sale_reads_only_what_it_changed) {
  StockShop();
  State();
  const std::uint64_t builds = StateListBuilds();
  const auto counters = store::KpiCacheCounters(*db);
  Sale({{a_, 2, ""}, {b_, 1, ""}}, "Cash");
  EXPECT_EQ(State(), Fresh());
  // The recent sales are read again; products and batches only row by row.
  EXPECT_EQ(StateListBuilds(), builds + 1);
  EXPECT_EQ(store::KpiCacheCounters(*db).shelf_row_reads, counters.shelf_row_reads + 1);
  EXPECT_EQ(store::KpiCacheCounters(*db).sales_rescans, counters.sales_rescans + 1);
}

TEST_F(StateCacheTest, a_batch_changed_more_often_than_the_journal_holds_is_still_read_row_by_row) {
  StockShop();
  State();
  const std::uint64_t since = store::ChangeStamp(*db, "stock_batches");
  const auto counters = store::KpiCacheCounters(*db);
  // A busy counter sells from the same few batches all day: one batch changed
  // 20,000 times (more than the journal keeps changes), in one transaction.
  db->OpenQuery("BEGIN;");
  for (int i = 0; i < 20000; ++i)
    db->OpenQuery("UPDATE stock_batches SET qty_remaining = qty_remaining + 1 WHERE batch_no = 'A-LATER';");
  db->OpenQuery("COMMIT;");
  std::vector<std::int64_t> changed;
  ASSERT_TRUE(store::ChangedRowIds(*db, "stock_batches", since, changed));
  EXPECT_EQ(changed.size(), 1u);
  EXPECT_EQ(State(), Fresh());
  EXPECT_EQ(store::KpiCacheCounters(*db).shelf_row_reads, counters.shelf_row_reads + 1);
  EXPECT_EQ(store::KpiCacheCounters(*db).shelf_rescans, counters.shelf_rescans);
}

TEST_F(StateCacheTest, a_state_warmed_at_start_up_is_answered_without_reading_again) {
  StockShop();
  CloseStore();
  OpenStore();
  std::mutex pharmacy_lock;
  WarmState(*db, pharmacy_lock);
  const std::uint64_t builds = StateListBuilds();
  const auto counters = store::KpiCacheCounters(*db);
  EXPECT_EQ(State(), Fresh());
  EXPECT_EQ(StateListBuilds(), builds);
  EXPECT_EQ(store::KpiCacheCounters(*db).groups_recomputed, counters.groups_recomputed);
}

TEST_F(StateCacheTest, changes_through_another_connection_are_seen) {
  StockShop();
  TTempFolder elsewhere;
  const std::string other_path = elsewhere.File("data/apotrax_pos.sqlite3");
  {
    // A smaller store with other data, to be restored over this one.
    store::TApotraxDB other(other_path);
    const std::int32_t id = testing::AddProduct(other, {"ZINC", "Zinc", "", "", "", 9.99, "VAT16", false, 1, ""});
    ASSERT_GT(id, 0);
    ASSERT_GT(testing::AddBatch(other, {id, "Z1", "2026-12-01", "", 2, 10}), 0);
    ASSERT_TRUE(store::Checkout(other, testing::Cart({{id, 1, ""}}, "Cash")).Ok());
  }

  struct Step {
    const char* name;
    std::function<void()> run;
  } steps[] = {
      {"an old sale corrected outside",
       [&] { ExecOutside(DatabasePath(), "UPDATE dispense_sales SET total_kes = total_kes + 0.07 WHERE id = 1;"); }},
      {"a sale appended outside",
       [&] {
         ExecOutside(DatabasePath(),
                     "INSERT INTO dispense_sales (receipt_no, payment_mode, total_kes, created_at) VALUES "
                     "('EXT-1', 'M-PESA', 0.2, '2026-06-15 09:00:00');");
       }},
      {"stock changed outside",
       [&] { ExecOutside(DatabasePath(), "UPDATE stock_batches SET qty_remaining = 0 WHERE batch_no = 'B-GOOD';"); }},
      {"the whole store restored from another file", [&] { RestoreOutside(other_path, DatabasePath()); }},
      {"a sale after the restore", [&] {
         ASSERT_TRUE(store::Checkout(*db, testing::Cart({{1, 2, ""}}, "Cash")).Ok());
       }}};

  ASSERT_EQ(State(), Fresh());
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const auto before = store::KpiCacheCounters(*db);
    step.run();
    EXPECT_EQ(State(), Fresh());
    if (std::string(step.name) != "a sale after the restore") {
      EXPECT_EQ(store::KpiCacheCounters(*db).sales_rescans, before.sales_rescans + 1);
    }
  }
}

// A trigger (made outside) lets this store's own sale rewrite an older sale:
// the kept totals must not be continued past a row that changed.
TEST_F(StateCacheTest, an_older_sale_rewritten_by_this_store_forces_a_rescan) {
  StockShop();
  ExecOutside(DatabasePath(),
              "CREATE TRIGGER rewrite_first AFTER INSERT ON dispense_items BEGIN UPDATE dispense_sales SET "
              "total_kes = total_kes + 1.25 WHERE id = 1; END;");
  ASSERT_EQ(State(), Fresh());
  const auto before = store::KpiCacheCounters(*db);
  Sale({{a_, 1, ""}}, "Cash");
  EXPECT_EQ(State(), Fresh());
  EXPECT_EQ(store::KpiCacheCounters(*db).sales_rescans, before.sales_rescans + 1);
}

TEST_F(StateCacheTest, a_new_day_recomputes_what_depends_on_the_date) {
  StockShop();
  ASSERT_EQ(State(), Fresh());
  // Each day crosses a rule: the batch expiring on the 15th expires, a batch
  // leaves the warning window's edge, a refill comes within seven days.
  const platform::TLocalTime days[] = {
      {2026, 6, 16, 8, 0, 0}, {2026, 6, 17, 8, 0, 0}, {2026, 9, 14, 8, 0, 0}, {2027, 1, 2, 8, 0, 0}};
  for (const platform::TLocalTime& day : days) {
    SCOPED_TRACE(platform::FormatIsoDate(day));
    platform::TClockPin pin(day);
    const std::string kept = State();
    EXPECT_EQ(kept, Fresh());
    Sale({{d_, 1, ""}}, "Cash");
    EXPECT_EQ(State(), Fresh());
  }
}

}  // namespace
}  // namespace apotrax::api
