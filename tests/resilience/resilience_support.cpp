/*
 * Drives the real engine executable from the tests, makes repeatable random counter traffic for it
 * and then checks the database file behind its back. Expired stock goes straight into the file
 * before the engine starts; the rest of the catalogue goes in over HTTP once it listens. Random
 * sales are built with what was sent kept beside the request body, so each answer can be sorted
 * into stored, refused, unexpected or missing. The invariant check later compares the stored rows
 * with each other and with the sales the caller says were acknowledged. Starting, killing and
 * ending the process can be repeated on the same base folder.
 */
#include "tests/resilience/resilience_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "platform/clock.h"
#include "platform/private_files.h"
#include "store/catalogue.h"
#include "store/checkout.h"
#include "store/database.h"
#include "store/indicators.h"
#include "store/records.h"
#include "store/settings.h"
#include "tests/support/store_builders.h"

namespace apotrax::testing {
namespace {

using J = nlohmann::ordered_json;

// Seeding has no use for a partial result, so any status but 200 throws and ends the test with the
// answer's text.
J PostOk(const std::string& base_url, const std::string& path, const J& body) {
  const THttpAnswer answer = HttpRequest("POST", base_url + path, body.dump(), {"Content-Type: application/json"});
  if (answer.status != 200)
    throw std::runtime_error(path + " answered " + std::to_string(answer.status) + " " + answer.body + answer.error);
  return J::parse(answer.body);
}

// One take of a batch summary: "LOT (Exp yyyy-mm-dd) xN".
struct TTake {
  std::string batch_no;
  std::string expiry;
  long long qty = 0;
};

// Splits a line's batch summary into its takes; false when a piece does not
// have the written form. Batch numbers in these tests hold no ", ".
bool ParseTakes(const std::string& summary, std::vector<TTake>& takes) {
  // The first group is greedy, so a batch number may itself hold brackets: only the last " (Exp "
  // splits it off. "PCM-A (Exp 2026-07-25) x3" gives PCM-A, the date and 3.
  static const std::regex kPiece(R"(^(.+) \(Exp (\d{4}-\d{2}-\d{2})\) x(\d+)$)");
  takes.clear();
  size_t start = 0;
  // The test is <= so that an empty summary, or one ending in ", ", still yields an empty piece,
  // which fails the pattern. After the last piece end is the size, so start becomes size + 2 and
  // the loop ends.
  while (start <= summary.size()) {
    size_t end = summary.find(", ", start);
    if (end == std::string::npos) end = summary.size();
    std::smatch m;
    const std::string piece = summary.substr(start, end - start);
    if (!std::regex_match(piece, m, kPiece)) return false;
    takes.push_back({m[1], m[2], std::stoll(m[3])});
    start = end + 2;
  }
  return !takes.empty();
}

// A reference of its own for each tag: "TX" and 8 base-36 digits of the
// tag's 64-bit FNV-1a hash (a clash among a few thousand tags is negligible).
std::string UniqueReference(const std::string& tag) {
  std::uint64_t hash = 14695981039346656037ull;
  // The unsigned char matters: a signed one would extend the sign of bytes above 127 and change
  // the hash.
  for (unsigned char c : tag) hash = (hash ^ c) * 1099511628211ull;
  std::string ref = "TX";
  // Takes the lowest digit first, so the reference depends on the hash modulo 36^8, about 2.8
  // million million values. With "TX" it is exactly 10 characters, the longest the counter takes
  // for M-Pesa.
  for (int i = 0; i < 8; ++i, hash /= 36) ref += "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[hash % 36];
  return ref;
}

}  // namespace

// ---- TRawDb -------------------------------------------------------------------

TRawDb::TRawDb(const std::string& path) {
  // Without the CREATE flag a wrong path is an error here, not a new empty database that would
  // pass some checks.
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    // The message belongs to the handle, so it is copied before the close. SQLite can hand back a
    // handle even when the open fails, and that handle must be closed too.
    const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close_v2(db_);
    throw std::runtime_error("cannot open " + path + ": " + message);
  }
  // The engine may hold a lock on the same file; a statement waits up to 10 s for it before it
  // fails as busy.
  sqlite3_busy_timeout(db_, 10000);
}

TRawDb::~TRawDb() {
  sqlite3_close_v2(db_);
}

// Returns every value as text, numbers included, so callers convert them or compare them as
// strings. NULL and the empty string both come back as "". Only the first statement in the text is
// run.
TRows TRawDb::Rows(const std::string& sql, const std::vector<std::string>& params) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
    throw std::runtime_error(std::string(sqlite3_errmsg(db_)) + " in " + sql);
  // SQLite counts parameters from 1, hence i + 1. Values are bound as text, so a comparison in the
  // query relies on the column's affinity to match numbers.
  for (size_t i = 0; i < params.size(); ++i)
    sqlite3_bind_text(stmt, static_cast<int>(i + 1), params[i].c_str(), -1, SQLITE_TRANSIENT);
  TRows rows;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
      // The pointer holds only until the next step or finalize, so the text is copied into the row
      // at once.
      const unsigned char* text = sqlite3_column_text(stmt, c);
      row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    rows.push_back(std::move(row));
  }
  // Copied before finalize because later calls on the connection may replace the message. The
  // throw comes after finalize so that a failed query leaves no open statement behind.
  const std::string message = sqlite3_errmsg(db_);
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) throw std::runtime_error(message + " in " + sql);
  return rows;
}

// Gives "" for no row as well as for NULL, so a query whose empty result matters should use Rows.
std::string TRawDb::Scalar(const std::string& sql, const std::vector<std::string>& params) {
  TRows rows = Rows(sql, params);
  return rows.empty() || rows[0].empty() ? "" : rows[0][0];
}

// Runs all statements in the text, unlike Rows, and drops any result rows. The error text is
// allocated by SQLite, so it is copied and freed before the throw.
void TRawDb::Exec(const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string message = error ? error : "unknown error";
    sqlite3_free(error);
    throw std::runtime_error(message + " in " + sql);
  }
}

// ---- Catalogue and traffic ------------------------------------------------------

namespace {

// The seeds below fill these fields by position, so a field added or moved here must be moved in
// every one of them.
struct TBatchSeed {
  const char* batch_no;
  int expiry_days;  // from today; negative: already expired
  int qty;
  double cost;
  bool quarantined;
};
struct TProductSeed {
  const char* sku;
  const char* name;
  double price;
  const char* tax;
  bool controlled;
  // The largest quantity RandomSale asks for on one line of this product.
  int max_qty;
  std::vector<TBatchSeed> batches;
};

// The test catalogue; `stock` scales every usable batch.
std::vector<TProductSeed> CatalogueSeeds(int stock) {
  // Expired and quarantined batches hold 5000 units whatever the stock. INS-A is fixed at 15, so
  // with up to 5 a line it can be empty after three lines, and later insulin sales meet a
  // shortage. ORS-A and ORS-B share an expiry day but differ in cost, so a sale booked to the
  // wrong one shows in the line cost.
  return {
      {"PCM",
       "Paracetamol 500mg",
       20,
       "EXEMPT",
       false,
       6,
       {{"PCM-A", 40, stock, 8, false}, {"PCM-B", 400, stock, 9.5, false}, {"PCM-X", -10, 5000, 7, false}}},
      {"AMX",
       "Amoxicillin 250mg",
       116,
       "VAT16",
       false,
       4,
       {{"AMX-A", 90, stock, 60, false}, {"AMX-B", 200, stock, 64, false}}},
      {"MOR",
       "Morphine 10mg",
       50,
       "EXEMPT",
       true,
       3,
       {{"MOR-A", 30, stock / 2, 20, false}, {"MOR-B", 300, stock, 22, false}, {"MOR-Q", 500, 5000, 21, true}}},
      {"COD", "Codeine Linctus", 232.5, "VAT16", true, 2, {{"COD-A", 60, stock, 110.25, false}}},
      {"ORS",
       "ORS Sachet",
       11.6,
       "VAT16",
       false,
       8,
       {{"ORS-A", 120, stock, 4.1, false}, {"ORS-B", 120, stock, 4.3, false}}},
      {"INS", "Insulin Pen", 875.25, "EXEMPT", false, 5, {{"INS-A", 20, 15, 600, false}}},
      {"CGH",
       "Cough Drops",
       10,
       "EXEMPT",
       false,
       4,
       {{"CGH-T", 0, stock / 2, 3, false}, {"CGH-Y", -1, 5000, 3, false}}},
  };
}

}  // namespace

// Must run before the engine starts, since it writes through the store code directly. The folder
// is made first because the base folder may still be empty. A stock of 0 is enough here: the
// quantities of expired batches do not depend on it.
void SeedExpiredShelf(const std::string& database_path) {
  platform::CreatePrivateFolders(std::filesystem::path(database_path).parent_path().string());
  store::TApotraxDB db(database_path);
  for (const TProductSeed& seed : CatalogueSeeds(0)) {
    std::int32_t id = 0;
    for (const TBatchSeed& b : seed.batches) {
      // A batch that expires today counts as usable: CGH-T with 0 days is left to SeedCatalogue,
      // while PCM-X (-10) and CGH-Y (-1) are added here.
      if (b.expiry_days >= 0) continue;
      // The product is added with its first expired batch and only then, so products without one
      // are not created here.
      if (id == 0)
        id = AddProduct(db, {.sku = seed.sku,
                             .product_name = seed.name,
                             .sell_price_kes = seed.price,
                             .tax_mode = seed.tax,
                             .is_controlled = seed.controlled});
      // Received on a day before its expiry, as such stock reached the shelf.
      AddBatch(db, {.product_id = id,
                    .batch_no = b.batch_no,
                    .expiry_date = platform::TodayPlusDays(b.expiry_days),
                    .supplier_name = "Dawa Ltd",
                    .unit_cost_kes = b.cost,
                    .qty = b.qty});
    }
  }
}

TCatalogue SeedCatalogue(const std::string& base_url, int stock) {
  const std::vector<TProductSeed> seeds = CatalogueSeeds(stock);
  // The expired batches are on the shelf already (SeedExpiredShelf): a receipt
  // of expired stock is refused.
  std::set<std::pair<int, std::string>> on_shelf;
  // Read before the products are posted, so it shows just what was on the shelf at the start.
  // Batches that are used up are left out and count as missing below.
  const J state = J::parse(HttpGet(base_url + "/api/state").body);
  for (const J& b : state.at("batches"))
    if (b.at("qtyRemaining").get<long long>() > 0)
      on_shelf.emplace(b.at("productId").get<int>(), b.at("batchNo").get<std::string>());
  TCatalogue catalogue;
  for (const TProductSeed& seed : seeds) {
    // PCM and CGH exist already from SeedExpiredShelf. The answer must carry the id they already
    // have, or the shelf check below finds no match and throws.
    const J product = PostOk(base_url, "/api/product",
                             {{"skuCode", seed.sku},
                              {"productName", seed.name},
                              {"sellPriceKES", seed.price},
                              {"taxMode", seed.tax},
                              {"isControlled", seed.controlled}});
    const int id = product.at("productId").get<int>();
    for (const TBatchSeed& b : seed.batches) {
      if (b.expiry_days < 0) {
        if (!on_shelf.contains({id, b.batch_no}))
          throw std::runtime_error(std::string("expired batch ") + b.batch_no +
                                   " is not in the store: call SeedExpiredShelf before the engine starts");
        catalogue.returnable.push_back({seed.name, b.batch_no});
        continue;
      }
      // Some of these batches expire today or within weeks; confirm stands for the pharmacist's
      // agreement to receive such stock.
      const J batch = PostOk(base_url, "/api/batch",
                             {{"productId", id},
                              {"batchNo", b.batch_no},
                              {"expiryDate", platform::TodayPlusDays(b.expiry_days)},
                              {"supplierName", "Dawa Ltd"},
                              {"costPriceKES", b.cost},
                              {"qtyAdded", b.qty},
                              {"confirm", true}});
      // Quarantine is a request of its own and needs the id from the batch's answer, so it can
      // only follow the receipt.
      if (b.quarantined)
        PostOk(base_url, "/api/quarantine", {{"batchId", batch.at("batchId").get<int>()}, {"reason", "DAMAGED"}});
      if (b.quarantined || b.expiry_days < 0) catalogue.returnable.push_back({seed.name, b.batch_no});
    }
    catalogue.products.push_back({id, seed.name, seed.controlled, seed.max_qty});
  }
  return catalogue;
}

// Every choice is drawn from the caller's generator, so the same seed, catalogue and order of
// calls repeat the same sales. Adding or moving a draw changes all that follow. The tag must
// differ from sale to sale, or two sales get the same reference by accident.
TSaleAttempt RandomSale(const TCatalogue& catalogue, std::mt19937& random, const std::string& unique_tag) {
  auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(random) < percent; };
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
  static const char* const kModes[] = {"Cash", "M-Pesa Till", "Card", "SHA Claim", " cash "};

  TSaleAttempt attempt;
  J items = J::array();
  bool controlled = false;
  // One to four lines, and the same product may come up on more than one of them.
  const int line_count = 1 + pick(4);
  for (int i = 0; i < line_count; ++i) {
    const TCatalogue::TProduct& product = catalogue.products[pick(static_cast<int>(catalogue.products.size()))];
    int id = product.id;
    int qty = 1 + pick(product.max_qty);
    // About one line in fifty asks for nothing and one in fifty for an unknown product, to bring
    // the matching refusals into the load.
    if (chance(2)) qty = 0;
    if (chance(2)) id = 999999;
    controlled = controlled || product.controlled;
    J item = {{"productId", id}, {"qty", qty}};
    if (chance(20)) item["dosageNote"] = "1 x 3 daily after meals";
    items.push_back(item);
    // Kept in the order sent, with repeated products apart, because ExpectStoreInvariants compares
    // them with the stored lines one by one.
    attempt.lines.emplace_back(id, qty);
  }
  attempt.mode = kModes[pick(5)];
  // A search, not an equality, so that " cash " with its spaces counts as cash too.
  const bool cash = base::UpperAscii(attempt.mode).find("CASH") != std::string::npos;
  // One roll sets three outcomes. Below 15 the reference comes from the shared pool; then cash
  // gets its own up to 39 (25 %) and other modes up to 94 (80 %). The rest send none: usual for
  // cash, but for other modes it brings the refusal that asks for a reference.
  const int roll = pick(100);
  // References have the form of an M-Pesa code (letters and digits, at most
  // 10), which the counter requires of M-Pesa payments.
  if (roll < 15) {
    // A small shared pool, typed in either case: some sales reuse a reference.
    attempt.ref = (chance(50) ? "dup" : "DUP") + std::to_string(1 + pick(6));
  } else if (cash ? roll < 40 : roll < 95) {
    attempt.ref = UniqueReference(unique_tag);
  }
  J body = {{"items", items}, {"paymentMode", attempt.mode}, {"refCode", attempt.ref}};
  if (controlled || chance(50)) body["clientName"] = "Wanjiru Kamau";
  // The number added is at least 10000000 and stays below 100000000, so the phone always has ten
  // digits.
  if (chance(60)) body["clientPhone"] = "07" + std::to_string(10000000 + pick(89999999));
  // A controlled sale always names its client, but one in ten lacks the prescriber and should meet
  // the prescription guard.
  if (!controlled || chance(90)) body["prescriberName"] = "Dr. Otieno";
  attempt.body = body.dump();
  return attempt;
}

std::string RandomReturnBody(const TCatalogue& catalogue, std::mt19937& random) {
  // The list must not be empty: size() - 1 would wrap round to a huge index. SeedCatalogue fills
  // it with PCM-X, MOR-Q and CGH-Y.
  const auto& r =
      catalogue.returnable[std::uniform_int_distribution<size_t>(0, catalogue.returnable.size() - 1)(random)];
  return J{{"supplierName", "Dawa Ltd"}, {"medicineName", r.medicine_name},
           {"batchNo", r.batch_no},      {"qty", std::uniform_int_distribution<int>(1, 3)(random)},
           {"creditValueKES", 12.5},     {"reason", "Expired"}}
      .dump();
}

// Matches beginnings only, as some messages go on with a product or reference. A new or reworded
// refusal must be entered here, or PostSale reports it as unexpected and the load tests fail.
bool IsExpectedRefusal(const std::string& error) {
  static const char* const kPrefixes[] = {
      "Insufficient unexpired stock for ",
      "DUPLICATE PAYMENT BLOCKED: Reference ",
      "Please enter the M-Pesa Confirmation Code, SHA/Insurance Claim No, or Card Slip Reference.",
      "CONTROLLED / PRESCRIPTION GUARD: ",
      "Item quantity must be at least 1.",
      "Selected item does not exist in inventory.",
      "EXPIRED STOCK BLOCKED: ",
  };
  for (const char* prefix : kPrefixes)
    if (error.rfind(prefix, 0) == 0) return true;
  return false;
}

TSaleAnswer PostSale(const std::string& base_url, const TSaleAttempt& attempt, long timeout_ms) {
  std::vector<std::string> headers = {"Content-Type: application/json"};
  if (!attempt.key.empty()) headers.push_back("Idempotency-Key: " + attempt.key);
  const THttpAnswer http = HttpRequest("POST", base_url + "/api/sale", attempt.body, headers, timeout_ms);
  TSaleAnswer answer;
  answer.status = http.status;
  answer.body = http.body;
  // Status 0 means no HTTP answer came, so the sale may or may not have been stored.
  if (http.status == 0) return answer;  // kNoAnswer
  // Set before parsing, so a body that is not JSON, or has fields of the wrong type, throws into
  // the empty catch and stays unexpected.
  answer.outcome = TOutcome::kUnexpected;
  try {
    const J json = J::parse(http.body);
    // A 200 alone is not enough: without ok and a non-empty receipt number there is nothing to
    // look up later.
    if (http.status == 200 && json.value("ok", false) && json.contains("receiptNo") && json["receiptNo"].is_string() &&
        !json["receiptNo"].get<std::string>().empty()) {
      answer.outcome = TOutcome::kStored;
      answer.receipt_no = json["receiptNo"].get<std::string>();
    } else if (http.status == 400 && json.contains("error") && json["error"].is_string() &&
               IsExpectedRefusal(json["error"].get<std::string>())) {
      answer.outcome = TOutcome::kRefused;
    }
  } catch (const std::exception&) {
  }
  return answer;
}

// ---- Invariants -------------------------------------------------------------------

void ExpectStoreInvariants(const std::string& database_path, const std::vector<TAckedSale>& acked, bool acked_is_all) {
  // Reads through a connection of its own, so it sees only what was committed. The queries are
  // separate reads, not one transaction, so no sale or return may run meanwhile. Most breaks are
  // recorded without stopping, so one call can report several.
  TRawDb db(database_path);
  EXPECT_EQ(db.Scalar("PRAGMA integrity_check"), "ok");
  EXPECT_TRUE(db.Rows("PRAGMA foreign_key_check").empty());
  EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM stock_batches WHERE qty_remaining < 0"), "0");

  // Batches by product and number; costs as stored (never changed in these tests).
  struct TBatchFacts {
    long long received = 0, remaining = 0, sold = 0, returned = 0;
    double cost = 0;
    std::string expiry;
  };
  std::map<std::pair<std::string, std::string>, TBatchFacts> batches;  // (product id, batch no)
  for (const auto& r : db.Rows("SELECT product_id, batch_no, qty_received, qty_remaining, cost_price_kes, "
                               "expiry_date FROM stock_batches")) {
    // Relies on one row for each product and batch number; a second would overwrite the first.
    TBatchFacts& b = batches[{r[0], r[1]}];
    b.received = std::stoll(r[2]);
    b.remaining = std::stoll(r[3]);
    b.cost = std::stod(r[4]);
    b.expiry = r[5];
  }
  // Supplier returns name a batch by number only; numbers are unique here.
  for (const auto& r : db.Rows("SELECT batch_no, SUM(qty) FROM supplier_returns GROUP BY batch_no")) {
    // The name must match exactly one batch. None means a return of unknown stock; two would
    // credit the same units twice.
    int matched = 0;
    for (auto& [id, b] : batches)
      if (id.second == r[0]) b.returned += std::stoll(r[1]), ++matched;
    EXPECT_EQ(matched, 1) << "return of unknown batch " << r[0];
  }
  // Lines: takes add up to the quantity, cost to the takes at batch cost.
  for (const auto& r : db.Rows("SELECT id, product_id, qty, batches_used, line_cost_kes, line_total_kes, "
                               "qty * unit_price_kes FROM dispense_items")) {
    std::vector<TTake> takes;
    if (!ParseTakes(r[3], takes)) {
      ADD_FAILURE() << "line " << r[0] << " has an unreadable batch summary: " << r[3];
      continue;
    }
    long long units = 0;
    double cost = 0;
    for (const TTake& t : takes) {
      // Looked up with the line's own product, so a batch of another product counts as unknown.
      auto it = batches.find({r[1], t.batch_no});
      if (it == batches.end()) {
        ADD_FAILURE() << "line " << r[0] << " took from unknown batch " << t.batch_no;
        continue;
      }
      EXPECT_EQ(it->second.expiry, t.expiry) << "line " << r[0];
      it->second.sold += t.qty;
      units += t.qty;
      // Two units of PCM-A at 8 and one of PCM-B at 9.5 must give a line cost of 25.5.
      cost += it->second.cost * static_cast<double>(t.qty);
    }
    EXPECT_EQ(units, std::stoll(r[2])) << "line " << r[0] << ": " << r[3];
    EXPECT_NEAR(std::stod(r[4]), cost, 1e-6) << "line " << r[0];
    EXPECT_NEAR(std::stod(r[5]), std::stod(r[6]), 1e-6) << "line " << r[0];
  }
  // Comes after both passes above have filled sold and returned. A batch of 5000 with 3 returned
  // and none sold must have 4997 left; a deduction lost or made twice breaks the sum.
  for (const auto& [id, b] : batches)
    EXPECT_EQ(b.received - b.sold - b.returned, b.remaining)
        << "batch " << id.second << ": received " << b.received << ", sold " << b.sold << ", returned " << b.returned;

  // Headers equal their lines.
  for (const auto& r :
       db.Rows("SELECT s.receipt_no, COUNT(i.id) FROM dispense_sales s LEFT JOIN dispense_items i ON i.sale_id = s.id "
               "GROUP BY s.id HAVING COUNT(i.id) = 0 OR ABS(s.total_kes - SUM(i.line_total_kes)) > 1e-6 "
               "OR ABS(s.total_cost_kes - SUM(i.line_cost_kes)) > 1e-6 "
               "OR ABS(s.exempt_subtotal_kes - SUM(CASE WHEN i.tax_mode = 'VAT16' THEN 0 ELSE i.line_total_kes END)) > "
               "1e-6 OR ABS(s.taxable_net_kes - SUM(CASE WHEN i.tax_mode = 'VAT16' THEN i.line_total_kes / 1.16 ELSE 0 "
               "END)) > 1e-6 OR ABS(s.vat16_kes - SUM(CASE WHEN i.tax_mode = 'VAT16' THEN i.line_total_kes - "
               "i.line_total_kes / 1.16 ELSE 0 END)) > 1e-6"))
    ADD_FAILURE() << "sale " << r[0] << " (" << r[1] << " lines) does not equal its lines";

  // Exactly one register row per controlled line, copied from line and header.
  EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM dispense_items i JOIN products p ON p.id = i.product_id "
                      "WHERE i.is_controlled != p.is_controlled"),
            "0");
  const TRows controlled_lines = db.Rows(
      "SELECT i.sale_id, s.receipt_no, s.created_at, i.sku_code, i.product_name, i.batches_used, i.qty, "
      "s.client_name, s.client_phone, s.prescriber_name FROM dispense_items i JOIN dispense_sales s ON "
      "s.id = i.sale_id WHERE i.is_controlled = 1 ORDER BY 1, 2, 3, 4, 5, 6, 7, 8, 9, 10");
  const TRows register_rows = db.Rows(
      "SELECT sale_id, receipt_no, dispensed_at, sku_code, product_name, batch_summary, qty, client_name, "
      "client_phone, prescriber_name FROM controlled_register ORDER BY 1, 2, 3, 4, 5, 6, 7, 8, 9, 10");
  // Both queries sort by the same ten columns, so a missing, extra or altered register row makes
  // the lists differ.
  EXPECT_EQ(controlled_lines, register_rows);
  for (const auto& r : controlled_lines)
    EXPECT_TRUE(!base::Trim(r[7]).empty() && !base::Trim(r[9]).empty()) << "controlled sale " << r[1];

  // Keys point at their sales.
  for (const auto& r : db.Rows("SELECT k.idem_key FROM sale_idempotency k LEFT JOIN dispense_sales s ON "
                               "s.id = k.sale_id WHERE s.id IS NULL OR s.receipt_no != k.receipt_no"))
    ADD_FAILURE() << "key " << r[0] << " does not point at its sale";

  // Acknowledged sales are stored once, as sent.
  std::set<std::string> acked_receipts;
  for (const TAckedSale& sale : acked) {
    SCOPED_TRACE(sale.receipt_no);
    acked_receipts.insert(sale.receipt_no);
    const TRows header = db.Rows(
        "SELECT id, payment_mode, COALESCE(ref_code, '') FROM dispense_sales WHERE "
        "receipt_no = ?",
        {sale.receipt_no});
    // The lines are found through the header's id, so without exactly one header the remaining
    // checks are skipped.
    if (header.size() != 1u) {
      ADD_FAILURE() << "acknowledged sale stored " << header.size() << " times";
      continue;
    }
    EXPECT_EQ(header[0][1], base::Trim(sale.attempt.mode));
    // The store is expected to trim and upper-case references: "dup3" is stored as "DUP3". The
    // mode above is only trimmed and keeps its case.
    EXPECT_EQ(header[0][2], base::UpperAscii(base::Trim(sale.attempt.ref)));
    std::vector<std::pair<int, int>> lines;
    for (const auto& r :
         db.Rows("SELECT product_id, qty FROM dispense_items WHERE sale_id = ? ORDER BY id", {header[0][0]}))
      lines.emplace_back(std::stoi(r[0]), std::stoi(r[1]));
    EXPECT_EQ(lines, sale.attempt.lines);
  }
  // Right after a crash a sale can be stored though its answer was lost, so the caller passes
  // false. Once the lost requests have been retried, the counts must agree.
  if (acked_is_all) {
    EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM dispense_sales"), std::to_string(acked_receipts.size()))
        << "sales stored that were never acknowledged";
  }
}

// ---- The real executable ---------------------------------------------------------

TEngineProcess::~TEngineProcess() {
  if (pid_ > 0) Kill();
}

// Can be called again after Kill or Terminate on the same base folder. Port 0 lets the port differ
// at each start, so callers must read BaseUrl again. When it fails after the spawn, pid_ stays set
// and the destructor ends the process.
bool TEngineProcess::Start() {
  namespace fs = std::filesystem;
  const fs::path ui = fs::path(APOTRAX_APP_DIR) / "ui";
  // The path is joined as plain text, so base_ must end in a slash. A restart finds the copy in
  // place and skips it.
  if (fs::exists(ui) && !fs::exists(base_ + "ui")) fs::copy(ui, base_ + "ui", fs::copy_options::recursive);

  int out[2];
  // Close-on-exec keeps both pipe ends out of the engine; the dup2 copy on descriptor 1 does not
  // carry the flag and stays open there.
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // This is the engine's whole environment: nothing set for the test run reaches it. The env
  // pointers refer into these strings, so the vector must not change before the spawn.
  std::vector<std::string> env_strings = {"APOTRAX_HOME=" + base_, "APOTRAX_PORT=0", "PATH=/usr/bin:/bin"};
  std::vector<char*> env;
  for (auto& e : env_strings) env.push_back(e.data());
  env.push_back(nullptr);
  std::string exe = APOTRAX_EXECUTABLE;
  std::string headless = "--headless";
  char* argv[] = {exe.data(), headless.data(), nullptr};
  const int rc = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  // With the test's own write end closed, an engine that dies early gives end of file in the loop
  // below, not a wait of 20 s.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    // After a failed spawn pid_ has no defined value; -1 keeps Reap from signalling a stranger.
    pid_ = -1;
    return false;
  }
  stdout_fd_ = out[0];

  // The first line names the URL; wait for it at most 20 s.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{stdout_fd_, POLLIN, 0};
    // Covers both a timeout and an interrupted poll; the check at the top of the loop decides
    // whether time is left.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    // One byte at a time, so that nothing after the first line is taken from the pipe. End of file
    // means the engine ended before it named its URL.
    if (read(stdout_fd_, &c, 1) != 1) return false;
    line += c;
  }
  const std::string prefix = "[ZarvikCode] Local engine listening at ";
  if (line.rfind(prefix, 0) != 0) return false;
  // The line end and any closing slash are cut because callers append paths that begin with a
  // slash.
  base_url_ = line.substr(prefix.size());
  while (!base_url_.empty() && (base_url_.back() == '\n' || base_url_.back() == '/')) base_url_.pop_back();
  return true;
}

void TEngineProcess::Reap(int signal_number, int* status) {
  // With no process running, status is left as the caller set it.
  if (pid_ <= 0) return;
  kill(pid_, signal_number);
  int st = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // waitpid gives 0 while the engine is still alive. After 30 s the test is marked failed and the
  // engine is killed, so a hang cannot block the whole run.
  while (waitpid(pid_, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the engine did not end after signal " << signal_number;
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (status) *status = st;
  // Once reaped, the number may be given to another process, so it is forgotten at once.
  pid_ = -1;
  if (stdout_fd_ >= 0) close(stdout_fd_);
  stdout_fd_ = -1;
}

void TEngineProcess::Kill() {
  // SIGKILL cannot be caught, so the engine gets no chance to tidy up. Reap returns only when the
  // process is gone, so its file locks are released before the next Start.
  Reap(SIGKILL, nullptr);
}

// Returns the raw wait status, to be read with WIFEXITED and WEXITSTATUS. It is also 0 when no
// process was running.
int TEngineProcess::Terminate() {
  int status = 0;
  Reap(SIGTERM, &status);
  return status;
}

std::uint32_t TrafficSeed() {
  const char* text = std::getenv("APOTRAX_RESILIENCE_SEED");
  // Text that is not a number gives seed 0. Setting the seed a run printed repeats its random
  // choices, though not the timing between threads.
  if (text && *text) return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
  return 20260615u;
}

}  // namespace apotrax::testing
