// apotrax-bench: the counter-speed benchmarks. Runs every measurement side by
// side in one process run (the machine is shared and noisy, so each load is
// run in several short rounds, interleaved with the loads it is compared to,
// and the median round is reported) and prints ONE table, each figure with
// how it was obtained.
//
//   apotrax-bench --data DIR --engine PATH [--connections N (tills beside the state requests)] [--round-seconds S]
//   [--rounds R] [--only state,sales,startup,live,reports]
//
// DIR holds the stores made by apotrax-bench-data: DIR/large (the large store)
// and DIR/reports (the store for the report timings). They are never changed
// except once, on first use, when they are opened by the engine as a store in
// daily use would have been (its read index and planner statistics); every
// measurement that writes works on a copy under DIR/work. PATH is the
// apotrax-pos executable, started as its own process for the start-up figures.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/state.h"
#include "api/uapi.h"
#include "base/text.h"
#include "documents/ureport.h"
#include "platform/clock.h"
#include "store/batch_rules.h"
#include "store/catalogue.h"
#include "store/checkout.h"
#include "store/database.h"
#include "store/db_impl.h"
#include "store/indicators.h"
#include "store/records.h"
#include "store/settings.h"

// Run drives the whole program: it prepares the generated stores, copies them under the work
// folder, runs the wanted sections in a fixed order and at the end prints the rows that Row has
// gathered in g_rows. In the load sections HttpRequest or a direct HandleRequest call does one
// request, RunLoad turns many of them into a rate and percentiles, and Median or MedianRound picks
// the figure to report. The start-up section spawns the engine executable, and the report section
// spawns this program again as a child. Sections share one work copy of the large store and one
// cart counter, so a later section sees the sales made by earlier ones.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using apotrax::api::Json;
using Clock = std::chrono::steady_clock;

// Seconds on the steady clock, which does not jump when the system time is set, so a latency
// cannot come out negative.
double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The format attribute lets the compiler check the arguments against the format string. GCC does
// not accept it in this place on a definition, hence the separate declaration.
std::string Fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Fmt(const char* format, ...) {
  // vsnprintf cuts the text at 1023 characters plus the terminator, without an error. Long
  // explanations for the table are therefore better joined from plain strings, with Fmt used just
  // for the parts that hold figures.
  char buf[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  return buf;
}

// Takes the samples by value because it sorts them. An even count gives the mean of the two middle
// values: 1, 2, 3, 4 gives 2.5. No samples give 0, so a ratio that divides by such a median is not
// a usable number.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The value below which the given fraction of the samples lie (nearest rank).
double Percentile(std::vector<double> v, double fraction) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Rounds the rank up: 3 samples at 0.50 give 1.5 + 0.999999, cut to rank 2, the middle one. The
  // added value stays just below 1 so that an exact product is not pushed a rank further: 200
  // samples at 0.99 stay at rank 198.
  size_t rank = static_cast<size_t>(fraction * static_cast<double>(v.size()) + 0.999999);
  // The clamp keeps the rank between 1 and the sample count, so that rank - 1 is a valid index
  // even for a fraction of 0 or for rounding at the upper end.
  rank = std::clamp<size_t>(rank, 1, v.size());
  return v[rank - 1];
}

// Reads through the stream buffer until the end instead of asking for the size first, because
// files under /proc report a size of 0. A file that cannot be opened gives an empty string, which
// the callers then parse as having no fields.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// A "Name:   123 kB" field of /proc/<pid>/status, in kB.
long ProcStatusKb(const std::string& pid, const char* field) {
  std::istringstream in(ReadText("/proc/" + pid + "/status"));
  std::string line;
  // The colon is part of the key, so a field is matched by its full name and not by a longer name
  // that begins the same way. atol skips the blanks before the number and stops at the unit; a
  // missing field or a process that has gone gives 0.
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  return 0;
}

// ---- HTTP client: one request per connection, as the engine serves ----------

struct TAnswer {
  // Stays 0 when there was no connection, when sending failed or when the reply did not start as
  // HTTP/1.1. Callers compare with the status they expect, so such a request counts as failed
  // without separate error handling.
  int status = 0;
  std::string body;
};

// Opens a connection, sends one request and reads until the engine closes, so a caller's timing
// covers the connect and the whole reply, not just its first byte. The body is returned only with
// keep_body; the load loops leave it off to save a copy. Text in extra_headers must end each
// header with CRLF, since it is inserted as it stands before the blank line.
TAnswer HttpRequest(int port, const std::string& method, const std::string& path, const std::string& body = "",
                    bool keep_body = false, const std::string& extra_headers = "") {
  TAnswer answer;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return answer;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  // Turns off Nagle's algorithm, so that a small last piece of a request is sent at once and does
  // not wait for an acknowledgement that would be counted as engine time.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return answer;
  }
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n" + extra_headers;
  if (!body.empty())
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  // send may take only part of the data, so the loop goes on from the first unsent byte.
  // MSG_NOSIGNAL makes a connection closed by the other side return an error here instead of
  // raising SIGPIPE.
  for (size_t sent = 0; sent < request.size();) {
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      close(fd);
      return answer;
    }
    sent += static_cast<size_t>(n);
  }
  std::string received;
  char buf[65536];
  // The request asked for Connection: close, so the end of the stream marks the end of the reply
  // and no Content-Length has to be parsed.
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    received.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  // The prefix is 9 characters long, so atoi starts at the status digits and stops at the blank
  // after them: a reply beginning with HTTP/1.1 404 gives 404.
  if (received.rfind("HTTP/1.1 ", 0) == 0) answer.status = std::atoi(received.c_str() + 9);
  if (keep_body) {
    const size_t head_end = received.find("\r\n\r\n");
    if (head_end != std::string::npos) answer.body = received.substr(head_end + 4);
  }
  return answer;
}

// A fresh Idempotency-Key for each sale, shaped like the front end's random
// UUIDs: the counter sends one with every sale, so every sale figure pays for
// storing it beside the month of keys the store already holds.
std::string NewSaleKey() {
  // Drawn once per process, and the initialisation of a function's static is thread-safe, so load
  // threads may arrive here together. Mixing a random number with the clock makes keys differ
  // between runs; the work store keeps its keys across sections, and a repeated key would not
  // stand for a new sale.
  static const std::uint64_t run = std::random_device{}() * 0x9E3779B97F4A7C15ULL ^
                                   static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
  // Atomic because all till threads draw from it. The last two groups of the key carry its low 60
  // bits, so keys within one run differ through the counter alone: the sixth call, n = 5, ends in
  // 8000-000000000005.
  static std::atomic<std::uint64_t> counter{0};
  const std::uint64_t n = counter++;
  return Fmt("%08llx-%04llx-4%03llx-8%03llx-%012llx", static_cast<unsigned long long>(run >> 32),
             static_cast<unsigned long long>((run >> 16) & 0xffff), static_cast<unsigned long long>(run & 0xfff),
             static_cast<unsigned long long>((n >> 48) & 0xfff),
             static_cast<unsigned long long>(n & 0xffffffffffffULL));
}

// POST /api/sale with its own Idempotency-Key.
TAnswer SaleRequest(int port, const std::string& body) {
  return HttpRequest(port, "POST", "/api/sale", body, false, "Idempotency-Key: " + NewSaleKey() + "\r\n");
}

// ---- Load ---------------------------------------------------------------------

struct TLoadResult {
  // Failed requests are left out of the rate, but they stay in done and their latencies stay in
  // both percentiles.
  double rate = 0;  // answered requests per second
  double p50_ms = 0;
  double p99_ms = 0;
  long done = 0;
  long failed = 0;  // answers other than 200 (or 404 where that is the point)
};

// `connections` threads each run `request` back to back for `seconds`; a
// request returns true when it got the answer it should.
TLoadResult RunLoad(int connections, double seconds, const std::function<bool()>& request) {
  // One list of latencies and one failure count per thread, sized before the threads start. Each
  // thread writes just its own entry, so no lock slows the load, and the merge below runs after
  // the joins.
  std::vector<std::vector<double>> latencies(static_cast<size_t>(connections));
  std::vector<long> failures(static_cast<size_t>(connections), 0);
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  const auto stop = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int c = 0; c < connections; ++c) {
    // The thread number is captured by value because the loop variable changes while the threads
    // run; the rest is shared by reference and outlives them through the join.
    threads.emplace_back([&, c] {
      // The deadline is checked before a request and never cuts one short, so the last requests
      // can finish after it.
      while (Clock::now() < stop) {
        const auto t = Clock::now();
        const bool ok = request();
        latencies[static_cast<size_t>(c)].push_back(Since(t) * 1000);
        if (!ok) ++failures[static_cast<size_t>(c)];
      }
    });
  }
  for (auto& t : threads) t.join();
  // Measured after the joins, so it includes the requests that ran past the deadline. With 1240
  // good answers and a last one at 6.2 s in a 6 s round, the rate is 1240 / 6.2 = 200 per second,
  // not 207.
  const double elapsed = Since(start);
  std::vector<double> all;
  TLoadResult r;
  for (int c = 0; c < connections; ++c) {
    all.insert(all.end(), latencies[static_cast<size_t>(c)].begin(), latencies[static_cast<size_t>(c)].end());
    r.failed += failures[static_cast<size_t>(c)];
  }
  r.done = static_cast<long>(all.size());
  r.rate = static_cast<double>(r.done - r.failed) / elapsed;
  r.p50_ms = Percentile(all, 0.50);
  r.p99_ms = Percentile(all, 0.99);
  return r;
}

// The round with the median rate, so rate and latencies come from one round.
TLoadResult MedianRound(std::vector<TLoadResult> rounds) {
  std::sort(rounds.begin(), rounds.end(), [](const auto& a, const auto& b) { return a.rate < b.rate; });
  return rounds[rounds.size() / 2];
}

// ---- The engine in this process ---------------------------------------------------

struct TEngine {
  std::unique_ptr<apotrax::store::TApotraxDB> store;
  std::unique_ptr<apotrax::api::TApotraxApiThread> api;

  explicit TEngine(const std::string& base) {
    store = std::make_unique<apotrax::store::TApotraxDB>(base + "data/apotrax_pos.sqlite3");
    // Port 0 is passed instead of a fixed number, so callers take the number to connect to from
    // Port(). The base folder must end in a slash, since the database path is made by plain
    // joining.
    api = std::make_unique<apotrax::api::TApotraxApiThread>(*store, base, 0);
    api->Start();
    // Waiting here means that no caller meets a refused connection, which HttpRequest would report
    // as status 0 and RunLoad would count as a failure.
    if (!api->WaitUntilListening(std::chrono::seconds(10))) throw std::runtime_error("engine did not listen");
  }
  // The order matters: the server is stopped, its thread waited for and the API released before
  // the store it works on is closed. When the block that holds a TEngine ends, the file is free
  // for the next section or the next process.
  ~TEngine() {
    api->StopServer();
    api->WaitFor();
    api.reset();
    store.reset();
  }
  int Port() const { return api->Port(); }
};

// ---- Stores -------------------------------------------------------------------

std::string StoreFile(const std::string& base) {
  return base + "data/apotrax_pos.sqlite3";
}

// A copy of a store folder's database (the file alone: it is closed and
// checkpointed) into `to`, replacing what was there.
void CopyStore(const std::string& from, const std::string& to) {
  // The whole folder goes, not just the database, so that a write-ahead log left by an earlier run
  // cannot be applied to the fresh copy. Nothing may have the target store open at this moment.
  fs::remove_all(to);
  fs::create_directories(to + "data");
  fs::copy_file(StoreFile(from), StoreFile(to));
}

// Named parameters (":today") and the dates bound to them.
using TRawDates = std::vector<std::pair<std::string, std::string>>;

// A plain SQLite connection without the engine's code, used for the baseline figures, counts and
// picking carts. It opens read-only unless told otherwise, so it cannot change a generated store
// by accident.
struct TRawDb {
  sqlite3* db = nullptr;
  explicit TRawDb(const std::string& path, int flags = SQLITE_OPEN_READONLY) {
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK)
      throw std::runtime_error("cannot open " + path);
    // Lets a statement wait up to 5 seconds for a lock, as when the key count is read while an
    // engine still has the same file open.
    sqlite3_busy_timeout(db, 5000);
  }
  ~TRawDb() { sqlite3_close_v2(db); }
  // Steps through every row, reading every column the way a consumer would.
  // Each of `dates` the statement names is bound as text.
  long Run(const std::string& sql, const TRawDates& dates = {}) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string(sqlite3_errmsg(db)) + ": " + sql);
    // A name that the statement does not use gives index 0 and is skipped, so one list of dates
    // can serve all state statements although each of them names only some, or none.
    // SQLITE_TRANSIENT makes SQLite keep its own copy of the text.
    for (const auto& [name, value] : dates)
      if (const int index = sqlite3_bind_parameter_index(st, name.c_str()); index > 0)
        sqlite3_bind_text(st, index, value.c_str(), -1, SQLITE_TRANSIENT);
    long rows = 0;
    // Adding each value to a volatile variable keeps the compiler from dropping the column reads,
    // which would make the raw statements look cheaper than they are to someone who uses the
    // values.
    volatile std::size_t sink = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      ++rows;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        switch (sqlite3_column_type(st, i)) {
          case SQLITE_INTEGER:
            sink = sink + static_cast<std::size_t>(sqlite3_column_int64(st, i));
            break;
          case SQLITE_FLOAT:
            sink = sink + static_cast<std::size_t>(sqlite3_column_double(st, i));
            break;
          default:
            // Text, blobs and NULL end up here. Asking for the length makes SQLite provide the
            // value; NULL adds 0.
            sink = sink + static_cast<std::size_t>(sqlite3_column_bytes(st, i));
            break;
        }
      }
    }
    sqlite3_finalize(st);
    return rows;
  }
  // First column of the first row as text. An error, no row and a NULL all give an empty string,
  // which PrepareStore reads as the index not being there and the live section as there being no
  // sales.
  std::string Text(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW &&
        sqlite3_column_text(st, 0))
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return out;
  }
};

// Opens a generated store once as the engine would in daily use: the first
// state request adds the read index, and closing refreshes the planner
// statistics. Done once per generated store, then kept.
void PrepareStore(const std::string& base) {
  {
    TRawDb raw(StoreFile(base));
    if (!raw.Text("SELECT name FROM sqlite_master WHERE name = 'idx_items_sale';").empty()) return;
  }
  std::fprintf(stderr, "preparing %s (first opening by the engine)...\n", base.c_str());
  apotrax::store::TApotraxDB store(StoreFile(base));
  // BuildStateText asks for a mutex to guard the store. Nothing else uses this store object, so a
  // local one is enough.
  std::mutex lock;
  apotrax::api::BuildStateText(store, lock);
}

// The statements one state request runs: the settings read, the six
// indicator statements, the six list statements. Their usable and blocked
// batch conditions are the store's own fragments; the dates are named as the
// engine binds them (:today, :warn for the expiry warning date, :horizon for
// the refill horizon).
std::vector<std::string> StateStatements() {
  const std::string usable = apotrax::store::UsableBatchSql("");
  const std::string blocked = apotrax::store::BlockedBatchSql("");
  // The joined statements need the batch columns qualified with the alias b, while those reading
  // stock_batches alone take the fragments without a prefix. Both kinds come from the same store
  // functions, so the baseline follows when the store's rule for a usable batch changes.
  const std::string usable_b = apotrax::store::UsableBatchSql("b.");
  const std::string blocked_b = apotrax::store::BlockedBatchSql("b.");
  return {
      "SELECT * FROM pharmacy_settings WHERE id = 1;",
      "SELECT COUNT(*) AS cnt, COALESCE(SUM(total_kes),0) AS rev, COALESCE(SUM(total_kes - total_cost_kes),0) AS "
      "gp, COALESCE(SUM(exempt_subtotal_kes),0) AS exm, COALESCE(SUM(taxable_net_kes),0) AS txn, "
      "COALESCE(SUM(vat16_kes),0) AS vat, COALESCE(SUM(CASE WHEN UPPER(payment_mode) LIKE '%M-PESA%' THEN total_kes "
      "ELSE 0 END),0) AS mp, COALESCE(SUM(CASE WHEN UPPER(payment_mode) LIKE '%CASH%' THEN total_kes ELSE 0 END),0) "
      "AS cs, COALESCE(SUM(CASE WHEN UPPER(payment_mode) NOT LIKE '%M-PESA%' AND UPPER(payment_mode) NOT LIKE "
      "'%CASH%' THEN total_kes ELSE 0 END),0) AS ins FROM dispense_sales;",
      "SELECT COUNT(*) AS cnt FROM products;",
      "SELECT  COALESCE(SUM(CASE WHEN qty_remaining > 0 AND " + usable + " THEN 1 ELSE 0 END),0) AS act, " +
          "COALESCE(SUM(CASE WHEN qty_remaining > 0 AND " + usable +
          " AND expiry_date <= :warn THEN 1 ELSE 0 END),0) AS near_exp, " +
          "COALESCE(SUM(CASE WHEN qty_remaining > 0 AND " + blocked + " THEN 1 ELSE 0 END),0) AS exp_cnt " +
          "FROM stock_batches;",
      "SELECT COUNT(*) AS cnt FROM (  SELECT p.id, p.reorder_level,   COALESCE(SUM(CASE WHEN " + usable_b +
          " THEN b.qty_remaining ELSE 0 END),0) AS avail   FROM products p LEFT JOIN stock_batches b ON b.product_id "
          "= p.id   GROUP BY p.id HAVING avail <= p.reorder_level);",
      "SELECT COUNT(*) AS cnt FROM controlled_register;",
      "SELECT COUNT(*) AS cnt FROM patient_refills WHERE UPPER(status) NOT IN ('COMPLETED', 'STOPPED') AND "
      "(next_refill_date <= :horizon OR UPPER(status) LIKE '%DUE%');",
      "SELECT p.*,  COALESCE(SUM(CASE WHEN " + usable_b + " THEN b.qty_remaining ELSE 0 END), 0) AS avail_qty,  " +
          "COALESCE(SUM(CASE WHEN b.qty_remaining > 0 AND " + blocked_b +
          " THEN b.qty_remaining ELSE 0 END), 0) AS exp_qty,  " + "COALESCE(MIN(CASE WHEN b.qty_remaining > 0 AND " +
          usable_b + " THEN b.expiry_date ELSE NULL END), '') AS next_exp " +
          "FROM products p LEFT JOIN stock_batches b ON b.product_id = p.id GROUP BY p.id ORDER BY p.product_name "
          "ASC;",
      "SELECT b.*, p.sku_code, p.product_name, p.unit_label FROM stock_batches b JOIN products p ON p.id = "
      "b.product_id WHERE b.qty_remaining > 0 ORDER BY b.expiry_date ASC, b.id ASC;",
      "SELECT s.*, (SELECT COUNT(*) FROM dispense_items i WHERE i.sale_id = s.id) AS item_cnt FROM dispense_sales s "
      "ORDER BY s.id DESC LIMIT 50;",
      "SELECT * FROM controlled_register ORDER BY id DESC LIMIT 60;",
      "SELECT * FROM patient_refills ORDER BY next_refill_date ASC, id DESC;",
      "SELECT * FROM supplier_returns ORDER BY id DESC LIMIT 100;",
  };
}

// Carts of three different non-controlled products with plenty of usable
// stock, paid in cash (no reference, so no duplicates), qty 1 each.
std::vector<std::string> MakeCarts(const std::string& store_file, size_t count) {
  TRawDb raw(store_file);
  const std::string today = apotrax::platform::TodayIso();
  std::vector<int> ids;
  {
    sqlite3_stmt* st = nullptr;
    // The threshold of 100 applies to the sum of a product's usable batches, so a product with two
    // batches of 60 qualifies although neither would alone. It leaves room for the repeated sales
    // of one unit each.
    const std::string sql = "SELECT b.product_id FROM stock_batches b JOIN products p ON p.id = b.product_id WHERE " +
                            apotrax::store::UsableBatchSql("b.") +
                            " AND p.is_controlled = 0 GROUP BY b.product_id HAVING SUM(b.qty_remaining) >= 100;";
    sqlite3_prepare_v2(raw.db, sql.c_str(), -1, &st, nullptr);
    sqlite3_bind_text(st, sqlite3_bind_parameter_index(st, ":today"), today.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW) ids.push_back(sqlite3_column_int(st, 0));
    sqlite3_finalize(st);
  }
  // Three different products are drawn per cart by repeating a draw until it differs. With fewer
  // than three products those loops would never end, so the check has to come first.
  if (ids.size() < 3) throw std::runtime_error("the store has too few stocked products for carts");
  std::mt19937 rng(7);
  std::vector<std::string> carts;
  for (size_t i = 0; i < count; ++i) {
    std::uniform_int_distribution<size_t> pick(0, ids.size() - 1);
    int a = ids[pick(rng)], b = ids[pick(rng)], c = ids[pick(rng)];
    while (b == a) b = ids[pick(rng)];
    while (c == a || c == b) c = ids[pick(rng)];
    carts.push_back(
        Fmt("{\"items\":[{\"productId\":%d,\"qty\":1},{\"productId\":%d,\"qty\":1},{\"productId\":%d,"
            "\"qty\":1,\"dosageNote\":\"1 tab twice daily\"}],\"paymentMode\":\"Cash\",\"clientName\":"
            "\"Bench Client\",\"notes\":\"\"}",
            a, b, c));
  }
  return carts;
}

// ---- The table ------------------------------------------------------------------

struct TRow {
  std::string measure, value, how;
};
// Filled in the order in which the sections run, which is also the order of the printed table.
// Rows are added only from the main thread, after the load threads have been joined.
std::vector<TRow> g_rows;
void Row(const std::string& measure, const std::string& value, const std::string& how) {
  g_rows.push_back({measure, value, how});
  // Progress goes to stderr while the run lasts; stdout is left for the finished table, so it can
  // be redirected to a file by itself.
  std::fprintf(stderr, "  %-44s %s\n", measure.c_str(), value.c_str());
}

std::string Verdict(bool met) {
  return met ? "met" : "NOT met";
}

std::string LoadText(const TLoadResult& r) {
  // The failure note appears only when there were failures, as in (3 failed of 900). The inner Fmt
  // result is a temporary, and its c_str() stays valid because the temporary lives until the outer
  // call is complete.
  return Fmt("%.0f/s, p50 %.1f ms, p99 %.1f ms%s", r.rate, r.p50_ms, r.p99_ms,
             r.failed ? Fmt(" (%ld failed of %ld)", r.failed, r.done).c_str() : "");
}

// ---- Start-up of the real executable ----------------------------------------

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Which fields are filled depends on how StartEngineProcess was called: the state figures need
// ask_state and the at-once and warm figures need a sale body. The others stay 0 and must not be
// mixed into a median.
struct TStartup {
  double first_answer_ms = 0;
  long idle_rss_kb = 0;
  double first_state_ms = 0;
  long rss_after_state_kb = 0;
  // With a sale body: the state asked at once, beside that sale.
  double at_once_state_ms = 0;
  double at_once_sale_ms = 0;
  int at_once_sale_status = 0;
  double warm_state_ms = 0;
};

// Starts apotrax-pos headless on `base`, polls a trivial route every
// millisecond until it answers, and reads the process's memory once idle.
// With `sale_body`, instead: GET /api/state as soon as the engine answers,
// while the start-up warm-up runs, and a till's sale 20 ms later beside it;
// then the state three times more once warm.
TStartup StartEngineProcess(const std::string& engine, const std::string& base, bool ask_state,
                            const std::string& sale_body = "") {
  const int port = FreePort();
  // Settings for the engine in the caller's environment are dropped, so they cannot change what is
  // measured or point the process at another store. The lengths 8 and 7 cover the two prefixes
  // with their underscores.
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "APOTRAX_", 8) != 0 && std::strncmp(*e, "ZARVIK_", 7) != 0) env_text.emplace_back(*e);
  env_text.push_back("APOTRAX_HOME=" + base);
  env_text.push_back("APOTRAX_PORT=" + std::to_string(port));
  // The pointers are taken only once env_text is complete, because a growing vector can move its
  // strings and leave earlier pointers dangling. The closing null pointer marks the end of the
  // list for posix_spawn.
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string arg0 = engine, arg1 = "--headless";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The engine's standard output is discarded so that it does not mix with the table; its error
  // output stays visible.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // Taken before the spawn, so the start-up figure includes loading the executable and not just
  // the engine's own work.
  const auto start = Clock::now();
  if (posix_spawn(&pid, engine.c_str(), &actions, nullptr, argv, envp.data()) != 0)
    throw std::runtime_error("cannot start " + engine);
  posix_spawn_file_actions_destroy(&actions);
  TStartup s;
  // A 404 shows that the engine accepts connections and handles routes. Until then the connect
  // fails, the status stays 0 and the loop goes on. The time found can be late by the 1 ms pause
  // and by the length of one request.
  while (HttpRequest(port, "GET", "/api/bench-probe").status != 404) {
    if (Since(start) > 30) {
      // The process is killed and reaped before the exception leaves, so it does not stay behind
      // holding the port and the store.
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      throw std::runtime_error("engine did not answer within 30 s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  s.first_answer_ms = Since(start) * 1000;
  if (!sale_body.empty()) {
    // The sale runs in a second thread because it has to overlap the state request, and its 20 ms
    // delay lets that request get there first. The two threads write different fields of s, and
    // the join comes before either result is used.
    std::thread till([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const auto t = Clock::now();
      s.at_once_sale_status = SaleRequest(port, sale_body).status;
      s.at_once_sale_ms = Since(t) * 1000;
    });
    const auto t = Clock::now();
    HttpRequest(port, "GET", "/api/state");
    s.at_once_state_ms = Since(t) * 1000;
    till.join();
    std::vector<double> warm;
    for (int k = 0; k < 3; ++k) {
      const auto t2 = Clock::now();
      HttpRequest(port, "GET", "/api/state");
      warm.push_back(Since(t2) * 1000);
    }
    s.warm_state_ms = Median(warm);
  }
  // Gives the process time to settle, so that the memory read next is that of an engine at rest
  // and not of one still starting. Without a sale body no state has been requested by this point.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  s.idle_rss_kb = ProcStatusKb(std::to_string(pid), "VmRSS");
  if (ask_state) {
    const auto t = Clock::now();
    HttpRequest(port, "GET", "/api/state");
    s.first_state_ms = Since(t) * 1000;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    s.rss_after_state_kb = ProcStatusKb(std::to_string(pid), "VmRSS");
  }
  // SIGTERM asks the engine to end in its own way. waitpid then holds the caller until it has
  // gone, so the next start on the same folder does not meet a process that still has the store
  // open.
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  return s;
}

// ---- Reports, each in a process of its own so its peak memory is its own -----

struct TReportRun {
  double seconds = 0;
  long peak_kb = 0;       // VmHWM at the end
  long opened_kb = 0;     // VmHWM with the store open, before the report
  std::size_t bytes = 0;  // size of the fragment (all files for the export)
};

// The other half of RunReportChild: it runs one report and prints a single line with seconds,
// peak, opening peak and bytes. The line is read back by position, so both ends have to change
// together, and nothing else may go to standard output before it.
int ReportChild(const std::string& kind, const std::string& base) {
  apotrax::store::TApotraxDB store(StoreFile(base));
  // VmHWM is a high-water mark that does not fall, so it is read once with the store open and
  // again after the report. The difference is what the report needed above that level.
  const long opened = ProcStatusKb("self", "VmHWM");
  const auto start = Clock::now();
  std::size_t bytes = 0;
  if (kind == "export") {
    const auto result = apotrax::documents::ExportReports(store, base);
    for (const auto& f : result.files) bytes += fs::file_size(result.folder + f);
  } else {
    bytes = apotrax::documents::RenderReport(store, kind).size();
  }
  // The time is taken before the memory is read, so parsing /proc does not count as part of the
  // report. For the export it does include asking for the sizes of the written files.
  const double seconds = Since(start);
  std::printf("%.6f %ld %ld %zu\n", seconds, ProcStatusKb("self", "VmHWM"), opened, bytes);
  return 0;
}

TReportRun RunReportChild(const std::string& kind, const std::string& base) {
  int pipe_fd[2];
  if (pipe(pipe_fd) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fd[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fd[0]);
  // Starts the very binary that is running, whatever its path or the current folder, so parent and
  // child agree on the child's arguments and on its output line.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string a1 = "--report-child", a2 = kind, a3 = base;
  char* argv[] = {self.data(), a1.data(), a2.data(), a3.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ) != 0)
    throw std::runtime_error("cannot start the report child");
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to close its own copy of the write end. Otherwise the read loop below would
  // never see the end of the stream, even after the child has gone.
  close(pipe_fd[1]);
  std::string out;
  char buf[256];
  // The output is read to its end before waitpid, so the child cannot be stuck writing to a full
  // pipe while the parent waits for it to exit.
  for (ssize_t n; (n = read(pipe_fd[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(pipe_fd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  TReportRun r;
  // A child that fails before printing leaves fewer than four fields to read, so its failure stops
  // the run here instead of putting zeros into the table.
  if (std::sscanf(out.c_str(), "%lf %ld %ld %zu", &r.seconds, &r.peak_kb, &r.opened_kb, &r.bytes) != 4)
    throw std::runtime_error("report child failed for " + kind);
  return r;
}

// ---- Machine ----------------------------------------------------------------------

std::string MachineSummary() {
  std::string cpu = "unknown CPU";
  std::istringstream info(ReadText("/proc/cpuinfo"));
  for (std::string line; std::getline(info, line);)
    if (line.rfind("model name", 0) == 0) {
      // Skips the colon and the blank after it. The file repeats this line for each logical
      // processor, so the first one is enough; a system without such a line keeps the text for an
      // unknown CPU.
      cpu = line.substr(line.find(':') + 2);
      break;
    }
  utsname u{};
  uname(&u);
  // The first line of /proc/meminfo is the total memory in kB. Dividing by 1048576 gives the shown
  // size: 16384000 kB becomes 15.6 GB.
  const long mem_kb = [] {
    std::istringstream in(ReadText("/proc/meminfo"));
    std::string key;
    long value = 0;
    in >> key >> value;
    return value;
  }();
  return Fmt("%s, %u logical cores, %.1f GB RAM, Linux %s, SQLite %s, %s build", cpu.c_str(),
             std::thread::hardware_concurrency(), static_cast<double>(mem_kb) / 1048576.0, u.release,
             sqlite3_libversion(),
#ifdef NDEBUG
             "optimised (NDEBUG)"
#else
             "debug"
#endif
  );
}

std::string LoadAverage() {
  std::istringstream in(ReadText("/proc/loadavg"));
  std::string a, b, c;
  in >> a >> b >> c;
  // The first three fields are the averages over 1, 5 and 15 minutes. The table shows them from
  // before and after the run, so a reader can judge how busy the machine was.
  return a + " " + b + " " + c;
}

// Defaults for a run without options. Main raises each numeric option to at least 1, and the code
// behind relies on that: zero rounds would leave MedianRound with nothing to pick from.
struct TOptions {
  std::string data;
  std::string engine;
  int connections = 2;  // tills beside the state requests
  double round_seconds = 6;
  int rounds = 3;
  int inprocess_callers = 1;
  std::string only;  // sections, comma-separated: state, sales, startup, live, reports
};

// An empty list means all sections. Otherwise an entry must match exactly: in state,sales both are
// found, but a blank after the comma becomes part of the name and the entry matches nothing.
bool Want(const TOptions& o, const char* section) {
  if (o.only.empty()) return true;
  std::istringstream list(o.only);
  for (std::string one; std::getline(list, one, ',');)
    if (one == section) return true;
  return false;
}

// Sections that write use the work copy, one after another in the order below. An exception from
// any of them ends the run before the table is printed; the work folder then stays behind, and the
// next run's CopyStore replaces the stores in it.
int Run(const TOptions& o) {
  const std::string large = o.data + "/large/";
  const std::string reports = o.data + "/reports/";
  const std::string work = o.data + "/work/";
  for (const std::string& base : {large, reports})
    if (!fs::exists(StoreFile(base))) throw std::runtime_error("missing " + StoreFile(base));
  const std::string load_before = LoadAverage();
  std::fprintf(stderr, "machine: %s; load average %s\n", MachineSummary().c_str(), load_before.c_str());

  // Must come before any CopyStore, so that the copies already hold the read index and the planner
  // statistics and the first measured request does not pay for making them.
  PrepareStore(large);
  PrepareStore(reports);
  const std::string sizes = [&] {
    TRawDb raw(StoreFile(large));
    return Fmt("%s products / %s batches / %s sales / %s sale lines, %.0f MB",
               raw.Text("SELECT COUNT(*) FROM products;").c_str(),
               raw.Text("SELECT COUNT(*) FROM stock_batches;").c_str(),
               raw.Text("SELECT COUNT(*) FROM dispense_sales;").c_str(),
               raw.Text("SELECT COUNT(*) FROM dispense_items;").c_str(),
               static_cast<double>(fs::file_size(StoreFile(large))) / 1e6);
  }();
  std::fprintf(stderr, "large store: %s\n", sizes.c_str());
  const std::string rounds_text =
      Fmt("%d connections, %d rounds of %.0f s interleaved, median round", o.connections, o.rounds, o.round_seconds);

  CopyStore(large, work + "large/");
  // The carts are chosen from the copy before any sale has been made on it, so the stock levels
  // checked are those the first section starts with.
  const auto carts = MakeCarts(StoreFile(work + "large/"), 20000);
  std::atomic<size_t> next_cart{0};
  // The atomic counter hands each sale the next cart, also when several threads ask at once, and
  // starts again at the first cart after 20000. The counter runs on across sections, so they
  // continue through the list instead of selling the same first carts again.
  auto next_body = [&] { return carts[next_cart++ % carts.size()]; };

  // ---- How long the disk takes to make a write durable ----
  if (Want(o, "sales")) {
    fs::create_directories(work);
    const std::string probe = work + "fsync.probe";
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<double> syncs;
    const std::string page(4096, 'x');
    // If the probe file cannot be opened the loop does not run, and a short write ends it early.
    // The percentiles then rest on the samples gathered so far, or are 0.
    for (int i = 0; i < 100 && fd >= 0; ++i) {
      if (write(fd, page.data(), page.size()) != static_cast<ssize_t>(page.size())) break;
      // The clock starts after the write, so the figure is the wait for the disk alone and not the
      // copy into the page cache.
      const auto t = Clock::now();
      fsync(fd);
      syncs.push_back(Since(t) * 1000);
    }
    if (fd >= 0) close(fd);
    fs::remove(probe);
    Row("fsync of a 4 KiB append", Fmt("p50 %.2f ms, p90 %.2f ms", Percentile(syncs, 0.5), Percentile(syncs, 0.9)),
        "100 appends to a file beside the stores, each followed by fsync: the floor under every durable sale commit");
  }

  // ---- One-time cost of the read index on a store that never had it ----
  if (Want(o, "state")) {
    TRawDb raw(StoreFile(work + "large/"), SQLITE_OPEN_READWRITE);
    // The copy was made from a prepared store and already has this index, so it is dropped first;
    // the CREATE below has no IF NOT EXISTS and would fail otherwise. The section leaves the index
    // in place for the measurements that follow.
    raw.Run("DROP INDEX IF EXISTS idx_items_sale;");
    const auto t = Clock::now();
    raw.Run("CREATE INDEX idx_items_sale ON dispense_items(sale_id);");
    Row("one-time read index (idx_items_sale)", Fmt("%.2f s", Since(t)),
        "CREATE INDEX on the large store's sale lines, as the first state request after an upgrade does once");
  }

  // ---- State: engine vs the same statements run raw ----
  if (Want(o, "state")) {
    std::fprintf(stderr, "state...\n");
    apotrax::store::TPharmacySettings settings;
    {
      apotrax::store::TApotraxDB peek(StoreFile(work + "large/"));
      // The warning period comes from the store's own settings, so the raw statements are bound
      // with the store's expiry warning date and not with an assumed number of days. The block
      // closes this store before the timed runs begin.
      apotrax::store::LoadSettings(peek, settings);
    }
    const auto statements = StateStatements();
    const TRawDates state_dates = {{":today", apotrax::platform::TodayPlusDays(0)},
                                   {":warn", apotrax::platform::TodayPlusDays(settings.expiry_warn_days)},
                                   {":horizon", apotrax::platform::TodayPlusDays(7)}};
    std::vector<double> raw_all, raw_lists, first_state, kept_state, after_sale_state;
    std::size_t state_bytes = 0;
    long raw_products = 0, raw_batches = 0;
    for (int i = 0; i < 3; ++i) {
      {
        TRawDb raw(StoreFile(work + "large/"));
        const auto t = Clock::now();
        for (size_t s = 0; s < statements.size(); ++s) {
          const long rows = raw.Run(statements[s], state_dates);
          if (s == 7) raw_products = rows;
          if (s == 8) raw_batches = rows;
        }
        raw_all.push_back(Since(t));
        const auto t2 = Clock::now();
        // The lists run a second time on the same connection, after a full pass has already read
        // their pages, so this figure is for data that is at least partly cached.
        for (size_t s = 7; s < statements.size(); ++s) raw.Run(statements[s], state_dates);
        raw_lists.push_back(Since(t2));
      }
      // A new engine for each pass, so the first state request finds no figures kept in memory. It
      // is destroyed at the end of the pass.
      TEngine engine(work + "large/");
      const auto t = Clock::now();
      const TAnswer first = HttpRequest(engine.Port(), "GET", "/api/state", "", true);
      first_state.push_back(Since(t));
      if (first.status != 200) throw std::runtime_error("state answered " + std::to_string(first.status));
      // Checked once, before this section makes any sale: the raw product and batch lists must
      // have as many rows as the answer. If the engine's lists change and the statements here do
      // not, the run stops rather than comparing different work.
      if (i == 0) {
        state_bytes = first.body.size();
        const Json doc = Json::parse(first.body);
        if (static_cast<long>(doc["products"].size()) != raw_products ||
            static_cast<long>(doc["batches"].size()) != raw_batches)
          throw std::runtime_error("the raw statements do not read what the state lists");
      }
      for (int k = 0; k < 3; ++k) {
        const auto t2 = Clock::now();
        // Nothing has changed since the last state request, either the first one above or the one
        // after the sale in the step before, so this measures the unchanged case. Three steps in
        // each of three passes give the 9 samples named in the table.
        HttpRequest(engine.Port(), "GET", "/api/state");
        kept_state.push_back(Since(t2));
        // The sale lies outside both timed stretches. It only makes the next state request find a
        // changed store.
        SaleRequest(engine.Port(), next_body());
        const auto t3 = Clock::now();
        HttpRequest(engine.Port(), "GET", "/api/state");
        after_sale_state.push_back(Since(t3));
      }
    }
    const double raw_ms = Median(raw_all) * 1000, first_ms = Median(first_state) * 1000;
    const double kept_ms = Median(kept_state) * 1000, after_ms = Median(after_sale_state) * 1000;
    Row("raw state statements", Fmt("%.0f ms (lists alone %.0f ms)", raw_ms, Median(raw_lists) * 1000),
        "the 13 statements of one state request (settings, 6 indicators, 6 lists) stepped through every row and "
        "column on a separate read-only sqlite3 connection to the same file; median of 3");
    Row("GET /api/state, nothing kept", Fmt("%.0f ms, %.1f MB", first_ms, static_cast<double>(state_bytes) / 1e6),
        "first request to a freshly opened engine: every figure and list computed, over HTTP; median of 3");
    Row("GET /api/state after a sale", Fmt("%.0f ms", after_ms),
        "one POST /api/sale, then GET /api/state: sales totals continued from the new sale, shelf figures and the "
        "product and batch rows of the sold items read again; median of 9");
    Row("GET /api/state, unchanged store", Fmt("%.0f ms", kept_ms),
        "repeated request with no change in between: kept figures and lists; median of 9");
    // Both ratios have to meet the target for the verdict. With raw statements at 400 ms, a first
    // request of 700 ms and 300 ms after a sale, they are 1.75 and 0.75, and the target is met.
    Row("state / raw statements",
        Fmt("%.2fx nothing kept, %.2fx after a sale (target <= 2x: %s)", first_ms / raw_ms, after_ms / raw_ms,
            Verdict(after_ms / raw_ms <= 2 && first_ms / raw_ms <= 2).c_str()),
        "ratios of the medians above");
  }

  // ---- Sales: HTTP vs in-process vs the 404 route, then interference ----
  if (Want(o, "sales")) {
    std::fprintf(stderr, "sales...\n");
    TEngine engine(work + "large/");
    const int port = engine.Port();
    HttpRequest(port, "GET", "/api/state");  // warm: figures kept, as at a counter
    auto http_sale = [&] { return SaleRequest(port, next_body()).status == 200; };
    std::atomic<bool> told_refusal{false};
    auto inprocess = [&](bool with_key) {
      apotrax::api::THttpRequest request;
      request.method = "POST";
      request.path = "/api/sale";
      request.body = next_body();
      request.headers = {{"Host", "127.0.0.1"}, {"Content-Type", "application/json"}};
      if (with_key) request.headers.emplace_back("Idempotency-Key", NewSaleKey());
      // Goes past the socket and the HTTP parsing and runs the route in the calling thread.
      // Compared with the HTTP figures, this shows how much of a sale belongs to the connection.
      const auto answer = engine.api->HandleRequest(request);
      // The first refusal is shown, so a round's non-200 answers have a cause.
      if (answer.status != 200 && !told_refusal.exchange(true))
        std::fprintf(stderr, "an in-process sale answered %d: %.300s\n", answer.status, answer.body.c_str());
      return answer.status == 200;
    };
    auto inprocess_sale = [&] { return inprocess(true); };
    auto inprocess_keyless = [&] { return inprocess(false); };
    auto not_found = [&] { return HttpRequest(port, "GET", "/api/bench-nothing").status == 404; };
    // Sales beside the 404 route at each number of tills, in the same
    // rounds, so both see the same machine.
    auto http_keyless_sale = [&] { return HttpRequest(port, "POST", "/api/sale", next_body()).status == 200; };
    for (const int clients : {1, 2, 4, 8}) {
      // At the judged client counts the same sale without a key runs in the
      // same rounds, so the cost of the key is seen beside the ratio.
      const bool judged = clients == 1 || clients == 8;
      std::vector<TLoadResult> sales, misses, keyless;
      for (int r = 0; r < o.rounds; ++r) {
        std::vector<std::function<void()>> loads = {
            [&] { sales.push_back(RunLoad(clients, o.round_seconds, http_sale)); },
            [&] { misses.push_back(RunLoad(clients, o.round_seconds, not_found)); }};
        if (judged) loads.push_back([&] { keyless.push_back(RunLoad(clients, o.round_seconds, http_keyless_sale)); });
        // The starting load moves on by one each round, so no load always runs first or always
        // follows the same neighbour. With three loads, round 0 runs sale, 404, keyless and round
        // 1 runs 404, keyless, sale.
        for (size_t k = 0; k < loads.size(); ++k) loads[(static_cast<size_t>(r) + k) % loads.size()]();
      }
      const TLoadResult h = MedianRound(sales), n = MedianRound(misses);
      // The target is printed only for the judged counts: 0.25 for one client and 0.40 for eight.
      // The other counts show their ratio without a verdict.
      const double target = clients == 1 ? 0.25 : 0.4;
      if (judged) {
        const TLoadResult u = MedianRound(keyless);
        Row(Fmt("sale without a key / 404 route, %d client%s", clients, clients == 1 ? "" : "s"),
            Fmt("sale %s; ratio %.3f (the keyed sale's rate is %.2fx this)", LoadText(u).c_str(), u.rate / n.rate,
                h.rate / u.rate),
            "the same POST /api/sale without an Idempotency-Key, as a third load interleaved in the same rounds");
      }
      Row(Fmt("sale / 404 route, %d client%s", clients, clients == 1 ? "" : "s"),
          Fmt("sale %s; 404 %s; ratio %.3f", LoadText(h).c_str(), LoadText(n).c_str(), h.rate / n.rate) +
              (judged ? Fmt(" (target >= %.2f: %s)", target, Verdict(h.rate / n.rate >= target).c_str()) : ""),
          Fmt("POST /api/sale (3-line cash carts of stocked products, each answered once its commit is on disk) and "
              "GET of an unknown /api/ path, %d connection%s each, one request per connection; %d rounds of %.0f s "
              "of each load interleaved, median round",
              clients, clients == 1 ? "" : "s", o.rounds, o.round_seconds));
    }

    // The route alone, without sockets, with and without waiting for the
    // disk: how much of a sale the durable commit is; and without a key:
    // how much storing the key beside the month of keys costs.
    std::vector<TLoadResult> durable, undurable, keyless;
    // Reaches into the store's internals for the function that flushes the log. The store outlives
    // this reference because the engine is declared in the enclosing section.
    auto& durability = *engine.store->Impl().durability;
    for (int r = 0; r < o.rounds; ++r) {
      keyless.push_back(RunLoad(o.inprocess_callers, o.round_seconds, inprocess_keyless));
      durable.push_back(RunLoad(o.inprocess_callers, o.round_seconds, inprocess_sale));
      {
        std::lock_guard lock(durability.mutex);
        // Reports 0 at once without touching the disk, so commits go on as if the flush had been
        // done.
        durability.flush_file = [](sqlite3_file*) { return 0; };
      }
      undurable.push_back(RunLoad(o.inprocess_callers, o.round_seconds, inprocess_sale));
      std::lock_guard lock(durability.mutex);
      // Has to be undone before the next round, whose keyless and durable loads are meant to wait
      // for the disk. The lock ends with the loop body, before those loads start; after the last
      // round the interference part also depends on the reset.
      durability.flush_file = nullptr;
    }
    const TLoadResult p = MedianRound(durable), q = MedianRound(undurable);
    const std::string callers = Fmt("%d caller%s", o.inprocess_callers, o.inprocess_callers == 1 ? "" : "s");
    Row("sale in-process, durable", LoadText(p),
        "TApotraxApiThread::HandleRequest called directly by " + callers +
            " (pharmacy lock, checkout, receipt, labels, thermal text, JSON, then the wait for the disk), no socket; " +
            Fmt("%d rounds of %.0f s interleaved with the next row, median round", o.rounds, o.round_seconds));
    Row("sale in-process, no flush", LoadText(q) + Fmt(" (%.2fx the durable rate)", q.rate / p.rate),
        "the same with the flush of the write-ahead log replaced by nothing (commits reach the log but not the disk; "
        "NOT the shipped behaviour), to show what the durable commit costs");
    const TLoadResult k = MedianRound(keyless);
    Row("sale in-process, durable, no key", LoadText(k) + Fmt(" (the keyed rate is %.2fx this)", p.rate / k.rate),
        "the durable in-process sale without an Idempotency-Key, in the same rounds: what storing the key costs "
        "beside the store's " +
            Fmt("%s keys",
                [&] {
                  // Counted after the loads, so the number includes the keys stored by this run's
                  // own keyed sales. The lambda closes its read-only connection as soon as it has
                  // the count.
                  TRawDb raw(StoreFile(work + "large/"));
                  return raw.Text("SELECT COUNT(*) FROM sale_idempotency;");
                }()
                    .c_str()));

    std::fprintf(stderr, "interference...\n");
    std::vector<TLoadResult> idle, busy;
    std::vector<double> poll_ms;
    for (int r = 0; r < o.rounds; ++r) {
      idle.push_back(RunLoad(o.connections, o.round_seconds, http_sale));
      std::atomic<bool> stop{false};
      std::thread poller([&] {
        // The first request comes half a second into the load and the others follow each second,
        // so a 6 s round is planned to get them at 0.5, 1.5 and so on up to 5.5 s, well inside the
        // load.
        auto next = Clock::now() + std::chrono::milliseconds(500);
        while (!stop) {
          std::this_thread::sleep_until(next);
          // The flag can change during the sleep. Checking it again keeps a state request from
          // being sent after the sale load has ended, when it would be timed on an idle engine.
          if (stop) break;
          const auto t = Clock::now();
          HttpRequest(port, "GET", "/api/state");
          poll_ms.push_back(Since(t) * 1000);
          // Counts from the planned time and not from the end of the answer, so slow answers do
          // not stretch the interval. If one takes longer than a second, the next request follows
          // at once.
          next += std::chrono::seconds(1);
        }
      });
      busy.push_back(RunLoad(o.connections, o.round_seconds, http_sale));
      stop = true;
      // The join has to come before stop leaves its scope, since the thread reads it by reference.
      // It also makes poll_ms complete before the next round starts another poller.
      poller.join();
    }
    // Takes the middle of the rounds' own p99 values and not the p99 of the round with the median
    // rate. With 8, 30 and 9 ms the result is 9, so one disturbed round does not decide the ratio.
    auto median_p99 = [](const std::vector<TLoadResult>& v) {
      std::vector<double> p99;
      for (const auto& r : v) p99.push_back(r.p99_ms);
      return Median(p99);
    };
    const double idle_p99 = median_p99(idle), busy_p99 = median_p99(busy);
    Row("sale p99, idle", Fmt("%.1f ms", idle_p99), "POST /api/sale load alone; " + rounds_text + " (median p99)");
    Row("sale p99, state once a second", Fmt("%.1f ms (state requests took %.0f ms median)", busy_p99, Median(poll_ms)),
        "the same load while another client sends GET /api/state every second; rounds alternate with the idle ones");
    Row("busy / idle sale p99",
        Fmt("%.2fx (target <= 3x: %s)", busy_p99 / idle_p99, Verdict(busy_p99 / idle_p99 <= 3).c_str()),
        "ratio of the two medians");
    const auto counters = apotrax::store::KpiCacheCounters(*engine.store);
    Row("indicator figures",
        Fmt("%llu calls; sales totals: %llu read(s) of the per-day totals; shelf: %llu rescan(s), %llu row "
            "refresh(es)",
            static_cast<unsigned long long>(counters.calls), static_cast<unsigned long long>(counters.sales_rescans),
            static_cast<unsigned long long>(counters.shelf_rescans),
            static_cast<unsigned long long>(counters.shelf_row_reads)),
        "TApotraxDB::KpiCacheCounters of the engine above after all its requests");
  }

  // ---- Reports beside the tills: the register preview and the export ----
  if (Want(o, "live")) {
    std::fprintf(stderr, "reports beside sales...\n");
    // The generated store's last day of sales and the 30 days ending there.
    apotrax::base::TIsoDate last_day{};
    // Read from the generated store and not from the work copy, because earlier sections may have
    // added sales to the copy with today's date, and the last day would then be a different one.
    const std::string day = [&] {
      TRawDb raw(StoreFile(large));
      return raw.Text("SELECT substr(MAX(created_at), 1, 10) FROM dispense_sales;");
    }();
    if (!apotrax::base::TryParseIsoDate(day, &last_day)) throw std::runtime_error("the large store has no sales");
    // Both ends belong to the period, so 30 days means going back 29: a last day on the 30th of a
    // month gives a start on the 1st.
    const std::string month_from = apotrax::base::FormatIsoDate(apotrax::base::AddDays(last_day, -29));
    TEngine engine(work + "large/");
    const int port = engine.Port();
    HttpRequest(port, "GET", "/api/state");  // warm, as at a counter
    const std::string preview_path = "/api/report-preview?kind=register&date=" + day;
    const std::string export_body = "{\"from\":\"" + month_from + "\",\"to\":\"" + day + "\"}";
    auto http_sale = [&] { return SaleRequest(port, next_body()).status == 200; };
    auto not_found = [&] { return HttpRequest(port, "GET", "/api/bench-nothing").status == 404; };
    auto preview = [&] { return HttpRequest(port, "GET", preview_path).status == 200; };
    auto preview_one_row = [&] { return HttpRequest(port, "GET", preview_path + "&limit=1").status == 200; };

    // What one preview and one export answer, once, alone.
    const TAnswer first = HttpRequest(port, "GET", preview_path, "", true);
    if (first.status != 200) throw std::runtime_error("the register preview answered " + std::to_string(first.status));
    const Json preview_doc = Json::parse(first.body);
    const long preview_rows = preview_doc.value("rows", 0L);
    // A next value that is not null means that the day has more rows than this answer holds, so
    // the size and row count shown are for the first page.
    const bool preview_paged = !preview_doc["next"].is_null();
    std::size_t export_bytes = 0;
    long export_rows = 0;
    double export_alone_s = 0;
    {
      const auto t = Clock::now();
      const TAnswer answer = HttpRequest(port, "POST", "/api/export-reports", export_body, true);
      export_alone_s = Since(t);
      if (answer.status != 200) throw std::runtime_error("the export answered " + std::to_string(answer.status));
      const Json doc = Json::parse(answer.body);
      const std::string folder = doc["exportDir"].get<std::string>();
      const Json files = doc["files"];
      // The sizes are read from disk after the clock has been stopped. This works because the
      // engine runs in this process and its export folder can be reached from here.
      for (const auto& name : files) export_bytes += fs::file_size(folder + name.get<std::string>());
      export_rows = doc.value("rows", 0L);
    }

    // The preview of a day beside the 404 route, in interleaved rounds.
    std::vector<TLoadResult> previews, misses, one_rows;
    for (int r = 0; r < o.rounds; ++r) {
      const std::function<void()> loads[] = {[&] { previews.push_back(RunLoad(1, o.round_seconds, preview)); },
                                             [&] { misses.push_back(RunLoad(1, o.round_seconds, not_found)); },
                                             [&] { one_rows.push_back(RunLoad(1, o.round_seconds, preview_one_row)); }};
      // The same rotation as in the sales section: the load that starts is a different one in each
      // of three successive rounds.
      for (int k = 0; k < 3; ++k) loads[(r + k) % 3]();
    }
    // Takes a pointer to the field wanted, so the same function gives the median p50 of the
    // previews and the median p99 of the sales. Each figure is the median of its own field and may
    // come from a different round than its neighbour.
    auto median_of = [](const std::vector<TLoadResult>& v, double TLoadResult::*field) {
      std::vector<double> values;
      for (const auto& r : v) values.push_back(r.*field);
      return Median(values);
    };
    const double preview_p50 = median_of(previews, &TLoadResult::p50_ms);
    const double miss_p50 = median_of(misses, &TLoadResult::p50_ms);
    Row("register preview of a day",
        Fmt("p50 %.1f ms, %.0f KB, %ld rows%s; 404 p50 %.2f ms; ratio %.1fx (target <= 50x: %s)", preview_p50,
            static_cast<double>(first.body.size()) / 1e3, preview_rows, preview_paged ? ", more pages" : "", miss_p50,
            preview_p50 / miss_p50, Verdict(preview_p50 / miss_p50 <= 50).c_str()),
        "GET " + preview_path +
            " (the last day of the generated sales) and GET of an unknown /api/ path, one "
            "client each, back to back; " +
            Fmt("%d rounds of %.0f s of each interleaved, median of the rounds' p50", o.rounds, o.round_seconds));
    const double one_row_p50 = median_of(one_rows, &TLoadResult::p50_ms);
    Row("register preview, first row only",
        Fmt("p50 %.2f ms (%.1fx the 404 route)", one_row_p50, one_row_p50 / miss_p50),
        "the same preview with &limit=1, a third load in the same rounds: the fixed cost of a preview (snapshot, "
        "query, page frame) apart from its rows");
    Row("export of 30 days",
        Fmt("%.2f s, %.1f MB written, %ld rows", export_alone_s, static_cast<double>(export_bytes) / 1e6, export_rows),
        "POST /api/export-reports {from " + month_from + ", to " + day +
            "} alone, once, answered when its files are written");

    // Sales alone, then the same sales while one client loops the preview
    // and another loops the export; rounds alternate.
    // Then the same sales beside each loop alone, and beside two threads that
    // only burn the CPU (no engine work): on two shared cores that control
    // tells the cost of losing a core from the cost of waiting on the engine.
    std::vector<TLoadResult> idle, busy, beside_preview, beside_export, beside_cpu;
    std::vector<double> preview_ms, export_ms;
    long report_failures = 0;
    // Runs the sale load beside one kind of company and returns its result. 0 burns the CPU in two
    // threads, 1 loops the preview in one thread and 2 loops the export in one thread; for the
    // last two, the second thread returns at once.
    auto beside = [&](int what) {
      std::atomic<bool> stop{false};
      std::vector<std::thread> loops;
      for (int k = 0; k < 2; ++k)
        loops.emplace_back([&, k] {
          volatile std::uint64_t x = 1;
          while (!stop) {
            if (what == 0) {
              // The volatile variable keeps the compiler from removing work whose result is not
              // used. The stop flag is looked at after each 100000 steps, so the thread ends soon
              // after the sales do.
              for (int i = 0; i < 100000; ++i) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
            } else if (what == 1 && k == 0) {
              preview();
            } else if (what == 2 && k == 0) {
              HttpRequest(port, "POST", "/api/export-reports", export_body);
            } else {
              return;
            }
          }
        });
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      TLoadResult result = RunLoad(o.connections, o.round_seconds, http_sale);
      // Set and joined before the function returns, so no loop runs on into the next measurement
      // and no thread outlives the flag it reads.
      stop = true;
      for (auto& t : loops) t.join();
      return result;
    };
    for (int r = 0; r < o.rounds; ++r) {
      idle.push_back(RunLoad(o.connections, o.round_seconds, http_sale));
      beside_cpu.push_back(beside(0));
      beside_preview.push_back(beside(1));
      beside_export.push_back(beside(2));
      std::atomic<bool> stop{false};
      std::vector<double> round_preview, round_export;
      // The preview thread counts its failures here and the export thread counts in
      // report_failures, so two threads never write to one counter. They are added together after
      // the joins.
      long round_failures = 0;
      std::thread previewer([&] {
        while (!stop) {
          const auto t = Clock::now();
          if (!preview()) ++round_failures;
          round_preview.push_back(Since(t) * 1000);
        }
      });
      std::thread exporter([&] {
        while (!stop) {
          const auto t = Clock::now();
          if (HttpRequest(port, "POST", "/api/export-reports", export_body).status != 200) ++report_failures;
          round_export.push_back(Since(t) * 1000);
        }
      });
      // Both loops are under way before the sales start.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      busy.push_back(RunLoad(o.connections, o.round_seconds, http_sale));
      // Both threads finish the request they are in before they see the flag, so the last preview
      // or export can end after the sale load. The shared lists are extended only after the joins.
      stop = true;
      previewer.join();
      exporter.join();
      report_failures += round_failures;
      preview_ms.insert(preview_ms.end(), round_preview.begin(), round_preview.end());
      export_ms.insert(export_ms.end(), round_export.begin(), round_export.end());
    }
    const double idle_p99 = median_of(idle, &TLoadResult::p99_ms), busy_p99 = median_of(busy, &TLoadResult::p99_ms);
    Row("sale p99, idle (reports section)",
        Fmt("%.1f ms (%s in the median round)", idle_p99, LoadText(MedianRound(idle)).c_str()),
        "POST /api/sale load alone; " + rounds_text + " (median p99)");
    Row("sale p99, preview and export looping",
        Fmt("%.1f ms (%s in the median round); %zu previews (median %.0f ms), %zu exports (median %.0f ms)%s", busy_p99,
            LoadText(MedianRound(busy)).c_str(), preview_ms.size(), Median(preview_ms), export_ms.size(),
            Median(export_ms), report_failures ? Fmt(", %ld not answered 200", report_failures).c_str() : ""),
        "the same load while one client sends the register preview of a day and another the export of 30 days, "
        "each back to back; rounds alternate with the idle ones");
    Row("sale p99 beside reports / idle",
        Fmt("%.2fx (target <= 3x: %s)", busy_p99 / idle_p99, Verdict(busy_p99 / idle_p99 <= 3).c_str()),
        "ratio of the two medians");
    const std::pair<const char*, const std::vector<TLoadResult>*> alone[] = {
        {"the preview loop alone", &beside_preview},
        {"the export loop alone", &beside_export},
        {"two CPU-burning threads (control)", &beside_cpu}};
    for (const auto& [name, rounds] : alone) {
      const double p99 = median_of(*rounds, &TLoadResult::p99_ms);
      Row(Fmt("sale p99 beside %s", name),
          Fmt("%.1f ms, %.2fx idle (%s in the median round)", p99, p99 / idle_p99,
              LoadText(MedianRound(*rounds)).c_str()),
          "the same sale load, in the same rounds as the rows above");
    }
  }

  // ---- Start-up and idle memory of the real executable ----
  if (Want(o, "startup")) {
    std::fprintf(stderr, "start-up...\n");
    // Clears what an earlier, broken-off run may have left, so that the first start finds no
    // database and the engine has to make a new one.
    fs::remove_all(work + "empty/");
    fs::create_directories(work + "empty/");
    std::vector<double> empty_ms, large_ms, state_ms;
    std::vector<double> empty_rss, large_rss, state_rss;
    for (int i = 0; i < 5; ++i) {
      const TStartup e = StartEngineProcess(o.engine, work + "empty/", false);
      empty_ms.push_back(e.first_answer_ms);
      empty_rss.push_back(static_cast<double>(e.idle_rss_kb));
      const TStartup l = StartEngineProcess(o.engine, work + "large/", i < 3);
      large_ms.push_back(l.first_answer_ms);
      large_rss.push_back(static_cast<double>(l.idle_rss_kb));
      // Only the first three starts ask for the state. In the others the fields are 0 and would
      // pull the medians down if they were added.
      if (i < 3) {
        state_ms.push_back(l.first_state_ms);
        state_rss.push_back(static_cast<double>(l.rss_after_state_kb));
      }
    }
    std::vector<double> at_once_state, at_once_sale, warm_state;
    int refused = 0;
    for (int i = 0; i < 3; ++i) {
      // The sale body selects the other mode of StartEngineProcess, with the state asked for at
      // once. These starts are kept apart from the five above so that the idle memory there is
      // read without a state request before it.
      const TStartup w = StartEngineProcess(o.engine, work + "large/", false, next_body());
      at_once_state.push_back(w.at_once_state_ms);
      at_once_sale.push_back(w.at_once_sale_ms);
      warm_state.push_back(w.warm_state_ms);
      refused += w.at_once_sale_status == 200 ? 0 : 1;
    }
    Row("first state after start-up",
        Fmt("%.0f ms, against %.0f ms warm: %.1fx (target <= 2x: %s)", Median(at_once_state), Median(warm_state),
            Median(at_once_state) / Median(warm_state),
            Verdict(Median(at_once_state) <= 2 * Median(warm_state)).c_str()),
        "GET /api/state on the large store as soon as the engine answers (while its start-up warm-up runs), then "
        "three more once it answered; medians of 3 starts");
    Row("a sale during the warm-up", Fmt("%.0f ms%s", Median(at_once_sale), refused ? " (some not answered 200)" : ""),
        "POST /api/sale sent 20 ms after the first state request above, beside it; median of 3 starts");
    Row("start-up to first answer",
        Fmt("%.0f ms new store, %.0f ms large store (target <= 100 ms: %s)", Median(empty_ms), Median(large_ms),
            Verdict(std::max(Median(empty_ms), Median(large_ms)) <= 100).c_str()),
        "apotrax-pos --headless spawned with APOTRAX_HOME and a free APOTRAX_PORT; time from spawn to the first "
        "answered GET (a 404 route), polled every 1 ms; median of 5");
    Row("idle memory (RSS)",
        Fmt("%.1f MB new store, %.1f MB large store; %.1f MB after one state request", Median(empty_rss) / 1024,
            Median(large_rss) / 1024, Median(state_rss) / 1024),
        "VmRSS of the engine process 0.5 s after its first answer (and 0.3 s after a GET /api/state at the large "
        "size, whose first answer took " +
            Fmt("%.0f ms", Median(state_ms)) + "); median");
  }

  // ---- Reports at 100,000 sales ----
  if (Want(o, "reports")) {
    std::fprintf(stderr, "reports...\n");
    // The export writes its files below the base folder it is given, so it also works on a copy
    // and leaves the generated store folder as it was.
    CopyStore(reports, work + "reports/");
    const std::string report_sizes = [&] {
      TRawDb raw(StoreFile(work + "reports/"));
      return Fmt("%s sales, %s register rows, %s batches", raw.Text("SELECT COUNT(*) FROM dispense_sales;").c_str(),
                 raw.Text("SELECT COUNT(*) FROM controlled_register;").c_str(),
                 raw.Text("SELECT COUNT(*) FROM stock_batches WHERE qty_remaining > 0;").c_str());
    }();
    for (const char* kind : {"summary", "expiry", "controlled", "register", "export"}) {
      std::vector<double> secs, peak, opened;
      std::size_t bytes = 0;
      for (int i = 0; i < 3; ++i) {
        // A new process for each run, because the memory high-water mark does not fall again and a
        // later report would otherwise show the peak of an earlier one.
        const TReportRun r = RunReportChild(kind, work + "reports/");
        secs.push_back(r.seconds);
        peak.push_back(static_cast<double>(r.peak_kb));
        opened.push_back(static_cast<double>(r.opened_kb));
        bytes = r.bytes;
      }
      const bool is_export = std::string(kind) == "export";
      // The peak shown is the highest of the three runs, while the figure in brackets is a
      // difference of medians. Peaks of 50, 52 and 60 MB with 20 MB after opening give 60 (+32),
      // so the two do not add up to one run.
      Row(is_export ? "export (4 pages + audit CSV)" : Fmt("report \"%s\"", kind),
          Fmt("%.0f ms, peak %.0f MB (+%.0f MB), %.0f KB %s", Median(secs) * 1000,
              *std::max_element(peak.begin(), peak.end()) / 1024, (Median(peak) - Median(opened)) / 1024,
              static_cast<double>(bytes) / 1e3, is_export ? "written" : "of HTML"),
          (is_export ? std::string("ExportReports") : std::string("RenderReport")) + " in a process of its own on " +
              report_sizes + "; median time of 3; peak = VmHWM (in brackets: above the process with the store open)");
    }
  }
  // Each engine has been closed or waited for at the end of its own section, so nothing has these
  // files open any more.
  fs::remove_all(work);

  // ---- The one table ----
  std::printf("\n## ApotraxPOS benchmarks\n\n");
  std::printf("Machine: %s. Load average before/after: %s / %s.\n", MachineSummary().c_str(), load_before.c_str(),
              LoadAverage().c_str());
  std::printf("Large store: %s.\n\n", sizes.c_str());
  std::printf("| Measure | Result | How it was obtained |\n|---|---|---|\n");
  // The cells are printed as they are, so a text given to Row must not contain a vertical bar or a
  // line break, which would split the table row.
  for (const TRow& r : g_rows) std::printf("| %s | %s | %s |\n", r.measure.c_str(), r.value.c_str(), r.how.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a closed pipe or connection then returns an error to the caller instead of ending
  // the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Has to come before the option parsing, which knows nothing of this internal mode and would
  // answer with the usage text. RunReportChild passes exactly these three arguments.
  if (argc == 4 && std::strcmp(argv[1], "--report-child") == 0) return ReportChild(argv[2], argv[3]);
  TOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument and moves the loop past it. At the end of the line it gives an empty
    // string: for a number that reads as 0 and is raised to 1, and for the two required paths it
    // leads to the message below.
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--data")
      o.data = value();
    else if (arg == "--engine")
      o.engine = value();
    else if (arg == "--connections")
      o.connections = std::max(1, std::atoi(value().c_str()));
    else if (arg == "--round-seconds")
      o.round_seconds = std::max(1.0, std::atof(value().c_str()));
    else if (arg == "--rounds")
      o.rounds = std::max(1, std::atoi(value().c_str()));
    else if (arg == "--inprocess-callers")
      o.inprocess_callers = std::max(1, std::atoi(value().c_str()));
    else if (arg == "--only")
      o.only = value();
    else {
      std::fprintf(stderr,
                   "Usage: apotrax-bench --data DIR --engine PATH [--connections N] [--round-seconds S] "
                   "[--rounds R] [--inprocess-callers N] [--only state,sales,startup,live,reports]\n");
      return 2;
    }
  }
  if (o.data.empty() || o.engine.empty()) {
    std::fprintf(stderr, "apotrax-bench: --data and --engine are required\n");
    return 2;
  }
  // The engine process changes into its base folder, so it gets absolute paths.
  o.data = fs::absolute(o.data).lexically_normal().string();
  o.engine = fs::absolute(o.engine).lexically_normal().string();
  // Normalising keeps a trailing slash. It is removed here because Run puts its own slash before
  // each folder name, and the paths shown would otherwise contain a double one.
  if (!o.data.empty() && o.data.back() == '/') o.data.pop_back();
  try {
    return Run(o);
  } catch (const std::exception& e) {
    // An exception thrown by Run ends up here as one line and exit code 1. Wrong or missing
    // options give 2, so a script can tell the two apart.
    std::fprintf(stderr, "apotrax-bench: %s\n", e.what());
    return 1;
  }
}
