#pragma once
// Messages to customers and staff: bulk SMS through MSpace (or, later, a GSM
// modem on this computer), one message over SMS, e-mail or WhatsApp through
// the provider chosen in the integration settings, the SMS log, and requests
// to the maker for providers not yet offered.
//
// Settings are read under the manager lock at every send and the lock is
// released before any outside call. Every answer is built as a JSON value,
// so nothing a provider or a request sent can change its shape. Provider
// answers are read only up to kProviderAnswerBytes and within the outbound
// time limit; a later answer counts as no answer. A longer one that came with
// a success status is reported as sent with an answer too long to read, never
// as a failure: a user told "failed" would send the bulk message again.
#include <cstddef>
#include <functional>
#include <string>

#include "net/router.h"
#include "suite/core/data_files.h"
#include "suite/outbound/http_client.h"

namespace apotrax::suite {
class TZarvikManager;
}

namespace apotrax::suite::messaging {

// A bulk confirmation lists every recipient (about 100 bytes each), so this
// holds the answer for some 40,000 recipients.
inline constexpr std::size_t kProviderAnswerBytes = 4u << 20;
inline constexpr const char* kAnswerTooLongMessage =
    "Sent. The provider's answer was too long to read, so how many recipients it confirmed is not known: check "
    "the provider's delivery report before sending again.";
inline constexpr std::size_t kSmsLogCap = 50;
// A summary longer than this (a provider's long answer quoted in it) is cut,
// so fifty entries can never make the log file large.
inline constexpr std::size_t kSmsSummaryMaxBytes = 1024;
inline constexpr const char* kMspaceChannel = "MSpace Bulk SMS v2";

// A route's answer: its HTTP status and JSON body.
struct TRouteAnswer {
  int status = 200;
  Json body;
};

// The limits of every call to a messaging or payment provider.
TTransferLimits ProviderLimits();

// Adds an entry at the top of data/zarvik_sms_log.json and keeps the newest
// kSmsLogCap. Takes the manager lock. Throws base::TFailure when the file
// cannot be written.
void AppendSmsLog(TZarvikManager& manager, const std::string& channel, const std::string& status,
                  const std::string& summary, int recipients);

// Sends through MSpace with `settings` (a copy taken under the lock), the
// request's MSpace overrides and the recipients text. Logs the outcome in
// the SMS log; a log that cannot be written leaves the answer as it is.
TRouteAnswer SendViaMspace(TZarvikManager& manager, const Json& request, const Json& settings,
                           const std::string& recipients, const std::string& message);

// A GSM modem send: port override, the settings copy, recipients, message.
using TModemSender = std::function<TRouteAnswer(const std::string& port, const Json& settings,
                                                const std::string& recipients, const std::string& message)>;
// The answer while no modem sender is plugged in.
TRouteAnswer ModemNotAvailable();

// The three routes' operations on a parsed request body.
TRouteAnswer SendSms(TZarvikManager& manager, const Json& request, const TModemSender& modem);
TRouteAnswer SendMessage(TZarvikManager& manager, const Json& request);
TRouteAnswer RequestProvider(TZarvikManager& manager, const Json& request);

// POST /api/zarvik/sms/send, /api/zarvik/messaging/send and
// /api/zarvik/provider-request (suite stage, no lock, lenient body).
// `manager` must outlive the server. Without a modem sender a modem send
// answers ModemNotAvailable().
void RegisterMessaging(net::TRouter& router, TZarvikManager& manager, TModemSender modem = {});

}  // namespace apotrax::suite::messaging
