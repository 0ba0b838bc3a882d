/*
 * Connects the suite's business profile to the outlet settings in the store. The link carries two
 * functions: one turns the stored settings into a JSON object, the other writes such an object
 * back, and both take the pharmacy lock around their store calls.
 */
#include "app/outlet_link.h"

#include <string>

#include "store/settings.h"

namespace apotrax::app {
namespace {

// A member that is absent or not a string yields empty text.
std::string TextOf(const suite::Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

suite::business::TOutletLink MakeOutletLink(store::TApotraxDB& store, std::mutex& pharmacy_lock) {
  suite::business::TOutletLink link;
  link.read = [&store, &pharmacy_lock] {
    store::TPharmacySettings settings;
    {
      // Held only for the load; the JSON is built afterwards from the local copy.
      std::lock_guard<std::mutex> guard(pharmacy_lock);
      store::LoadSettings(store, settings);
    }
    const store::TOutletContact contact = store::OutletContactOf(settings);
    suite::Json members = suite::Json::object();
    members["businessName"] = contact.name;
    members["address"] = contact.address;
    members["phone"] = contact.phone;
    members["email"] = contact.email;
    members["ppbRegNo"] = contact.ppb_reg_no;
    members["kraPin"] = contact.kra_pin;
    return members;
  };
  link.write = [&store, &pharmacy_lock](const suite::Json& members) {
    store::TOutletContact contact;
    contact.name = TextOf(members, "businessName");
    contact.address = TextOf(members, "address");
    contact.phone = TextOf(members, "phone");
    contact.email = TextOf(members, "email");
    contact.ppb_reg_no = TextOf(members, "ppbRegNo");
    contact.kra_pin = TextOf(members, "kraPin");
    // One hold covers load, change and save, so no other holder of the lock can alter the settings
    // in between and have its change overwritten.
    std::lock_guard<std::mutex> guard(pharmacy_lock);
    store::TPharmacySettings settings;
    store::LoadSettings(store, settings);
    store::ApplyOutletContact(contact, settings);
    // The name is never emptied and the other rules hold for the stored row,
    // so only a database failure (thrown) can stop this save.
    store::SaveSettings(store, settings);
  };
  return link;
}

}  // namespace apotrax::app
