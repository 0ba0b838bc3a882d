// The real executable: the same machine id from a login shell's environment
// and under `env -i`, and nothing secret on its standard error while it
// reports a broken integrations file.
#include <gtest/gtest.h>

#include <regex>

#include "suite/core/identity.h"
#include "tests/suite/suite_fixture.h"
#include "tests/support/engine_process.h"

namespace apotrax::testing {
namespace {

// The engine from `argv` with the whole environment `env`, its output and
// errors in files of their own under `logs`.
TEngineCommand Command(const TTempFolder& logs, const std::string& tag, std::vector<std::string> argv,
                       std::vector<std::string> env) {
  return {std::move(argv), std::move(env), logs.File(tag + ".out"), logs.File(tag + ".err")};
}

Json GetJson(const std::string& url) {
  const THttpAnswer answer = HttpGet(url);
  EXPECT_EQ(answer.status, 200) << url << ": " << answer.body;
  return Json::parse(answer.body, nullptr, false);
}

TEST(SuiteExecutable, the_machine_id_is_the_same_from_a_shell_and_under_env_i) {
  TTempFolder base, logs;
  std::string id_from_shell, id_from_env_i;
  {
    // A login shell's variables, set to other names on purpose.
    TEngineProcess run(
        Command(logs, "shell", {APOTRAX_EXECUTABLE, "--headless"},
                EnvironmentWith({"APOTRAX_HOME=" + base.Path(), "APOTRAX_PORT=0", "USER=someone-else",
                                 "USERNAME=someone-else", "HOSTNAME=another-machine", "COMPUTERNAME=ANOTHER-PC"})));
    ASSERT_FALSE(run.Url().empty()) << run.Log() << run.Errors();
    const Json info = GetJson(run.Url() + "/api/zarvik/info");
    EXPECT_EQ(info["platform"], "linux64");
    id_from_shell = info["machineId"];
    EXPECT_EQ(run.Stop(), 0);
  }
  {
    TEngineProcess run(Command(
        logs, "env-i",
        {"/usr/bin/env", "-i", "APOTRAX_HOME=" + base.Path(), "APOTRAX_PORT=0", APOTRAX_EXECUTABLE, "--headless"}, {}));
    ASSERT_FALSE(run.Url().empty()) << run.Log() << run.Errors();
    id_from_env_i = GetJson(run.Url() + "/api/zarvik/info")["machineId"];
    EXPECT_EQ(run.Stop(), 0);
  }
  EXPECT_TRUE(std::regex_match(id_from_shell, std::regex("ZVM-[0-9A-F]{12}"))) << id_from_shell;
  EXPECT_EQ(id_from_env_i, id_from_shell);
  EXPECT_EQ(id_from_shell, suite::MachineId(base.Path()));
}

TEST(SuiteExecutable, a_broken_integrations_file_is_reported_on_stderr_without_its_secrets) {
  TTempFolder base, logs;
  const std::string marker = "SKPAY-stderr-marker-paystack-0001";
  TEngineProcess run(Command(logs, "secrets", {APOTRAX_EXECUTABLE, "--headless"},
                             EnvironmentWith({"APOTRAX_HOME=" + base.Path(), "APOTRAX_PORT=0"})));
  ASSERT_FALSE(run.Url().empty()) << run.Log() << run.Errors();
  const THttpAnswer saved = HttpPost(run.Url() + "/api/zarvik/integrations",
                                     Json{{"paystackSecretKey", marker}, {"syncPasskey", marker + "-sync"}}.dump());
  ASSERT_EQ(saved.status, 200) << saved.body;
  // The file is cut short, the way a copy from a failing disk might be.
  const std::string file = base.File("data/zarvik_integrations.json");
  const std::string text = ReadFile(file);
  WriteFile(file, text.substr(0, text.find(marker) + marker.size() / 2));
  const Json info = GetJson(run.Url() + "/api/zarvik/info");
  EXPECT_EQ(info["integrations"]["paystackSecretConfigured"], false);
  ASSERT_TRUE(WaitUntil([&] { return GetJson(run.Url() + "/api/zarvik/info")["notifications"].size() == 1; }));
  const std::string answer = HttpGet(run.Url() + "/api/zarvik/info").body;
  EXPECT_EQ(run.Stop(), 0);

  const std::string errors = run.Errors();
  EXPECT_NE(errors.find("data/zarvik_integrations.json malformed JSON"), std::string::npos) << errors;
  const std::string core = marker.substr(5, marker.size() - 9);
  EXPECT_EQ(errors.find(core.substr(0, core.size() / 2)), std::string::npos) << errors;
  EXPECT_EQ(answer.find(core.substr(0, core.size() / 2)), std::string::npos) << answer;
  EXPECT_EQ(run.Log().find(core.substr(0, core.size() / 2)), std::string::npos);
}

}  // namespace
}  // namespace apotrax::testing
