#pragma once
// A GSM modem played on a pseudo-terminal pair: the code under test opens the
// terminal side as its serial port, this object reads the other side. It
// echoes what it receives, as a modem does by default, splits it into
// commands (ended by CR) and messages (after the "> " prompt, ended by
// Ctrl-Z or cancelled by ESC), and answers each with what the test's script
// returns ("" is silence). Everything received is recorded byte for byte.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace apotrax::testing {

class TScriptedModem {
 public:
  // The script gets each command without its CR, or each message with its
  // final Ctrl-Z, and returns the reply.
  using TScript = std::function<std::string(const std::string& input)>;

  explicit TScriptedModem(TScript script) : script_(std::move(script)) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) throw std::runtime_error("no pty");
    path_ = ::ptsname(master_);
    // Held open so the pair stays up between the opens of the code under test.
    keep_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios mode{};
    ::tcgetattr(keep_, &mode);
    ::cfmakeraw(&mode);
    ::tcsetattr(keep_, TCSANOW, &mode);
    reader_ = std::thread([this] { Run(); });
  }
  ~TScriptedModem() {
    stop_ = true;
    reader_.join();
    ::close(keep_);
    ::close(master_);
  }
  TScriptedModem(const TScriptedModem&) = delete;
  TScriptedModem& operator=(const TScriptedModem&) = delete;

  const std::string& Path() const { return path_; }
  std::string Received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  // The commands and messages in the order they arrived.
  std::vector<std::string> Inputs() {
    std::lock_guard lock(mutex_);
    return inputs_;
  }

 private:
  void Run() {
    std::string pending;
    bool in_message = false;
    while (!stop_) {
      pollfd entry{master_, POLLIN, 0};
      if (::poll(&entry, 1, 20) <= 0 || !(entry.revents & POLLIN)) continue;
      char chunk[256];
      const ssize_t got = ::read(master_, chunk, sizeof chunk);
      if (got <= 0) continue;
      {
        std::lock_guard lock(mutex_);
        received_.append(chunk, static_cast<std::size_t>(got));
      }
      Write(std::string(chunk, static_cast<std::size_t>(got)));  // echo
      for (ssize_t i = 0; i < got; ++i) {
        const char c = chunk[i];
        if (in_message && (c == '\x1A' || c == '\x1B')) {
          in_message = false;
          if (c == '\x1B') {
            pending.clear();
            continue;
          }
          Answer(pending + c);
          pending.clear();
        } else if (!in_message && c == '\r') {
          const std::string reply = Answer(pending);
          in_message = reply.find('>') != std::string::npos;
          pending.clear();
        } else if (in_message || c != '\n') {
          pending += c;
        }
      }
    }
  }
  std::string Answer(const std::string& input) {
    {
      std::lock_guard lock(mutex_);
      inputs_.push_back(input);
    }
    const std::string reply = script_(input);
    Write(reply);
    return reply;
  }
  void Write(const std::string& bytes) {
    if (bytes.empty()) return;
    [[maybe_unused]] const ssize_t written = ::write(master_, bytes.data(), bytes.size());
  }

  TScript script_;
  int master_ = -1;
  int keep_ = -1;
  std::string path_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::string received_;
  std::vector<std::string> inputs_;
  std::thread reader_;
};

// A modem that accepts text mode and every number, and confirms every
// message except those to `refused` (which get "+CMS ERROR: 500").
inline TScriptedModem::TScript WorkingModem(const std::string& refused = "") {
  auto number = std::make_shared<std::string>();
  return [number, refused](const std::string& input) -> std::string {
    if (input == "AT+CMGF=1") return "\r\nOK\r\n";
    if (input.rfind("AT+CMGS=\"", 0) == 0) {
      *number = input.substr(9, input.size() - 10);
      return "\r\n> ";
    }
    if (!input.empty() && input.back() == '\x1A')
      return *number == refused ? "\r\n+CMS ERROR: 500\r\n" : "\r\n+CMGS: 17\r\n\r\nOK\r\n";
    if (input == "AT+GMM") return "\r\nE173\r\n\r\nOK\r\n";
    if (input == "AT+CGSN") return "\r\n356789012345678\r\n\r\nOK\r\n";
    return "\r\nERROR\r\n";
  };
}

}  // namespace apotrax::testing
