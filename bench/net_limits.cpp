// Measures the real executable under large bodies and slow clients:
//  - peak resident memory (VmHWM of the engine process) for a body at each
//    route's limit, alone and three at once, each case in a fresh engine;
//  - how long a normal client waits while 300 slow clients hold connections;
//  - how long SIGTERM takes with idle and slow connections open.
//
//   apotrax-net-bench --engine build-bench/app/apotrax-pos [--only memory|slow|stop]
//
// Prints one table; every row says how its figure was obtained.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "apotrax_config.h"
#include "tests/support/raw_socket.h"

// POSIX leaves the declaration of this variable to the program; TEngine copies the environment
// from it.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using apotrax::testing::ConnectTcp;
using apotrax::testing::ParseRawAnswer;
using apotrax::testing::ReadUntilClosed;
using apotrax::testing::SendAll;

constexpr std::size_t kMiB = 1024 * 1024;

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Finds the line that starts with the field name and a colon, so a longer name with the same
// beginning does not match. From "VmHWM:   20480 kB", atol skips the blanks and stops at the unit,
// giving 20480. Returns 0 if the process or field is not there, so it has to be read while the
// engine still runs.
long ProcStatusKb(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  return 0;
}

// The real executable, headless, in a fresh base folder with the built ui/.
class TEngine {
 public:
  // Starts the engine and returns once it has printed its port, so a constructed object can be
  // connected to. Throws if any step towards that fails.
  explicit TEngine(const std::string& executable) {
    char pattern[] = "/tmp/apotrax-net-bench-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
    base_ = std::string(pattern) + "/";
    const fs::path ui = fs::path(executable).parent_path() / "ui";
    if (fs::exists(ui)) fs::copy(ui, base_ + "ui", fs::copy_options::recursive);
    int out[2];
    // Close-on-exec keeps both pipe ends out of the engine. The copy that dup2 makes as its
    // standard output does not inherit the flag and is the one end it keeps.
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> env_text;
    // Drops the caller's own APOTRAX_ variables so that a developer's settings cannot influence a
    // measurement, then sets the temporary home and port 0. The engine reports the port it
    // actually uses in its first line of output.
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "APOTRAX_", 8) != 0) env_text.emplace_back(*e);
    env_text.push_back("APOTRAX_HOME=" + base_);
    env_text.push_back("APOTRAX_PORT=0");
    std::vector<char*> envp;
    // Pointers are taken only after env_text is complete, since a further push_back could move the
    // strings. The null entry marks the end of the list for posix_spawn.
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string arg0 = executable, arg1 = "--headless";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (posix_spawn(&pid_, executable.c_str(), &actions, nullptr, argv, envp.data()) != 0)
      throw std::runtime_error("cannot start " + executable);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must be closed before reading: otherwise an engine that dies without
    // printing a line would never produce end of file, and the read would wait forever.
    close(out[1]);
    std::string line;
    char c;
    while (line.find('\n') == std::string::npos && read(out[0], &c, 1) == 1) line += c;
    close(out[0]);
    const size_t colon = line.rfind(':');
    port_ = colon == std::string::npos ? 0 : std::atoi(line.c_str() + colon + 1);
    if (port_ <= 0) throw std::runtime_error("the engine did not say where it listens: " + line);
  }
  ~TEngine() {
    // Skipped when Terminate was already called. The folder is deleted only after the process is
    // gone, so the engine cannot write into it any more, and the error code keeps a failed
    // deletion from throwing out of a destructor.
    if (pid_ > 0) Terminate();
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  int Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  long PeakKb() const { return ProcStatusKb(pid_, "VmHWM"); }
  // SIGTERM; the seconds until the process was gone, and its exit status.
  double Terminate(int* status = nullptr) {
    // Call this at most once: it sets pid_ to -1, and kill with -1 would signal every process the
    // user may signal. waitpid has no time limit, so an engine that ignores SIGTERM blocks the
    // benchmark here.
    const auto start = Clock::now();
    kill(pid_, SIGTERM);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    if (status) *status = st;
    return Since(start);
  }

 private:
  std::string base_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// One request on a connection of its own: head, then the body in pieces
// (chunked when asked), then the answer's status.
int Send(int port, const std::string& path, const std::string& body, bool chunked = false) {
  // Returns the HTTP status, or 0 when no connection could be made.
  const int fd = ConnectTcp(port);
  if (fd < 0) return 0;
  std::string head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  head +=
      chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  SendAll(fd, head);
  constexpr std::size_t kPiece = 1 << 20;
  // Sends up to 1 MiB at a time, so a body of 2.5 MiB goes out as 1, 1 and 0.5 MiB. When chunked,
  // each piece is preceded by its size in hex, 100000 for a full one, and followed by a line
  // break. A failed send only ends the loop: the engine may have refused the body early, and its
  // answer is still read below.
  for (std::size_t at = 0; at < body.size(); at += kPiece) {
    const std::string_view piece = std::string_view(body).substr(at, kPiece);
    if (chunked) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      if (!SendAll(fd, size) || !SendAll(fd, piece) || !SendAll(fd, "\r\n")) break;
    } else if (!SendAll(fd, piece)) {
      break;
    }
  }
  if (chunked) SendAll(fd, "0\r\n\r\n");
  const int status = ParseRawAnswer(ReadUntilClosed(fd, 600000)).status;
  close(fd);
  return status;
}

// A JSON object {"<member>":"<text>"} of exactly `size` bytes.
std::string StringBody(const std::string& member, std::size_t size, char fill = 'A') {
  // The 2 stands for the closing quote and brace. With "logoDataURI" the opening takes 16 bytes,
  // so a size of 100 leaves 82 fill characters. size must be at least the opening plus 2, or the
  // unsigned subtraction wraps around.
  const std::string open = "{\"" + member + "\":\"";
  return open + std::string(size - open.size() - 2, fill) + "\"}";
}

// The stock upload: one product row, then lines of `line` until `size`
// bytes (the line as written inside the JSON string).
std::string UploadBody(std::size_t size, const std::string& line) {
  // The string stays open while lines are added. Both the loop and the padding keep 2 bytes for
  // the closing quote and brace, and spaces fill what is too short for another line, so the result
  // is exactly size bytes.
  std::string body = "{\"csvContent\":\"SKU-1,Paracetamol 500mg,Analgesics,Pack,20,EXEMPT,NO,B1,2030-01-31,8,5,Dawa,";
  body.reserve(size);
  while (body.size() + line.size() + 2 <= size) body += line;
  body += std::string(size - 2 - body.size(), ' ');
  return body + "\"}";
}

// An object of `values` strings of equal length, `size` bytes in all.
std::string ManyValuesBody(std::size_t size, std::size_t values) {
  // Each value costs its text plus two quotes and a comma, hence the 3. With size 1000000 and
  // 19000 values, a share is 52 bytes and the text 49. Four values are left out to make room for
  // the opening members and closing brackets, so the body stays at or just under size once a share
  // is at least 8 bytes.
  const std::size_t each = size / values - 3;
  std::string body = "{\"productName\":\"Many\",\"list\":[";
  body.reserve(size + 64);
  for (std::size_t i = 0; i < values - 4; ++i) body += (i ? ",\"" : "\"") + std::string(each, 'v') + "\"";
  return body + "]}";
}

std::string MiB(double bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", bytes / kMiB);
  return text;
}

void Row(const std::string& measure, const std::string& value, const std::string& how) {
  std::printf("| %s | %s | %s |\n", measure.c_str(), value.c_str(), how.c_str());
  // Flushed so that a finished row is visible at once, even when the output goes to a pipe or file
  // and later measurements take long.
  std::fflush(stdout);
}

struct TMemoryCase {
  std::string name;
  std::string path;
  // A function instead of a string, so a large body is built only when its case runs and is freed
  // before the next one.
  std::function<std::string()> body;
  int copies;  // sent at once
  bool chunked;
  std::size_t declared = 0;  // when set, only a head declaring this many bytes is sent
};

// A head that declares a body, and none of the body.
int SendHeadOnly(int port, const std::string& path, std::size_t declared) {
  // Gets a status only if the engine answers from the declared length alone, without waiting for
  // the body. Returns 0 if it cannot connect.
  const int fd = ConnectTcp(port);
  if (fd < 0) return 0;
  SendAll(fd,
          "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n");
  const int status = ParseRawAnswer(ReadUntilClosed(fd, 60000)).status;
  close(fd);
  return status;
}

// VmHWM is a high-water mark that never falls, so a second case in the same engine would hide
// behind the peak of the first. That is why each case starts an engine of its own and subtracts
// the mark read before its request.
void MeasureMemory(const std::string& executable) {
  const std::size_t json_limit = apotrax::config::kMaxJsonBodyBytes;
  const std::size_t upload_limit = apotrax::config::kMaxUploadBodyBytes;
  long idle_kb = 0;
  {
    TEngine engine(executable);
    const int fd = ConnectTcp(engine.Port());
    SendAll(fd, "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ReadUntilClosed(fd, 30000);
    close(fd);
    idle_kb = engine.PeakKb();
    Row("engine, one state request", MiB(idle_kb * 1024.0), "VmHWM of a fresh engine after GET /api/state");
  }
  const std::vector<TMemoryCase> cases = {
      {"settings: a logo of the whole JSON limit", "/api/settings",
       [&] { return StringBody("logoDataURI", json_limit - 16); }, 1, false},
      {"product: the JSON limit in values under the cap", "/api/product",
       [&] { return ManyValuesBody(json_limit - 64, 19000); }, 1, false},
      {"product: the JSON limit as empty arrays (over the value cap)", "/api/product",
       [&] {
         // Each further array adds 3 bytes, and the loop stops early enough for the closing
         // brackets. The body therefore stays under the byte limit, and the number of values is
         // what is tested.
         std::string body = "{\"list\":[[]";
         while (body.size() + 5 < json_limit) body += ",[]";
         return body + "]}";
       },
       1, false},
      {"import: the upload limit, CSV of 1000-byte lines", "/api/import-stock",
       [&] { return UploadBody(upload_limit - 16, std::string(998, 'x') + "\\n"); }, 1, false},
      {"import: the upload limit, CSV of blank lines", "/api/import-stock",
       [&] { return UploadBody(upload_limit - 16, "\\n"); }, 1, false},
      {"import: the upload limit chunked, CSV of 1000-byte lines", "/api/import-stock",
       [&] { return UploadBody(upload_limit - 16, std::string(998, 'x') + "\\n"); }, 1, true},
      {"settings: three logos of the JSON limit at once", "/api/settings",
       [&] { return StringBody("logoDataURI", json_limit - 16); }, 3, false},
      {"import: three uploads of the limit at once, 1000-byte lines", "/api/import-stock",
       [&] { return UploadBody(upload_limit - 16, std::string(998, 'x') + "\\n"); }, 3, false},
      {"product: 500 MB declared (over the limit)", "/api/product", [] { return std::string(); }, 1, false, 500000000},
  };
  for (const TMemoryCase& c : cases) {
    // Built once before the engine starts and shared by all copies. It lives in the benchmark's
    // process, so it does not count towards the engine's memory.
    const std::string body = c.body();
    TEngine engine(executable);
    const long before_kb = engine.PeakKb();
    const auto start = Clock::now();
    std::vector<std::future<int>> sent;
    // The async policy gives each copy a thread immediately. With the default policy the calls
    // could be deferred until get(), and the three requests would run one after another.
    for (int i = 0; i < c.copies; ++i)
      sent.push_back(std::async(std::launch::async, [&] {
        return c.declared ? SendHeadOnly(engine.Port(), c.path, c.declared)
                          : Send(engine.Port(), c.path, body, c.chunked);
      }));
    std::string statuses;
    for (auto& s : sent) statuses += (statuses.empty() ? "" : ",") + std::to_string(s.get());
    const double seconds = Since(start);
    const long peak_kb = engine.PeakKb();
    const double body_bytes = static_cast<double>(c.declared ? c.declared : body.size());
    const double above = (peak_kb - before_kb) * 1024.0;
    char value[200];
    // The ratio divides the growth by all bytes sent together: three bodies of 10 MiB and a growth
    // of 60 MiB give 2.00x. For the head-only case the declared size is used, though none of it is
    // sent.
    std::snprintf(value, sizeof value, "peak %s, +%s = %.2fx the bod%s; answered %s in %.1f s",
                  MiB(peak_kb * 1024.0).c_str(), MiB(above).c_str(), above / (body_bytes * c.copies),
                  c.copies > 1 ? "ies together" : "y", statuses.c_str(), seconds);
    Row(c.name + " (" + MiB(body_bytes) + (c.copies > 1 ? " each" : "") + ")", value,
        "VmHWM of a fresh engine after the answer" + std::string(c.copies > 1 ? "s" : "") +
            "; + is above its VmHWM before the request");
  }
}

void MeasureSlowClients(const std::string& executable) {
  for (const auto& pattern : apotrax::testing::SlowPatterns()) {
    TEngine engine(executable);
    std::vector<double> waits;
    {
      // Declared in an inner block so that the slow connections are released before the engine is
      // stopped; this case measures waiting, not shutdown. A fresh engine per pattern keeps one
      // kind of client from affecting the next.
      apotrax::testing::TSlowClients slow(engine.Port(), {pattern}, 300, std::chrono::seconds(1));
      for (int i = 0; i < 5; ++i) {
        const auto start = Clock::now();
        const int fd = ConnectTcp(engine.Port());
        SendAll(fd, "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        const int status = ParseRawAnswer(ReadUntilClosed(fd, 60000)).status;
        close(fd);
        // Any status but 200 is recorded as -1, so a fast refusal cannot pass for a short wait.
        waits.push_back(status == 200 ? Since(start) * 1000 : -1);
      }
    }
    std::string list;
    for (double w : waits) list += (list.empty() ? "" : ", ") + std::to_string(static_cast<int>(w)) + " ms";
    Row(std::string("normal client beside 300 slow: ") + pattern.name, list,
        "five GET /api/state one after another, each on a new connection, timed from connect to the answer, while "
        "300 connections of this kind stay open (cap 256); -1: no answer");
  }
}

void MeasureStop(const std::string& executable) {
  std::vector<double> times;
  int failures = 0;
  for (int round = 0; round < 5; ++round) {
    TEngine engine(executable);
    // Declared after the engine and therefore destroyed before it, so the connections are still
    // open when Terminate sends the signal.
    apotrax::testing::TSlowClients slow(engine.Port(), apotrax::testing::SlowPatterns(), 20, std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int status = 0;
    times.push_back(engine.Terminate(&status) * 1000);
    // An engine killed by the signal has not exited in the sense of WIFEXITED and counts as a
    // failure, just like a non-zero exit code.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
  }
  std::sort(times.begin(), times.end());
  char value[128];
  // Index 2 is the middle of five sorted times. It depends on the number of rounds, as do the
  // texts that mention 5.
  std::snprintf(value, sizeof value, "median %.0f ms (%.0f-%.0f ms), %d of 5 exits not 0", times[2], times.front(),
                times.back(), failures);
  Row("SIGTERM with 20 idle and slow connections open", value,
      "time from kill(SIGTERM) to waitpid; 5 rounds, each a fresh engine with 5 connections of each slow kind");
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a connection the engine has closed would otherwise kill the benchmark; ignored, the
  // write fails with an error that SendAll's callers can handle. Ignored signals stay ignored
  // across exec, so the engine starts with the same setting.
  std::signal(SIGPIPE, SIG_IGN);
  std::string executable, only;
  // Arguments are read in pairs of name and value. Unknown names are skipped with their value, and
  // a last name without a value is not looked at.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--engine") == 0) executable = argv[i + 1];
    if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
  }
  if (executable.empty()) {
    std::fprintf(stderr, "Usage: apotrax-net-bench --engine PATH [--only memory|slow|stop]\n");
    return 2;
  }
  executable = fs::absolute(executable).string();
  // Rows already printed stay valid if a later measurement throws; the exit code is then 1.
  try {
    std::printf("| Measure | Result | How it was obtained |\n|---|---|---|\n");
    if (only.empty() || only == "memory") MeasureMemory(executable);
    if (only.empty() || only == "slow") MeasureSlowClients(executable);
    if (only.empty() || only == "stop") MeasureStop(executable);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "apotrax-net-bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
