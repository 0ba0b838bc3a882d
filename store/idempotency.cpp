// Idempotency-Keys of counter sales. A key is stored in the same transaction
// as its sale, so a key exists exactly when its sale does; keys are kept for
// 30 days, long enough for any counter to retry a sale whose answer was lost.
// The sale stores its key with one insert into the primary key and deletes
// nothing: expired sale and refund keys are removed by a periodic job in
// small batches found through the index on their time (PruneExpiredKeys),
// so a month of keys never slows a sale.
#include "base/text.h"
#include "platform/clock.h"
#include "store/checkout.h"
#include "store/db_impl.h"

#include <sqlite3.h>

namespace apotrax::store {
namespace {

constexpr int kKeepDays = 30;

constexpr const char* kFindSql =
    "SELECT body_digest, receipt_no FROM sale_idempotency WHERE idem_key = :k AND created_at >= :cut LIMIT 1;";
// The oldest expired keys, found through the index on created_at: a batch
// reads only the rows it deletes, however many live keys the table holds.
constexpr const char* kPruneSaleKeysSql =
    "DELETE FROM sale_idempotency WHERE rowid IN (SELECT rowid FROM sale_idempotency WHERE created_at < :cut ORDER "
    "BY created_at LIMIT :n);";
constexpr const char* kPruneRefundKeysSql =
    "DELETE FROM refund_idempotency WHERE rowid IN (SELECT rowid FROM refund_idempotency WHERE created_at < :cut "
    "ORDER BY created_at LIMIT :n);";
// The lookup ran under the same lock and found no live key of this name, so a
// row still holding it has expired and is replaced.
constexpr const char* kInsertSql =
    "INSERT OR REPLACE INTO sale_idempotency ( idem_key, body_digest, sale_id, receipt_no, created_at) VALUES ( :k, "
    ":d, :sid, :rno, :ts);";

// "yyyy-mm-dd hh:nn:ss" of the engine clock 30 days ago; a key stored before
// that moment has expired. Compares as text with the stored sale times.
std::string ExpiryCutoff() {
  const platform::TLocalTime now = platform::NowLocal();
  const base::TIsoDate cutoff_day = base::AddDays(base::TIsoDate{now.year, now.month, now.day}, -kKeepDays);
  return base::FormatIsoDate(cutoff_day) + platform::FormatIsoSeconds(now).substr(10);
}

}  // namespace

std::optional<TStoredIdempotency> FindSaleIdempotency(TApotraxDB& db, const std::string& key) {
  TStatementUse st(db.Impl().Prepared(kFindSql));
  st->Bind("k", key).Bind("cut", ExpiryCutoff());
  if (!st->Step()) return std::nullopt;
  return TStoredIdempotency{st->Text("body_digest"), st->Text("receipt_no")};
}

void StoreSaleIdempotency(TApotraxDB::TImpl& d, const TSaleIdempotency& idempotency, const TSaleReceiptRecord& sale) {
  TStatementUse st(d.Prepared(kInsertSql));
  st->Bind("k", idempotency.key)
      .Bind("d", idempotency.digest)
      .Bind("sid", sale.sale_id)
      .Bind("rno", sale.receipt_no)
      .Bind("ts", sale.created_at);
  st->Step();
}

std::int64_t PruneExpiredKeys(TApotraxDB& db, std::int64_t batch) {
  std::int64_t removed = 0;
  const std::string cut = ExpiryCutoff();
  TApotraxDB::TImpl& d = db.Impl();
  const base::TResult<> done = d.RunWrite([&] {
    std::int64_t left = batch;
    for (const char* sql : {kPruneSaleKeysSql, kPruneRefundKeysSql}) {
      if (left <= 0) break;
      TStatementUse st(d.Prepared(sql));
      st->Bind("cut", cut).Bind("n", left);
      st->Step();
      const std::int64_t n = sqlite3_changes64(d.conn.Handle());
      removed += n;
      left -= n;
    }
  });
  if (!done) return 0;
  return removed;
}

}  // namespace apotrax::store
