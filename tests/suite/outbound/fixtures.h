#pragma once
// Fixtures of the outbound tests: a router served on a loopback port, and a
// folder of recording stand-ins for desktop tools placed first on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "net/http_server.h"
#include "net/router.h"
#include "tests/support/temp_folder.h"

namespace apotrax::suite::testing {

// Routes registered into `router` answered over real HTTP.
class TRouteServer {
 public:
  TRouteServer() {
    server_ = std::make_unique<net::THttpServer>([this](const net::THttpRequest& r) { return router.Dispatch(r); },
                                                 net::TServerOptions::Defaults());
    std::string error;
    if (!server_->Bind(0, error)) throw std::runtime_error("cannot bind: " + error);
  }
  ~TRouteServer() {
    server_->Stop();
    if (serving_.joinable()) serving_.join();
  }
  // Call after the routes are registered.
  void Start() {
    serving_ = std::thread([this] { server_->Serve(); });
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->BoundPort()) + path;
  }
  net::TRouter router;

 private:
  std::unique_ptr<net::THttpServer> server_;
  std::thread serving_;
};

// Puts a folder first on PATH for the life of the object; the tools written
// into it run instead of the desktop's own.
class TStandIns {
 public:
  TStandIns() : saved_path_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    setenv("PATH", (folder_.Path() + ":" + saved_path_).c_str(), 1);
  }
  ~TStandIns() { setenv("PATH", saved_path_.c_str(), 1); }
  TStandIns(const TStandIns&) = delete;
  TStandIns& operator=(const TStandIns&) = delete;

  // A tool that appends its argument count and then each argument on a line
  // of its own to Record(name), then runs `then` (shell text).
  void Add(const std::string& name, const std::string& then = "exit 0") {
    const std::string path = folder_.File(name);
    apotrax::testing::WriteFile(
        path, "#!/bin/sh\n{ printf '%s\\n' \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } >> '" +
                  Record(name) + "'\n" + then + "\n");
    chmod(path.c_str(), 0755);
  }
  std::string Record(const std::string& name) const { return folder_.File(name + ".record"); }
  // What the tool recorded, waiting up to a few seconds for it to appear.
  std::string WaitForRecord(const std::string& name) const {
    for (int i = 0; i < 250 && !std::filesystem::exists(Record(name)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return std::filesystem::exists(Record(name)) ? apotrax::testing::ReadFile(Record(name)) : "";
  }
  bool Called(const std::string& name) const { return std::filesystem::exists(Record(name)); }

 private:
  apotrax::testing::TTempFolder folder_;
  std::string saved_path_;
};

// Sets or clears an environment variable for the life of the object.
class TEnvironmentValue {
 public:
  TEnvironmentValue(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ~TEnvironmentValue() {
    if (saved_)
      setenv(name_, saved_->c_str(), 1);
    else
      unsetenv(name_);
  }
  TEnvironmentValue(const TEnvironmentValue&) = delete;
  TEnvironmentValue& operator=(const TEnvironmentValue&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

}  // namespace apotrax::suite::testing
