// apotrax-bench-backup: time and peak memory of a backup run and a restore
// on a given store, beside the raw primitives on the same data in the same
// run (SQLite online backup, SHA-256, Base64, write and fsync).
//
//   apotrax-bench-backup --store PATH [--rounds N]
//
// Each measurement runs in a child process of its own (this program again,
// with --measure), so its peak resident memory is its own: the figure is the
// child's ru_maxrss. The store is copied into a fresh base folder first; the
// run and the restore go through the backup service as the engine calls it.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "jobs/scheduler.h"
#include "jobs/worker_pool.h"
#include "store/backup_copy.h"
#include "store/database.h"
#include "suite/backup/archive.h"
#include "suite/backup/backup.h"
#include "suite/core/identity.h"
#include "suite/core/uzarvik.h"

namespace fs = std::filesystem;
using namespace apotrax;

namespace {

constexpr const char* kPassword = "bench-password";

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void WriteAndSync(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) throw std::runtime_error("cannot write " + path);
    done += static_cast<std::size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
}

// The raw primitives on the same data: online copy, SHA-256 of it, Base64
// of it, write and fsync of the Base64.
double RawPrimitives(const std::string& base) {
  const auto start = std::chrono::steady_clock::now();
  const std::string copy = base + "updates/raw.sqlite3";
  store::SnapshotDatabaseFile(base + "data/apotrax_pos.sqlite3", copy);
  std::string bytes;
  if (!suite::backup::ReadFileBytes(copy, bytes)) throw std::runtime_error("copy unreadable");
  fs::remove(copy);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  const std::string encoded = suite::backup::Base64Encode(bytes);
  WriteAndSync(base + "backups/raw.b64", encoded);
  const double seconds = Seconds(start);
  fs::remove(base + "backups/raw.b64");
  return seconds;
}

// The backup service over a store in `base`, as the engine wires it.
struct TService {
  explicit TService(const std::string& base)
      : db(base + "data/apotrax_pos.sqlite3"),
        scheduler(pool),
        manager(suite::kAppSlug, suite::kAppName, base, 0, pool, scheduler),
        service(manager, db, pharmacy_lock) {}
  ~TService() {
    scheduler.Shutdown();
    pool.Shutdown();
  }
  store::TApotraxDB db;
  jobs::TWorkerPool pool;
  jobs::TScheduler scheduler;
  suite::TZarvikManager manager;
  std::mutex pharmacy_lock;
  suite::backup::TBackupService service;
};

int Measure(const std::string& what, const std::string& base) {
  double seconds = 0;
  if (what == "raw") {
    seconds = RawPrimitives(base);
  } else if (what == "run") {
    TService s(base);
    const auto start = std::chrono::steady_clock::now();
    suite::backup::TRunRequest request;
    request.passphrase = kPassword;
    const auto answer = s.service.Run(request, suite::backup::TRunKind::kManual);
    seconds = Seconds(start);
    if (answer.status != 200 || answer.body["status"] != "ok") {
      std::fprintf(stderr, "run failed: %s\n", answer.body.dump().c_str());
      return 1;
    }
  } else if (what == "restore") {
    TService s(base);
    std::string file;
    for (const auto& entry : fs::directory_iterator(base + "backups"))
      if (entry.path().extension() == ".zvkbkp") file = entry.path().string();
    // A till's view of the restore: how long a take of the pharmacy lock
    // waits at most while it runs.
    std::atomic<bool> done{false};
    double longest_wait = 0;
    std::thread till([&] {
      while (!done.load()) {
        const auto asked = std::chrono::steady_clock::now();
        { std::lock_guard<std::mutex> lock(s.pharmacy_lock); }
        longest_wait = std::max(longest_wait, Seconds(asked));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    const auto start = std::chrono::steady_clock::now();
    const auto answer = s.service.Restore({{"filePath", file}, {"passphrase", kPassword}});
    seconds = Seconds(start);
    done = true;
    till.join();
    std::printf("%.3f ", longest_wait);
    if (answer.status != 200) {
      std::fprintf(stderr, "restore failed: %s\n", answer.body.dump().c_str());
      return 1;
    }
  } else {
    return 2;
  }
  std::printf("%.3f\n", seconds);
  return 0;
}

struct TFigure {
  double seconds = 0;
  long peak_kb = 0;
  double lock_wait = 0;  // the restore: the longest wait for the pharmacy lock
};

TFigure RunChild(const char* self, const std::string& what, const std::string& base) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], 1);
    ::close(pipe_fds[0]);
    ::execl(self, self, "--measure", what.c_str(), base.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(pipe_fds[1]);
  std::string out;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(what + " measurement failed");
  // "seconds" or, for the restore, "longest-lock-wait seconds".
  TFigure figure;
  const std::size_t space = out.find(' ');
  if (space != std::string::npos) {
    figure.lock_wait = std::stod(out.substr(0, space));
    out = out.substr(space + 1);
  }
  figure.seconds = std::stod(out);
  figure.peak_kb = usage.ru_maxrss;
  return figure;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 4 && std::string(argv[1]) == "--measure") return Measure(argv[2], argv[3]);
    std::string store_path;
    int rounds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
      const std::string arg = argv[i];
      if (arg == "--store") store_path = argv[i + 1];
      if (arg == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    }
    if (store_path.empty()) {
      std::fprintf(stderr, "usage: apotrax-bench-backup --store PATH [--rounds N]\n");
      return 2;
    }
    const std::string base =
        (fs::temp_directory_path() / ("apotrax-bench-backup-" + std::to_string(::getpid()))).string() + "/";
    fs::create_directories(base + "data");
    fs::create_directories(base + "updates");
    fs::create_directories(base + "backups");
    fs::copy_file(store_path, base + "data/apotrax_pos.sqlite3");
    const double store_mb = static_cast<double>(fs::file_size(base + "data/apotrax_pos.sqlite3")) / 1e6;
    const std::string config = base + "config";
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);

    std::vector<double> raw, run, restore, lock_wait;
    long raw_peak = 0, run_peak = 0, restore_peak = 0;
    for (int round = 0; round < rounds; ++round) {
      // Interleaved, so a busy moment of the shared machine touches all three.
      const TFigure r = RunChild(argv[0], "raw", base);
      raw.push_back(r.seconds);
      raw_peak = std::max(raw_peak, r.peak_kb);
      for (const auto& entry : fs::directory_iterator(base + "backups")) fs::remove(entry.path());
      const TFigure b = RunChild(argv[0], "run", base);
      run.push_back(b.seconds);
      run_peak = std::max(run_peak, b.peak_kb);
      const TFigure s = RunChild(argv[0], "restore", base);
      restore.push_back(s.seconds);
      lock_wait.push_back(s.lock_wait);
      restore_peak = std::max(restore_peak, s.peak_kb);
    }
    const auto mb = [](long kb) { return static_cast<double>(kb) * 1024 / 1e6; };
    std::printf("store: %.1f MB, %d rounds, medians\n", store_mb, rounds);
    std::printf("%-44s %8.2f s   peak %7.1f MB (%.2fx store)\n", "raw primitives (copy+SHA-256+Base64+write+fsync)",
                Median(raw), mb(raw_peak), mb(raw_peak) / store_mb);
    std::printf("%-44s %8.2f s   peak %7.1f MB (%.2fx store)   %.2fx raw time\n", "run now (TBackupService::Run)",
                Median(run), mb(run_peak), mb(run_peak) / store_mb, Median(run) / Median(raw));
    std::printf("%-44s %8.2f s   peak %7.1f MB (%.2fx store)   %.2fx raw time\n", "restore (TBackupService::Restore)",
                Median(restore), mb(restore_peak), mb(restore_peak) / store_mb, Median(restore) / Median(raw));
    std::printf("%-44s %8.2f s   (the longest a till waited for the pharmacy lock)\n", "restore: lock held",
                Median(lock_wait));
    fs::remove_all(base);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "apotrax-bench-backup: %s\n", e.what());
    return 1;
  }
}
