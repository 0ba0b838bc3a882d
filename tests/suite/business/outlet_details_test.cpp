// The outlet's details through the real executable: the business profile and
// the outlet settings are one record whichever route saves them, and a new
// store's sample details never print on a receipt.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/suite/suite_fixture.h"
#include "tests/support/engine_process.h"

namespace apotrax::testing {
namespace {

Json Parsed(const std::string& text) {
  return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

class OutletDetails : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = std::make_unique<TEngineProcess>(
        APOTRAX_EXECUTABLE,
        EnvironmentWith({"APOTRAX_HOME=" + home_.Path(), "APOTRAX_PORT=0", "ZARVIK_API_BASE=http://127.0.0.1:9"}),
        logs_.File("engine.log"));
    ASSERT_FALSE(engine_->Url().empty()) << engine_->Log();
  }
  void TearDown() override { EXPECT_EQ(engine_->Stop(), 0); }

  Json Post(const std::string& path, const Json& body) {
    const THttpAnswer answer = HttpPost(engine_->Url() + path, body.dump());
    EXPECT_EQ(answer.status, 200) << path << " " << answer.body.substr(0, 300);
    return Parsed(answer.body);
  }
  Json Get(const std::string& path) { return Parsed(HttpGet(engine_->Url() + path).body); }
  Json Settings() { return Get("/api/state")["settings"]; }
  Json Profile() { return Get("/api/zarvik/business-profile")["profile"]; }
  Json StoredProfile() { return Parsed(ReadFile(home_.File("data/zarvik_business.json"))); }

  // One cash sale of one item; the answer holds its three documents.
  Json Sell() {
    const Json product = Post("/api/product", {{"skuCode", "PCM-500"},
                                               {"productName", "Paracetamol 500mg"},
                                               {"sellPriceKES", 50},
                                               {"initQty", 20},
                                               {"initBatchNo", "B1"},
                                               {"initExpiryDate", "2030-12-31"}});
    product_id_ = product.value("productId", 0);
    EXPECT_GT(product_id_, 0) << product.dump();
    return SellAgain();
  }
  Json SellAgain() {
    return Post("/api/sale", {{"paymentMode", "Cash"}, {"items", {{{"productId", product_id_}, {"qty", 1}}}}});
  }
  int product_id_ = 0;

  TTempFolder home_, logs_;
  std::unique_ptr<TEngineProcess> engine_;
};

TEST_F(OutletDetails, a_profile_save_is_the_outlet_settings_and_a_settings_save_is_the_profile) {
  // Through the business profile: the settings, which documents read, follow.
  Post("/api/zarvik/business-profile", {{"businessName", "Mji Chemist"},
                                        {"phone", "0711 000 222"},
                                        {"email", "duka@mji.co.ke"},
                                        {"ppbRegNo", "PPB/R/1234"},
                                        {"kraPin", "P051234567X"},
                                        {"vatNumber", "0123456Q"}});
  Json settings = Settings();
  EXPECT_EQ(settings["outletName"], "Mji Chemist");
  EXPECT_EQ(settings["phoneEmail"], "0711 000 222 | duka@mji.co.ke");
  EXPECT_EQ(settings["licensePinInfo"], "PPB Reg No. PPB/R/1234 | KRA PIN P051234567X");

  // Through the settings: the profile and its stored file follow, the
  // members only the profile holds are kept.
  Post("/api/settings", {{"outletName", "Mji Chemist Westlands"},
                         {"phoneEmail", "0722 333 444 | westlands@mji.co.ke"},
                         {"licensePinInfo", "PPB Reg No. PPB/R/9999 | KRA PIN A009876543Z"},
                         {"addressLine", "Ring Road, Westlands"}});
  const Json profile = Profile();
  const Json expected = {{"businessName", "Mji Chemist Westlands"},
                         {"phone", "0722 333 444"},
                         {"email", "westlands@mji.co.ke"},
                         {"ppbRegNo", "PPB/R/9999"},
                         {"kraPin", "A009876543Z"},
                         {"vatNumber", "0123456Q"},
                         {"address", "Ring Road, Westlands"}};
  for (const auto& [key, value] : expected.items()) {
    EXPECT_EQ(profile[key], value) << key;
    EXPECT_EQ(StoredProfile()[key], value) << key << " in the stored file";
  }

  // A profile save that names one member leaves the newer settings as they are.
  Post("/api/zarvik/business-profile", {{"website", "https://mji.co.ke"}});
  settings = Settings();
  EXPECT_EQ(settings["outletName"], "Mji Chemist Westlands");
  EXPECT_EQ(settings["phoneEmail"], "0722 333 444 | westlands@mji.co.ke");

  // A licence line typed freely keeps its wording; its KRA PIN still reaches the profile.
  Post("/api/settings", {{"licensePinInfo", "Reg. PPB/R/9999, PIN A009876543Z"}});
  EXPECT_EQ(Settings()["licensePinInfo"], "Reg. PPB/R/9999, PIN A009876543Z");
  EXPECT_EQ(Profile()["kraPin"], "A009876543Z");
}

TEST_F(OutletDetails, a_new_store_answers_an_empty_profile_and_prints_no_sample_details) {
  EXPECT_EQ(Profile(), Json::object());
  const Json sale = Sell();
  const std::vector<std::string> samples = {"Our Zarodud",     "OUR ZARODUD",
                                            "Pharmacist Tel",  "PPB License / KRA PIN",
                                            "P.O. Box, Kenya", "M-Pesa Buy Goods Till / Paybill"};
  for (const char* document : {"officialHTML", "labelsHTML", "thermal80mm"}) {
    const std::string text = sale.value(document, "");
    ASSERT_FALSE(text.empty()) << document << ": " << sale.dump().substr(0, 300);
    for (const std::string& sample : samples)
      EXPECT_EQ(text.find(sample), std::string::npos) << document << " prints \"" << sample << "\"";
  }
  // Once the outlet's own details are in, they print.
  Post("/api/zarvik/business-profile", {{"businessName", "Duka Bora Pharmacy"}, {"phone", "0711 000 222"}});
  const Json next = SellAgain();
  EXPECT_NE(next.value("officialHTML", "").find("Duka Bora Pharmacy"), std::string::npos);
  EXPECT_NE(next.value("thermal80mm", "").find("DUKA BORA PHARMACY"), std::string::npos);
}

}  // namespace
}  // namespace apotrax::testing
