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

class TEngineProcess {
 public:
  // Starts `program --headless` with `environment`, standard output and error
  // joined into `log_path`, every signal unblocked, and waits until it says
  // where it listens (Url() stays empty when it does not within 20 s).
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
  // Waits for the engine to end on its own; its exit status, or -1 when it
  // was killed by a signal or did not end within `limit` (it is then killed).
  int WaitForExit(std::chrono::milliseconds limit);
  // SIGTERM, then WaitForExit.
  int Stop(std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  std::string log_path_;
  std::string url_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace apotrax::testing
