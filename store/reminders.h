#pragma once
// Refill reminders: which open refills fall due in a range of dates, the one
// reminder kept per refill and due date, and the "no reminders" mark of a
// refill. The reminder row is claimed ("sending") before the message leaves
// and finished ("sent" or "failed") after, so two passes, or a pass and a
// "remind now", never send the same reminder twice.
//
// Not safe for concurrent use: callers hold the pharmacy lock, and release
// it before any outside call.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace apotrax::store {

class TApotraxDB;

inline constexpr const char* kReminderSending = "sending";
inline constexpr const char* kReminderSent = "sent";
inline constexpr const char* kReminderFailed = "failed";

// A refill as the reminder step sees it, with the reminder kept for its
// current due date (empty status when there is none).
struct TReminderRefill {
  std::int32_t refill_id = 0;
  std::string patient_name;
  std::string phone;
  std::string medicine_name;
  std::string next_refill_date;
  std::string status;
  bool closed = false;  // status Completed, Stopped, Inactive or Closed (case and blanks ignored)
  bool opted_out = false;
  std::string reminder_status;
  std::int32_t attempts = 0;
  std::string last_attempt_at;  // "yyyy-mm-dd hh:nn:ss"
};

// Open refills whose next refill date lies from `from` to `to` (both
// "yyyy-mm-dd", inclusive), the earliest first.
std::vector<TReminderRefill> ReadRefillsDueBetween(TApotraxDB& db, const std::string& from, const std::string& to);
// One refill, open or closed; nullopt when no record has the id.
std::optional<TReminderRefill> ReadReminderRefill(TApotraxDB& db, std::int32_t refill_id);

enum class TClaimKind {
  kOnce,    // the pass: only when nothing was sent or is being sent for that due date
  kManual,  // "remind now": also after a sent one, never while one is being sent
};

// Marks the reminder of (refill, due date) as being sent through `channel`
// to `recipient`, counting the attempt. False when the kind does not allow it
// (see TClaimKind). A manual claim may take over a row left "sending" since
// before `stale_before` (a process stopped in the middle of a send); the
// pass never does, since that message may have left. Database failures throw
// TDbError.
bool ClaimReminder(TApotraxDB& db, TClaimKind kind, std::int32_t refill_id, const std::string& due_date,
                   const std::string& channel, const std::string& recipient, const std::string& now,
                   const std::string& stale_before);
// Records the outcome of a claimed reminder: kReminderSent or kReminderFailed
// with a short text (the provider's answer or why it failed).
void FinishReminder(TApotraxDB& db, std::int32_t refill_id, const std::string& due_date, const std::string& status,
                    const std::string& detail, const std::string& now);

struct TReminderRecord {
  std::int32_t refill_id = 0;
  std::string patient_name;  // empty when the refill record is gone
  std::string medicine_name;
  std::string due_date;
  std::string status;
  std::string channel;
  std::string recipient;
  std::string detail;
  std::int32_t attempts = 0;
  std::string created_at;
  std::string updated_at;
  std::string sent_at;  // empty until sent
};

// The reminders most recently attempted, newest first, at most `limit`.
std::vector<TReminderRecord> ReadRecentReminders(TApotraxDB& db, int limit);

// Per refill: when it was last reminded (the latest sent reminder, any due
// date), the status of its latest attempt and its "no reminders" mark. Only
// refills with a reminder or a mark are listed.
struct TRefillReminderState {
  std::int32_t refill_id = 0;
  std::string last_reminded_at;
  std::string last_status;
  bool opted_out = false;
};
std::vector<TRefillReminderState> ReadRefillReminderStates(TApotraxDB& db);

// Sets or clears the "no reminders" mark of a refill. Refused (not_found)
// when no refill has the id.
base::TResult<> SetReminderOptOut(TApotraxDB& db, std::int32_t refill_id, bool opted_out, const std::string& now);

}  // namespace apotrax::store
