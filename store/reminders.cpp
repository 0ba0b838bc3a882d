// Refill reminders kept beside the refill register.
#include "store/reminders.h"

#include "store/db_impl.h"

namespace apotrax::store {
namespace {

// A refill counts as closed by the words the register and the dashboard use
// for it; reminders are for patients still on the medicine.
constexpr const char* kClosedSql = "(UPPER(TRIM(r.status)) IN ('COMPLETED', 'STOPPED', 'INACTIVE', 'CLOSED'))";

// Both refill queries are built here so that their columns match what ReadRefillRow reads. The
// left joins keep refills that have no opt-out or reminder, giving 0 or empty text. A reminder is
// joined only when its due date equals the current next_refill_date, so moving that date makes the
// refill look unreminded again. The where text is appended as it stands, so pass fixed SQL and
// bind the values.
std::string RefillSelect(const char* where) {
  return std::string("SELECT r.id, r.patient_name, r.phone, r.medicine_name, r.next_refill_date, r.status, ") +
         kClosedSql +
         " AS closed, CASE WHEN o.refill_id IS NULL THEN 0 ELSE 1 END AS opted_out, COALESCE(m.status, '') AS "
         "reminder_status, COALESCE(m.attempts, 0) AS attempts, COALESCE(m.updated_at, '') AS last_attempt_at FROM "
         "patient_refills r LEFT JOIN refill_reminder_optouts o ON o.refill_id = r.id LEFT JOIN refill_reminders m "
         "ON m.refill_id = r.id AND m.due_date = r.next_refill_date WHERE " +
         where;
}

// Both ends of the range are included, and the dates are compared as text, which works for
// "yyyy-mm-dd". Opted-out refills are returned as well, marked by their flag.
const std::string kDueBetweenSql =
    RefillSelect((std::string("NOT ") + kClosedSql +
                  " AND r.next_refill_date >= :from AND r.next_refill_date <= :to ORDER BY r.next_refill_date ASC, "
                  "r.id ASC;")
                     .c_str());
// Closed refills are not filtered out here; the closed column tells the caller.
const std::string kOneRefillSql = RefillSelect("r.id = :rid;");

constexpr const char* kFindReminderSql =
    "SELECT status, updated_at FROM refill_reminders WHERE refill_id = :rid AND due_date = :due;";
// The first attempt inserts a row with attempts at 1; a later one for the same refill and due date
// raises the count and clears the old detail. created_at and sent_at are left alone, so an earlier
// send time survives a retry.
constexpr const char* kClaimSql =
    "INSERT INTO refill_reminders ( refill_id, due_date, status, channel, recipient, detail, attempts, created_at, "
    "updated_at, sent_at) VALUES ( :rid, :due, 'sending', :ch, :to, '', 1, :now, :now, '') ON CONFLICT(refill_id, "
    "due_date) DO UPDATE SET status = 'sending', channel = :ch, recipient = :to, detail = '', attempts = attempts + "
    "1, updated_at = :now;";
// sent_at moves only when the new status is 'sent'; any other outcome keeps the earlier time.
constexpr const char* kFinishSql =
    "UPDATE refill_reminders SET status = :st, detail = :dt, updated_at = :now, sent_at = CASE WHEN :st = 'sent' "
    "THEN :now ELSE sent_at END WHERE refill_id = :rid AND due_date = :due;";
// The left join keeps reminders whose refill no longer exists, with empty names. The id settles
// the order of equal update times.
constexpr const char* kRecentSql =
    "SELECT m.refill_id, COALESCE(r.patient_name, '') AS patient_name, COALESCE(r.medicine_name, '') AS "
    "medicine_name, m.due_date, m.status, m.channel, m.recipient, m.detail, m.attempts, m.created_at, m.updated_at, "
    "m.sent_at FROM refill_reminders m LEFT JOIN patient_refills r ON r.id = m.refill_id ORDER BY m.updated_at DESC, "
    "m.id DESC LIMIT :lim;";
// The UNION lists a refill once even if it has both reminders and an opt-out; a refill with
// neither is absent. last_reminded_at looks only at rows whose status is 'sent', while last_status
// comes from the latest updated row, so the two can describe different due dates.
constexpr const char* kStatesSql =
    "SELECT ids.refill_id, COALESCE((SELECT MAX(sent_at) FROM refill_reminders s WHERE s.refill_id = ids.refill_id "
    "AND s.status = 'sent'), '') AS last_reminded_at, COALESCE((SELECT l.status FROM refill_reminders l WHERE "
    "l.refill_id = ids.refill_id ORDER BY l.updated_at DESC, l.id DESC LIMIT 1), '') AS last_status, CASE WHEN "
    "EXISTS (SELECT 1 FROM refill_reminder_optouts o WHERE o.refill_id = ids.refill_id) THEN 1 ELSE 0 END AS "
    "opted_out FROM (SELECT refill_id FROM refill_reminders UNION SELECT refill_id FROM refill_reminder_optouts) ids "
    "ORDER BY ids.refill_id;";
constexpr const char* kRefillExistsSql = "SELECT id FROM patient_refills WHERE id = :rid;";
// Opting out twice is harmless: the second insert does nothing and the first created_at stays.
constexpr const char* kOptOutSql =
    "INSERT INTO refill_reminder_optouts ( refill_id, created_at) VALUES ( :rid, :now) ON CONFLICT(refill_id) DO "
    "NOTHING;";
constexpr const char* kOptInSql = "DELETE FROM refill_reminder_optouts WHERE refill_id = :rid;";

// The statement must be standing on a row, that is, Step has just returned true. Columns are read
// by name, so a renamed alias in RefillSelect must be renamed here too.
TReminderRefill ReadRefillRow(TSqlStatement& st) {
  TReminderRefill refill;
  refill.refill_id = static_cast<std::int32_t>(st.Int("id"));
  refill.patient_name = st.Text("patient_name");
  refill.phone = st.Text("phone");
  refill.medicine_name = st.Text("medicine_name");
  refill.next_refill_date = st.Text("next_refill_date");
  refill.status = st.Text("status");
  refill.closed = st.Int("closed") != 0;
  refill.opted_out = st.Int("opted_out") != 0;
  refill.reminder_status = st.Text("reminder_status");
  refill.attempts = static_cast<std::int32_t>(st.Int("attempts"));
  refill.last_attempt_at = st.Text("last_attempt_at");
  return refill;
}

}  // namespace

std::vector<TReminderRefill> ReadRefillsDueBetween(TApotraxDB& db, const std::string& from, const std::string& to) {
  TStatementUse st(db.Impl().Prepared(kDueBetweenSql));
  st->Bind("from", from).Bind("to", to);
  std::vector<TReminderRefill> refills;
  while (st->Step()) refills.push_back(ReadRefillRow(*st));
  return refills;
}

// An id with no refill gives nullopt rather than an error.
std::optional<TReminderRefill> ReadReminderRefill(TApotraxDB& db, std::int32_t refill_id) {
  TStatementUse st(db.Impl().Prepared(kOneRefillSql));
  st->Bind("rid", refill_id);
  if (!st->Step()) return std::nullopt;
  return ReadRefillRow(*st);
}

// Marks a reminder as being sent before the message goes out. The lookup and the claim share one
// write, and true means this caller holds the claim. FinishReminder then needs the same refill id
// and due date, as it only updates an existing row.
bool ClaimReminder(TApotraxDB& db, TClaimKind kind, std::int32_t refill_id, const std::string& due_date,
                   const std::string& channel, const std::string& recipient, const std::string& now,
                   const std::string& stale_before) {
  TApotraxDB::TImpl& d = db.Impl();
  bool claimed = false;
  const base::TResult<> written = d.RunCheckedWrite([&]() -> base::TResult<> {
    {
      TStatementUse st(d.Prepared(kFindReminderSql));
      st->Bind("rid", refill_id).Bind("due", due_date);
      if (st->Step()) {
        const std::string status = st->Text("status");
        // This is a text comparison, so both times must use the same sortable format. A row
        // updated at 10:00 is stale against a limit of 10:15 on the same day.
        const bool stale = st->Text("updated_at") < stale_before;
        // A kOnce claim gives way to any reminder in progress, however old. Another kind gives way
        // only while that attempt is not yet stale, so it can take over one that never finished.
        if (status == kReminderSending && (kind == TClaimKind::kOnce || !stale)) return {};
        // Only kOnce stops at a reminder already sent; another kind may send it again. A row in
        // any other status can be claimed by either.
        if (kind == TClaimKind::kOnce && status == kReminderSent) return {};
      }
    }
    TStatementUse st(d.Prepared(kClaimSql));
    st->Bind("rid", refill_id).Bind("due", due_date).Bind("ch", channel).Bind("to", recipient).Bind("now", now);
    st->Step();
    // Leaving early above also counts as a successful write, so this flag is what separates a
    // claim from a declined one.
    claimed = true;
    return {};
  });
  return written && claimed;
}

void FinishReminder(TApotraxDB& db, std::int32_t refill_id, const std::string& due_date, const std::string& status,
                    const std::string& detail, const std::string& now) {
  TApotraxDB::TImpl& d = db.Impl();
  const base::TResult<> written = d.RunWrite([&] {
    TStatementUse st(d.Prepared(kFinishSql));
    st->Bind("st", status).Bind("dt", detail).Bind("now", now).Bind("rid", refill_id).Bind("due", due_date);
    st->Step();
  });
  // The function returns nothing, so a failed write is thrown; otherwise the caller would take the
  // outcome as recorded.
  if (!written) throw TDbError(written.Refusal().message);
}

// The limit goes straight into LIMIT, where SQLite reads a negative number as no limit and 0 as no
// rows.
std::vector<TReminderRecord> ReadRecentReminders(TApotraxDB& db, int limit) {
  TStatementUse st(db.Impl().Prepared(kRecentSql));
  st->Bind("lim", limit);
  std::vector<TReminderRecord> records;
  while (st->Step()) {
    TReminderRecord record;
    record.refill_id = static_cast<std::int32_t>(st->Int("refill_id"));
    record.patient_name = st->Text("patient_name");
    record.medicine_name = st->Text("medicine_name");
    record.due_date = st->Text("due_date");
    record.status = st->Text("status");
    record.channel = st->Text("channel");
    record.recipient = st->Text("recipient");
    record.detail = st->Text("detail");
    record.attempts = static_cast<std::int32_t>(st->Int("attempts"));
    record.created_at = st->Text("created_at");
    record.updated_at = st->Text("updated_at");
    record.sent_at = st->Text("sent_at");
    records.push_back(std::move(record));
  }
  return records;
}

std::vector<TRefillReminderState> ReadRefillReminderStates(TApotraxDB& db) {
  TStatementUse st(db.Impl().Prepared(kStatesSql));
  std::vector<TRefillReminderState> states;
  while (st->Step()) {
    states.push_back({.refill_id = static_cast<std::int32_t>(st->Int("refill_id")),
                      .last_reminded_at = st->Text("last_reminded_at"),
                      .last_status = st->Text("last_status"),
                      .opted_out = st->Int("opted_out") != 0});
  }
  return states;
}

// The refill must exist for opting in as well as out, and the check runs in the same write as the
// change. Repeating either choice succeeds without further effect.
base::TResult<> SetReminderOptOut(TApotraxDB& db, std::int32_t refill_id, bool opted_out, const std::string& now) {
  TApotraxDB::TImpl& d = db.Impl();
  return d.RunCheckedWrite([&]() -> base::TResult<> {
    {
      TStatementUse st(d.Prepared(kRefillExistsSql));
      st->Bind("rid", refill_id);
      if (!st->Step()) return base::Refuse(base::refusal::kNotFound, "Selected refill record does not exist.");
    }
    TStatementUse st(d.Prepared(opted_out ? kOptOutSql : kOptInSql));
    st->Bind("rid", refill_id);
    // Only the opt-out insert has a :now parameter; the delete takes just the id.
    if (opted_out) st->Bind("now", now);
    st->Step();
    return {};
  });
}

}  // namespace apotrax::store
