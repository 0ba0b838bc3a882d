// Customers and the business profile through the real executable: what a
// save answered is there after an orderly restart and after the process was
// killed with SIGKILL in the middle of its saves.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/suite/suite_fixture.h"
#include "tests/support/engine_process.h"

namespace apotrax::testing {
namespace {

// With exceptions off, text that is not JSON gives a discarded value, for which is_object and
// is_array are false. A half-written file therefore shows up as a failed expectation and not as a
// throw.
Json Parsed(const std::string& text) {
  return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

// The home folder is what carries data from one process to the next, so processes meant to see the
// same data get the same folder. Port 0 leaves the choice of port open, which is why the tests ask
// Url() for the address. The API base is a loopback address, so calls to it stay on this machine.
std::vector<std::string> Environment(const TTempFolder& home) {
  return EnvironmentWith({"APOTRAX_HOME=" + home.Path(), "APOTRAX_PORT=0", "ZARVIK_API_BASE=http://127.0.0.1:9"});
}

// Returns the ids as a set, so it tells whether a customer is there but not whether it is listed
// twice. When the answer is no object, the failure is recorded and an empty set returned, because
// the lookup of "customers" below needs an object.
std::set<std::string> StoredIds(const std::string& engine_url) {
  std::set<std::string> ids;
  const THttpAnswer got = HttpGet(engine_url + "/api/zarvik/customers");
  const Json answer = Parsed(got.body);
  EXPECT_TRUE(answer.is_object()) << got.status << " " << got.error << " " << got.body.substr(0, 300);
  if (!answer.is_object()) return ids;
  for (const Json& customer : answer["customers"]) ids.insert(customer["id"].get<std::string>());
  return ids;
}

TEST(BusinessEngine, customers_and_profile_survive_a_restart) {
  TTempFolder home, logs;
  {
    // The block makes sure the first process is gone before the second one starts on the same home
    // folder.
    TEngineProcess engine(APOTRAX_EXECUTABLE, Environment(home), logs.File("first.log"));
    ASSERT_FALSE(engine.Url().empty()) << engine.Log();
    ASSERT_EQ(
        HttpPost(engine.Url() + "/api/zarvik/customers", R"({"id":"CUST-7","name":"Achieng","phone":"0722"})").status,
        200);
    ASSERT_EQ(HttpPost(engine.Url() + "/api/zarvik/business-profile", R"({"businessName":"Mji Chemist"})").status, 200);
    EXPECT_EQ(engine.Stop(), 0);
  }
  TEngineProcess engine(APOTRAX_EXECUTABLE, Environment(home), logs.File("second.log"));
  ASSERT_FALSE(engine.Url().empty()) << engine.Log();
  // The list is copied out of the temporary answer, so it stays valid after this statement.
  const Json customers = Parsed(HttpGet(engine.Url() + "/api/zarvik/customers").body)["customers"];
  ASSERT_EQ(customers.size(), 1u);
  EXPECT_EQ(customers[0]["name"], "Achieng");
  EXPECT_EQ(customers[0]["phone"], "0722");
  EXPECT_EQ(Parsed(HttpGet(engine.Url() + "/api/zarvik/business-profile").body)["profile"].dump(),
            R"({"businessName":"Mji Chemist"})");
  // The mask leaves out special bits such as set-user-ID. What remains must be exactly 0600: the
  // customer list is readable and writable for its owner and nobody else.
  EXPECT_EQ(
      std::filesystem::status(home.File("data/zarvik_customers.json")).permissions() & std::filesystem::perms::all,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(engine.Stop(), 0);
}

TEST(BusinessEngine, every_answered_save_is_kept_when_the_engine_is_killed_while_saving) {
  TTempFolder home, logs;
  // The seed differs on each run and with it the moment of the kill, so a failure seen once need
  // not show again on the next run.
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::set<std::string> answered;
    std::mutex answered_mutex;
    std::atomic<bool> profile_answered{false};
    {
      TEngineProcess engine(APOTRAX_EXECUTABLE, Environment(home), logs.File("round" + std::to_string(round) + ".log"));
      ASSERT_FALSE(engine.Url().empty()) << engine.Log();
      // Earlier rounds' customers are all there, so every save rewrites a
      // list that keeps growing.
      std::atomic<bool> killed{false};
      std::vector<std::thread> writers;
      for (int w = 0; w < 2; ++w) {
        // The writer number is captured by value because the loop changes it. The rest is captured
        // by reference, which holds because the threads are joined before those variables go out
        // of scope.
        writers.emplace_back([&, w] {
          for (int i = 0; !killed; ++i) {
            // Round, writer and counter together make the id unique, as in R0-1-5, so no save
            // replaces another and each answered id must be found later.
            const std::string id = "R" + std::to_string(round) + "-" + std::to_string(w) + "-" + std::to_string(i);
            const Json customer = {{"id", id}, {"name", "Customer " + id}, {"notes", std::string(300, 'n')}};
            // An id counts after a 200 and not before. A save cut off by the kill may or may not
            // have reached the disk, and the test makes no claim about it.
            if (HttpPost(engine.Url() + "/api/zarvik/customers", customer.dump()).status == 200) {
              std::lock_guard<std::mutex> guard(answered_mutex);
              answered.insert(id);
            }
            // Each writer sets a member of its own again and again, so the profile stays at two
            // members at most while its file keeps being rewritten.
            if (HttpPost(engine.Url() + "/api/zarvik/business-profile", Json{{"w" + std::to_string(w), id}}.dump())
                    .status == 200)
              profile_answered = true;
          }
        });
      }
      // Between 200 and 799 milliseconds, so that saves are under way when the kill comes.
      std::this_thread::sleep_for(std::chrono::milliseconds(200 + random() % 600));
      ::kill(engine.Pid(), SIGKILL);
      // Set after the kill, so the writers are still sending when the process dies. Requests that
      // fail from then on get no 200 and add nothing to the answered set.
      killed = true;
      // After the join nobody else touches the answered set, so the checks below read it without
      // the mutex.
      for (std::thread& writer : writers) writer.join();
      engine.WaitForExit(std::chrono::seconds(10));
    }
    // Without this check a round in which nothing was saved would pass with nothing tested.
    ASSERT_FALSE(answered.empty()) << "no save was answered before the kill";

    // Both files still parse as the kind they hold (on a slow machine the
    // kill may come before any profile save was answered: then the profile
    // file need not exist yet, but if it does it must be whole).
    EXPECT_TRUE(Parsed(ReadFile(home.File("data/zarvik_customers.json"))).is_array());
    if (profile_answered || std::filesystem::exists(home.File("data/zarvik_business.json"))) {
      EXPECT_TRUE(Parsed(ReadFile(home.File("data/zarvik_business.json"))).is_object());
    }
    // Started after the files were examined, so those checks saw them as the kill left them and
    // not as a new process might have rewritten them.
    TEngineProcess engine(APOTRAX_EXECUTABLE, Environment(home), logs.File("check" + std::to_string(round) + ".log"));
    ASSERT_FALSE(engine.Url().empty()) << engine.Log();
    const std::set<std::string> stored = StoredIds(engine.Url());
    // The check goes one way: what was answered must be stored, while stored customers that were
    // not answered are allowed.
    for (const std::string& id : answered) EXPECT_EQ(stored.count(id), 1u) << id << " was answered but is gone";
    for (const auto& entry : std::filesystem::directory_iterator(home.File("data"))) {
      // The engine sets an unusable file aside under a name with ".broken-" in it, so such a name
      // would mean that the kill had left a file it could not use.
      const std::string name = entry.path().filename().string();
      EXPECT_EQ(name.find(".broken-"), std::string::npos) << name;
    }
    EXPECT_EQ(engine.Stop(), 0);
  }
}

}  // namespace
}  // namespace apotrax::testing
