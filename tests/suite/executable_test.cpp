// The real executable: the same machine id from a login shell's environment
// and under `env -i`, and nothing secret on its standard error while it
// reports a broken integrations file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "suite/core/identity.h"
#include "tests/suite/suite_fixture.h"

extern char** environ;

namespace apotrax::testing {
namespace {

// The engine started headless on a free port with its output in files.
class TEngineRun {
 public:
  // `argv` is the whole command line; `env` the whole environment.
  TEngineRun(const TTempFolder& logs, const std::string& tag, std::vector<std::string> argv,
             std::vector<std::string> env)
      : out_(logs.File(tag + ".out")), err_(logs.File(tag + ".err")) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args, vars;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& v : env) vars.push_back(v.data());
    vars.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), vars.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    const std::regex listening(R"(listening at (http://127\.0\.0\.1:[0-9]+)/)");
    WaitUntil(
        [&] {
          std::smatch match;
          const std::string text = Output();
          if (!std::regex_search(text, match, listening)) return false;
          url_ = match[1];
          return true;
        },
        20000);
  }
  ~TEngineRun() {
    if (pid_ > 0) Stop();
  }
  // SIGTERM and the exit status; -1 when it did not exit normally.
  int Stop() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& Url() const { return url_; }  // no trailing slash; empty when it did not listen
  std::string Output() const { return ReadOr(out_); }
  std::string Errors() const { return ReadOr(err_); }

 private:
  static std::string ReadOr(const std::string& path) {
    try {
      return ReadFile(path);
    } catch (const std::exception&) {
      return {};
    }
  }
  std::string out_, err_, url_;
  pid_t pid_ = -1;
};

std::vector<std::string> CurrentEnvironmentWith(std::vector<std::string> extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const std::string& x : extra)
      replaced = replaced || entry.substr(0, entry.find('=')) == x.substr(0, x.find('='));
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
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
    TEngineRun run(
        logs, "shell", {APOTRAX_EXECUTABLE, "--headless"},
        CurrentEnvironmentWith({"APOTRAX_HOME=" + base.Path(), "APOTRAX_PORT=0", "USER=someone-else",
                                "USERNAME=someone-else", "HOSTNAME=another-machine", "COMPUTERNAME=ANOTHER-PC"}));
    ASSERT_FALSE(run.Url().empty()) << run.Output() << run.Errors();
    const Json info = GetJson(run.Url() + "/api/zarvik/info");
    EXPECT_EQ(info["platform"], "linux64");
    id_from_shell = info["machineId"];
    EXPECT_EQ(run.Stop(), 0);
  }
  {
    TEngineRun run(
        logs, "env-i",
        {"/usr/bin/env", "-i", "APOTRAX_HOME=" + base.Path(), "APOTRAX_PORT=0", APOTRAX_EXECUTABLE, "--headless"}, {});
    ASSERT_FALSE(run.Url().empty()) << run.Output() << run.Errors();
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
  TEngineRun run(logs, "secrets", {APOTRAX_EXECUTABLE, "--headless"},
                 CurrentEnvironmentWith({"APOTRAX_HOME=" + base.Path(), "APOTRAX_PORT=0"}));
  ASSERT_FALSE(run.Url().empty()) << run.Output() << run.Errors();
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
  EXPECT_EQ(run.Output().find(core.substr(0, core.size() / 2)), std::string::npos);
}

}  // namespace
}  // namespace apotrax::testing
