#pragma once
// Shared parts of the resilience tests: a raw connection to the database file,
// a catalogue seeded over HTTP, random counter traffic, the store invariants
// every run must keep, and the real executable started and killed at will.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/temp_folder.h"

struct sqlite3;

namespace apotrax::testing {

using TRows = std::vector<std::vector<std::string>>;

// A connection of its own to a database file, read-write, with a busy
// timeout, so it can inspect the store or plant triggers beside the engine.
class TRawDb {
 public:
  explicit TRawDb(const std::string& path);
  ~TRawDb();
  TRawDb(const TRawDb&) = delete;
  TRawDb& operator=(const TRawDb&) = delete;
  // Every row as text (NULL reads as ""); `params` bind the ?s in order. Throws on error.
  TRows Rows(const std::string& sql, const std::vector<std::string>& params = {});
  std::string Scalar(const std::string& sql, const std::vector<std::string>& params = {});
  void Exec(const std::string& sql);

 private:
  sqlite3* db_ = nullptr;
};

// The test catalogue: products with several usable batches, plus expired and
// quarantined batches that are never sold and so can be returned to the
// supplier with an exact, predictable deduction.
struct TCatalogue {
  struct TProduct {
    int id = 0;
    std::string name;
    bool controlled = false;
    int max_qty = 1;  // largest quantity a random line asks for
  };
  struct TReturnable {
    std::string medicine_name;
    std::string batch_no;
  };
  std::vector<TProduct> products;
  std::vector<TReturnable> returnable;
};

// Puts the catalogue's expired batches (and their products) into the store at
// `database_path` before an engine opens it, received through the store on a
// day before their expiry, as stock that expired on the shelf. A receipt of
// expired stock is refused, so SeedCatalogue cannot add them.
void SeedExpiredShelf(const std::string& database_path);

// Registers the catalogue through the routes of the engine at base_url
// ("http://127.0.0.1:port", no trailing slash). `stock` scales every usable
// batch. Dates are relative to the test process's engine clock.
TCatalogue SeedCatalogue(const std::string& base_url, int stock);

// One counter request as sent, and what the client needs to check it later.
struct TSaleAttempt {
  std::string key;                         // Idempotency-Key; empty when none is sent
  std::string body;                        // the exact bytes sent
  std::vector<std::pair<int, int>> lines;  // product id, quantity
  std::string mode;
  std::string ref;
};

// A random cart over the catalogue: 1-4 lines, random payment modes, fresh
// references mixed with a small shared pool (duplicates), and now and then a
// controlled sale without a prescriber, a quantity of 0 or an unknown product.
TSaleAttempt RandomSale(const TCatalogue& catalogue, std::mt19937& random, const std::string& unique_tag);
// A supplier return of 1-3 units from an expired or quarantined batch.
std::string RandomReturnBody(const TCatalogue& catalogue, std::mt19937& random);

enum class TOutcome { kStored, kRefused, kUnexpected, kNoAnswer };
struct TSaleAnswer {
  TOutcome outcome = TOutcome::kNoAnswer;
  std::string receipt_no;  // when stored
  long status = 0;
  std::string body;
};
TSaleAnswer PostSale(const std::string& base_url, const TSaleAttempt& attempt, long timeout_ms = 30000);
// True for the refusal texts a checkout may give for these random carts.
bool IsExpectedRefusal(const std::string& error);

// A sale the engine acknowledged with 200.
struct TAckedSale {
  std::string receipt_no;
  TSaleAttempt attempt;
};

// Checks, with gtest expectations, everything that must hold in the store
// whatever the load, the failures and the crashes were:
//  - PRAGMA integrity_check is ok and no foreign key dangles;
//  - no batch is negative, and per batch received - sold - returned =
//    remaining, where sold is the sum of the takes written in the lines'
//    batch summaries and returned the units of the supplier returns of that
//    batch (returns in these tests only touch batches no sale can take from);
//  - every line's takes add up to its quantity and its cost to the takes at
//    their batch costs; header totals, cost and VAT split equal their lines;
//  - the register holds exactly one matching row per controlled line;
//  - every stored key points at its sale;
//  - every acknowledged receipt is stored exactly once with the lines, mode
//    and reference that were sent; with `acked_is_all`, nothing else is stored.
void ExpectStoreInvariants(const std::string& database_path, const std::vector<TAckedSale>& acked, bool acked_is_all);

// The real executable, headless, on a free port, in a base folder that holds a
// copy of the run-time ui/ folder.
class TEngineProcess {
 public:
  explicit TEngineProcess(std::string base_folder) : base_(std::move(base_folder)) {}
  ~TEngineProcess();
  TEngineProcess(const TEngineProcess&) = delete;
  TEngineProcess& operator=(const TEngineProcess&) = delete;

  // Starts it and waits for its "listening at" line; false when it did not come.
  bool Start();
  // SIGKILL, reaped.
  void Kill();
  // SIGTERM, reaped; the exit status as waitpid gives it.
  int Terminate();
  const std::string& BaseUrl() const { return base_url_; }  // no trailing slash

 private:
  void Reap(int signal_number, int* status);
  std::string base_;
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::string base_url_;
};

// A seed for the random traffic: APOTRAX_RESILIENCE_SEED when set, else a fixed one.
std::uint32_t TrafficSeed();

}  // namespace apotrax::testing
