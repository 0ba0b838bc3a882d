/*
 * Keeps the outlet's settings as one database row with id 1 and translates between that row, the
 * preset wordings and the separate contact parts. Loading fills a settings struct from the row,
 * and saving checks, trims and writes it back through one insert-or-update statement. The contact
 * functions split the combined phone and licence lines at bars and join them again, and they see
 * the settings with the sample texts blanked. Seeding stores those same sample texts, which is how
 * a store still waiting for its own details is recognised later by plain comparison.
 */
#include "store/settings.h"

#include <cctype>
#include <vector>

#include "base/text.h"
#include "store/db_impl.h"

namespace apotrax::store {
namespace {

using base::LowerAscii;
using base::Trim;

// One row of wording per outlet type. The rows below are filled by position, so the member order
// must match them. The outlet_type must be in lower case, because ApplyOutletPreset lowers the
// wanted type before it compares.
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
// The limit itself is accepted: 3650 is stored and 3651 is refused by SaveSettings.
constexpr std::int32_t kMaxExpiryWarnDays = 3650;

// The id is fixed at 1, so the first save inserts the row and later ones fall into the conflict
// branch and update it. A named parameter used in both halves is bound once. A new column has to
// be added to the column list, the values, the update part and the Bind chain in SaveSettings.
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

// Ignores blanks around the value but compares letter case exactly, so a sample text that was
// edited in any other way counts as the outlet's own.
bool IsSample(const std::string& value, const char* sample) {
  return Trim(value) == sample;
}

// A value that is not the sample comes back as it was, with its outer blanks; callers trim where
// they need to.
std::string Blank(const std::string& value, const char* sample) {
  return IsSample(value, sample) ? std::string() : value;
}

// The length is checked first, so a text shorter than the prefix is a plain mismatch.
bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && LowerAscii(text.substr(0, prefix.size())) == LowerAscii(prefix);
}

// A KRA PIN: a letter, nine digits, a letter (P051234567X).
bool LooksLikeKraPin(const std::string& word) {
  // Testing the length first keeps front() and back() away from an empty word. The casts are
  // needed because isalpha is undefined for negative char values.
  if (word.size() != 11 || !std::isalpha(static_cast<unsigned char>(word.front())) ||
      !std::isalpha(static_cast<unsigned char>(word.back())))
    return false;
  // Positions 1 to 9 are the nine digits; 0 and 10 are the letters checked above.
  for (std::size_t i = 1; i < 10; ++i)
    if (!std::isdigit(static_cast<unsigned char>(word[i]))) return false;
  return true;
}

// Cuts a line at its bars, trims the pieces and drops empty ones: " a | | b " gives "a" and "b",
// and an empty line gives no parts.
std::vector<std::string> BarParts(const std::string& line) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // After a closing bar start equals the size, which substr accepts; the empty piece it returns is
  // dropped.
  while (start <= line.size()) {
    const std::size_t bar = line.find('|', start);
    const std::string part = Trim(line.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (!part.empty()) parts.push_back(part);
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return parts;
}

// The reverse of BarParts. Empty parts are skipped, so a missing phone leaves just the e-mail with
// no stray bar beside it.
std::string JoinBar(const std::vector<std::string>& parts) {
  std::string line;
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    if (!line.empty()) line += " | ";
    line += part;
  }
  return line;
}

// Both prefixes are used for reading in OutletContactOf and for writing in ApplyOutletContact.
// Changing one means that lines already stored with the old wording are no longer recognised by
// it.
constexpr const char* kPpbPrefix = "PPB Reg No.";
constexpr const char* kKraPrefix = "KRA PIN";

// The part must already be known to start with the prefix, since substr throws when the prefix is
// longer than the part. One colon after the prefix is optional: "KRA PIN: P051234567X" leaves ":
// P051234567X", then "P051234567X".
std::string AfterPrefix(const std::string& part, const std::string& prefix) {
  std::string rest = Trim(part.substr(prefix.size()));
  if (!rest.empty() && rest.front() == ':') rest = Trim(rest.substr(1));
  return rest;
}

}  // namespace

// One match is enough. A sample address or till line alone does not ask for setup.
bool NeedsOutletSetup(const TPharmacySettings& settings) {
  return Trim(settings.outlet_name).empty() || IsSample(settings.outlet_name, kSampleOutletName) ||
         IsSample(settings.phone_email, kSamplePhoneEmail) ||
         IsSample(settings.license_pin_info, kSampleLicensePinInfo);
}

// Works on a copy, so the caller's settings keep the sample texts. Fields other than these five
// pass through unchanged.
TPharmacySettings WithoutSampleDetails(const TPharmacySettings& settings) {
  TPharmacySettings shown = settings;
  shown.outlet_name = Blank(settings.outlet_name, kSampleOutletName);
  shown.address_line = Blank(settings.address_line, kSampleAddressLine);
  shown.phone_email = Blank(settings.phone_email, kSamplePhoneEmail);
  shown.license_pin_info = Blank(settings.license_pin_info, kSampleLicensePinInfo);
  shown.till_paybill_info = Blank(settings.till_paybill_info, kSampleTillPaybillInfo);
  return shown;
}

// Starts from the blanked settings, so a sample line such as the phone placeholder is never split
// into a false phone and e-mail.
TOutletContact OutletContactOf(const TPharmacySettings& settings) {
  const TPharmacySettings s = WithoutSampleDetails(settings);
  TOutletContact contact;
  contact.name = Trim(s.outlet_name);
  contact.address = Trim(s.address_line);
  for (const std::string& part : BarParts(s.phone_email)) {
    // An @ sign decides between e-mail and phone, and the first part of each kind is kept: with
    // two phones in the line, the contact shows the first.
    std::string& slot = part.find('@') != std::string::npos ? contact.email : contact.phone;
    if (slot.empty()) slot = part;
  }
  for (const std::string& part : BarParts(s.license_pin_info)) {
    if (StartsWithNoCase(part, kPpbPrefix)) {
      contact.ppb_reg_no = AfterPrefix(part, kPpbPrefix);
    } else if (StartsWithNoCase(part, kKraPrefix)) {
      // A labelled PIN replaces one found earlier in free text, while free text is searched only
      // as long as no PIN is known.
      contact.kra_pin = AfterPrefix(part, kKraPrefix);
    } else if (contact.kra_pin.empty()) {
      // A line typed freely: its KRA PIN is the word shaped like one.
      std::size_t at = 0;
      // Walks the words between blanks, commas, semicolons and slashes. "Lic 12, P051234567X"
      // gives "Lic", "12", an empty word and the PIN; the empty word fails the length test and is
      // passed over.
      while (at < part.size()) {
        const std::size_t end = part.find_first_of(" ,;/", at);
        const std::string word = part.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (LooksLikeKraPin(word)) {
          contact.kra_pin = word;
          break;
        }
        if (end == std::string::npos) break;
        at = end + 1;
      }
    }
  }
  return contact;
}

void ApplyOutletContact(const TOutletContact& contact, TPharmacySettings& settings) {
  // The current parts are taken before anything is written, so each comparison below is against
  // what the settings held on entry. Where a sample text is stored its part reads as empty, so an
  // empty contact part counts as unchanged and the sample stays.
  const TOutletContact now = OutletContactOf(settings);
  if (!Trim(contact.name).empty()) settings.outlet_name = Trim(contact.name);
  // Unlike the name, the address may be cleared: an empty one replaces a stored address.
  if (Trim(contact.address) != now.address) settings.address_line = Trim(contact.address);
  // Phone and e-mail share one line, so a change to either rebuilds it from both.
  if (Trim(contact.phone) != now.phone || Trim(contact.email) != now.email)
    settings.phone_email = JoinBar({Trim(contact.phone), Trim(contact.email)});
  if (Trim(contact.ppb_reg_no) != now.ppb_reg_no || Trim(contact.kra_pin) != now.kra_pin) {
    const std::string ppb = Trim(contact.ppb_reg_no);
    const std::string kra = Trim(contact.kra_pin);
    // The prefix is added only to a number that is present. With registration 123 and no PIN the
    // line becomes "PPB Reg No. 123", without an empty "KRA PIN" behind it.
    settings.license_pin_info = JoinBar({ppb.empty() ? "" : std::string(kPpbPrefix) + " " + ppb,
                                         kra.empty() ? "" : std::string(kKraPrefix) + " " + kra});
  }
}

void ApplyOutletPreset(const std::string& outlet_type, TPharmacySettings& settings) {
  const std::string wanted = LowerAscii(Trim(outlet_type));
  // The search starts from the last row, so a type that matches nothing keeps it. The pharmacy row
  // must therefore stay last when presets are added.
  const TPresetLabels* preset = &kPresets[std::size(kPresets) - 1];
  for (const TPresetLabels& row : kPresets)
    if (wanted == row.outlet_type) preset = &row;
  // The type stored is the preset's own spelling, not the caller's: " Clinic " becomes "clinic",
  // and an unknown type becomes "pharmacy".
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
  // Clearing first means that nothing from an earlier load survives when the row is missing; the
  // caller then gets empty texts and 0 warning days, not an error.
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

// Both refusals come before the write begins, so refused settings leave the stored row untouched.
// The trimmed and clamped values go only to the database; the caller's struct keeps what it had
// and must be loaded again to show them.
base::TResult<> SaveSettings(TApotraxDB& db, const TPharmacySettings& settings) {
  if (Trim(settings.outlet_name).empty())
    return base::Refuse(base::refusal::kInvalidInput, "Please enter the Pharmacy / Outlet Name.");
  // Ten years ahead is the furthest warning that means anything; a larger
  // count would only push the warning date past any calendar the engine keeps.
  if (settings.expiry_warn_days > kMaxExpiryWarnDays)
    return base::Refuse(base::refusal::kInvalidInput, "Expiry warning days cannot be more than 3650.");
  // Zero and negative counts are raised as well: -5 and 0 are stored as 7, while 90 stays 90.
  const std::int32_t warn_days = settings.expiry_warn_days < 7 ? 7 : settings.expiry_warn_days;
  std::string color = Trim(settings.brand_color);
  if (color.empty()) color = kDefaultBrandColor;
  TApotraxDB::TImpl& d = db.Impl();
  return d.RunWrite([&] {
    // Declared inside the callback, so the statement is reset as soon as the callback ends, also
    // when a bind or the step throws.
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
    // The statement returns no rows, so a single step carries out the whole write.
    st->Step();
  });
}

// Any existing row stops the seeding, so details the outlet has already entered are not
// overwritten.
void SeedDefaultSettings(TApotraxDB& db) {
  std::int64_t count = 0;
  {
    // The block destroys the counting query before SaveSettings starts its write.
    auto row = db.OpenQuery("SELECT COUNT(*) AS cnt FROM pharmacy_settings;");
    count = row->Eof() ? 0 : row->Int("cnt");
  }
  if (count != 0) return;
  TPharmacySettings seed;
  seed.outlet_name = kSampleOutletName;
  seed.tagline = "Safe, Genuine & Quality Healthcare";
  seed.address_line = kSampleAddressLine;
  seed.phone_email = kSamplePhoneEmail;
  seed.license_pin_info = kSampleLicensePinInfo;
  seed.till_paybill_info = kSampleTillPaybillInfo;
  seed.expiry_warn_days = 90;
  seed.receipt_footer = "Follow prescribed dosage carefully. Store medicines away from children.";
  seed.brand_color = kDefaultBrandColor;
  // Fills the outlet type and the eight labels. It has to run before the save, which does not
  // check them and would store them empty.
  ApplyOutletPreset("pharmacy", seed);
  // The seed row satisfies every rule, so only a database failure (thrown)
  // can keep it from being stored.
  SaveSettings(db, seed);
}

}  // namespace apotrax::store
