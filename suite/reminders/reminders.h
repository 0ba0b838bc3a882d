#pragma once
// Chronic-medicine refill reminders: a short message to each patient whose
// refill falls due soon, sent once per refill and due date through the
// channel chosen in the integration settings, and logged in the SMS log.
//
// The step runs in every background pass and on request. It sends only when
// reminders are switched on and the local hour is inside the send window;
// "remind now" sends one reminder whatever the switch and the window.
//
// Locks: settings and the business profile are read under the manager lock,
// the store is used under the pharmacy lock, the two never together, and
// neither is held while a message is sent. A reminder row is claimed in the
// store before its message leaves, so concurrent passes and "remind now"
// never send the same reminder twice.
#include <cstdint>
#include <mutex>
#include <string>

#include "jobs/worker_pool.h"
#include "net/router.h"
#include "suite/core/data_files.h"
#include "suite/messaging/messaging.h"

namespace apotrax::store {
class TApotraxDB;
}

namespace apotrax::suite {
class TZarvikManager;
}

namespace apotrax::suite::reminders {

// How far back an overdue refill is still reminded: a patient a few days late
// is worth a message; one months late has most likely moved on, and switching
// reminders on must not text the whole history of the register.
inline constexpr int kOverdueDays = 7;
// A failed reminder is tried again by later passes, at most this many
// attempts in all and no sooner than kRetryMinutes after the last one.
inline constexpr int kMaxAttempts = 3;
inline constexpr int kRetryMinutes = 60;
// A reminder still "sending" after this long was cut off by a stop in the
// middle of its send; "remind now" may then send it again (sends are bounded
// by the outbound time limit, far below this).
inline constexpr int kStaleSendMinutes = 10;
// Reminders listed by the GET route.
inline constexpr int kListedReminders = 50;

// The reminder keys of the integration settings, read with their defaults.
struct TReminderSettings {
  bool enabled = false;
  std::string channel = "sms";  // sms, mspace, modem, whatsapp
  int days_before = 2;
  int window_start = 8;  // the first hour of the day a reminder may leave
  int window_end = 18;   // the hour from which none leaves any more
  std::string message_template;
};
TReminderSettings ReminderSettingsOf(const Json& settings);

// What the placeholders {patient}, {medicine}, {date}, {outlet} and {phone}
// stand for. Every occurrence is replaced; other braces are left alone.
struct TReminderFields {
  std::string patient;
  std::string medicine;
  std::string date;  // as the patient reads it, e.g. "17 Jun 2026"
  std::string outlet;
  std::string phone;
};
std::string FillTemplate(const std::string& text, const TReminderFields& fields);
// "17 Jun 2026" for "2026-06-17"; any other text unchanged.
std::string PatientDate(const std::string& iso_date);
// A number InternationalPhone gave that a message can reach: "+" and 10 to
// 15 digits (a Kenyan number has 12).
bool IsReminderPhone(const std::string& international);

// The counts of one run of the step.
struct TRunCounts {
  int sent = 0;
  int skipped = 0;
  int failed = 0;
  int opted_out = 0;         // of the skipped: marked "no reminders"
  int no_phone = 0;          // of the skipped: no phone a message can reach
  int already_reminded = 0;  // of the skipped: sent (or being sent) for this due date
  int retry_later = 0;       // of the skipped: failed earlier, not yet due for another attempt
  bool enabled = false;
  bool in_window = false;
};

class TRefillReminders {
 public:
  // `store` is used only under `pharmacy_lock`. Without a modem sender a
  // reminder over the modem fails with the messaging module's answer for a
  // missing modem. All three must outlive this object.
  TRefillReminders(TZarvikManager& manager, store::TApotraxDB& store, std::mutex& pharmacy_lock,
                   messaging::TModemSender modem = {});

  // The step of the background pass and of the run route: sends what is due
  // now, stopping between sends when `stop` is requested.
  TRunCounts RunDue(const jobs::TCancelToken& stop);
  // Sends the reminder of one refill now, whatever the switch and the window.
  messaging::TRouteAnswer SendNow(std::int32_t refill_id);
  // The switch and window, the latest reminders with their status, and for
  // each refill when it was last reminded and whether it wants none.
  Json List();
  // Marks a refill "no reminders" or clears the mark.
  messaging::TRouteAnswer SetOptOut(std::int32_t refill_id, bool opted_out);

 private:
  struct TOutcome;
  struct TOutlet;
  TOutlet ReadOutlet();
  TOutcome Deliver(std::int32_t refill_id, const std::string& recipient, const std::string& message);

  TZarvikManager& manager_;
  store::TApotraxDB& store_;
  std::mutex& pharmacy_lock_;
  messaging::TModemSender modem_;
};

// GET /api/zarvik/refill-reminders, POST /api/zarvik/refill-reminders/run,
// /send ({"refillId"}) and /opt-out ({"refillId","optOut"}); suite stage,
// no lock held by the router. Also sets the refill reminder step of the
// manager's background pass. `reminders` must outlive the server and the
// manager's passes.
void RegisterReminders(net::TRouter& router, TZarvikManager& manager, TRefillReminders& reminders);

}  // namespace apotrax::suite::reminders
