#include "suite/business/business.h"

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "base/text.h"
#include "platform/clock.h"
#include "platform/private_files.h"
#include "suite/core/identity.h"
#include "suite/core/routes.h"
#include "suite/core/uzarvik.h"

namespace apotrax::suite::business {
namespace {

// A member's text when it is a JSON string, else empty text.
std::string TextOf(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::string TrimmedOf(const Json& object, const char* key) {
  return base::Trim(TextOf(object, key));
}

// The folder may have been removed while the engine ran (a user tidying up);
// the save puts it back rather than failing.
void SaveFile(TZarvikManager& manager, const char* name, const Json& value) {
  platform::CreatePrivateFolders(manager.DataFolder());
  manager.SaveJsonFile(name, value);
}

// "CUST-yyyymmddhhnnsszzz": the save time to the millisecond. The
// milliseconds come from the system clock, the rest from the engine's clock.
// Two saves in the same millisecond would get the same id and the second
// would replace the first, so an id already in the list is moved on by one
// millisecond until it is free.
std::string NewCustomerId(const Json& list) {
  const platform::TLocalTime now = platform::NowLocal();
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const int millis =
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count() % 1000);
  const std::string stamp =
      base::Format("%04d%02d%02d%02d%02d%02d", now.year, now.month, now.day, now.hour, now.minute, now.second);
  std::set<std::string> taken;
  for (const Json& entry : list) {
    if (entry.is_object()) taken.insert(TextOf(entry, "id"));
  }
  std::uint64_t number = std::stoull(stamp) * 1000 + static_cast<std::uint64_t>(millis);
  std::string id = "CUST-" + std::to_string(number);
  while (taken.count(id) != 0) id = "CUST-" + std::to_string(++number);
  return id;
}

Json CustomersAnswer(const Json& list) {
  Json answer = Json::object();
  answer["ok"] = true;
  answer["customers"] = list;
  return answer;
}

TCustomersAnswer Refused(const char* message) {
  Json refusal = Json::object();
  refusal["ok"] = false;
  refusal["error"] = message;
  return {422, refusal};
}

void SendSuiteJson(const Json& value, int status, net::THttpResponse& response) {
  net::SendJSON(value.dump(-1, ' ', false, Json::error_handler_t::replace), status, response);
}

void AddRoute(net::TRouter& router, const char* method, const char* path, net::TPermission permission,
              net::TRouteHandler handler) {
  router.Add({method, path, net::TStage::kSuite, net::TLockPolicy::kNone, std::move(handler), 0, permission});
}

}  // namespace

Json LoadBusinessProfile(TZarvikManager& manager) {
  return manager.LoadJsonFile(kBusinessFile, TJsonKind::kObject, Json::object());
}

Json LoadCustomers(TZarvikManager& manager) {
  return manager.LoadJsonFile(kCustomersFile, TJsonKind::kArray, Json::array());
}

TCustomersAnswer SaveBusinessProfile(TZarvikManager& manager, const Json& request) {
  auto guard = manager.Lock();
  Json profile = LoadBusinessProfile(manager);
  for (const auto& [key, value] : request.items()) {
    const std::string text = base::Trim(value.is_string() ? value.get<std::string>() : std::string());
    if (key.size() > kMaxProfileNameBytes || text.size() > kMaxFieldBytes) return Refused(kProfileTooLarge);
    // ordered_json keeps an existing member where it is and appends a new one.
    profile[key] = text;
  }
  if (profile.size() > kMaxProfileMembers) return Refused(kProfileTooLarge);
  SaveFile(manager, kBusinessFile, profile);
  Json answer = Json::object();
  answer["ok"] = true;
  answer["profile"] = profile;
  answer["message"] = kProfileSavedMessage;
  return {200, answer};
}

Json LoadOutletProfile(TZarvikManager& manager, const TOutletLink& link) {
  Json profile;
  {
    auto guard = manager.Lock();
    profile = LoadBusinessProfile(manager);
  }
  if (!link.read) return profile;
  // Read outside the manager lock: the link takes the pharmacy lock.
  const Json outlet = link.read();
  bool differs = false;
  for (const char* key : kOutletMembers) {
    const std::string value = TextOf(outlet, key);
    if (TextOf(profile, key) != value && !(value.empty() && !profile.contains(key))) differs = true;
  }
  if (!differs) return profile;
  auto guard = manager.Lock();
  // Read again: a save may have come in meanwhile; only the outlet members change.
  profile = LoadBusinessProfile(manager);
  for (const char* key : kOutletMembers) {
    const std::string value = TextOf(outlet, key);
    if (!value.empty() || profile.contains(key)) profile[key] = value;
  }
  SaveFile(manager, kBusinessFile, profile);
  return profile;
}

TCustomersAnswer SaveCustomer(TZarvikManager& manager, const Json& request) {
  const std::string name = TrimmedOf(request, "name");
  if (name.empty()) return Refused(kCustomerNameRequired);
  for (const char* key : {"id", "name", "phone", "email", "kraPin", "address", "nfcTag", "notes"}) {
    if (TrimmedOf(request, key).size() > kMaxFieldBytes) return Refused(kCustomerTooLong);
  }

  auto guard = manager.Lock();
  const Json loaded = LoadCustomers(manager);
  std::string id = TrimmedOf(request, "id");
  if (id.empty()) id = NewCustomerId(loaded);

  Json customer = Json::object();
  customer["id"] = id;
  customer["name"] = name;
  customer["phone"] = TrimmedOf(request, "phone");
  customer["email"] = TrimmedOf(request, "email");
  customer["kraPin"] = base::UpperAscii(TrimmedOf(request, "kraPin"));
  customer["address"] = TrimmedOf(request, "address");
  customer["nfcTag"] = base::UpperAscii(TrimmedOf(request, "nfcTag"));
  customer["notes"] = TrimmedOf(request, "notes");
  customer["updatedAt"] = platform::NowIsoSeconds();

  const std::string phone = customer["phone"].get<std::string>();
  const std::string lower_name = base::LowerAscii(name);
  Json list = Json::array();
  list.push_back(customer);
  for (const Json& entry : loaded) {
    if (!entry.is_object()) continue;
    const bool same_id = TextOf(entry, "id") == id;
    const bool same_person = base::LowerAscii(TextOf(entry, "name")) == lower_name && TextOf(entry, "phone") == phone;
    if (same_id || same_person) continue;
    list.push_back(entry);
  }
  // Replacing a customer never counts against the limit; only a new one can.
  if (list.size() > kMaxCustomers && list.size() > loaded.size()) return Refused(kCustomersFull);
  SaveFile(manager, kCustomersFile, list);

  Json answer = Json::object();
  answer["ok"] = true;
  answer["customer"] = customer;
  answer["customers"] = list;
  answer["message"] = kCustomerSavedMessage;
  return {200, answer};
}

Json DeleteCustomer(TZarvikManager& manager, const std::string& id) {
  const std::string wanted = base::Trim(id);
  auto guard = manager.Lock();
  const Json loaded = LoadCustomers(manager);
  Json list = Json::array();
  for (const Json& entry : loaded) {
    if (entry.is_object() && TextOf(entry, "id") != wanted) list.push_back(entry);
  }
  SaveFile(manager, kCustomersFile, list);
  return CustomersAnswer(list);
}

void RegisterBusiness(net::TRouter& router, TZarvikManager& manager, TOutletLink link) {
  AddRoute(router, "GET", "/api/zarvik/business-profile", net::TPermission::kRead,
           [&manager, link](const net::THttpRequest&, net::THttpResponse& response) {
             Json answer = Json::object();
             answer["ok"] = true;
             answer["profile"] = LoadOutletProfile(manager, link);
             SendSuiteJson(answer, 200, response);
           });
  AddRoute(router, "POST", "/api/zarvik/business-profile", net::TPermission::kSettings,
           [&manager, link](const net::THttpRequest& request, net::THttpResponse& response) {
             const Json body = ParseSuiteBody(request.body);
             // The file first takes what the settings hold now, so members this
             // save does not name are not written back over newer settings.
             if (link.read) LoadOutletProfile(manager, link);
             TCustomersAnswer answer = SaveBusinessProfile(manager, body);
             if (answer.status == 200 && link.write) {
               // The settings take every outlet member the profile now holds,
               // so a save naming only some of them keeps the others.
               Json outlet = Json::object();
               for (const char* key : kOutletMembers) outlet[key] = TextOf(answer.body["profile"], key);
               link.write(outlet);
               answer.body["profile"] = LoadOutletProfile(manager, link);
             }
             SendSuiteJson(answer.body, answer.status, response);
           });
  AddRoute(router, "GET", "/api/zarvik/customers", net::TPermission::kRead,
           [&manager](const net::THttpRequest&, net::THttpResponse& response) {
             auto guard = manager.Lock();
             SendSuiteJson(CustomersAnswer(LoadCustomers(manager)), 200, response);
           });
  // The id comes from the query first (raw, as the pages send it), then
  // from the body.
  const auto delete_id = [](const net::THttpRequest& request, const Json& body) {
    std::string id = base::Trim(QueryParam(request.query, "id"));
    if (id.empty()) id = TrimmedOf(body, "id");
    return id;
  };
  AddRoute(router, "DELETE", "/api/zarvik/customers", net::TPermission::kDelete,
           [&manager, delete_id](const net::THttpRequest& request, net::THttpResponse& response) {
             SendSuiteJson(DeleteCustomer(manager, delete_id(request, Json::object())), 200, response);
           });
  AddRoute(router, "POST", "/api/zarvik/customers", net::TPermission::kCreateOrEdit,
           [&manager, &router, delete_id](const net::THttpRequest& request, net::THttpResponse& response) {
             const Json body = ParseSuiteBody(request.body);
             if (base::LowerAscii(TextOf(body, "action")) == "delete") {
               // The same right as the DELETE method: a role that may add
               // customers may not remove them by another verb.
               if (!router.Allows(request, net::TPermission::kDelete)) {
                 Json refusal = Json::object();
                 refusal["ok"] = false;
                 refusal["rbacDenied"] = true;
                 refusal["error"] = kDeleteDenied;
                 SendSuiteJson(refusal, 403, response);
                 return;
               }
               SendSuiteJson(DeleteCustomer(manager, delete_id(request, body)), 200, response);
               return;
             }
             const TCustomersAnswer answer = SaveCustomer(manager, body);
             SendSuiteJson(answer.body, answer.status, response);
           });
}

}  // namespace apotrax::suite::business
