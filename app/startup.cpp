#include "app/startup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/text.h"

namespace apotrax::app {

std::string BaseFolder() {
  std::string folder;
  if (const char* home = std::getenv("APOTRAX_HOME"); home && *home) {
    // Made absolute: the process changes into the base folder before it opens
    // the store, so a relative name would be resolved twice.
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(home, ec);
    folder = ec ? std::string(home) : absolute.lexically_normal().string();
  } else {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    folder = ec ? std::filesystem::current_path().string() : exe.parent_path().string();
  }
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

std::string StorePath(const std::string& base_folder) {
  return base_folder + "data/apotrax_pos.sqlite3";
}

void KeepNewFilesPrivate() {
  ::umask(077);
}

std::string SharedStoreWarning(const std::string& store_path) {
  std::string warning;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string path = store_path + suffix;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || (info.st_mode & 077) == 0) continue;
    warning += base::Format(
        "apotrax-pos: warning: %s holds patient data but other users of this computer can open it (mode %04o).\n"
        "apotrax-pos: restrict it to your own user with: chmod 600 '%s'\n",
        path.c_str(), static_cast<unsigned>(info.st_mode & 07777), path.c_str());
  }
  return warning;
}

std::string EngineUrl(int port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/";
}

bool IsHeadless(const std::vector<std::string>& args, const char* zarvik_headless_env) {
  for (const std::string& arg : args) {
    const std::string a = base::LowerAscii(base::Trim(arg));
    if (a == "--headless" || a == "--headless-server" || a == "--server-only") return true;
  }
  return zarvik_headless_env && base::UpperAscii(zarvik_headless_env) == "1";
}

bool IsHeadless(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return IsHeadless(args, std::getenv("ZARVIK_HEADLESS"));
}

int UrlPort(const std::string& url) {
  std::string rest = url;
  if (size_t scheme = url.find("://"); scheme != std::string::npos) rest = url.substr(scheme + 3);
  size_t colon = rest.find(':');
  if (colon == std::string::npos) return 19000;
  std::string digits = base::Trim(rest.substr(colon + 1, rest.find('/', colon + 1) - colon - 1));
  if (digits.empty() || digits.size() > 6) return 19000;
  int port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 19000;
    port = port * 10 + (c - '0');
  }
  return port >= 1 && port <= 65535 ? port : 19000;
}

bool ProbeLocalPort(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string WaitForEngineURL(const std::string& url, int budget_ms) {
  const int port = UrlPort(url);
  for (int elapsed = 0; elapsed < budget_ms; elapsed += 40) {
    for (int i = 0; i < 16; ++i) {
      const auto candidate = static_cast<std::uint16_t>(port + i);
      if (ProbeLocalPort(candidate)) return EngineUrl(candidate);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  return url;
}

}  // namespace apotrax::app
