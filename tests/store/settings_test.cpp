/*
 * Exercises loading and saving of the single settings row, the outlet presets and the day
 * arithmetic used for expiry warnings. The store tests load the settings, change some fields,
 * save, and read back through another load or plain SQL, so the stored row is what gets checked.
 * Refused saves also change the tagline, which would reveal a partial write. The preset test works
 * on a struct alone and needs no database.
 */
#include <gtest/gtest.h>

#include <regex>

#include "platform/clock.h"
#include "tests/support/temp_folder.h"

namespace apotrax::store {
namespace {

using apotrax::testing::StoreTest;

TEST_F(StoreTest, fresh_store_is_seeded_with_pharmacy_defaults) {
  TPharmacySettings s;
  store::LoadSettings(*db, s);
  EXPECT_EQ(s.outlet_name, "Our Zarodud & Healthcare");
  EXPECT_EQ(s.outlet_type, "pharmacy");
  EXPECT_EQ(s.expiry_warn_days, 90);
  EXPECT_EQ(s.brand_color, "#0d9488");
  EXPECT_EQ(s.phone_email, "Pharmacist Tel | Email");
  EXPECT_EQ(s.client_singular, "Patient / Customer");
  EXPECT_EQ(s.sign3_title, "Dispensing Pharmacist / Tech");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM pharmacy_settings"), "1");
}

TEST_F(StoreTest, save_trims_clamps_and_defaults_the_colour) {
  // A value below 7 is raised to 7, so 3, 0 and -20 are stored as 7, while 7, 400 and 3650 are
  // kept as given. 3650 is the highest value accepted: 3651 is refused, not lowered.
  struct Case {
    int warn_days;
    int stored;
  } cases[] = {{3, 7}, {0, 7}, {-20, 7}, {7, 7}, {400, 400}, {3650, 3650}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warn_days);
    TPharmacySettings s;
    store::LoadSettings(*db, s);
    s.outlet_name = "  Mama Mboga Chemist \t";
    s.brand_color = "   ";
    s.expiry_warn_days = c.warn_days;
    const auto saved = store::SaveSettings(*db, s);
    ASSERT_TRUE(saved.Ok()) << saved.Message();
    TPharmacySettings back;
    store::LoadSettings(*db, back);
    EXPECT_EQ(back.outlet_name, "Mama Mboga Chemist");
    EXPECT_EQ(back.brand_color, "#0d9488");
    EXPECT_EQ(back.expiry_warn_days, c.stored);
  }
}

TEST_F(StoreTest, empty_outlet_name_is_refused_and_nothing_changes) {
  TPharmacySettings s;
  store::LoadSettings(*db, s);
  // Blanks and a tab trim to nothing, which counts as no name.
  s.outlet_name = " \t ";
  s.tagline = "changed";
  const auto saved = store::SaveSettings(*db, s);
  EXPECT_FALSE(saved.Ok());
  EXPECT_EQ(saved.Message(), "Please enter the Pharmacy / Outlet Name.");
  EXPECT_EQ(Scalar("SELECT tagline FROM pharmacy_settings"), "Safe, Genuine & Quality Healthcare");
}

TEST_F(StoreTest, warning_days_past_ten_years_are_refused_and_nothing_changes) {
  for (const std::int32_t days : {3651, 2147483647}) {
    SCOPED_TRACE(days);
    TPharmacySettings s;
    store::LoadSettings(*db, s);
    s.expiry_warn_days = days;
    s.tagline = "changed";
    const auto saved = store::SaveSettings(*db, s);
    EXPECT_FALSE(saved.Ok());
    EXPECT_EQ(saved.Message(), "Expiry warning days cannot be more than 3650.");
  }
  // Both columns are read as one string after the two refusals, so a write by either would show.
  EXPECT_EQ(Scalar("SELECT expiry_warn_days || '|' || tagline FROM pharmacy_settings"),
            "90|Safe, Genuine & Quality Healthcare");
}

// A value written before the limit existed still reads as a real date (the
// pinned day is 2026-06-15): the offset is clamped, never overflowed.
TEST_F(StoreTest, a_huge_stored_warning_offset_still_gives_a_calendar_date) {
  // The lowest int is written as a subtraction because the literal 2147483648 does not fit an int.
  for (const int days : {2147483647, -2147483647 - 1}) {
    SCOPED_TRACE(days);
    const std::string date = platform::TodayPlusDays(days);
    EXPECT_TRUE(std::regex_match(date, std::regex(R"(\d{4}-\d{2}-\d{2})"))) << date;
    EXPECT_NE(date, platform::TodayPlusDays(0));
  }
  // Neighbouring offsets give the same date because both lie past the upper limit of the clamp.
  EXPECT_EQ(platform::TodayPlusDays(2147483647), platform::TodayPlusDays(2147483646));
}

TEST(OutletPreset, selects_row_by_trimmed_lower_type_and_falls_back_to_pharmacy) {
  // Case and outer blanks are ignored, but the type must then match in full: "vet" is not taken
  // for "agrovet" and gets the pharmacy row.
  struct Case {
    const char* input;
    const char* type;
    const char* client;
    const char* sign1;
  } cases[] = {
      {"AGROVET", "agrovet", "Farmer / Client", "Managing Vet Officer"},
      {"Clinic ", "clinic", "Patient", "Medical Superintendent"},
      {"wholesale", "wholesale", "Facility / Buyer", "Superintendent Pharmacist"},
      {"cosmetics", "cosmetics", "Customer", "Store Director"},
      {"hospital", "pharmacy", "Patient / Customer", "Superintendent Pharmacist"},
      {"vet", "pharmacy", "Patient / Customer", "Superintendent Pharmacist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    TPharmacySettings s;
    // These three fields must survive a change of preset.
    s.outlet_name = "Keep";
    s.brand_color = "#123456";
    s.expiry_warn_days = 30;
    ApplyOutletPreset(c.input, s);
    EXPECT_EQ(s.outlet_type, c.type);
    EXPECT_EQ(s.client_singular, c.client);
    EXPECT_EQ(s.sign1_title, c.sign1);
    EXPECT_EQ(s.outlet_name, "Keep");
    EXPECT_EQ(s.brand_color, "#123456");
    EXPECT_EQ(s.expiry_warn_days, 30);
  }
}

TEST_F(StoreTest, restart_never_reseeds_a_renamed_outlet) {
  TPharmacySettings s;
  store::LoadSettings(*db, s);
  s.outlet_name = "Renamed";
  ASSERT_TRUE(store::SaveSettings(*db, s).Ok());
  // Reopening stands in for a restart; a second seeding would change the name or the row count.
  CloseStore();
  OpenStore();
  store::LoadSettings(*db, s);
  EXPECT_EQ(s.outlet_name, "Renamed");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM pharmacy_settings"), "1");
}

}  // namespace
}  // namespace apotrax::store
