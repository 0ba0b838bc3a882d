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
// Database errors throw TDbError.
void LoadSettings(TApotraxDB& db, TPharmacySettings& settings);
// Validates, clamps and stores; a refusal carries the designed message.
// Expiry warning days below 7 are stored as 7; more than 3650 are refused.
// Database failures throw TDbError.
base::TResult<> SaveSettings(TApotraxDB& db, const TPharmacySettings& settings);
// Writes the default row when the table is empty.
void SeedDefaultSettings(TApotraxDB& db);

}  // namespace apotrax::store
