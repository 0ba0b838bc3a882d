#pragma once
// The business profile and the customer list: two small records of the suite
// shell kept outside the pharmacy store, each in one data file.
//
//   data/zarvik_business.json   one object of text members, whatever names the
//                               pages post, in the order first added
//   data/zarvik_customers.json  an array of customers, the most recently saved
//                               first
//
// Every operation runs from its load to the end of its answer under the
// manager lock, so two saves never lose one another's change, and every save
// is the manager's atomic save (a process killed during it leaves the old
// file or the new one). A file that cannot be used reads as empty; the
// manager keeps a copy of it aside before anything replaces it.
#include <cstddef>
#include <functional>
#include <string>

#include "net/router.h"
#include "suite/core/data_files.h"

namespace apotrax::suite {
class TZarvikManager;
}

namespace apotrax::suite::business {

inline constexpr const char* kProfileSavedMessage = "Business details & Tax PIN saved.";
inline constexpr const char* kCustomerSavedMessage = "Customer saved for instant recall!";
inline constexpr const char* kCustomerNameRequired = "Enter customer name.";

// Limits far beyond a real shop's records, so one request can never make a
// file that slows every save under the manager lock.
inline constexpr std::size_t kMaxCustomers = 20000;
inline constexpr std::size_t kMaxFieldBytes = 4096;  // each customer and profile text
inline constexpr std::size_t kMaxProfileMembers = 200;
inline constexpr std::size_t kMaxProfileNameBytes = 128;
inline constexpr const char* kCustomerTooLong =
    "Each customer detail can be at most 4 KB of text. Shorten it and save again.";
inline constexpr const char* kCustomersFull =
    "The customer list is full (20,000 customers). Remove customers you no longer need, then save again.";
inline constexpr const char* kDeleteDenied = "This action is restricted by your administrator.";
inline constexpr const char* kProfileTooLarge =
    "Business details are too long: at most 200 fields, names up to 128 characters and values up to 4 KB each.";

// The stored profile; an empty object when there is none.
Json LoadBusinessProfile(TZarvikManager& manager);
// The stored customer list; an empty array when there is none.
Json LoadCustomers(TZarvikManager& manager);

// Sets every member the request names to its trimmed text (a member that is
// not a JSON string becomes empty text); members it does not name are kept,
// new ones are appended. Answers {"ok":true,"profile":...,"message":...},
// or 422 kProfileTooLarge (nothing written) past the profile limits.
// Throws base::TFailure when the file cannot be written.
struct TCustomersAnswer {
  int status = 200;
  Json body;
};
TCustomersAnswer SaveBusinessProfile(TZarvikManager& manager, const Json& request);

// Saves one customer from "id", "name", "phone", "email", "kraPin",
// "address", "nfcTag", "notes" (texts, trimmed; kraPin and nfcTag upper-cased
// in ASCII). Without an id the customer gets "CUST-" and the save time to the
// millisecond. The saved customer goes first and replaces any entry with the
// same id, or with the same name (ASCII case ignored) and exactly the same
// phone. A blank name answers 422 "Enter customer name.", a text over
// kMaxFieldBytes 422 kCustomerTooLong, and a new customer past kMaxCustomers
// 422 kCustomersFull; none of them writes anything.
TCustomersAnswer SaveCustomer(TZarvikManager& manager, const Json& request);
// Removes the customer with that id (trimmed); an id that matches nothing
// removes nothing. Answers {"ok":true,"customers":...}.
Json DeleteCustomer(TZarvikManager& manager, const std::string& id);

// The outlet's identity has one home, the outlet settings of the store; the
// profile's outlet members (kOutletMembers) mirror it. The link reads them
// from there and writes them there; the program wires it to the store, under
// the pharmacy lock, which is never taken while the manager lock is held.
inline constexpr const char* kOutletMembers[] = {"businessName", "address", "phone", "email", "ppbRegNo", "kraPin"};
struct TOutletLink {
  // The outlet members as the settings hold them (an object of texts).
  std::function<Json()> read;
  // Stores the outlet members of a saved profile in the settings.
  std::function<void(const Json& members)> write;
};

// The stored profile with its outlet members as the settings hold them.
// When they differ from the file, the file is brought in step (so the suite
// info and team sync see the same values). Without a link: the stored file.
Json LoadOutletProfile(TZarvikManager& manager, const TOutletLink& link);

// GET and POST /api/zarvik/business-profile; GET, POST and DELETE
// /api/zarvik/customers (a POST whose "action" is "delete", in any case,
// deletes, and needs delete rights as DELETE does). Suite stage, no pharmacy lock, lenient bodies. `manager` must
// outlive the server.
// A POST stores the profile, then writes its outlet members through `link`
// and answers the profile as LoadOutletProfile reads it.
void RegisterBusiness(net::TRouter& router, TZarvikManager& manager, TOutletLink link = {});

}  // namespace apotrax::suite::business
