/*
 * Runs the engine as a child process whose output goes to files. The constructor spawns it and
 * polls the log for the listening line, which is how a test that asked for port 0 learns the real
 * port. The methods share pid_: it is positive while a child is still to be reaped and -1
 * afterwards, so no later signal can reach an unrelated process that got the same number.
 */
#include "tests/support/engine_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

extern char** environ;

namespace apotrax::testing {

// Inherited entries named in changes are dropped before the changes are appended. With the change
// "PATH=/x", an inherited "PATH=/bin" goes, while "PATHS=1" stays because whole names are
// compared.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& changes) {
  const auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    bool replaced = false;
    for (const std::string& change : changes) replaced = replaced || name_of(change) == name_of(text);
    if (!replaced) environment.push_back(text);
  }
  environment.insert(environment.end(), changes.begin(), changes.end());
  return environment;
}

TEngineProcess::TEngineProcess(const std::string& program, const std::vector<std::string>& environment,
                               std::string log_path)
    : TEngineProcess(TEngineCommand{{program, "--headless"}, environment, std::move(log_path), ""}) {}

// A failed start does not throw. The URL is left unset, so callers check Url() before sending
// requests.
TEngineProcess::TEngineProcess(TEngineCommand command)
    : log_path_(std::move(command.log_path)), error_path_(std::move(command.error_path)) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (error_path_.empty()) {
    // Sharing one open file keeps both streams in the order they were written.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, error_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  }
  // The test program may block signals (SIGTERM for the restart route); the
  // engine and whatever it starts must not inherit that.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  // These pointers refer to strings owned by command, which must stay unchanged until the spawn;
  // both arrays end with a null pointer.
  std::vector<char*> argv;
  for (std::string& argument : command.argv) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : command.environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  if (command.argv.empty() || posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0)
    pid_ = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (pid_ <= 0) return;

  // The closing slash proves the port was written in full: a log read while it ends in ":543" does
  // not match until ":54321/" is there.
  const std::regex listening(R"(listening at http://127\.0\.0\.1:([0-9]+)/)");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::smatch match;
    const std::string text = Log();
    if (std::regex_search(text, match, listening)) {
      port_ = std::stoi(match[1]);
      url_ = "http://127.0.0.1:" + std::to_string(port_);
      return;
    }
    // An engine that ended before listening is reaped here, which saves waiting out the deadline.
    // One that is merely slow keeps its pid_, so the destructor can still kill it.
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEngineProcess::~TEngineProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

namespace {
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}
}  // namespace

std::string TEngineProcess::Log() const {
  return ReadWhole(log_path_);
}

std::string TEngineProcess::Errors() const {
  return ReadWhole(error_path_.empty() ? log_path_ : error_path_);
}

// Gives the exit code, or -1 if there is no child, a signal ended it, or the limit passed and it
// was killed here.
int TEngineProcess::WaitForExit(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// SIGTERM asks for an orderly end, so a result of 0 shows that the engine handled it and exited by
// itself.
int TEngineProcess::Stop(std::chrono::milliseconds limit) {
  if (pid_ > 0) kill(pid_, SIGTERM);
  return WaitForExit(limit);
}

}  // namespace apotrax::testing
