#include "suite/outbound/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "base/text.h"

extern char** environ;

namespace apotrax::suite {
namespace {

using Clock = std::chrono::steady_clock;

// The attributes and file actions every child is started with.
class TSpawnSetup {
 public:
  explicit TSpawnSetup(TSession session, bool own_group) {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr_, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGPIPE, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (session == TSession::kNew) flags |= POSIX_SPAWN_SETSID;
    if (own_group && session == TSession::kSame) {
      flags |= POSIX_SPAWN_SETPGROUP;
      posix_spawnattr_setpgroup(&attr_, 0);
    }
    posix_spawnattr_setflags(&attr_, flags);
    posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
  }
  ~TSpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  TSpawnSetup(const TSpawnSetup&) = delete;
  TSpawnSetup& operator=(const TSpawnSetup&) = delete;

  void OutputTo(int fd) {
    posix_spawn_file_actions_adddup2(&actions_, fd, 1);
    posix_spawn_file_actions_adddup2(&actions_, fd, 2);
  }
  void OutputToNull() {
    posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions_, 1, 2);
  }

  // -1 when the program cannot be started.
  pid_t Spawn(const std::string& program, const std::vector<std::string>& arguments, char* const* environment) {
    // Nothing of this process beyond the standard streams reaches the child:
    // a listening socket inherited by a browser or an update script would keep
    // the engine's port taken after the engine has gone.
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    std::vector<std::string> storage;
    storage.reserve(arguments.size() + 1);
    storage.push_back(program);
    storage.insert(storage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(storage.size() + 1);
    for (std::string& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int started = posix_spawnp(&pid, program.c_str(), &actions_, &attr_, argv.data(), environment);
    return started == 0 ? pid : -1;
  }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

// Reads what the pipe holds now; false once the writing ends are all closed.
bool Drain(int fd, std::string& out) {
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      out.append(buffer, static_cast<size_t>(got));
      continue;
    }
    if (got == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

int WaitFor(pid_t pid, int options) {
  int status = 0;
  for (;;) {
    const pid_t got = waitpid(pid, &status, options);
    if (got == pid) return status;
    if (got == 0) return -1;  // WNOHANG: still running
    if (errno != EINTR) return -2;
  }
}

void ReapInBackground(pid_t pid) {
  try {
    std::thread([pid] { WaitFor(pid, 0); }).detach();
  } catch (const std::system_error&) {
    // Without a thread the child is reaped by init once this process ends.
  }
}

}  // namespace

TCapturedRun RunCaptured(const std::string& program, const std::vector<std::string>& arguments,
                         std::chrono::milliseconds time_limit) {
  TCapturedRun run;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return run;
  pid_t pid = -1;
  {
    // The child leads its own process group, so the time limit ends whatever
    // it started as well.
    TSpawnSetup setup(TSession::kSame, /*own_group=*/true);
    setup.OutputTo(fds[1]);
    pid = setup.Spawn(program, arguments, environ);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return run;
  }
  fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);

  const Clock::time_point start = Clock::now();
  std::string output;
  bool pipe_open = true;
  int status = -1;
  for (;;) {
    if (pipe_open) pipe_open = Drain(fds[0], output);
    status = WaitFor(pid, WNOHANG);
    if (status != -1) break;
    if (time_limit.count() > 0 && Clock::now() - start > time_limit) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      WaitFor(pid, 0);
      status = -1;
      break;
    }
    if (pipe_open) {
      pollfd watch{fds[0], POLLIN, 0};
      poll(&watch, 1, 25);
    } else {
      // The child closed its output but has not ended yet.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // What the child wrote before it ended is in the pipe now. A process it
  // left behind may hold the pipe open, so this reads only what is there.
  if (pipe_open) Drain(fds[0], output);
  close(fds[0]);
  run.output = base::Trim(output);
  run.ok = status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

bool StartDetached(const TDetachedStart& start) {
  std::vector<std::string> entries;
  std::vector<char*> environment;
  char* const* env = environ;
  if (start.environment) {
    entries = *start.environment;
    for (std::string& e : entries) environment.push_back(e.data());
    environment.push_back(nullptr);
    env = environment.data();
  }
  pid_t pid = -1;
  {
    TSpawnSetup setup(start.session, /*own_group=*/false);
    setup.OutputToNull();
    pid = setup.Spawn(start.program, start.arguments, env);
  }
  if (pid < 0) return false;
  ReapInBackground(pid);
  return true;
}

}  // namespace apotrax::suite
