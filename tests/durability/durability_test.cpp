// Power cuts and I/O errors under the real engine: the in-process engine
// (HTTP server, routes, store) runs a workload over the fault layer of
// fault_vfs.h; after each power cut or fault the files are settled the way a
// disk may leave them, reopened, and checked: the store is whole, and
// everything answered as done is there exactly once.
//
// APOTRAX_DURABILITY_CUTS sets the number of cut points (0: every call of
// the run) and APOTRAX_DURABILITY_ERRORS the fault points per kind (0: every
// call); the defaults are the short form run by ctest.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/startup.h"
#include "base/text.h"
#include "platform/clock.h"
#include "store/backup_copy.h"
#include "store/database.h"
#include "tests/durability/fault_vfs.h"
#include "tests/resilience/resilience_support.h"
#include "tests/support/engine_inprocess.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_folder.h"

namespace apotrax::testing {
namespace {

using J = nlohmann::json;
namespace fs = std::filesystem;

constexpr platform::TLocalTime kNow{2026, 6, 15, 10, 30, 0};
const char* const kNotOnDisk = "This sale could not be confirmed as saved on this computer's disk.";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSlowdown = 6;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr int kSlowdown = 6;
#else
constexpr int kSlowdown = 1;
#endif
#else
constexpr int kSlowdown = 1;
#endif

int EnvInt(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::atoi(text) : fallback;
}

// What the store must hold: every change answered as done. A change that
// was tried but not answered as done may or may not be there.
struct TExpected {
  std::vector<TAckedSale> sales;
  std::string outlet;                                      // the last outlet name answered as saved
  std::set<std::string> outlet_maybe;                      // tried after it without a success answer
  std::vector<std::pair<std::string, long long>> batches;  // received: batch number, quantity
  std::vector<std::string> skus;                           // imported
};

// The seeded store every run starts from, made once per process.
struct TTemplate {
  TTempFolder folder;
  TCatalogue catalogue;
  std::string outlet;
};

const TTemplate& Template() {
  static TTemplate* made = [] {
    auto t = new TTemplate;
    SeedExpiredShelf(app::StorePath(t->folder.Path()));
    TInProcessEngine engine(t->folder.Path());
    t->catalogue = SeedCatalogue("http://127.0.0.1:" + std::to_string(engine.Port()), 400);
    TRawDb raw(app::StorePath(t->folder.Path()));
    t->outlet = raw.Scalar("SELECT outlet_name FROM pharmacy_settings");
    return t;
  }();
  return *made;
}

enum class TRestored { kNotTried, kRestored, kUnchanged, kUnknown };

struct TRunOptions {
  TFaultPlan plan;
  bool one_at_a_time = false;  // one request at a time (faults are traced to their request)
  bool cut_at_end = false;     // the power goes before the engine stops
  TLossMode loss = TLossMode::kDropAll;
  std::uint32_t seed = 1;
};

struct TRunResult {
  TExpected expected;
  std::optional<TExpected> or_restored;  // the restore's outcome is unknown: its state is also right
  std::int64_t backup_sales = 0;
  bool restore_tried = false;    // a restore puts back a copy: the numbers sold after it are skipped
  int ops_with_fault = 0;        // requests during which an injected fault fired
  int fault_answered_error = 0;  // ... and that answered an error
  bool stopped_selling = false;  // a sale answered that the disk refused its flush
  bool sold_after_stop = false;
  std::uint64_t calls = 0;
  bool opened = false;  // the engine started (a fault at start-up stops it, as designed)
};

class TRun {
 public:
  TRun(const TTempFolder& base, const TRunOptions& options) : base_(base), options_(options) {}

  TRunResult Go() {
    for (const auto& entry : fs::directory_iterator(Template().folder.Path()))
      fs::copy(entry.path(), base_.Path() + entry.path().filename().string(), fs::copy_options::recursive);
    result_.expected.outlet = Template().outlet;
    TFaultVfs& vfs = TFaultVfs::Install();
    TFaultPlan plan = options_.plan;
    plan.outside_files = {app::StorePath(base_.Path()) + ".receipt-mark"};
    vfs.Arm(base_.Path(), plan);
    try {
      engine_ = std::make_unique<TInProcessEngine>(base_.Path());
    } catch (const std::exception&) {
      // The power went (or the disk failed) while the store opened.
    }
    result_.opened = engine_ != nullptr;
    if (engine_) Workload();
    if (options_.cut_at_end) vfs.CutNow();
    engine_.reset();
    result_.calls = vfs.Calls();
    return result_;
  }

 private:
  std::string Url(const std::string& path) const { return engine_->Url(path); }

  // Runs `request` and notes whether an injected fault fired during it.
  bool Traced(const std::function<bool()>& request) {
    const std::uint64_t before = TFaultVfs::Install().FaultsInjected();
    const bool done = request();
    if (options_.one_at_a_time && TFaultVfs::Install().FaultsInjected() > before) {
      ++result_.ops_with_fault;
      if (!done) ++result_.fault_answered_error;
    }
    return done;
  }

  void Sale(std::mt19937& random, const std::string& tag) {
    const TSaleAttempt attempt = RandomSale(Template().catalogue, random, tag);
    Traced([&] {
      const TSaleAnswer answer = PostSale("http://127.0.0.1:" + std::to_string(engine_->Port()), attempt);
      std::lock_guard lock(mutex_);
      if (answer.outcome == TOutcome::kStored) {
        if (result_.stopped_selling) result_.sold_after_stop = true;
        result_.expected.sales.push_back({answer.receipt_no, attempt});
        return true;
      }
      if (answer.status == 500 && answer.body.find(kNotOnDisk) != std::string::npos) result_.stopped_selling = true;
      return answer.outcome == TOutcome::kRefused;
    });
  }

  void Receive(int n) {
    const std::string batch_no = "RCV-" + std::to_string(n);
    Traced([&] {
      const THttpAnswer answer = HttpPost(Url("/api/batch"), J{{"productId", Template().catalogue.products[0].id},
                                                               {"batchNo", batch_no},
                                                               {"expiryDate", platform::TodayPlusDays(400 + n)},
                                                               {"supplierName", "Dawa Ltd"},
                                                               {"costPriceKES", 5},
                                                               {"qtyAdded", 40 + n}}
                                                                 .dump());
      if (answer.status != 200) return false;
      std::lock_guard lock(mutex_);
      result_.expected.batches.emplace_back(batch_no, 40 + n);
      return true;
    });
  }

  void Settings(const std::string& outlet) {
    Traced([&] {
      const THttpAnswer answer = HttpPost(Url("/api/settings"), J{{"outletName", outlet}}.dump());
      std::lock_guard lock(mutex_);
      if (answer.status != 200) {
        result_.expected.outlet_maybe.insert(outlet);
        return false;
      }
      result_.expected.outlet = outlet;
      result_.expected.outlet_maybe.clear();
      return true;
    });
  }

  void Import() {
    const std::string csv =
        "SKU,ProductName,Category,Unit,SellPriceKES,TaxMode(EXEMPT_or_VAT16),Controlled(YES_or_NO),BatchNo,"
        "ExpiryYYYY-MM-DD,UnitCostKES,QtyReceived,Supplier,DefaultDosage\n"
        "DUR-1,Durable One,General,Pack,30,EXEMPT,NO,D1,2027-12-31,10,50,Dawa,\n"
        "DUR-2,Durable Two,General,Pack,45,VAT16,NO,D2,2028-01-31,20,70,Dawa,\n";
    Traced([&] {
      const THttpAnswer answer = HttpPost(Url("/api/import-stock"), J{{"csvContent", csv}}.dump());
      if (answer.status != 200) return false;
      std::lock_guard lock(mutex_);
      result_.expected.skus.insert(result_.expected.skus.end(), {"DUR-1", "DUR-2"});
      result_.expected.batches.insert(result_.expected.batches.end(), {{"D1", 50}, {"D2", 70}});
      return true;
    });
  }

  // A checkpoint that empties the log, from a connection of its own: the
  // next commit starts the log over from its beginning.
  void Checkpoint() {
    Traced([&] {
      try {
        TRawDb raw(engine_->Store().DatabasePath());
        raw.Exec("PRAGMA wal_checkpoint(TRUNCATE);");
        return true;
      } catch (const std::exception&) {
        return false;
      }
    });
  }

  bool Backup() {
    return Traced([&] {
      try {
        store::SnapshotDatabaseFile(engine_->Store().DatabasePath(), base_.Path() + "copy.sqlite3");
        std::lock_guard lock(mutex_);
        backup_ = result_.expected;
        result_.backup_sales = static_cast<std::int64_t>(backup_.sales.size());
        return true;
      } catch (const std::exception&) {
        return false;
      }
    });
  }

  // The store's part of a restore, as the backup service does it: a safety
  // copy, the copy written into the store, the safety copy put back when
  // that fails.
  TRestored Restore() {
    TRestored outcome = TRestored::kUnchanged;
    Traced([&] {
      std::lock_guard pharmacy(engine_->Api().Router().PharmacyLock());
      const std::string copy = base_.Path() + "copy.sqlite3";
      if (!store::CheckRestorableDatabase(copy)) return false;
      try {
        store::CopyStoreTo(engine_->Store(), engine_->Store().DatabasePath() + ".pre_restore.bak");
      } catch (const std::exception&) {
        return false;
      }
      try {
        store::ReplaceStoreContent(engine_->Store(), copy);
        outcome = TRestored::kRestored;
        return true;
      } catch (const std::exception&) {
      }
      try {
        store::ReplaceStoreContent(engine_->Store(), engine_->Store().DatabasePath() + ".pre_restore.bak");
      } catch (const std::exception&) {
        outcome = TRestored::kUnknown;
      }
      return false;
    });
    return outcome;
  }

  // Sales from every till at once (one after another when tracing faults)
  // while `side` runs.
  void Phase(int phase, int sales_each, const std::function<void()>& side) {
    const int tills = options_.one_at_a_time ? 1 : 3;
    std::vector<std::thread> threads;
    for (int till = 0; till < tills; ++till) {
      auto sell = [this, phase, sales_each, till] {
        std::mt19937 random(options_.seed * 1009u + static_cast<std::uint32_t>(phase * 31 + till));
        for (int i = 0; i < sales_each; ++i)
          Sale(random, "p" + std::to_string(phase) + "t" + std::to_string(till) + "n" + std::to_string(i));
      };
      if (options_.one_at_a_time)
        sell();
      else
        threads.emplace_back(sell);
    }
    side();
    for (std::thread& t : threads) t.join();
  }

  void Workload() {
    Phase(1, 3, [&] {
      Receive(1);
      Settings("Durable A");
      Import();
    });
    Checkpoint();
    const bool backed_up = Backup();
    Phase(3, 2, [&] {
      Settings("Durable B");
      Receive(2);
    });
    if (backed_up) {
      result_.restore_tried = true;
      switch (Restore()) {
        case TRestored::kRestored: {
          std::lock_guard lock(mutex_);
          result_.expected = backup_;
          break;
        }
        case TRestored::kUnknown:
          result_.or_restored = backup_;
          return;  // what the store holds now is not known: the run ends here
        default:
          break;
      }
    }
    Phase(5, 2, [&] { Settings("Durable C"); });
    if (options_.one_at_a_time) {
      // A plain sale that always sells on a working store.
      TFaultVfs::Install().FreeSpace();
      const J body = {{"items", J::array({{{"productId", Template().catalogue.products[0].id}, {"qty", 1}}})},
                      {"paymentMode", "Cash"}};
      THttpAnswer answer;
      // Sold again when the fault met this very sale (it answered an error).
      for (int attempt = 0; attempt < 2 && answer.status != 200; ++attempt) {
        bool faulted = false;
        Traced([&] {
          const std::uint64_t before = TFaultVfs::Install().FaultsInjected();
          answer = HttpPost(Url("/api/sale"), body.dump());
          faulted = TFaultVfs::Install().FaultsInjected() > before;
          if (answer.status == 500 && answer.body.find(kNotOnDisk) != std::string::npos) result_.stopped_selling = true;
          return answer.status == 200;
        });
        if (!faulted) break;
      }
      if (answer.status == 200) {
        if (result_.stopped_selling) result_.sold_after_stop = true;
        final_sale_ok_ = true;
        TSaleAttempt attempt;
        attempt.body = body.dump();
        attempt.lines = {{Template().catalogue.products[0].id, 1}};
        attempt.mode = "Cash";
        result_.expected.sales.push_back({J::parse(answer.body).value("receiptNo", ""), attempt});
      } else {
        final_answer_ = answer.body;
      }
    }
  }

 public:
  bool final_sale_ok_ = false;
  std::string final_answer_;

 private:
  const TTempFolder& base_;
  TRunOptions options_;
  std::unique_ptr<TInProcessEngine> engine_;
  std::mutex mutex_;
  TRunResult result_;
  TExpected backup_;
};

// Reopens the store with the engine's own open path and checks everything
// `expected` says must be there; the number of sales checked.
std::size_t ExpectWholeStore(const std::string& path, const TRunResult& run) {
  try {
    store::TApotraxDB reopened(path);
    EXPECT_EQ(reopened.SchemaVersion(), store::kSchemaVersion);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the store does not open after the cut: " << e.what();
    return 0;
  }
  const TExpected* expected = &run.expected;
  if (run.or_restored) {
    // The restore was under way: the store holds what it held before it or
    // the backup's copy. Only the first has sales beyond the copy's or the
    // outlet name saved after the copy was taken.
    TRawDb raw(path);
    const bool before_restore = std::stoll(raw.Scalar("SELECT COUNT(*) FROM dispense_sales")) > run.backup_sales ||
                                raw.Scalar("SELECT outlet_name FROM pharmacy_settings") == run.expected.outlet;
    if (!before_restore || run.expected.outlet == run.or_restored->outlet) expected = &*run.or_restored;
  }
  ExpectStoreInvariants(path, expected->sales, /*acked_is_all=*/false);
  TRawDb raw(path);
  EXPECT_EQ(raw.Scalar("PRAGMA user_version"), std::to_string(store::kSchemaVersion));
  // Receipt numbers rise with the sales, none is given twice, and none is
  // skipped: only a restore skips the numbers sold after its copy was taken.
  const TRows receipts = raw.Rows("SELECT id, receipt_no FROM dispense_sales ORDER BY id");
  long long previous = 0;
  for (const auto& row : receipts) {
    const long long id = std::stoll(row[0]);
    if (run.restore_tried)
      EXPECT_GT(id, previous);
    else
      EXPECT_EQ(id, previous + 1) << "a receipt number was skipped";
    EXPECT_EQ(row[1], base::Format("PHM-2026-%.4lld", id));
    previous = id;
  }
  const std::string outlet = raw.Scalar("SELECT outlet_name FROM pharmacy_settings");
  EXPECT_TRUE(outlet == expected->outlet || expected->outlet_maybe.contains(outlet))
      << "outlet " << outlet << ", last saved " << expected->outlet;
  for (const auto& [batch_no, qty] : expected->batches)
    EXPECT_EQ(raw.Scalar("SELECT qty_received FROM stock_batches WHERE batch_no = ?", {batch_no}), std::to_string(qty))
        << "batch " << batch_no;
  for (const std::string& sku : expected->skus)
    EXPECT_EQ(raw.Scalar("SELECT COUNT(*) FROM products WHERE sku_code = ?", {sku}), "1") << sku;
  return expected->sales.size();
}

// After a restart the engine sells again, under the receipt number after the
// store's last (after a restore: after every number issued before it).
void ExpectSellsAfterRestart(const std::string& base_path, const TRunResult& run) {
  TInProcessEngine engine(base_path);
  TRawDb raw(app::StorePath(base_path));
  const std::int64_t next = std::stoll(raw.Scalar("SELECT COALESCE(MAX(id), 0) + 1 FROM dispense_sales"));
  const J body = {{"items", J::array({{{"productId", Template().catalogue.products[0].id}, {"qty", 1}}})},
                  {"paymentMode", "Cash"}};
  const THttpAnswer answer = HttpPost(engine.Url("/api/sale"), body.dump());
  EXPECT_EQ(answer.status, 200) << answer.body;
  if (answer.status != 200) return;
  const std::string receipt = J::parse(answer.body).value("receiptNo", "");
  ASSERT_EQ(receipt.rfind("PHM-2026-", 0), 0u) << receipt;
  if (run.restore_tried)
    EXPECT_GE(std::stoll(receipt.substr(9)), next) << receipt;
  else
    EXPECT_EQ(std::stoll(receipt.substr(9)), next) << receipt << ": a receipt number was skipped";
}

void WriteFigures(const std::string& line) {
  std::printf("%s\n", line.c_str());
  if (const char* path = std::getenv("APOTRAX_DURABILITY_FIGURES")) {
    if (FILE* out = std::fopen(path, "a")) {
      std::fprintf(out, "%s\n", line.c_str());
      std::fclose(out);
    }
  }
}

// Failed expectations of the running test so far.
int FailedParts() {
  const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  int failed = 0;
  for (int i = 0; i < result->total_part_count(); ++i) failed += result->GetTestPartResult(i).failed() ? 1 : 0;
  return failed;
}

class DurabilityTest : public ::testing::Test {
 protected:
  DurabilityTest() : clock_(kNow) {}
  void TearDown() override { TFaultVfs::Install().Disarm(); }
  platform::TClockPin clock_;
};

TEST_F(DurabilityTest, a_power_cut_at_any_call_keeps_every_answered_sale_and_a_whole_store) {
  Template();
  std::uint64_t total_calls = 0;
  {
    TTempFolder base;
    const TRunResult dry = TRun(base, {}).Go();
    TFaultVfs::Install().ApplyPowerLoss(TLossMode::kDropAll, 0);
    TFaultVfs::Install().Disarm();
    ASSERT_GT(dry.expected.sales.size(), 10u) << "the workload sold too little to prove anything";
    ExpectWholeStore(app::StorePath(base.Path()), dry);
    total_calls = dry.calls;
  }
  const int wanted = EnvInt("APOTRAX_DURABILITY_CUTS", 200 / kSlowdown);
  const std::uint64_t stride = wanted <= 0 ? 1 : std::max<std::uint64_t>(1, total_calls / wanted);
  int cuts = 0, failures = 0;
  std::size_t sales_checked = 0;
  std::uint64_t unflushed_sectors = 0;
  // Every call as a cut point (wanted 0) is tried with both losses.
  const int losses_per_point = wanted <= 0 ? 2 : 1;
  for (std::uint64_t point = 0; point < (total_calls / stride) * losses_per_point; ++point) {
    const std::uint64_t at = 1 + stride / 2 + (point / losses_per_point) * stride;
    TTempFolder base;
    TRunOptions options;
    options.plan.cut_at_call = at;
    options.loss = point % 2 == 0 ? TLossMode::kDropAll : TLossMode::kRandom;
    options.seed = static_cast<std::uint32_t>(at);
    const TRunResult run = TRun(base, options).Go();
    unflushed_sectors += TFaultVfs::Install().ApplyPowerLoss(options.loss, options.seed);
    TFaultVfs::Install().Disarm();
    SCOPED_TRACE("power cut at call " + std::to_string(at) + " of " + std::to_string(total_calls) +
                 (options.loss == TLossMode::kDropAll ? ", unflushed writes dropped" : ", unflushed writes torn"));
    const int parts_before = FailedParts();
    sales_checked += ExpectWholeStore(app::StorePath(base.Path()), run);
    ExpectSellsAfterRestart(base.Path(), run);
    ++cuts;
    if (FailedParts() > parts_before) ++failures;
    if (failures >= 3) break;  // enough to see the fault
  }
  WriteFigures(
      base::Format("power cuts: %d over %llu calls, unflushed sectors settled: %llu, answered sales "
                   "checked: %zu, failures: %d",
                   cuts, static_cast<unsigned long long>(total_calls),
                   static_cast<unsigned long long>(unflushed_sectors), sales_checked, failures));
  EXPECT_GE(cuts, 5);
}

TEST_F(DurabilityTest, an_io_error_is_answered_as_an_error_and_the_store_comes_back_whole) {
  Template();
  struct TKind {
    TFaultKind kind;
    const char* name;
  };
  const TKind kinds[] = {{TFaultKind::kRead, "read"},
                         {TFaultKind::kWrite, "write"},
                         {TFaultKind::kSync, "flush"},
                         {TFaultKind::kTruncate, "truncate"},
                         {TFaultKind::kLock, "lock"}};
  // How many calls of each kind one run makes, and how much the files grow.
  std::map<TFaultKind, std::uint64_t> counts;
  {
    TTempFolder base;
    TRunOptions options;
    options.one_at_a_time = true;
    TRun(base, options).Go();
    for (const TKind& k : kinds) counts[k.kind] = TFaultVfs::Install().CallsOf(k.kind);
    TFaultVfs::Install().Disarm();
  }
  const int per_kind = EnvInt("APOTRAX_DURABILITY_ERRORS", 16 / kSlowdown + 2);
  int runs = 0, faults = 0, answered_error = 0, failures = 0, stopped = 0, refused_start = 0;
  std::size_t sales_checked = 0;
  auto one = [&](const TFaultPlan& plan, const std::string& what) {
    TTempFolder base;
    TRunOptions options;
    options.plan = plan;
    options.one_at_a_time = true;
    options.cut_at_end = true;
    options.loss = TLossMode::kRandom;
    options.seed = static_cast<std::uint32_t>(runs + 1);
    TRun run_of(base, options);
    const TRunResult run = run_of.Go();
    TFaultVfs::Install().ApplyPowerLoss(options.loss, options.seed);
    TFaultVfs::Install().Disarm();
    SCOPED_TRACE(what);
    const int parts_before = FailedParts();
    ++runs;
    faults += run.ops_with_fault;
    answered_error += run.fault_answered_error;
    if (run.stopped_selling) ++stopped;
    EXPECT_FALSE(run.sold_after_stop) << "a sale was answered as sold after the disk refused a flush";
    // The engine keeps selling, or stops selling because a flush failed.
    if (!run.opened) ++refused_start;
    if (run.opened && !run.or_restored && !run_of.final_sale_ok_ && !run.stopped_selling)
      ADD_FAILURE() << "the engine stopped selling without a failed flush: " << run_of.final_answer_;
    sales_checked += ExpectWholeStore(app::StorePath(base.Path()), run);
    ExpectSellsAfterRestart(base.Path(), run);
    if (FailedParts() > parts_before) ++failures;
  };
  const char* only = std::getenv("APOTRAX_DURABILITY_ONLY");  // one kind by name, when set
  for (const TKind& k : kinds) {
    if (only != nullptr && std::string_view(only) != k.name) continue;
    const std::uint64_t count = counts[k.kind];
    const std::uint64_t stride = per_kind <= 0 ? 1 : std::max<std::uint64_t>(1, count / per_kind);
    const int single = EnvInt("APOTRAX_DURABILITY_N", 0);  // one point only, when set
    for (std::uint64_t n = single > 0 ? single : 1; n <= count && failures<3; n += single> 0 ? count : stride)
      one({0, k.kind, n},
          std::string("the ") + k.name + " call " + std::to_string(n) + " of " + std::to_string(count) + " fails");
  }
  // A disk that fills after a given number of new bytes, then has room again.
  for (std::uint64_t room : {0ull, 2048ull, 8192ull, 20000ull, 65536ull, 150000ull, 400000ull}) {
    if (failures >= 3 || (only != nullptr && std::string_view(only) != "full")) break;
    one({0, TFaultKind::kDiskFull, room}, "the disk is full after " + std::to_string(room) + " bytes");
  }
  WriteFigures(
      base::Format("I/O error runs: %d, requests that met a fault: %d (answered an error: %d), runs where "
                   "selling stopped after a refused flush: %d, runs where the store refused to start: %d, "
                   "answered sales checked: %zu, failures: %d",
                   runs, faults, answered_error, stopped, refused_start, sales_checked, failures));
  EXPECT_GT(faults, 0);
}

}  // namespace
}  // namespace apotrax::testing
