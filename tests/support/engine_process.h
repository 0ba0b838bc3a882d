#pragma once
// The real executable as a child of the test: started headless with the
// environment the test gives, its output in files, stopped with SIGTERM.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace apotrax::testing {

// This process's environment with `changes` ("NAME=value") replacing or
// adding entries.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& changes);

// How to start the engine: the whole command line (a wrapper such as
// `env -i` may come first) and the whole environment; standard output goes to
// `log_path`, standard error to `error_path` or, when that is empty, to the log.
struct TEngineCommand {
  std::vector<std::string> argv;
  std::vector<std::string> environment;
  std::string log_path;
  std::string error_path;
};

class TEngineProcess {
 public:
  // Starts the command with every signal unblocked and waits until the engine
  // says where it listens (Url() stays empty when it does not within 20 s).
  explicit TEngineProcess(TEngineCommand command);
  // `program --headless` with `environment`, output and errors joined in `log_path`.
  TEngineProcess(const std::string& program, const std::vector<std::string>& environment, std::string log_path);
  // Kills the engine when it still runs.
  ~TEngineProcess();
  TEngineProcess(const TEngineProcess&) = delete;
  TEngineProcess& operator=(const TEngineProcess&) = delete;

  // "http://127.0.0.1:<port>", no trailing slash.
  const std::string& Url() const { return url_; }
  int Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  std::string Log() const;
  // Standard error when it was kept apart, else the log.
  std::string Errors() const;
  // Waits for the engine to end on its own; its exit status, or -1 when it
  // was killed by a signal or did not end within `limit` (it is then killed).
  int WaitForExit(std::chrono::milliseconds limit);
  // SIGTERM, then WaitForExit.
  int Stop(std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  std::string log_path_;
  std::string error_path_;
  std::string url_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace apotrax::testing
