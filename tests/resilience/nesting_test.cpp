// JSON nested tens of thousands of levels deep, sent as a request body or
// left in a data file, against the real executable: it is refused as bad
// input (or the file is kept aside as broken) and the engine keeps serving.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/resilience/resilience_support.h"

namespace apotrax::testing {
namespace {

// About 120 KB: what one request of the probe held.
std::string DeepArray(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

std::string DeepMember(const char* key, std::size_t depth) {
  return std::string("{\"") + key + "\":" + DeepArray(depth) + "}";
}

TEST(DeepJson, nested_bodies_are_refused_as_bad_input_and_the_engine_keeps_serving) {
  TTempFolder base;
  TEngineProcess engine(base.Path());
  ASSERT_TRUE(engine.Start());
  const std::size_t depth = 60000;
  struct Case {
    const char* method;
    const char* path;
    std::string body;
  } cases[] = {
      {"POST", "/api/zarvik/sync/import", DeepMember("actions", depth)},
      {"POST", "/api/zarvik/rbac/save", DeepMember("roles", depth)},
      {"POST", "/api/zarvik/customers", DeepMember("name", depth)},
      {"POST", "/api/zarvik/business-profile", DeepMember("profile", depth)},
      {"POST", "/api/sale", DeepMember("items", depth)},
      {"POST", "/api/zarvik/integrations", DeepArray(depth)},
      // Just past the limit is refused the same way.
      {"POST", "/api/zarvik/customers", DeepMember("name", 64)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const THttpAnswer answer =
        HttpRequest(c.method, engine.BaseUrl() + c.path, c.body, {"Content-Type: application/json"});
    EXPECT_EQ(answer.status, 400);
    EXPECT_NE(answer.body.find("nested too deeply"), std::string::npos) << answer.body;
    ASSERT_EQ(HttpGet(engine.BaseUrl() + "/api/state").status, 200) << "the engine stopped serving";
  }
  // Within the limit the same routes read the body as usual.
  const THttpAnswer shallow =
      HttpRequest("POST", engine.BaseUrl() + "/api/zarvik/customers", R"({"name":"Wanjiru","phone":"0712345678"})",
                  {"Content-Type: application/json"});
  EXPECT_EQ(shallow.status, 200) << shallow.body;
  const int status = engine.Terminate();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST(DeepJson, a_data_file_nested_too_deep_is_kept_aside_and_the_information_page_still_answers) {
  TTempFolder base;
  std::filesystem::create_directories(base.File("data"));
  for (const char* name : {"data/zarvik_business.json", "data/zarvik_tickets.json", "data/zarvik_notifications.json"}) {
    std::ofstream file(base.File(name), std::ios::binary);
    file << (std::string(name).find("business") != std::string::npos ? DeepMember("profile", 60000)
                                                                     : "[" + DeepArray(60000) + "]");
  }
  TEngineProcess engine(base.Path());
  ASSERT_TRUE(engine.Start());
  for (int round = 0; round < 2; ++round) {
    const THttpAnswer info = HttpGet(engine.BaseUrl() + "/api/zarvik/info");
    EXPECT_EQ(info.status, 200) << info.body;
  }
  EXPECT_EQ(HttpGet(engine.BaseUrl() + "/api/zarvik/business-profile").status, 200);
  // The broken business profile was moved aside, not read and not lost.
  bool kept = false;
  for (const auto& entry : std::filesystem::directory_iterator(base.File("data")))
    if (entry.path().filename().string().rfind("zarvik_business.json.broken-", 0) == 0) kept = true;
  EXPECT_TRUE(kept);
  const int status = engine.Terminate();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
}  // namespace apotrax::testing
