#include "suite/support/support.h"

#include <algorithm>
#include <cstddef>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "platform/clock.h"
#include "suite/core/endpoints.h"
#include "suite/core/identity.h"
#include "suite/core/routes.h"
#include "suite/core/uzarvik.h"
#include "suite/outbound/http_client.h"
#include "zarvik_settings.h"

namespace apotrax::suite::support {
namespace {

std::string MemberText(const Json& object, const char* key, const std::string& fallback) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : fallback;
}

std::string TrimmedText(const Json& object, const char* key) {
  return base::Trim(MemberText(object, key, ""));
}

std::string JsonText(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The five members every message to the maker starts with.
Json IdentityPayload(const TZarvikManager& manager) {
  Json payload = Json::object();
  payload["app_slug"] = manager.AppSlug();
  payload["app_name"] = manager.AppName();
  payload["app_version"] = kSuiteVersion;
  payload["os"] = PlatformTag();
  payload["machine_id"] = manager.MachineId();
  return payload;
}

// 128 random bits: unique among the tickets of this installation without
// any counter that would have to survive a restart or a restored backup.
std::string NewLocalId() {
  std::random_device random;
  std::string id = "L-";
  for (int i = 0; i < 4; ++i) id += base::Format("%08x", static_cast<unsigned>(random()));
  return id;
}

std::string LocalIdOf(const Json& ticket) {
  return MemberText(ticket, "localId", "");
}

bool IsSynced(const Json& ticket) {
  const auto found = ticket.find("synced");
  return found != ticket.end() && found->is_boolean() && found->get<bool>();
}

TOutboundResult PostToService(const char* path, const Json& payload, const TTransferLimits& limits) {
  return HttpRequest({.method = "POST",
                      .url = ApiBase() + path,
                      .body = JsonText(payload),
                      .content_type = "application/json",
                      .accept = "application/json",
                      .extra_headers = {}},
                     limits);
}

// An answer arrived and its status says the service accepted the request.
bool Accepted(const TOutboundResult& answer) {
  return answer.ok && answer.http_status > 0 && answer.http_status < 400;
}

Json Refusal(const char* message) {
  Json answer = Json::object();
  answer["ok"] = false;
  answer["error"] = message;
  return answer;
}

void SendSuiteJson(const Json& value, net::THttpResponse& response) {
  net::SendJSON(JsonText(value), 200, response);
}

bool IsDelivered(const Json& ticket) {
  if (!ticket.is_object()) return true;  // not a ticket: nothing waits on it
  const auto synced = ticket.find("synced");
  return synced != ticket.end() && synced->is_boolean() && synced->get<bool>();
}

std::size_t CountUndelivered(const Json& tickets) {
  std::size_t waiting = 0;
  for (const Json& ticket : tickets)
    if (!IsDelivered(ticket)) ++waiting;
  return waiting;
}

}  // namespace

Json SubmitTicket(TZarvikManager& manager, const Json& request) {
  const std::string name = TrimmedText(request, "name");
  const std::string email = TrimmedText(request, "email");
  const std::string phone = TrimmedText(request, "phone");
  std::string subject = TrimmedText(request, "subject");
  const std::string message = TrimmedText(request, "message");
  if (name.empty() || message.empty()) return Refusal(kNameAndMessageRequired);
  if (email.empty() && phone.empty()) return Refusal(kContactRequired);
  if (std::max({name.size(), email.size(), phone.size(), subject.size()}) > kMaxTicketFieldBytes ||
      message.size() > kMaxTicketMessageBytes)
    return Refusal(kTicketTooLong);
  {
    auto guard = manager.Lock();
    const Json tickets = manager.LoadJsonFile(kTicketsFile, TJsonKind::kArray, Json::array());
    if (CountUndelivered(tickets) >= kMaxStoredTickets) return Refusal(kTooManyWaiting);
  }
  if (subject.empty()) subject = manager.AppName() + " In-App Support Request";

  Json payload = IdentityPayload(manager);
  payload["name"] = name;
  payload["email"] = email;
  payload["phone"] = phone;
  payload["subject"] = subject;
  payload["message"] = message;

  const platform::TLocalTime now = platform::NowLocal();
  std::string ticket_ref = base::Format("TCK-LOCAL-%02d%02d%02d", now.hour, now.minute, now.second);
  // Outside the manager lock: the call may take the whole time limit.
  const TOutboundResult answer = PostToService(kTicketPath, payload, {});
  bool synced = false;
  if (Accepted(answer)) {
    const Json parsed = ParseJsonText(answer.response_body);
    const auto ok = parsed.is_object() ? parsed.find("ok") : parsed.end();
    if (parsed.is_object() && ok != parsed.end() && ok->is_boolean() && ok->get<bool>()) {
      synced = true;
      const std::string remote_ref = TrimmedText(parsed, "ticket_ref");
      if (!remote_ref.empty()) ticket_ref = remote_ref;
    }
  }

  Json stored = payload;
  stored["ticketRef"] = ticket_ref;
  stored["synced"] = synced;
  stored["createdAt"] = base::Format("%04d-%02d-%02d %02d:%02d", now.year, now.month, now.day, now.hour, now.minute);
  stored["localId"] = NewLocalId();
  {
    auto guard = manager.Lock();
    Json tickets = manager.LoadJsonFile(kTicketsFile, TJsonKind::kArray, Json::array());
    tickets.insert(tickets.begin(), std::move(stored));
    // The oldest delivered tickets make room; undelivered ones wait to be sent.
    for (std::size_t i = tickets.size(); i-- > 0 && tickets.size() > kMaxStoredTickets;) {
      if (IsDelivered(tickets[i])) tickets.erase(tickets.begin() + static_cast<std::ptrdiff_t>(i));
    }
    manager.SaveJsonFile(kTicketsFile, tickets);
  }

  Json result = Json::object();
  result["ok"] = true;
  result["synced"] = synced;
  result["ticketRef"] = ticket_ref;
  return result;
}

void ResyncTickets(TZarvikManager& manager, const jobs::TCancelToken& stop) {
  // Copies of the undelivered tickets, each with a local id no other ticket
  // has. A ticket from a file written before local ids existed (or one whose
  // id repeats, as in a hand-merged file) is given one first.
  std::vector<Json> pending;
  {
    auto guard = manager.Lock();
    Json tickets = manager.LoadJsonFile(kTicketsFile, TJsonKind::kArray, Json::array());
    std::set<std::string> seen;
    bool named = false;
    for (Json& ticket : tickets) {
      if (!ticket.is_object()) continue;
      std::string id = LocalIdOf(ticket);
      if (id.empty() || seen.count(id) != 0) {
        id = NewLocalId();
        ticket["localId"] = id;
        named = true;
      }
      seen.insert(id);
      if (!IsSynced(ticket)) pending.push_back(ticket);
    }
    if (named) manager.SaveJsonFile(kTicketsFile, tickets);
  }
  if (pending.empty()) return;

  TTransferLimits limits;
  limits.stop_requested = [&stop] { return stop.stop_requested(); };
  std::set<std::string> delivered;
  for (const Json& ticket : pending) {
    if (stop.stop_requested()) break;
    // The service gets the stored ticket as designed; the local id is ours.
    Json sent = ticket;
    sent.erase("localId");
    const TOutboundResult answer = PostToService(kTicketPath, sent, limits);
    if (Accepted(answer) && !answer.response_body.empty()) delivered.insert(LocalIdOf(ticket));
    // No answer at all: the service is out of reach, and every further
    // ticket would wait out the same time limit and hold up the rest of the
    // pass. They are tried again at the next pass.
    if (!answer.ok) break;
  }
  if (delivered.empty()) return;

  // Merged into the file as it is now: tickets stored while the calls ran
  // stay, and only the tickets that were sent are marked.
  auto guard = manager.Lock();
  Json tickets = manager.LoadJsonFile(kTicketsFile, TJsonKind::kArray, Json::array());
  bool changed = false;
  for (Json& ticket : tickets) {
    if (!ticket.is_object() || IsSynced(ticket) || delivered.count(LocalIdOf(ticket)) == 0) continue;
    ticket["synced"] = true;
    changed = true;
  }
  if (changed) manager.SaveJsonFile(kTicketsFile, tickets);
}

Json SendErrorReport(TZarvikManager& manager, const Json& request) {
  Json payload = IdentityPayload(manager);
  payload["section"] = base::Trim(MemberText(request, "section", "workspace"));
  payload["error_message"] = base::Trim(MemberText(request, "error_message", "Unexpected display issue"));
  payload["error_stack"] = TrimmedText(request, "error_stack");
  payload["url"] = TrimmedText(request, "url");
  payload["user_agent"] = TrimmedText(request, "user_agent");

  const TOutboundResult answer = PostToService(kErrorReportPath, payload, {});
  const bool sent = Accepted(answer) && !answer.response_body.empty();
  const std::string contact = settings::kVendorSupportEmail;
  Json result = Json::object();
  result["ok"] = true;
  result["sent"] = sent;
  result["message"] =
      sent ? std::string("Thank you. The ") + settings::kVendorCompany + " team has been notified at " + contact + "."
           : "The support service cannot be reached right now. This error will be reported to " + contact +
                 " once this computer is back online.";
  return result;
}

void RegisterSupport(net::TRouter& router, TZarvikManager& manager) {
  router.Add({"POST", "/api/zarvik/support-ticket", net::TStage::kSuite, net::TLockPolicy::kNone,
              [&manager](const net::THttpRequest& request, net::THttpResponse& response) {
                SendSuiteJson(SubmitTicket(manager, ParseSuiteBody(request.body)), response);
              },
              /*max_body_bytes=*/0, net::TPermission::kCreateOrEdit});
  router.Add({"POST", "/api/zarvik/error-report", net::TStage::kSuite, net::TLockPolicy::kNone,
              [&manager](const net::THttpRequest& request, net::THttpResponse& response) {
                SendSuiteJson(SendErrorReport(manager, ParseSuiteBody(request.body)), response);
              },
              /*max_body_bytes=*/0, net::TPermission::kPublic});
  manager.SetBackgroundStep(TBackgroundStep::kResyncTickets,
                            [&manager](const jobs::TCancelToken& stop) { ResyncTickets(manager, stop); });
}

}  // namespace apotrax::suite::support
