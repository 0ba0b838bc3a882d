// apotrax-bench-stats: what stale planner statistics cost the state, and what
// the store's own refresh of them gives back.
//
//   apotrax-bench-stats --work DIR [--products N] [--rounds R]
//
// Builds, under DIR, one store of N products with three batches each (15,000
// batches at the default 5,000 products) whose statistics were gathered while
// it held two products, the way an outlet that started empty and imported its
// stock list later would have them, and a copy of it analysed in full. Each
// round then times, on fresh copies of both:
//   - the low-stock count of the state on the stale copy through a plain
//     connection (the statistics as recorded: what the state cost before the
//     store refreshed them);
//   - opening the stale copy as the engine does (which checks and refreshes
//     the statistics) and its first state;
//   - the same on the copy with full statistics.
// The medians of the rounds are printed, with the ratio of the two first
// states (the goal: the stale store within 2x of the fresh one). Last, the
// stock import of a CSV of 3N rows (one product and batch each) into a new
// store, written in chunks of rows with a transaction each and the store
// lock released between chunks, with the longest a till waited for that lock
// meanwhile, beside the same rows registered one commit each, as the import
// did before (once: it waits for one disk flush per row).
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/state.h"
#include "platform/clock.h"
#include "store/batch_rules.h"
#include "store/catalogue.h"
#include "store/database.h"
#include "store/records.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double Median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

struct TRaw {
  sqlite3* db = nullptr;
  explicit TRaw(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
      throw std::runtime_error("cannot open " + path);
  }
  ~TRaw() { sqlite3_close_v2(db); }
  void Exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      const std::string text = error ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error(text);
    }
  }
  // Runs a one-value read with :today bound; returns the value.
  long long Count(const std::string& sql, const std::string& today) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db));
    if (const int index = sqlite3_bind_parameter_index(st, ":today"); index > 0)
      sqlite3_bind_text(st, index, today.c_str(), -1, SQLITE_TRANSIENT);
    const long long value = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    return value;
  }
};

// The low-stock count exactly as the state computes it.
std::string LowStockSql() {
  return "SELECT COUNT(*) AS cnt FROM (  SELECT p.id, p.reorder_level,   COALESCE(SUM(CASE WHEN " +
         apotrax::store::UsableBatchSql("b.") +
         " THEN b.qty_remaining ELSE 0 END),0) AS avail   FROM products p LEFT JOIN stock_batches b ON b.product_id = "
         "p.id   GROUP BY p.id HAVING avail <= p.reorder_level);";
}

void BuildStores(const std::string& stale, const std::string& fresh, int products) {
  fs::remove(stale);
  fs::remove(fresh);
  { apotrax::store::TApotraxDB made(stale); }
  {
    TRaw raw(stale);
    raw.Exec(
        "INSERT INTO products (sku_code, product_name, sell_price_kes, created_at) VALUES "
        "('S-A', 'A', 10, '2026-01-01'), ('S-B', 'B', 10, '2026-01-01');"
        "INSERT INTO stock_batches (product_id, batch_no, expiry_date, qty_received, qty_remaining, received_at) "
        "SELECT id, 'B1', '2027-01-01', 5, 5, '2026-01-01' FROM products; ANALYZE;");
    raw.Exec("BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
             std::to_string(products) +
             ") INSERT INTO products (sku_code, product_name, sell_price_kes, reorder_level, created_at) SELECT "
             "'SKU-' || i, 'Product ' || i, 10 + i % 50, 10 + i % 40, '2026-01-01' FROM n;"
             "INSERT INTO stock_batches (product_id, batch_no, expiry_date, qty_received, qty_remaining, received_at) "
             "SELECT p.id, 'B' || k.k, '2027-0' || k.k || '-01', 20, (p.id * k.k) % 23, '2026-01-01' FROM products "
             "p, (SELECT 2 AS k UNION ALL SELECT 3 UNION ALL SELECT 4) k WHERE p.sku_code LIKE 'SKU-%'; COMMIT;"
             "PRAGMA wal_checkpoint(TRUNCATE);");
  }
  fs::copy_file(stale, fresh);
  TRaw raw(fresh);
  raw.Exec("ANALYZE; PRAGMA wal_checkpoint(TRUNCATE);");
}

void CopyTo(const std::string& from, const std::string& to) {
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(to + suffix);
  fs::copy_file(from, to);
}

struct TOpened {
  double open_ms = 0;
  double state_ms = 0;
};

TOpened OpenAndState(const std::string& path) {
  TOpened t;
  const auto start = Clock::now();
  apotrax::store::TApotraxDB store(path);
  t.open_ms = MillisecondsSince(start);
  const auto state = Clock::now();
  std::mutex lock;
  const std::string text = apotrax::api::BuildStateText(store, lock);
  t.state_ms = MillisecondsSince(state);
  if (text.empty()) throw std::runtime_error("empty state");
  return t;
}

// Milliseconds to import a CSV of `rows` rows into a new store at `path`,
// and the longest a till waited for the store lock meanwhile (a thread that
// takes it every 5 ms, as sales would).
struct TImportTimes {
  double total_ms = 0;
  double longest_wait_ms = 0;
};
TImportTimes ImportMilliseconds(const std::string& work, int rows) {
  const std::string path = work + "/import.sqlite3", csv = work + "/import.csv";
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path + suffix);
  {
    std::ofstream out(csv, std::ios::binary | std::ios::trunc);
    out << "SKU,ProductName,Category,Unit,SellPriceKES,TaxMode(EXEMPT_or_VAT16),Controlled(YES_or_NO),BatchNo,"
           "ExpiryYYYY-MM-DD,UnitCostKES,QtyReceived,Supplier,DefaultDosage\r\n";
    for (int i = 1; i <= rows; ++i)
      out << "IMP" << i << ",Imported " << i << ",General,Pack,12.5,EXEMPT,NO,L" << i
          << ",2027-05-31,4,20,Supplier,\r\n";
  }
  apotrax::store::TApotraxDB store(path);
  std::mutex lock;
  std::atomic<bool> done = false;
  TImportTimes times;
  std::thread till([&] {
    while (!done) {
      const auto asked = Clock::now();
      { std::lock_guard<std::mutex> held(lock); }
      times.longest_wait_ms = std::max(times.longest_wait_ms, MillisecondsSince(asked));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  apotrax::store::TImportOptions options;
  options.store_lock = &lock;
  const auto start = Clock::now();
  const auto imported = apotrax::store::ImportStockCsv(store, csv, options);
  times.total_ms = MillisecondsSince(start);
  done = true;
  till.join();
  if (!imported.Ok() || imported.Value().imported != rows) throw std::runtime_error("import stored too few rows");
  return times;
}

// Milliseconds to register `rows` products with one batch each, one durable
// commit per row.
double RowByRowMilliseconds(const std::string& work, int rows) {
  const std::string path = work + "/rows.sqlite3";
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path + suffix);
  apotrax::store::TApotraxDB store(path);
  const auto start = Clock::now();
  for (int i = 1; i <= rows; ++i) {
    const std::string n = std::to_string(i);
    apotrax::store::TProductInput product{"IMP" + n, "Imported " + n, "",    "General", "Pack",
                                          12.5,      "EXEMPT",        false, 10,        ""};
    apotrax::store::TBatchReceipt batch{0, "L" + n, "2027-05-31", "Supplier", 4, 20};
    if (!apotrax::store::UpsertProductWithBatch(store, product, batch).Ok())
      throw std::runtime_error("a row was refused");
  }
  const double ms = MillisecondsSince(start);
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path + suffix);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  std::string work;
  int products = 5000;
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--work" && i + 1 < argc)
      work = argv[++i];
    else if (arg == "--products" && i + 1 < argc)
      products = std::atoi(argv[++i]);
    else if (arg == "--rounds" && i + 1 < argc)
      rounds = std::atoi(argv[++i]);
  }
  if (work.empty() || products < 1 || rounds < 1) {
    std::fprintf(stderr, "Usage: apotrax-bench-stats --work DIR [--products N] [--rounds R]\n");
    return 2;
  }
  try {
    apotrax::platform::TClockPin clock({2026, 6, 15, 10, 30, 0});
    fs::create_directories(work);
    const std::string stale = work + "/stale.sqlite3", fresh = work + "/fresh.sqlite3";
    const std::string stale_copy = work + "/stale-copy.sqlite3", fresh_copy = work + "/fresh-copy.sqlite3";
    BuildStores(stale, fresh, products);

    std::vector<double> raw_low, stale_open, stale_state, fresh_open, fresh_state;
    for (int round = 0; round < rounds; ++round) {
      CopyTo(stale, stale_copy);
      {
        TRaw raw(stale_copy);
        const auto start = Clock::now();
        raw.Count(LowStockSql(), "2026-06-15");
        raw_low.push_back(MillisecondsSince(start));
      }
      CopyTo(stale, stale_copy);
      const TOpened s = OpenAndState(stale_copy);
      stale_open.push_back(s.open_ms);
      stale_state.push_back(s.state_ms);
      CopyTo(fresh, fresh_copy);
      const TOpened f = OpenAndState(fresh_copy);
      fresh_open.push_back(f.open_ms);
      fresh_state.push_back(f.state_ms);
    }
    std::vector<double> imports, import_waits;
    for (int round = 0; round < rounds; ++round) {
      const TImportTimes times = ImportMilliseconds(work, products * 3);
      imports.push_back(times.total_ms);
      import_waits.push_back(times.longest_wait_ms);
    }
    const double ratio = Median(stale_state) / Median(fresh_state);
    std::printf("| Measure (%d products, %d batches; median of %d rounds) | Result |\n|---|---|\n", products + 2,
                products * 3 + 2, rounds);
    std::printf("| Low-stock count, statistics as gathered small (plain connection, no refresh) | %.1f ms |\n",
                Median(raw_low));
    std::printf("| Open, statistics gathered small (checked and refreshed at open) | %.1f ms |\n", Median(stale_open));
    std::printf("| First state, statistics gathered small, after the open | %.1f ms |\n", Median(stale_state));
    std::printf("| Open, full statistics | %.1f ms |\n", Median(fresh_open));
    std::printf("| First state, full statistics | %.1f ms |\n", Median(fresh_state));
    std::printf("| Ratio of the first states (goal: at most 2) | %.2f (%s) |\n", ratio,
                ratio <= 2.0 ? "met" : "MISSED");
    std::printf("| Stock import of %d rows into a new store (a transaction per chunk of rows) | %.0f ms |\n",
                products * 3, Median(imports));
    std::printf(
        "| Longest wait for the store lock by a till during that import (goal: about 100 ms at most) | "
        "%.1f ms |\n",
        Median(import_waits));
    std::printf("| The same rows, one durable commit each (the import before; one run) | %.0f ms |\n",
                RowByRowMilliseconds(work, products * 3));
    for (const std::string& path :
         {stale, fresh, stale_copy, fresh_copy, work + "/import.sqlite3", work + "/import.csv"})
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path + suffix);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "apotrax-bench-stats: %s\n", e.what());
    return 1;
  }
  return 0;
}
