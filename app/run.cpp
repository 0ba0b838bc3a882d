#include <signal.h>
#include <csignal>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "api/uapi.h"
#include "app/startup.h"
#include "store/udb.h"

namespace apotrax::app {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

std::uint16_t StartPort() {
  const char* text = std::getenv("APOTRAX_PORT");
  if (!text || !*text) return kStartPort;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value < 0 || value > 65535) return kStartPort;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

void RunHeadless(const std::string& url) {
  std::printf("[ZarvikCode] Local engine listening at %s\n", url.c_str());
  std::fflush(stdout);
  const sigset_t set = StopSignals();
  for (;;) {
    timespec second{1, 0};
    const int sig = sigtimedwait(&set, nullptr, &second);
    if (sig == SIGINT || sig == SIGTERM) return;
  }
}

void RunDesktopUI(const std::string& /*title*/, const std::string& url, int /*width*/, int /*height*/,
                  bool headless) {
  const std::string engine_url = WaitForEngineURL(url, 6500);
  if (!headless) {
    std::printf("No desktop window is available in this build; serving without one.\n");
  }
  RunHeadless(engine_url);
}

int RunApplication(int argc, char** argv) {
  // Stop signals are taken by the main thread alone; every thread started
  // from here on inherits the blocked mask. Writes to closed sockets must
  // not end the process.
  const sigset_t stop = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  const std::string base = BaseFolder();
  std::error_code ec;
  if (std::filesystem::is_directory(base, ec)) std::filesystem::current_path(base, ec);

  std::unique_ptr<store::TApotraxDB> db;
  try {
    db = std::make_unique<store::TApotraxDB>(StorePath(base));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "apotrax-pos: cannot open the store %s: %s\n", StorePath(base).c_str(), e.what());
    return 1;
  }

  const std::uint16_t start_port = StartPort();
  auto api = std::make_unique<api::TApotraxApiThread>(*db, base, start_port);
  int status = 0;
  try {
    api->Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    if (api->WaitUntilListening(std::chrono::milliseconds(6500))) {
      RunDesktopUI(kWindowTitle, EngineUrl(api->Port()), kWindowWidth, kWindowHeight, IsHeadless(argc, argv));
    } else {
      std::fprintf(stderr, "apotrax-pos: cannot listen on any port from %u to %u\n", start_port,
                   static_cast<unsigned>(static_cast<std::uint16_t>(start_port + 15)));
      status = 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "apotrax-pos: %s\n", e.what());
    status = 1;
  }
  // Orderly stop: no new requests, requests in flight finish, then the store
  // is checkpointed and closed.
  api->StopServer();
  api->WaitFor();
  api.reset();
  db.reset();
  return status;
}

}  // namespace apotrax::app
