/*
 * Turns a request body into a message send or a support ticket, and answers with an HTTP status
 * and a JSON body. Both send operations check recipient and text first, then take a settings copy
 * and choose the channel or provider, a value in the request going ahead of the saved one. MSpace
 * sends from either route meet in SendViaMspace, which builds the call, judges the answer and logs
 * the outcome; other providers are handed to SendViaProvider. The manager lock is taken once to
 * copy the settings and again to rewrite the log, and the provider call runs between the two
 * without it.
 */
#include "suite/messaging/messaging.h"

#include <cstdio>
#include <exception>
#include <utility>

#include "base/text.h"
#include "platform/clock.h"
#include "suite/core/endpoints.h"
#include "suite/core/integrations.h"
#include "suite/core/routes.h"
#include "suite/core/uzarvik.h"
#include "suite/messaging/providers.h"
#include "suite/messaging/text.h"
#include "suite/support/support.h"
#include "zarvik_settings.h"

namespace apotrax::suite::messaging {
namespace {

// The trimmed text of a member, or `fallback` when it is absent or not text.
std::string TextOf(const Json& object, const char* key, const std::string& fallback = "") {
  // find() on a JSON value that is not an object gives end(), so a body of another kind reads as
  // having no members. A member that is blank text is returned as empty and does not take the
  // fallback.
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? base::Trim(found->get<std::string>()) : fallback;
}

// True for blank text too. Callers use it to tell "given but empty" from "not given", which TextOf
// alone cannot show.
bool HasText(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string();
}

// Invalid UTF-8, for instance in a quoted provider answer, is replaced; the default handler would
// throw while the answer is being written, after the message has gone out.
std::string JsonText(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

TRouteAnswer Refuse(int status, const std::string& message) {
  Json body = Json::object();
  body["ok"] = false;
  body["error"] = message;
  return {status, std::move(body)};
}

// A copy of the settings, read under the manager lock and used after it is
// released.
Json SettingsSnapshot(TZarvikManager& manager) {
  // The guard lives until the return value has been built, so the copy is complete before another
  // thread can change the settings.
  auto guard = manager.Lock();
  return LoadIntegrations(manager);
}

// A log that cannot be written never changes the answer of a send that has
// already happened; it is reported on stderr without any message content.
void LogQuietly(TZarvikManager& manager, const std::string& channel, const std::string& status,
                const std::string& summary, int recipients) {
  // Swallowing the failure is deliberate: if it reached the route, a message already delivered
  // would look failed and invite a second send.
  try {
    AppendSmsLog(manager, channel, status, summary, recipients);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "SMS log not written: %s\n", failure.what());
  }
}

// The recipients text as it stands in the address of a GET send: only
// digits, "+" and ",", which need no encoding in a path.
std::string AddressRecipients(const std::string& recipients) {
  // "+254 700, 0711-22" becomes "+254700,071122": the comma between numbers stays, while spaces
  // and dashes go.
  std::string kept;
  for (const char c : recipients)
    if ((c >= '0' && c <= '9') || c == '+' || c == ',') kept += c;
  return kept;
}

TOutboundRequest MspaceRequest(const std::string& method, const std::string& endpoint, const std::string& key,
                               const std::string& username, const std::string& sender, const std::string& recipients,
                               const std::string& message) {
  // This form has no body and no apikey header: the key and all other values are parts of the
  // path, so each one passes through UrlEncode or AddressRecipients.
  if (method == "GET") {
    return {.method = "GET",
            .url = endpoint + "/apikey=" + UrlEncode(key) + "/username=" + UrlEncode(username) + "/senderId=" +
                   UrlEncode(sender) + "/recipient=" + AddressRecipients(recipients) + "/message=" + UrlEncode(message),
            .body = "",
            .content_type = "",
            .accept = "application/json",
            .extra_headers = {}};
  }
  // POST_XML is a name used in the settings, not an HTTP method; the call itself is a POST.
  // Escaping keeps a "<" or "&" in the message from breaking the document.
  if (method == "POST_XML") {
    const std::string body = "<sms><username>" + XmlEscape(username) + "</username><senderId>" + XmlEscape(sender) +
                             "</senderId><recipient>" + XmlEscape(recipients) + "</recipient><message>" +
                             XmlEscape(message) + "</message></sms>";
    return {.method = "POST",
            .url = endpoint,
            .body = body,
            .content_type = "application/xml",
            .accept = "application/xml",
            .extra_headers = {"apikey: " + key}};
  }
  // Any method other than GET and POST_XML ends here, so an unknown setting still sends, as JSON.
  Json body = Json::object();
  body["username"] = username;
  body["senderId"] = sender;
  body["recipient"] = recipients;
  body["message"] = message;
  return {.method = "POST",
          .url = endpoint,
          .body = JsonText(body),
          .content_type = "application/json",
          .accept = "application/json",
          .extra_headers = {"apikey: " + key}};
}

}  // namespace

// Only the answer size is set; the remaining limits keep the defaults of TTransferLimits.
TTransferLimits ProviderLimits() {
  TTransferLimits limits;
  limits.max_answer_bytes = kProviderAnswerBytes;
  return limits;
}

void AppendSmsLog(TZarvikManager& manager, const std::string& channel, const std::string& status,
                  const std::string& summary, int recipients) {
  // The entry is built before the lock is taken, so the lock covers only the file work.
  const platform::TLocalTime now = platform::NowLocal();
  Json entry = Json::object();
  entry["createdAt"] =
      base::Format("%04d-%02d-%02d %02d:%02d:%02d", now.year, now.month, now.day, now.hour, now.minute, now.second);
  entry["channel"] = channel;
  entry["recipients"] = recipients;
  entry["status"] = status;
  if (summary.size() <= kSmsSummaryMaxBytes) {
    entry["summary"] = summary;
  } else {
    // Cut at the start of a UTF-8 character, never inside one.
    std::size_t cut = kSmsSummaryMaxBytes;
    while (cut > 0 && (static_cast<unsigned char>(summary[cut]) & 0xC0) == 0x80) --cut;
    // The byte at `cut` is the first one dropped. If byte 1024 is the second byte of a two-byte
    // character, `cut` moves back to 1023 and the whole character goes. The ellipsis is added
    // afterwards, so a stored summary can be three bytes over the limit.
    entry["summary"] = summary.substr(0, cut) + "\u2026";
  }

  // Load, change and save happen under one guard; if it were released in between, two sends
  // finishing together could each write back a list without the other's entry.
  auto guard = manager.Lock();
  Json log = manager.LoadJsonFile(kSmsLogFile, TJsonKind::kArray, Json::array());
  // Newest first, so the trimming below removes the oldest: a full log of 50 grows to 51 here and
  // loses its last entry. A file that already held more is brought down to the cap as well.
  log.insert(log.begin(), std::move(entry));
  while (log.size() > kSmsLogCap) log.erase(log.end() - 1);
  manager.SaveJsonFile(kSmsLogFile, log);
}

// Answers 422 when details are missing, 502 when the call failed, and 200 otherwise. A 200 is not
// yet a success: `ok` in the body is false when MSpace accepted none of the messages.
TRouteAnswer SendViaMspace(TZarvikManager& manager, const Json& request, const Json& settings,
                           const std::string& recipients, const std::string& message) {
  // A text in the request wins even when blank: an empty username sent along is refused below and
  // not replaced by the saved one.
  auto chosen = [&](const char* key) { return HasText(request, key) ? TextOf(request, key) : TextOf(settings, key); };
  const std::string key = chosen("mspaceApiKey");
  const std::string username = chosen("mspaceUsername");
  const std::string sender = chosen("mspaceSenderId");
  // Upper case lets "get" or "post_xml" match in MspaceRequest; a blank method means JSON.
  std::string method = base::UpperAscii(chosen("mspaceMethod"));
  if (method.empty()) method = "POST_JSON";
  // The endpoint comes from the settings alone; unlike the four values above, a request cannot
  // override it.
  const std::string endpoint = MspaceEndpoint(&settings);
  if (key.empty() || username.empty() || sender.empty())
    return Refuse(422, "Enter the MSpace username, API key and sender ID under Messages › Providers, SMS.");

  const TOutboundResult result =
      HttpRequest(MspaceRequest(method, endpoint, key, username, sender, recipients, message), ProviderLimits());
  // This must stand before the general failure test, because such a result also has `ok` false and
  // would otherwise be reported as a failed send. The log records one recipient, as the real count
  // was in the answer that could not be read.
  if (!result.ok && result.answer_too_long && result.http_status >= 200 && result.http_status < 300) {
    LogQuietly(manager, kMspaceChannel, "Sent (answer too long to read)",
               "MSpace accepted the request; its confirmation was too long to read", 1);
    Json body = Json::object();
    body["ok"] = true;
    body["channel"] = "mspace";
    body["answerTooLong"] = true;
    body["message"] = kAnswerTooLongMessage;
    return {200, std::move(body)};
  }
  // Covers both a call that did not complete and one MSpace answered with an error status. The log
  // gets a fixed hint instead of the provider's text.
  if (!result.ok || result.http_status >= 400) {
    LogQuietly(manager, kMspaceChannel, base::Format("Failed (HTTP %d)", result.http_status),
               "Check endpoint URL, lowercase apikey header, username & senderId.", 1);
    Json body = Json::object();
    body["ok"] = false;
    body["httpStatus"] = result.http_status;
    body["error"] = base::Format(
        "Could not send via MSpace (error %d). Check your Username, Secret Key, and Sender ID.", result.http_status);
    return {502, std::move(body)};
  }

  const Json parsed = ParseJsonText(result.response_body);
  // find() runs only on an object. A `message` that is plain text and not a list fails the array
  // test and is handled at the end of the method.
  const auto listed = parsed.is_object() ? parsed.find("message") : parsed.end();
  if (parsed.is_object() && listed != parsed.end() && listed->is_array()) {
    // The total counts every element, while only an object with the integer status 111 counts as
    // sent. Statuses 111, 111 and 105 give 2 of 3, `ok` true and three recipients in the log; an
    // empty list gives 0 of 0 and is logged as rejected.
    const int total = static_cast<int>(listed->size());
    int sent = 0;
    for (const Json& element : *listed) {
      if (!element.is_object()) continue;
      const auto status = element.find("status");
      if (status != element.end() && status->is_number_integer() && status->get<long long>() == 111) ++sent;
    }
    LogQuietly(manager, kMspaceChannel, sent >= 1 ? "Sent (111)" : "Rejected",
               base::Format("%d/%d message(s) accepted by MSpace v2", sent, total), total);
    Json body = Json::object();
    body["ok"] = sent >= 1;
    body["channel"] = "mspace";
    body["sentCount"] = sent;
    body["totalCount"] = total;
    body["mspaceResponse"] = parsed;
    body["message"] =
        base::Format("MSpace Bulk SMS v2 dispatched: %d/%d recipient(s) confirmed (status 111).", sent, total);
    return {200, std::move(body)};
  }

  // A good HTTP status without a list, as with an XML answer, is taken as sent. With no count to
  // go by, one recipient is logged, and the start of the answer is passed on for the user to read.
  LogQuietly(manager, kMspaceChannel, "Dispatched", "MSpace response received", 1);
  Json body = Json::object();
  body["ok"] = true;
  body["channel"] = "mspace";
  body["message"] = "Message sent via MSpace.";
  body["raw"] = FirstCharacters(result.response_body, 240);
  return {200, std::move(body)};
}

TRouteAnswer ModemNotAvailable() {
  Json body = Json::object();
  body["ok"] = false;
  body["channel"] = "modem";
  body["error"] = "Sending SMS through a GSM modem is not available on this computer yet. Choose MSpace instead.";
  return {502, std::move(body)};
}

// Bulk send by MSpace or modem. Any channel other than "modem" goes through MSpace, so an unknown
// name is not refused here as it is in SendMessage.
TRouteAnswer SendSms(TZarvikManager& manager, const Json& request, const TModemSender& modem) {
  // The mere presence of `recipient` decides: `recipients` is not consulted once the first name is
  // there, even if its value is not text.
  const std::string recipient =
      request.contains("recipient") ? TextOf(request, "recipient") : TextOf(request, "recipients");
  const std::string message = TextOf(request, "message");
  const std::string port = TextOf(request, "modemPort");
  if (recipient.empty() || message.empty())
    return Refuse(422, "Recipient phone number(s) and SMS message text are required.");

  const Json settings = SettingsSnapshot(manager);
  const std::string channel = base::LowerAscii(
      HasText(request, "channel") ? TextOf(request, "channel") : TextOf(settings, "defaultSmsChannel", "mspace"));
  // An empty std::function tests false, which is how a missing modem sender is noticed; calling it
  // would throw. The port goes separately, since it comes from the request and not from the
  // settings.
  if (channel == "modem") return modem ? modem(port, settings, recipient, message) : ModemNotAvailable();
  return SendViaMspace(manager, request, settings, recipient, message);
}

// One message over a chosen channel. Only the MSpace branch logs its outcome here; SendViaProvider
// writes no log entry.
TRouteAnswer SendMessage(TZarvikManager& manager, const Json& request) {
  const std::string channel = base::LowerAscii(TextOf(request, "channel", "sms"));
  TOutgoingMessage outgoing{.recipient = TextOf(request, "recipient"),
                            .subject = TextOf(request, "subject", manager.AppName() + " Notification"),
                            .message = TextOf(request, "message")};
  if (outgoing.recipient.empty() || outgoing.message.empty()) return Refuse(422, "Enter recipient and message first.");

  const Json settings = SettingsSnapshot(manager);
  // Each branch below fills these five for its channel, so that provider choice and configuration
  // lookup are written once. A new channel must set all of them.
  TChannel kind = TChannel::kSms;
  const char* provider_key = "";
  const char* default_provider = "";
  const char* config_key = "";
  const char* missing_config = "";
  if (channel == "sms") {
    kind = TChannel::kSms;
    provider_key = "smsProvider";
    default_provider = "mspace";
    config_key = "smsProviderConfig";
    missing_config =
        "SMS is not set up: choose the SMS provider and enter its details under Messages › Providers, SMS.";
  } else if (channel == "email") {
    kind = TChannel::kEmail;
    provider_key = "emailProvider";
    default_provider = "resend";
    config_key = "emailProviderConfig";
    missing_config =
        "E-mail is not set up: choose the e-mail provider and enter its details under Messages › Providers, E-mail.";
  } else if (channel == "whatsapp") {
    kind = TChannel::kWhatsapp;
    provider_key = "waProvider";
    default_provider = "direct_wa";
    config_key = "waProviderConfig";
    missing_config =
        "WhatsApp is not set up: choose the WhatsApp provider and enter its details under Messages › Providers, "
        "WhatsApp.";
  } else {
    return Refuse(422, "Unknown messaging channel.");
  }
  // Lower case is needed because the provider names are compared exactly, here and in the builders
  // behind SendViaProvider.
  const std::string provider = base::LowerAscii(
      HasText(request, "provider") ? TextOf(request, "provider") : TextOf(settings, provider_key, default_provider));

  // MSpace leaves before the configuration check because it reads its own members, such as
  // mspaceApiKey, directly from the settings and not from smsProviderConfig.
  if (kind == TChannel::kSms && provider == "mspace")
    return SendViaMspace(manager, request, settings, outgoing.recipient, outgoing.message);
  // Nothing is sent from here: the directWa flag tells the caller that WhatsApp is to be opened
  // for the user, so no configuration is needed either.
  if (kind == TChannel::kWhatsapp && provider == "direct_wa") {
    Json body = Json::object();
    body["ok"] = true;
    body["directWa"] = true;
    body["message"] = "Opening WhatsApp directly.";
    return {200, std::move(body)};
  }
  const auto config = settings.find(config_key);
  if (config == settings.end() || !config->is_object()) return Refuse(422, missing_config);
  return SendViaProvider(kind, provider, *config, outgoing, manager.AppName());
}

TRouteAnswer RequestProvider(TZarvikManager& manager, const Json& request) {
  const std::string channel = TextOf(request, "channel", "SMS");
  const std::string provider = TextOf(request, "providerName");
  const std::string country = TextOf(request, "country");
  const std::string contact = TextOf(request, "contact");
  const std::string notes = TextOf(request, "notes");
  if (provider.empty()) return Refuse(422, "Enter the provider name you would like us to add.");

  const std::string business = TextOf(request, "businessName");
  Json ticket = Json::object();
  ticket["name"] = business.empty() ? manager.AppName() + " User" : business;
  ticket["phone"] = contact;
  // The contact is a single field that may hold a phone number or an e-mail address. It always
  // goes in as the phone, and as the e-mail only when it contains "@"; otherwise a fixed address
  // fills that member.
  ticket["email"] = contact.find('@') != std::string::npos ? contact : std::string(settings::kProviderRequestEmail);
  // Channel SMS, provider Foo and country Kenya give "[PROVIDER REQUEST] SMS: Foo (Kenya)";
  // without a country the brackets are left out.
  ticket["subject"] = "[PROVIDER REQUEST] " + channel + ": " + provider + (country.empty() ? "" : " (" + country + ")");
  ticket["message"] = "Channel: " + channel + " | Provider: " + provider + " | Region: " + country +
                      " | Contact: " + contact + " | Notes: " + notes;
  // The status is 200 whatever became of the ticket; the outcome is in the body SubmitTicket
  // returns.
  return {200, support::SubmitTicket(manager, ticket)};
}

void RegisterMessaging(net::TRouter& router, TZarvikManager& manager, TModemSender modem) {
  // Captures nothing and is copied into each handler, because this local is gone by the time a
  // request arrives.
  auto answer = [](const TRouteAnswer& result, net::THttpResponse& response) {
    net::SendJSON(JsonText(result.body), result.status, response);
  };
  // No lock policy is set because a provider call can take long; the operations take the manager
  // lock themselves for the short parts that need it. The modem sender is moved into this handler,
  // its only user.
  router.Add(
      {"POST", "/api/zarvik/sms/send", net::TStage::kSuite, net::TLockPolicy::kNone,
       [&manager, answer, modem = std::move(modem)](const net::THttpRequest& request, net::THttpResponse& response) {
         answer(SendSms(manager, ParseSuiteBody(request.body), modem), response);
       },
       /*max_body_bytes=*/0, net::TPermission::kCreateOrEdit});
  router.Add({"POST", "/api/zarvik/messaging/send", net::TStage::kSuite, net::TLockPolicy::kNone,
              [&manager, answer](const net::THttpRequest& request, net::THttpResponse& response) {
                answer(SendMessage(manager, ParseSuiteBody(request.body)), response);
              },
              /*max_body_bytes=*/0, net::TPermission::kCreateOrEdit});
  router.Add({"POST", "/api/zarvik/provider-request", net::TStage::kSuite, net::TLockPolicy::kNone,
              [&manager, answer](const net::THttpRequest& request, net::THttpResponse& response) {
                answer(RequestProvider(manager, ParseSuiteBody(request.body)), response);
              },
              /*max_body_bytes=*/0, net::TPermission::kCreateOrEdit});
}

}  // namespace apotrax::suite::messaging
