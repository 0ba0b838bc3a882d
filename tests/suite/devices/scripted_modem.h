#pragma once
// A GSM modem played on a pseudo-terminal pair: the code under test opens the
// terminal side as its serial port, this object reads the other side. It
// echoes what it receives, as a modem does by default (until ATE0), splits it into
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
      if (echo_) Write(std::string(chunk, static_cast<std::size_t>(got)));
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
          if (pending == "ATE0") echo_ = false;
          if (pending == "ATE1") echo_ = true;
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
  bool echo_ = true;  // read and written by the reader thread only
  std::mutex mutex_;
  std::string received_;
  std::vector<std::string> inputs_;
  std::thread reader_;
};

// An SMS-SUBMIT PDU read back: the recipient, the text as UTF-8 and the
// concatenation header (total 0 when there is none).
struct TSubmittedSms {
  bool valid = false;
  std::string phone;  // "+" and the digits
  bool ucs2 = false;
  std::string text;
  int reference = 0, total = 0, part = 0;
  int user_data_length = 0;  // septets or octets as the PDU states it
};

inline std::string Utf8Of(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// Reads a PDU as the modem would send it on: service-centre field, first
// octet, reference, address, PID, DCS, user data (7-bit with fill bits, or UCS-2).
inline TSubmittedSms DecodeSubmitPdu(const std::string& hex) {
  TSubmittedSms sms;
  std::vector<int> o;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) o.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
  std::size_t at = 0;
  auto next = [&]() { return at < o.size() ? o[at++] : -1; };
  at += 1 + static_cast<std::size_t>(o.empty() ? 0 : o[0]);  // service centre
  const int first = next();
  if ((first & 0x03) != 0x01) return sms;  // not an SMS-SUBMIT
  next();                                  // message reference
  const int digits = next();
  if (next() != 0x91) return sms;
  sms.phone = "+";
  for (int i = 0; i < (digits + 1) / 2; ++i) {
    const int pair = next();
    sms.phone += static_cast<char>('0' + (pair & 0x0F));
    if ((pair >> 4) != 0x0F) sms.phone += static_cast<char>('0' + (pair >> 4));
  }
  next();  // PID
  const int dcs = next();
  if ((first & 0x18) == 0x10) next();  // relative validity period
  sms.ucs2 = dcs == 0x08;
  sms.user_data_length = next();
  const std::size_t data_start = at;
  int header_octets = 0;
  if (first & 0x40) {
    header_octets = 1 + next();
    if (o[at] == 0x00 && o[at + 1] == 0x03) {
      sms.reference = o[at + 2];
      sms.total = o[at + 3];
      sms.part = o[at + 4];
    }
  }
  if (sms.ucs2) {
    std::vector<char32_t> units;
    for (std::size_t i = data_start + header_octets; i + 1 < o.size(); i += 2)
      units.push_back(static_cast<char32_t>((o[i] << 8) | o[i + 1]));
    for (std::size_t i = 0; i < units.size(); ++i) {
      char32_t c = units[i];
      if (c >= 0xD800 && c < 0xDC00 && i + 1 < units.size()) c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
      sms.text += Utf8Of(c);
    }
  } else {
    static const char32_t kGsm[128] = {
        U'@', U'£', U'$', U'¥', U'è', U'é', U'ù', U'ì',  U'ò', U'Ç', U'\n', U'Ø', U'ø', U'\r', U'Å', U'å',
        U'Δ', U'_', U'Φ', U'Γ', U'Λ', U'Ω', U'Π', U'Ψ',  U'Σ', U'Θ', U'Ξ',  0x1B, U'Æ', U'æ',  U'ß', U'É',
        U' ', U'!', U'"', U'#', U'¤', U'%', U'&', U'\'', U'(', U')', U'*',  U'+', U',', U'-',  U'.', U'/',
        U'0', U'1', U'2', U'3', U'4', U'5', U'6', U'7',  U'8', U'9', U':',  U';', U'<', U'=',  U'>', U'?',
        U'¡', U'A', U'B', U'C', U'D', U'E', U'F', U'G',  U'H', U'I', U'J',  U'K', U'L', U'M',  U'N', U'O',
        U'P', U'Q', U'R', U'S', U'T', U'U', U'V', U'W',  U'X', U'Y', U'Z',  U'Ä', U'Ö', U'Ñ',  U'Ü', U'§',
        U'¿', U'a', U'b', U'c', U'd', U'e', U'f', U'g',  U'h', U'i', U'j',  U'k', U'l', U'm',  U'n', U'o',
        U'p', U'q', U'r', U's', U't', U'u', U'v', U'w',  U'x', U'y', U'z',  U'ä', U'ö', U'ñ',  U'ü', U'à'};
    // Septets start after the header and its fill bits.
    const int header_septets = (header_octets * 8 + 6) / 7;
    std::vector<int> septets;
    for (int i = header_septets; i < sms.user_data_length; ++i) {
      const int bit = i * 7;
      const std::size_t byte = data_start + static_cast<std::size_t>(bit / 8);
      int value = o[byte] >> (bit % 8);
      if (bit % 8 > 1 && byte + 1 < o.size()) value |= o[byte + 1] << (8 - bit % 8);
      septets.push_back(value & 0x7F);
    }
    for (std::size_t i = 0; i < septets.size(); ++i) {
      if (septets[i] == 0x1B && i + 1 < septets.size()) {
        const int e = septets[++i];
        sms.text += e == 0x65   ? std::string("€")
                    : e == 0x28 ? "{"
                    : e == 0x29 ? "}"
                    : e == 0x3C ? "["
                    : e == 0x3E ? "]"
                                : "<ext>";
        continue;
      }
      sms.text += Utf8Of(kGsm[septets[i]]);
    }
  }
  sms.valid = true;
  return sms;
}

// A modem in PDU mode that accepts every number and confirms every part,
// except those to `refused` (which get "+CMS ERROR: 500"). A PDU whose length
// differs from what AT+CMGS announced, or that does not read as an
// SMS-SUBMIT, is refused as a real modem does.
inline TScriptedModem::TScript WorkingModem(const std::string& refused = "") {
  auto announced = std::make_shared<int>(0);
  auto reference = std::make_shared<int>(16);
  return [announced, reference, refused](const std::string& input) -> std::string {
    if (input == "ATE0" || input == "AT" || input == "AT+CMGF=0") return "\r\nOK\r\n";
    if (input.rfind("AT+CMGS=", 0) == 0) {
      *announced = std::atoi(input.c_str() + 8);
      return "\r\n> ";
    }
    if (!input.empty() && input.back() == '\x1A') {
      const std::string hex = input.substr(0, input.size() - 1);
      const TSubmittedSms sms = DecodeSubmitPdu(hex);
      if (!sms.valid || static_cast<int>(hex.size() / 2) - 1 != *announced) return "\r\n+CMS ERROR: 304\r\n";
      if (sms.phone == refused) return "\r\n+CMS ERROR: 500\r\n";
      return "\r\n+CMGS: " + std::to_string((*reference)++) + "\r\n\r\nOK\r\n";
    }
    if (input == "AT+GMM") return "\r\nE173\r\n\r\nOK\r\n";
    if (input == "AT+CGSN") return "\r\n356789012345678\r\n\r\nOK\r\n";
    return "\r\nERROR\r\n";
  };
}

// The messages among a modem's inputs (PDUs ended by Ctrl-Z), read back.
inline std::vector<TSubmittedSms> SubmittedMessages(const std::vector<std::string>& inputs) {
  std::vector<TSubmittedSms> out;
  for (const std::string& input : inputs)
    if (!input.empty() && input.back() == '\x1A') out.push_back(DecodeSubmitPdu(input.substr(0, input.size() - 1)));
  return out;
}

}  // namespace apotrax::testing
