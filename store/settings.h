#pragma once
// Outlet settings: the one settings row, the five outlet presets.
#include <cstdint>
#include <string>

#include "base/result.h"

namespace apotrax::store {

class TApotraxDB;

struct TPharmacySettings {
  std::string outlet_name;
  std::string outlet_type;
  std::string tagline;
  std::string address_line;
  std::string phone_email;
  std::string license_pin_info;
  std::string till_paybill_info;
  std::int32_t expiry_warn_days = 0;
  std::string receipt_footer;
  std::string logo_data_uri;
  std::string brand_color;
  std::string item_singular;
  std::string item_plural;
  std::string client_singular;
  std::string prescriber_label;
  std::string license_label;
  std::string sign1_title;
  std::string sign2_title;
  std::string sign3_title;
};

void ApplyOutletPreset(const std::string& outlet_type, TPharmacySettings& settings);

// The sample details a new store is seeded with. They describe no real
// outlet: documents leave them out and the pages ask for the outlet's own.
inline constexpr const char* kSampleOutletName = "Our Zarodud & Healthcare";
inline constexpr const char* kSampleAddressLine = "P.O. Box, Kenya";
inline constexpr const char* kSamplePhoneEmail = "Pharmacist Tel | Email";
inline constexpr const char* kSampleLicensePinInfo = "PPB License / KRA PIN";
inline constexpr const char* kSampleTillPaybillInfo = "M-Pesa Buy Goods Till / Paybill";

// Whether the name, phone or licence line still hold the sample details.
bool NeedsOutletSetup(const TPharmacySettings& settings);
// The settings with every sample detail replaced by empty text: what
// receipts, labels and reports print.
TPharmacySettings WithoutSampleDetails(const TPharmacySettings& settings);

// The outlet's identity in separate parts, as the business profile keeps
// it. The settings hold the phone and e-mail in one line ("phone | e-mail")
// and the PPB registration and KRA PIN in another ("PPB Reg No. x | KRA PIN
// y"); sample details read as empty parts.
struct TOutletContact {
  std::string name;
  std::string address;
  std::string phone;
  std::string email;
  std::string ppb_reg_no;
  std::string kra_pin;
};
TOutletContact OutletContactOf(const TPharmacySettings& settings);
// Writes the parts into the settings. An empty name leaves the outlet name
// as it is (a name is required); a combined line is rewritten only when its
// parts changed, so a line typed in the settings keeps its own wording.
void ApplyOutletContact(const TOutletContact& contact, TPharmacySettings& settings);
// Database errors throw TDbError.
void LoadSettings(TApotraxDB& db, TPharmacySettings& settings);
// Validates, clamps and stores; a refusal carries the designed message.
// Expiry warning days below 7 are stored as 7; more than 3650 are refused.
// Database failures throw TDbError.
base::TResult<> SaveSettings(TApotraxDB& db, const TPharmacySettings& settings);
// Writes the default row when the table is empty.
void SeedDefaultSettings(TApotraxDB& db);

}  // namespace apotrax::store
