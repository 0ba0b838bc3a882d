// The installation's identity and the service table: digests, the machine id,
// the LAN address choice, raw query values, and where outside calls go.
#include <gtest/gtest.h>

#include <regex>

#include "suite/core/endpoints.h"
#include "suite/core/identity.h"
#include "tests/suite/suite_fixture.h"
#include "zarvik_settings.h"

namespace apotrax::testing {
namespace {

using suite::TInterfaceAddress;

// Empty input still gives a full 64-digit digest, not an empty string. Case matters here because
// callers take pieces of this text: the machine id cuts a prefix from it and upper-cases that
// itself.
TEST(SuiteIdentity, sha256_is_lower_case_hex_of_the_bytes) {
  EXPECT_EQ(suite::Sha256HexLower(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(suite::Sha256HexLower("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Rebuilds the id by hand from the three inputs, so the test fixes the exact recipe and not only
// the shape of the result. An installation's id stays the same only while the label, the order of
// the fields and the separators do.
TEST(SuiteIdentity, machine_id_is_zvm_and_twelve_upper_hex_of_the_labelled_inputs) {
  const suite::TMachineIdInputs inputs{"till-01", "clerk", "/srv/apotrax/"};
  const std::string id = suite::MachineId(inputs);
  EXPECT_TRUE(std::regex_match(id, std::regex("ZVM-[0-9A-F]{12}"))) << id;
  // The host and the user each go in twice, joined by "|", and the label stands in front with
  // nothing added between it and the host.
  const std::string digest = suite::Sha256HexLower(std::string(suite::settings::kMachineIdLabel) +
                                                   "till-01|till-01|clerk|clerk|/srv/apotrax/");
  // Twelve of the 64 hex digits are kept, which is 48 bits of the digest.
  EXPECT_EQ(id, "ZVM-" + base::UpperAscii(digest.substr(0, 12)));
  // Moving the installation, renaming the machine or changing user gives another id.
  EXPECT_NE(suite::MachineId({"till-01", "clerk", "/opt/apotrax/"}), id);
  // Each line here differs from the inputs above in a single field, so an id that left out the
  // host or the user would be caught by name.
  EXPECT_NE(suite::MachineId({"till-02", "clerk", "/srv/apotrax/"}), id);
  EXPECT_NE(suite::MachineId({"till-01", "owner", "/srv/apotrax/"}), id);
}

// An id that took its host or user name from one of these four variables would change once they
// are replaced.
TEST(SuiteIdentity, machine_id_ignores_the_variables_a_shell_sets) {
  // This must come before the overrides: taken after them, both ids would see the same variables
  // and agree whatever their source.
  const std::string before = suite::MachineId("/srv/apotrax/");
  TScopedEnv user("USER", "someone-else");
  TScopedEnv username("USERNAME", "someone-else");
  TScopedEnv host("HOSTNAME", "another-machine");
  TScopedEnv computer("COMPUTERNAME", "ANOTHER-PC");
  EXPECT_EQ(suite::MachineId("/srv/apotrax/"), before);
}

TEST(SuiteIdentity, lan_address_is_the_first_private_address_of_an_up_interface) {
  struct Case {
    const char* name;
    std::vector<TInterfaceAddress> interfaces;
    const char* expected;
  };
  const Case cases[] = {
      {"nothing", {}, "127.0.0.1"},
      {"loopback only", {{"127.0.0.1", true, true}}, "127.0.0.1"},
      {"first private wins",
       {{"127.0.0.1", true, true}, {"10.0.0.7", true, false}, {"192.168.1.20", true, false}},
       "10.0.0.7"},
      {"down interface skipped", {{"192.168.1.20", false, false}, {"172.16.4.2", true, false}}, "172.16.4.2"},
      {"public address skipped", {{"8.8.8.8", true, false}, {"192.168.0.5", true, false}}, "192.168.0.5"},
      {"loopback flag wins over prefix", {{"10.1.1.1", true, true}}, "127.0.0.1"},
      {"no private address", {{"100.64.0.1", true, false}}, "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(suite::PickLanAddress(c.interfaces), c.expected);
  }
  // The real address depends on the machine running the test, so only its shape can be checked.
  const std::string here = suite::LanAddress();
  EXPECT_TRUE(here == "127.0.0.1" || std::regex_match(here, std::regex(R"((192\.168|10|172)\.[0-9.]+)"))) << here;
}

// The value is everything between the first "=" and the next "&", with no percent or plus
// decoding. A missing name, a name without "=" and an empty value all give the same empty string,
// so callers cannot tell them apart.
TEST(SuiteIdentity, query_values_are_raw_and_split_only_at_ampersands) {
  struct Case {
    const char* query;
    const char* name;
    const char* expected;
  };
  // In "ref=1;reference=2" the semicolon does not separate, so the whole text is one pair named
  // "ref" and "reference" is not found. With a repeated name the first value wins, and names are
  // matched with their case.
  const Case cases[] = {
      {"reference=A%20B", "reference", "A%20B"},
      {"a=1&reference=x+y&reference=2", "reference", "x+y"},
      {"ref=1;reference=2", "reference", ""},
      {"reference", "reference", ""},
      {"Reference=1", "reference", ""},
      {"orderId=AB=CD", "orderId", "AB=CD"},
      {"", "reference", ""},
      {"x=1&&reference=", "reference", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(suite::QueryParam(c.query, c.name), c.expected);
  }
  // The executable's info answer is expected to report this same tag as its platform.
  EXPECT_EQ(suite::PlatformTag(), "linux64");
}

// A fresh fixture is built for each test, so these members act before the body runs. The overrides
// a body declares are destroyed before them, in reverse order.
class SuiteEndpoints : public ::testing::Test {
 protected:
  // Every test starts without the variables that move services.
  TScopedEnv endpoints_{"ZARVIK_ENDPOINTS", std::nullopt};
  TScopedEnv api_base_{"ZARVIK_API_BASE", std::nullopt};
  TScopedEnv mspace_{"ZARVIK_MSPACE_URL", std::nullopt};
  TTempFolder folder;
};

TEST_F(SuiteEndpoints, every_service_has_its_built_in_address) {
  const std::vector<std::pair<const char*, const char*>> expected = {
      {"suite", suite::settings::kSuiteOrigin},
      {"cloud-backup", suite::settings::kCloudBackupOrigin},
      {"mspace", "https://api.mspace.co.ke"},
      {"paystack", "https://api.paystack.co"},
      {"paypal", "https://api-m.paypal.com"},
      {"paypal-sandbox", "https://api-m.sandbox.paypal.com"},
      {"africastalking", "https://api.africastalking.com"},
      {"africastalking-sandbox", "https://api.sandbox.africastalking.com"},
      {"twilio", "https://api.twilio.com"},
      {"vonage", "https://rest.nexmo.com"},
      {"clicksend", "https://rest.clicksend.com"},
      {"resend", "https://api.resend.com"},
      {"sendgrid", "https://api.sendgrid.com"},
      {"brevo", "https://api.brevo.com"},
      {"mailgun", "https://api.mailgun.net"},
      {"postmark", "https://api.postmarkapp.com"},
      {"meta_cloud", "https://graph.facebook.com"},
      {"etims", "https://etims-api.kra.go.ke/etims-api"},
      {"etims-sandbox", "https://etims-api-sbx.kra.go.ke/etims-api"},
      {"etims-token", "https://api.kra.go.ke"},
      {"etims-token-sandbox", "https://sbx.kra.go.ke"},
  };
  // Collected in table order, because the comparison with ServiceNames below checks the order and
  // the completeness of the list too: a service added without a row here fails the test.
  std::vector<std::string> names;
  for (const auto& [name, base] : expected) {
    names.emplace_back(name);
    EXPECT_EQ(suite::ServiceBase(name), base) << name;
  }
  EXPECT_EQ(suite::ServiceNames(), names);
  // Names under .example are reserved and belong to no real host.
  EXPECT_TRUE(std::string(suite::settings::kSuiteOrigin).ends_with(".example"));
  EXPECT_EQ(suite::ServiceUrl("mspace", suite::kMspaceSendPath), "https://api.mspace.co.ke/smsapi/v2/sendtext");
  EXPECT_EQ(suite::ApiBase(), suite::settings::kSuiteOrigin);
  // An unknown name throws instead of giving an empty base, which would otherwise turn into a URL
  // made of a path alone.
  EXPECT_THROW(suite::ServiceBase("carrier-pigeon"), std::invalid_argument);
}

TEST_F(SuiteEndpoints, an_endpoints_file_moves_services_and_keeps_their_paths) {
  const std::string file = folder.File("endpoints.json");
  // Two usable entries, one of them with a slash at its end, beside three that must not disturb
  // them: a scheme other than http, a number and a name the service table lacks.
  WriteFile(file, R"({"mspace": "http://127.0.0.1:4001", "suite": "http://127.0.0.1:4002/", )"
                  R"("paystack": "ftp://127.0.0.1:21", "twilio": 7, "nowhere": "http://127.0.0.1:1"})");
  TScopedEnv env("ZARVIK_ENDPOINTS", file);
  EXPECT_EQ(suite::ServiceUrl("mspace", "/smsapi/v2/sendtext"), "http://127.0.0.1:4001/smsapi/v2/sendtext");
  // The final slash of the entry is dropped, so a path that starts with a slash can be appended
  // without doubling it.
  EXPECT_EQ(suite::ApiBase(), "http://127.0.0.1:4002");
  // Cloud backups never follow the suite's address; only their own entry moves them.
  EXPECT_EQ(suite::ServiceBase("cloud-backup"), suite::settings::kCloudBackupOrigin);
  // Entries that are not http(s) base URLs are ignored.
  EXPECT_EQ(suite::ServiceBase("paystack"), "https://api.paystack.co");
  EXPECT_EQ(suite::ServiceBase("twilio"), "https://api.twilio.com");
  // With no stored settings the endpoint is the service's base, moved by the file, plus the usual
  // send path.
  EXPECT_EQ(suite::MspaceEndpoint(nullptr), "http://127.0.0.1:4001/smsapi/v2/sendtext");

  // A changed file is read again.
  WriteFile(file, R"({"cloud-backup": "http://127.0.0.1:4003"})");
  // The variable still names the same path; only the contents differ, so a result remembered by
  // path alone would be stale here.
  EXPECT_EQ(suite::ServiceUrl("cloud-backup", "/api/suite/x"), "http://127.0.0.1:4003/api/suite/x");
  // The new contents replace the old ones and are not merged with them: mspace has no entry any
  // more and returns to its built-in address.
  EXPECT_EQ(suite::ServiceBase("mspace"), "https://api.mspace.co.ke");
  // An unusable file leaves every built-in address in place.
  WriteFile(file, "{not json");
  // The last good file sent this service to port 4003, so the built-in address shows that earlier
  // entries do not outlive a failed parse.
  EXPECT_EQ(suite::ServiceBase("cloud-backup"), suite::settings::kCloudBackupOrigin);
}

TEST_F(SuiteEndpoints, the_api_base_and_mspace_variables_win_as_designed) {
  const std::string file = folder.File("endpoints.json");
  WriteFile(file, R"({"suite": "http://127.0.0.1:4002", "mspace": "http://127.0.0.1:4001"})");
  TScopedEnv env("ZARVIK_ENDPOINTS", file);
  {
    // Blanks and the tab around the value are trimmed first, then the final slash is removed.
    TScopedEnv base("ZARVIK_API_BASE", "  http://10.0.0.9:8080/\t");
    EXPECT_EQ(suite::ApiBase(), "http://10.0.0.9:8080");
    // The variable changes what ApiBase returns and leaves the service table as it was.
    EXPECT_EQ(suite::ServiceBase("suite"), "http://127.0.0.1:4002");
  }
  // A variable holding only blanks counts as not set, so the endpoints file decides again.
  TScopedEnv blank("ZARVIK_API_BASE", "   ");
  EXPECT_EQ(suite::ApiBase(), "http://127.0.0.1:4002");

  // A stored endpoint is a complete URL: it is trimmed and loses its final slash, but no send path
  // is added. A blank one falls back to the service table.
  const Json stored = {{"mspaceEndpoint", " https://sms.example/send/ "}};
  const Json blank_stored = {{"mspaceEndpoint", "  "}};
  EXPECT_EQ(suite::MspaceEndpoint(&stored), "https://sms.example/send");
  EXPECT_EQ(suite::MspaceEndpoint(&blank_stored), "http://127.0.0.1:4001/smsapi/v2/sendtext");
  // The literal ends in a single backslash, which is removed like a slash. The variable beats the
  // stored endpoint, which in turn beats the table.
  TScopedEnv mspace("ZARVIK_MSPACE_URL", "http://127.0.0.1:4005/x\\");
  EXPECT_EQ(suite::MspaceEndpoint(&stored), "http://127.0.0.1:4005/x");
}

}  // namespace
}  // namespace apotrax::testing
