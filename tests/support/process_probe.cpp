/*
 * Answers both questions by reading the text files and links under Linux's /proc, so each result
 * is a snapshot that may be outdated on return.
 */
#include "tests/support/process_probe.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace apotrax::testing {

namespace fs = std::filesystem;

bool ProcessRuns(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The name in parentheses may itself hold ')' or spaces, so the last ')' is sought: in "12 (a)
  // b) S 1" the state S stands two characters after it.
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' && text[close + 2] != 'X';
}

int ListenerPid(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  std::string inode;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, node;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> node;
    // State 0A means listening, and the port is hexadecimal: "0100007F:1F90" is port 8080.
    if (state == "0A" && std::stoi(local.substr(local.find(':') + 1), nullptr, 16) == port) inode = node;
  }
  if (inode.empty()) return 0;
  const std::string wanted = "socket:[" + inode + "]";
  std::error_code ec;
  for (const auto& process : fs::directory_iterator("/proc", ec)) {
    const std::string name = process.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // An fd directory that cannot be opened sets ec and yields no entries, so that process is
    // passed over.
    for (const auto& fd : fs::directory_iterator(process.path() / "fd", ec)) {
      if (fs::read_symlink(fd.path(), ec).string() == wanted) return std::stoi(name);
    }
  }
  return 0;
}

}  // namespace apotrax::testing
