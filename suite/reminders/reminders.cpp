/*
 * Sends refill reminders, from one entry point for everything that is due and another for a single
 * refill, and keeps their state in the store. Both follow the same path: read the refill, check
 * opt-out and phone, claim the reminder row, fill in the message, deliver it, then write the
 * result back to the row. The store is touched only inside short scopes of the pharmacy lock, and
 * delivery runs between those scopes with no lock held. The claim must come before the delivery
 * and the finish after it, because the row's status is what keeps two runs apart. The routes at
 * the end turn the results into JSON.
 */
#include "suite/reminders/reminders.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <utility>

#include "base/text.h"
#include "platform/clock.h"
#include "store/reminders.h"
#include "store/settings.h"
#include "suite/business/business.h"
#include "suite/core/integrations.h"
#include "suite/core/routes.h"
#include "suite/core/uzarvik.h"
#include "suite/messaging/providers.h"
#include "suite/messaging/text.h"

namespace apotrax::suite::reminders {
namespace {

using messaging::TRouteAnswer;

// The longest provider text kept with a reminder and shown on the page.
constexpr std::size_t kDetailCharacters = 240;

// The fallback stands in only for a key that is missing or not text. Text that is present but
// blank comes back empty, so a caller that needs a non-empty value has to test for that itself, as
// ReminderSettingsOf does for the template.
std::string TextOf(const Json& object, const char* key, const std::string& fallback = "") {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? base::Trim(found->get<std::string>()) : fallback;
}

// A value outside low to high is replaced by the fallback, not moved to the nearest limit: a
// window start of 30 gives 8, not 23. Fractions and numeric text also give the fallback.
int WholeOf(const Json& object, const char* key, int fallback, int low, int high) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number_integer()) return fallback;
  const long long value = found->get<long long>();
  return value < low || value > high ? fallback : static_cast<int>(value);
}

// A refill id sent as a JSON number or as numeric text; 0 when there is none.
std::int32_t RefillIdOf(const Json& request) {
  const auto found = request.find("refillId");
  if (found == request.end()) return 0;
  // The range is checked while the value is still a long long, before the cast, so an id too large
  // for 32 bits becomes 0 and does not wrap round to another refill's id.
  if (found->is_number_integer()) {
    const long long id = found->get<long long>();
    return id > 0 && id <= INT32_MAX ? static_cast<std::int32_t>(id) : 0;
  }
  if (!found->is_string()) return 0;
  const std::string text = base::Trim(found->get<std::string>());
  // Nine digits at most keeps the sum below within 32 bits: the largest possible result is
  // 999999999. Longer text is refused even when its value would fit.
  if (text.empty() || text.size() > 9) return 0;
  std::int32_t id = 0;
  for (const char c : text) {
    // One character that is not a digit rejects the whole text, so "12a" gives 0 and not 12, and a
    // sign is refused as well. Each step shifts the earlier digits up one place: "407" runs
    // through 4, 40 and 407.
    if (c < '0' || c > '9') return 0;
    id = id * 10 + (c - '0');
  }
  return id;
}

TRouteAnswer Answer(int status, bool ok, const char* key, const std::string& text) {
  Json body = Json::object();
  body["ok"] = ok;
  body[key] = text;
  return {status, std::move(body)};
}

std::string NowText() {
  return platform::NowIsoSeconds();
}

// Minutes since the epoch of a "yyyy-mm-dd hh:nn:ss" text of the engine's
// clock; nullopt when the text is not one.
std::optional<long long> MinutesOf(const std::string& text) {
  // Seconds must be present but are not counted, so differences are between whole minutes:
  // 10:00:59 to 11:00:00 is 60. As an example of the result, "1970-01-02 01:30:00" gives 1440 + 60
  // + 30 = 1530.
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s) != 6) return std::nullopt;
  const std::chrono::year_month_day day{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                        std::chrono::day(static_cast<unsigned>(d))};
  // sscanf accepts any digits, so a date that does not exist, such as 2026-02-30, is caught here
  // before it is turned into a day count.
  if (!day.ok()) return std::nullopt;
  return std::chrono::sys_days(day).time_since_epoch().count() * 1440LL + h * 60LL + mi;
}

// The engine clock `minutes` ago as "yyyy-mm-dd hh:nn:ss".
std::string MinutesAgoText(int minutes) {
  const platform::TLocalTime now = platform::NowLocal();
  const std::chrono::year_month_day today{std::chrono::year(now.year),
                                          std::chrono::month(static_cast<unsigned>(now.month)),
                                          std::chrono::day(static_cast<unsigned>(now.day))};
  // Counting in minutes since the epoch lets the subtraction cross midnight, month ends and year
  // ends with no special cases. Ten minutes before 00:05 is minute 1435 of the previous day, which
  // is 23:55.
  long long total =
      std::chrono::sys_days(today).time_since_epoch().count() * 1440LL + now.hour * 60LL + now.minute - minutes;
  // Division in C++ rounds towards zero, so a negative total needs the shift by 1439 to round
  // down. A total of -5 then gives day -1 and minute 1435, which keeps minute_of_day between 0 and
  // 1439.
  const long long day_count = total >= 0 ? total / 1440 : (total - 1439) / 1440;
  const int minute_of_day = static_cast<int>(total - day_count * 1440);
  const std::chrono::year_month_day day{std::chrono::sys_days(std::chrono::days(day_count))};
  // The seconds are carried over from now unchanged, since only whole minutes were subtracted.
  platform::TLocalTime then{static_cast<int>(day.year()),
                            static_cast<int>(static_cast<unsigned>(day.month())),
                            static_cast<int>(static_cast<unsigned>(day.day())),
                            minute_of_day / 60,
                            minute_of_day % 60,
                            now.second};
  return platform::FormatIsoSeconds(then);
}

// A log line that cannot be written never changes the outcome of a send that
// has already happened.
void LogQuietly(TZarvikManager& manager, const std::string& channel, const std::string& status,
                const std::string& summary) {
  try {
    messaging::AppendSmsLog(manager, channel, status, summary, 1);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "SMS log not written: %s\n", failure.what());
  }
}

// The settings are returned by value and the guard ends with the function, so callers can go on to
// a slow send or take the pharmacy lock without holding the manager lock.
Json SettingsSnapshot(TZarvikManager& manager) {
  auto guard = manager.Lock();
  return LoadIntegrations(manager);
}

Json ReminderJson(const store::TReminderRecord& record) {
  Json out = Json::object();
  out["refillId"] = record.refill_id;
  out["patientName"] = record.patient_name;
  out["medicineName"] = record.medicine_name;
  out["dueDate"] = record.due_date;
  out["status"] = record.status;
  out["channel"] = record.channel;
  out["recipient"] = record.recipient;
  out["detail"] = record.detail;
  out["attempts"] = record.attempts;
  out["createdAt"] = record.created_at;
  out["updatedAt"] = record.updated_at;
  out["sentAt"] = record.sent_at;
  return out;
}

}  // namespace

// The result of one delivery attempt. The detail is never empty when Deliver returns it: it is the
// answer's own text or a stock phrase, cut to kDetailCharacters, and it is stored with the
// reminder row.
struct TRefillReminders::TOutcome {
  bool sent = false;
  std::string detail;
};

// Values for the {outlet} and {phone} placeholders. Either may stay empty when neither source has
// it, and the placeholder is then replaced by nothing.
struct TRefillReminders::TOutlet {
  std::string name;
  std::string phone;
};

// Bad settings never fail here; each key falls back to its default separately. Reminders are on
// only for a JSON true, so the text "true" leaves them off, and a channel that is not one of the
// known names becomes "sms".
TReminderSettings ReminderSettingsOf(const Json& settings) {
  TReminderSettings out;
  const auto enabled = settings.find("refillRemindersEnabled");
  out.enabled = enabled != settings.end() && enabled->is_boolean() && enabled->get<bool>();
  const std::string channel = base::LowerAscii(TextOf(settings, "refillReminderChannel", "sms"));
  out.channel = channel == "mspace" || channel == "modem" || channel == "whatsapp" ? channel : "sms";
  out.days_before = WholeOf(settings, "refillReminderDaysBefore", 2, 0, kMaxReminderDaysBefore);
  out.window_start = WholeOf(settings, "refillReminderWindowStart", 8, 0, 23);
  out.window_end = WholeOf(settings, "refillReminderWindowEnd", 18, 0, 23);
  out.message_template = TextOf(settings, "refillReminderTemplate");
  // Covers both a missing template and one of blanks only, which TextOf trims to nothing, so a
  // patient is not sent an empty message.
  if (out.message_template.empty()) out.message_template = kDefaultReminderTemplate;
  return out;
}

// At each "{" the placeholder names are compared with the text from that position on. With the
// patient "Ann", "Hi {patient} {x}" becomes "Hi Ann {x}". The names are case-sensitive, so
// "{Patient}" stays as written.
std::string FillTemplate(const std::string& text, const TReminderFields& fields) {
  const std::pair<const char*, const std::string*> placeholders[] = {
      {"{patient}", &fields.patient}, {"{medicine}", &fields.medicine}, {"{date}", &fields.date},
      {"{outlet}", &fields.outlet},   {"{phone}", &fields.phone},
  };
  // One scan from left to right, so a value that itself holds a placeholder
  // (a patient named "{phone}") is never replaced again.
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    bool replaced = false;
    if (text[at] == '{') {
      for (const auto& [name, value] : placeholders) {
        // compare stops at the end of the text, so a template that ends in a cut-off "{pat" is
        // simply no match and nothing is read past the end.
        if (text.compare(at, std::char_traits<char>::length(name), name) == 0) {
          out += *value;
          at += std::char_traits<char>::length(name);
          replaced = true;
          break;
        }
      }
    }
    // Copies a single byte and moves on. An unknown "{" also goes through here, which is what
    // guarantees that the loop advances on every turn.
    if (!replaced) out += text[at++];
  }
  return out;
}

// The month number counts from 1 and the table from 0, so June, month 6, reads entry 5. Returning
// unparsed text as it came means the message still shows whatever due date the refill holds.
std::string PatientDate(const std::string& iso_date) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  base::TIsoDate date;
  if (!base::TryParseIsoDate(iso_date, &date)) return iso_date;
  return base::Format("%d %s %04d", date.day, kMonths[date.month - 1], date.year);
}

// The length comparison allows nothing but digits after the one leading plus. "+254712345678" has
// 12 digits and 13 characters and passes, while the same number written with two spaces has 15
// characters and is refused.
bool IsReminderPhone(const std::string& international) {
  if (international.empty() || international[0] != '+') return false;
  const std::size_t digits = messaging::DigitsOnly(international).size();
  return digits + 1 == international.size() && digits >= 10 && digits <= 15;
}

TRefillReminders::TRefillReminders(TZarvikManager& manager, store::TApotraxDB& store, std::mutex& pharmacy_lock,
                                   messaging::TModemSender modem)
    : manager_(manager), store_(store), pharmacy_lock_(pharmacy_lock), modem_(std::move(modem)) {}

// The outlet's name and phone as the patient knows them: the outlet
// settings (their one home; sample details read as empty), else what the
// business profile holds.
TRefillReminders::TOutlet TRefillReminders::ReadOutlet() {
  // The pharmacy lock is confined to the inner scope, so it is released before the manager lock is
  // taken further down; keep them apart, since holding both at once could deadlock against code
  // that takes them in the other order.
  TOutlet outlet;
  store::TPharmacySettings settings;
  {
    std::lock_guard<std::mutex> guard(pharmacy_lock_);
    store::LoadSettings(store_, settings);
  }
  const store::TOutletContact contact = store::OutletContactOf(settings);
  outlet.name = contact.name;
  outlet.phone = contact.phone;
  // The profile is read only when something is missing, and each field is filled separately, so
  // the name may come from the outlet settings and the phone from the profile.
  if (!outlet.name.empty() && !outlet.phone.empty()) return outlet;
  auto guard = manager_.Lock();
  const Json profile = business::LoadBusinessProfile(manager_);
  if (outlet.name.empty()) outlet.name = TextOf(profile, "businessName");
  if (outlet.phone.empty()) outlet.phone = TextOf(profile, "phone");
  return outlet;
}

// Sends one reminder through the chosen channel with the settings read now,
// under the manager lock, and released before the send. MSpace and a plugged
// modem write their own SMS log entries; every other way is logged here, so
// each reminder leaves exactly one entry.
TRefillReminders::TOutcome TRefillReminders::Deliver(std::int32_t refill_id, const std::string& recipient,
                                                     const std::string& message) {
  const Json settings = SettingsSnapshot(manager_);
  const std::string channel = ReminderSettingsOf(settings).channel;
  const std::string summary = base::Format("Refill reminder for refill #%d", refill_id);
  TRouteAnswer answer;
  // Stays empty when the sender that was called writes its own log entry. Setting it for such a
  // path would log the reminder twice, and leaving it empty on any other path would log nothing.
  std::string log_channel;
  if (channel == "modem") {
    if (modem_) {
      answer = modem_("", settings, recipient, message);
    } else {
      answer = messaging::ModemNotAvailable();
      log_channel = "Refill reminder (GSM modem)";
    }
  } else {
    const bool whatsapp = channel == "whatsapp";
    // The "mspace" channel keeps this value whatever smsProvider says. Only the "sms" channel
    // looks the provider up, so "sms" with its default provider ends in the same MSpace call.
    std::string provider = "mspace";
    if (channel == "sms") provider = base::LowerAscii(TextOf(settings, "smsProvider", "mspace"));
    if (whatsapp) provider = base::LowerAscii(TextOf(settings, "waProvider", "direct_wa"));
    if (!whatsapp && provider == "mspace") {
      answer = messaging::SendViaMspace(manager_, Json::object(), settings, recipient, message);
    } else if (whatsapp && provider == "direct_wa") {
      // Opening WhatsApp on this computer needs a person at it; a reminder
      // sent on its own needs a WhatsApp Business provider.
      answer = Answer(422, false, "error",
                      "WhatsApp reminders need a WhatsApp Business provider (Meta Cloud, Twilio WhatsApp or "
                      "UltraMsg) in the messaging settings.");
      log_channel = "Refill reminder (WhatsApp)";
    } else {
      const char* config_key = whatsapp ? "waProviderConfig" : "smsProviderConfig";
      log_channel = std::string("Refill reminder (") + provider + ")";
      const auto config = settings.find(config_key);
      // A missing configuration becomes an ordinary 422 answer, not an early return, so it still
      // passes through the shared code below and is logged and stored as a failed attempt.
      if (config == settings.end() || !config->is_object()) {
        answer = Answer(
            422, false, "error",
            whatsapp
                ? "WhatsApp is not set up: choose the WhatsApp provider and enter its details under Messages › "
                  "Providers, WhatsApp."
                : "SMS is not set up: choose the SMS provider and enter its details under Messages › Providers, SMS.");
      } else {
        answer = messaging::SendViaProvider(
            whatsapp ? messaging::TChannel::kWhatsapp : messaging::TChannel::kSms, provider, *config,
            {.recipient = recipient, .subject = "", .message = message}, manager_.AppName());
      }
    }
  }
  const auto ok = answer.body.find("ok");
  TOutcome outcome;
  // Both the HTTP status and a JSON true under "ok" are required. A 200 whose body says ok false,
  // or has no ok at all, counts as a failure.
  outcome.sent = answer.status == 200 && ok != answer.body.end() && ok->is_boolean() && ok->get<bool>();
  outcome.detail = TextOf(answer.body, outcome.sent ? "message" : "error");
  if (outcome.detail.empty())
    outcome.detail = outcome.sent ? "Sent." : base::Format("Failed (HTTP %d).", answer.status);
  // The cut comes after the stock phrase is chosen, so every path obeys the same limit, and it
  // goes through the messaging helper that counts characters, not bytes.
  outcome.detail = messaging::FirstCharacters(outcome.detail, kDetailCharacters);
  if (!log_channel.empty())
    LogQuietly(manager_, log_channel, outcome.sent ? "Sent" : base::Format("Failed (%d)", answer.status), summary);
  return outcome;
}

// Each refill that the loop reaches adds to exactly one of sent, failed, opted_out, no_phone,
// already_reminded or retry_later, and the order of the tests decides which: a refill that is
// opted out and also has no phone counts as opted out.
TRunCounts TRefillReminders::RunDue(const jobs::TCancelToken& stop) {
  TRunCounts counts;
  const TReminderSettings settings = ReminderSettingsOf(SettingsSnapshot(manager_));
  counts.enabled = settings.enabled;
  const platform::TLocalTime now = platform::NowLocal();
  // The start hour is included and the end hour is not: with 8 and 18, sending is possible from
  // 08:00 to 17:59. The check is made once, so a run that starts inside the window finishes its
  // list.
  counts.in_window = settings.window_start <= now.hour && now.hour < settings.window_end;
  if (!counts.enabled || !counts.in_window) return counts;

  const TOutlet outlet = ReadOutlet();
  std::vector<store::TReminderRefill> due;
  {
    std::lock_guard<std::mutex> guard(pharmacy_lock_);
    // With two days before and a week of overdue days, a run on 10 June asks for due dates from 3
    // June to 12 June. The list is copied out so that the lock is free during the sends.
    due = store::ReadRefillsDueBetween(store_, platform::TodayPlusDays(-kOverdueDays),
                                       platform::TodayPlusDays(settings.days_before));
  }
  const std::optional<long long> now_minutes = MinutesOf(platform::FormatIsoSeconds(now));
  for (const store::TReminderRefill& refill : due) {
    // The stop is looked at only before a refill is begun, never between its claim and its finish,
    // so a stop request does not leave a claimed row without a result.
    if (stop.stop_requested()) break;
    const std::string recipient = messaging::InternationalPhone(refill.phone);
    if (refill.opted_out) {
      ++counts.opted_out;
    } else if (!IsReminderPhone(recipient)) {
      ++counts.no_phone;
    } else if (refill.reminder_status == store::kReminderSent || refill.reminder_status == store::kReminderSending) {
      // A "sending" row is left alone here whatever its age. Another run may be in the middle of
      // that message, and sending again could give the patient two.
      ++counts.already_reminded;
    } else if (refill.reminder_status == store::kReminderFailed &&
               (refill.attempts >= kMaxAttempts || !now_minutes || !MinutesOf(refill.last_attempt_at) ||
                *now_minutes - *MinutesOf(refill.last_attempt_at) < kRetryMinutes)) {
      ++counts.retry_later;
    } else {
      bool claimed = false;
      {
        std::lock_guard<std::mutex> guard(pharmacy_lock_);
        // The status tested above was read before the lock was released and may be out of date by
        // now. The claim decides again inside the store under the lock, so when two runs hold the
        // same list only the one whose claim succeeds sends.
        claimed = store::ClaimReminder(store_, store::TClaimKind::kOnce, refill.refill_id, refill.next_refill_date,
                                       settings.channel, recipient, NowText(), MinutesAgoText(kStaleSendMinutes));
      }
      if (!claimed) {
        ++counts.already_reminded;
        continue;
      }
      const std::string message = FillTemplate(settings.message_template, {.patient = refill.patient_name,
                                                                           .medicine = refill.medicine_name,
                                                                           .date = PatientDate(refill.next_refill_date),
                                                                           .outlet = outlet.name,
                                                                           .phone = outlet.phone});
      // Runs with no lock held, since an outside call may take seconds and would otherwise block
      // every user of the store.
      const TOutcome outcome = Deliver(refill.refill_id, recipient, message);
      {
        std::lock_guard<std::mutex> guard(pharmacy_lock_);
        // Success and failure are both written back. Without this the row would stay "sending",
        // and later passes would count the refill as already reminded.
        store::FinishReminder(store_, refill.refill_id, refill.next_refill_date,
                              outcome.sent ? store::kReminderSent : store::kReminderFailed, outcome.detail, NowText());
      }
      // The conditional yields the counter itself, not a copy, so the increment lands in counts.
      ++(outcome.sent ? counts.sent : counts.failed);
      continue;
    }
  }
  // Derived from the four reasons so that the total always matches them: 1 opted out, 2 without a
  // phone, 5 already reminded and 0 to retry later give 8.
  counts.skipped = counts.opted_out + counts.no_phone + counts.already_reminded + counts.retry_later;
  return counts;
}

// All the checks come before the claim, so a refused request leaves no reminder row and uses up no
// attempt. Unlike RunDue it does not look at earlier attempts or the retry delay, but an opt-out
// and a closed refill still stop it.
TRouteAnswer TRefillReminders::SendNow(std::int32_t refill_id) {
  if (refill_id <= 0) return Answer(422, false, "error", "Choose the refill to send a reminder for.");
  std::optional<store::TReminderRefill> refill;
  {
    std::lock_guard<std::mutex> guard(pharmacy_lock_);
    refill = store::ReadReminderRefill(store_, refill_id);
  }
  if (!refill) return Answer(404, false, "error", "Selected refill record does not exist.");
  if (refill->closed)
    return Answer(422, false, "error",
                  "This refill is marked " + base::Trim(refill->status) +
                      "; reminders are sent only for medicines the patient still takes.");
  if (refill->opted_out)
    return Answer(422, false, "error",
                  refill->patient_name + " is marked \"no reminders\". Clear the mark first to send one.");
  const std::string recipient = messaging::InternationalPhone(refill->phone);
  if (!IsReminderPhone(recipient))
    return Answer(422, false, "error", refill->patient_name + " has no valid phone number for a reminder.");

  const TReminderSettings settings = ReminderSettingsOf(SettingsSnapshot(manager_));
  const TOutlet outlet = ReadOutlet();
  bool claimed = false;
  {
    std::lock_guard<std::mutex> guard(pharmacy_lock_);
    // kManual is what sets this claim apart from the kOnce claim of a pass. The time passed last
    // marks how old a "sending" row must be to count as cut off; a refused claim becomes the 409
    // below.
    claimed = store::ClaimReminder(store_, store::TClaimKind::kManual, refill->refill_id, refill->next_refill_date,
                                   settings.channel, recipient, NowText(), MinutesAgoText(kStaleSendMinutes));
  }
  if (!claimed) return Answer(409, false, "error", "A reminder for this refill is being sent right now.");
  const std::string message = FillTemplate(settings.message_template, {.patient = refill->patient_name,
                                                                       .medicine = refill->medicine_name,
                                                                       .date = PatientDate(refill->next_refill_date),
                                                                       .outlet = outlet.name,
                                                                       .phone = outlet.phone});
  const TOutcome outcome = Deliver(refill->refill_id, recipient, message);
  {
    std::lock_guard<std::mutex> guard(pharmacy_lock_);
    store::FinishReminder(store_, refill->refill_id, refill->next_refill_date,
                          outcome.sent ? store::kReminderSent : store::kReminderFailed, outcome.detail, NowText());
  }
  // The failure is already stored at this point, so the 502 only reports it. The detail from
  // Deliver is included so that the user sees the reason the channel gave.
  if (!outcome.sent) {
    Json body = Json::object();
    body["ok"] = false;
    body["error"] = "The reminder to " + refill->patient_name + " could not be sent: " + outcome.detail;
    return {502, std::move(body)};
  }
  Json body = Json::object();
  body["ok"] = true;
  body["message"] = "Reminder sent to " + refill->patient_name + ".";
  body["refillId"] = refill->refill_id;
  body["dueDate"] = refill->next_refill_date;
  return {200, std::move(body)};
}

// The settings are read first and their lock is released before the store is used. Both store
// reads share one hold of the pharmacy lock, so the recent reminders and the states of the refills
// describe the same moment.
Json TRefillReminders::List() {
  const TReminderSettings settings = ReminderSettingsOf(SettingsSnapshot(manager_));
  std::vector<store::TReminderRecord> recent;
  std::vector<store::TRefillReminderState> states;
  {
    std::lock_guard<std::mutex> guard(pharmacy_lock_);
    recent = store::ReadRecentReminders(store_, kListedReminders);
    states = store::ReadRefillReminderStates(store_);
  }
  Json out = Json::object();
  out["ok"] = true;
  out["enabled"] = settings.enabled;
  out["channel"] = settings.channel;
  out["daysBefore"] = settings.days_before;
  out["windowStart"] = settings.window_start;
  out["windowEnd"] = settings.window_end;
  Json reminders = Json::array();
  for (const store::TReminderRecord& record : recent) reminders.push_back(ReminderJson(record));
  out["reminders"] = std::move(reminders);
  Json refills = Json::array();
  for (const store::TRefillReminderState& state : states) {
    Json item = Json::object();
    item["refillId"] = state.refill_id;
    item["lastRemindedAt"] = state.last_reminded_at;
    item["lastStatus"] = state.last_status;
    item["optedOut"] = state.opted_out;
    refills.push_back(std::move(item));
  }
  out["refills"] = std::move(refills);
  return out;
}

TRouteAnswer TRefillReminders::SetOptOut(std::int32_t refill_id, bool opted_out) {
  if (refill_id <= 0) return Answer(422, false, "error", "Choose the refill to change.");
  // Declared outside the locked scope so that the answer is built after the lock is released.
  base::TResult<> done;
  {
    std::lock_guard<std::mutex> guard(pharmacy_lock_);
    done = store::SetReminderOptOut(store_, refill_id, opted_out, NowText());
  }
  // Any refusal by the store is answered as 404 with the store's own message.
  if (!done) return Answer(404, false, "error", done.Refusal().message);
  Json body = Json::object();
  body["ok"] = true;
  body["refillId"] = refill_id;
  body["optedOut"] = opted_out;
  body["message"] = opted_out ? "No reminders will be sent for this refill." : "Reminders are on for this refill.";
  return {200, std::move(body)};
}

void RegisterReminders(net::TRouter& router, TZarvikManager& manager, TRefillReminders& reminders) {
  const auto send = [](const TRouteAnswer& answer, net::THttpResponse& response) {
    // Names and provider texts may hold bytes that are not valid UTF-8, on which dump throws by
    // default. The replace handler writes a substitute character instead, so the page still gets
    // its answer.
    net::SendJSON(answer.body.dump(-1, ' ', false, Json::error_handler_t::replace), answer.status, response);
  };
  router.Add({"GET", "/api/zarvik/refill-reminders", net::TStage::kSuite, net::TLockPolicy::kNone,
              [&reminders, send](const net::THttpRequest&, net::THttpResponse& response) {
                send({200, reminders.List()}, response);
              },
              /*max_body_bytes=*/0, net::TPermission::kRead});
  router.Add({"POST", "/api/zarvik/refill-reminders/run", net::TStage::kSuite, net::TLockPolicy::kNone,
              [&reminders, send](const net::THttpRequest&, net::THttpResponse& response) {
                // The whole run happens inside the request, so the answer arrives after the last
                // send. It may overlap a background pass; the claims keep the two from sending the
                // same reminder.
                const TRunCounts counts = reminders.RunDue(jobs::TCancelToken{});
                Json body = Json::object();
                body["ok"] = true;
                body["sent"] = counts.sent;
                body["skipped"] = counts.skipped;
                body["failed"] = counts.failed;
                Json reasons = Json::object();
                reasons["optedOut"] = counts.opted_out;
                reasons["noPhone"] = counts.no_phone;
                reasons["alreadyReminded"] = counts.already_reminded;
                reasons["retryLater"] = counts.retry_later;
                body["skippedBecause"] = std::move(reasons);
                body["enabled"] = counts.enabled;
                body["inWindow"] = counts.in_window;
                // When reminders are off and the hour is also outside the window, the switch is
                // the reason given. In both cases RunDue returned before reading any refill, so
                // all the counts are 0.
                if (!counts.enabled) {
                  body["message"] = "Refill reminders are switched off.";
                } else if (!counts.in_window) {
                  body["message"] = "Outside the reminder send window; nothing was sent.";
                } else {
                  body["message"] = base::Format("Refill reminders: %d sent, %d skipped, %d failed.", counts.sent,
                                                 counts.skipped, counts.failed);
                }
                send({200, std::move(body)}, response);
              },
              /*max_body_bytes=*/0, net::TPermission::kCreateOrEdit});
  router.Add({"POST", "/api/zarvik/refill-reminders/send", net::TStage::kSuite, net::TLockPolicy::kNone,
              [&reminders, send](const net::THttpRequest& request, net::THttpResponse& response) {
                // A missing or malformed id reaches SendNow as 0 and gets its 422 answer there, so
                // the route needs no check of its own.
                send(reminders.SendNow(RefillIdOf(ParseSuiteBody(request.body))), response);
              },
              /*max_body_bytes=*/0, net::TPermission::kCreateOrEdit});
  router.Add({"POST", "/api/zarvik/refill-reminders/opt-out", net::TStage::kSuite, net::TLockPolicy::kNone,
              [&reminders, send](const net::THttpRequest& request, net::THttpResponse& response) {
                const Json body = ParseSuiteBody(request.body);
                const auto flag = body.find("optOut");
                // The flag must be an explicit true or false. If a missing one were read as false,
                // a malformed request would clear a patient's "no reminders" mark.
                if (flag == body.end() || !flag->is_boolean()) {
                  send(Answer(422, false, "error", "Say whether this refill wants reminders (optOut true or false)."),
                       response);
                  return;
                }
                send(reminders.SetOptOut(RefillIdOf(body), flag->get<bool>()), response);
              },
              /*max_body_bytes=*/0, net::TPermission::kCreateOrEdit});
  // The background pass runs the same RunDue as the run route, here with the pass's own stop
  // token. The counts are dropped because there is no caller to show them to; results remain in
  // the reminder rows and the SMS log.
  manager.SetBackgroundStep(TBackgroundStep::kRefillReminders,
                            [&reminders](jobs::TCancelToken stop) { reminders.RunDue(stop); });
}

}  // namespace apotrax::suite::reminders
