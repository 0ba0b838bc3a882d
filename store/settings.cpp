#include "store/settings.h"

#include "base/text.h"
#include "store/db_impl.h"

namespace apotrax::store {
namespace {

using base::LowerAscii;
using base::Trim;

struct TPresetLabels {
  const char* outlet_type;
  const char* item_singular;
  const char* item_plural;
  const char* client_singular;
  const char* prescriber_label;
  const char* license_label;
  const char* sign1_title;
  const char* sign2_title;
  const char* sign3_title;
};

// The last row is the pharmacy preset, which also stands for every unknown type.
const TPresetLabels kPresets[] = {
    {"clinic", "Drug / Consumable", "Drugs & Consumables", "Patient", "Clinical Officer / Doctor",
     "KMPDC Facility Reg & PIN", "Medical Superintendent", "Clinic Administrator", "Pharmaceutical Technologist"},
    {"agrovet", "Vet Drug / Input", "Vet Drugs, Seeds & Feeds", "Farmer / Client", "Vet Surgeon / Paravet",
     "KVB / KEPHIS License & PIN", "Managing Vet Officer", "Agro-Vet Proprietor", "Dispensing Counter Tech"},
    {"wholesale", "Medical Line", "Medical & Surgical Stock", "Facility / Buyer", "Ordering Pharmacist / Reg No",
     "PPB Wholesale Lic & KRA PIN", "Superintendent Pharmacist", "Operations Director", "Dispatch Pharmacist"},
    {"cosmetics", "Wellness / Beauty Item", "Health & Beauty Products", "Customer", "Consultant / Specialist",
     "County Permit & KRA PIN", "Store Director", "Inventory Supervisor", "Counter Cashier"},
    {"pharmacy", "Medicine / Item", "Medicines & Sundries", "Patient / Customer", "Prescribing Doctor / Clinician",
     "PPB Reg No & KRA PIN", "Superintendent Pharmacist", "Pharmacy Director", "Dispensing Pharmacist / Tech"},
};

constexpr const char* kDefaultBrandColor = "#0d9488";
constexpr std::int32_t kMaxExpiryWarnDays = 3650;

constexpr const char* kSaveSettingsSql =
    "INSERT INTO pharmacy_settings ( id, outlet_name, outlet_type, tagline, address_line, phone_email,  "
    "license_pin_info, till_paybill_info, expiry_warn_days, receipt_footer,  logo_data_uri, brand_color, "
    "item_singular, item_plural, client_singular,  prescriber_label, license_label, sign1_title, sign2_title, "
    "sign3_title) VALUES ( 1, :onm, :oty, :tag, :adr, :phe, :lic, :til, :ewd, :ftr,  :lgo, :col, :isi, :ipl, :csi, "
    ":prl, :lcl, :s1, :s2, :s3) ON CONFLICT(id) DO UPDATE SET  outlet_name=:onm, outlet_type=:oty, tagline=:tag, "
    "address_line=:adr, phone_email=:phe,  license_pin_info=:lic, till_paybill_info=:til, expiry_warn_days=:ewd, "
    "receipt_footer=:ftr,  logo_data_uri=:lgo, brand_color=:col, item_singular=:isi, item_plural=:ipl, "
    "client_singular=:csi,  prescriber_label=:prl, license_label=:lcl, sign1_title=:s1, sign2_title=:s2, "
    "sign3_title=:s3;";

}  // namespace

void ApplyOutletPreset(const std::string& outlet_type, TPharmacySettings& settings) {
  const std::string wanted = LowerAscii(Trim(outlet_type));
  const TPresetLabels* preset = &kPresets[std::size(kPresets) - 1];
  for (const TPresetLabels& row : kPresets)
    if (wanted == row.outlet_type) preset = &row;
  settings.outlet_type = preset->outlet_type;
  settings.item_singular = preset->item_singular;
  settings.item_plural = preset->item_plural;
  settings.client_singular = preset->client_singular;
  settings.prescriber_label = preset->prescriber_label;
  settings.license_label = preset->license_label;
  settings.sign1_title = preset->sign1_title;
  settings.sign2_title = preset->sign2_title;
  settings.sign3_title = preset->sign3_title;
}

void LoadSettings(TApotraxDB& db, TPharmacySettings& settings) {
  settings = TPharmacySettings{};
  // Read on every sale and every state: prepared once and kept.
  TStatementUse row(db.Impl().Prepared("SELECT * FROM pharmacy_settings WHERE id = 1;"));
  if (!row->Step()) return;
  settings.outlet_name = row->Text("outlet_name");
  settings.outlet_type = row->Text("outlet_type");
  settings.tagline = row->Text("tagline");
  settings.address_line = row->Text("address_line");
  settings.phone_email = row->Text("phone_email");
  settings.license_pin_info = row->Text("license_pin_info");
  settings.till_paybill_info = row->Text("till_paybill_info");
  settings.expiry_warn_days = static_cast<std::int32_t>(row->Int("expiry_warn_days"));
  settings.receipt_footer = row->Text("receipt_footer");
  settings.logo_data_uri = row->Text("logo_data_uri");
  settings.brand_color = row->Text("brand_color");
  settings.item_singular = row->Text("item_singular");
  settings.item_plural = row->Text("item_plural");
  settings.client_singular = row->Text("client_singular");
  settings.prescriber_label = row->Text("prescriber_label");
  settings.license_label = row->Text("license_label");
  settings.sign1_title = row->Text("sign1_title");
  settings.sign2_title = row->Text("sign2_title");
  settings.sign3_title = row->Text("sign3_title");
}

base::TResult<> SaveSettings(TApotraxDB& db, const TPharmacySettings& settings) {
  if (Trim(settings.outlet_name).empty())
    return base::Refuse(base::refusal::kInvalidInput, "Please enter the Pharmacy / Outlet Name.");
  // Ten years ahead is the furthest warning that means anything; a larger
  // count would only push the warning date past any calendar the engine keeps.
  if (settings.expiry_warn_days > kMaxExpiryWarnDays)
    return base::Refuse(base::refusal::kInvalidInput, "Expiry warning days cannot be more than 3650.");
  const std::int32_t warn_days = settings.expiry_warn_days < 7 ? 7 : settings.expiry_warn_days;
  std::string color = Trim(settings.brand_color);
  if (color.empty()) color = kDefaultBrandColor;
  TApotraxDB::TImpl& d = db.Impl();
  return d.RunWrite([&] {
    TStatementUse st(d.Prepared(kSaveSettingsSql));
    st->Bind("onm", Trim(settings.outlet_name))
        .Bind("oty", Trim(settings.outlet_type))
        .Bind("tag", Trim(settings.tagline))
        .Bind("adr", Trim(settings.address_line))
        .Bind("phe", Trim(settings.phone_email))
        .Bind("lic", Trim(settings.license_pin_info))
        .Bind("til", Trim(settings.till_paybill_info))
        .Bind("ewd", warn_days)
        .Bind("ftr", Trim(settings.receipt_footer))
        .Bind("lgo", Trim(settings.logo_data_uri))
        .Bind("col", color)
        .Bind("isi", Trim(settings.item_singular))
        .Bind("ipl", Trim(settings.item_plural))
        .Bind("csi", Trim(settings.client_singular))
        .Bind("prl", Trim(settings.prescriber_label))
        .Bind("lcl", Trim(settings.license_label))
        .Bind("s1", Trim(settings.sign1_title))
        .Bind("s2", Trim(settings.sign2_title))
        .Bind("s3", Trim(settings.sign3_title));
    st->Step();
  });
}

void SeedDefaultSettings(TApotraxDB& db) {
  std::int64_t count = 0;
  {
    auto row = db.OpenQuery("SELECT COUNT(*) AS cnt FROM pharmacy_settings;");
    count = row->Eof() ? 0 : row->Int("cnt");
  }
  if (count != 0) return;
  TPharmacySettings seed;
  seed.outlet_name = "Our Zarodud & Healthcare";
  seed.tagline = "Safe, Genuine & Quality Healthcare";
  seed.address_line = "P.O. Box, Kenya";
  seed.phone_email = "Pharmacist Tel | Email";
  seed.license_pin_info = "PPB License / KRA PIN";
  seed.till_paybill_info = "M-Pesa Buy Goods Till / Paybill";
  seed.expiry_warn_days = 90;
  seed.receipt_footer = "Follow prescribed dosage carefully. Store medicines away from children.";
  seed.brand_color = kDefaultBrandColor;
  ApplyOutletPreset("pharmacy", seed);
  // The seed row satisfies every rule, so only a database failure (thrown)
  // can keep it from being stored.
  SaveSettings(db, seed);
}

}  // namespace apotrax::store
