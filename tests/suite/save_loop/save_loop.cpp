// A child process for the kill tests of the data files: it rewrites three
// JSON files in a folder for ever, each time with other content, until it is
// killed. Once its texts are ready it creates "<folder>/loop.ready", so the
// test kills it while it writes rather than while it starts.
//
//   suite_save_loop <folder> atomic     through WriteFileAtomically
//   suite_save_loop <folder> in-place   truncating, rewriting and flushing the
//                                       file itself (a plain save, for comparison)
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "suite/core/data_files.h"

namespace {

std::string Content(unsigned long round) {
  apotrax::suite::Json list = apotrax::suite::Json::array();
  for (unsigned long i = 0; i < 1500 + round % 500; ++i)
    list.push_back({{"createdAt", "2026-06-15 10:30:00"},
                    {"title", "Round " + std::to_string(round)},
                    {"body", std::string(40 + (i + round) % 60, 'x')},
                    {"kind", "info"}});
  return apotrax::suite::DataFileText(list);
}

void WriteInPlace(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::size_t done = 0;
  // Written in pieces, as a buffered stream would, so the file is visibly
  // short between them.
  while (done < text.size()) {
    const std::size_t piece = std::min<std::size_t>(4096, text.size() - done);
    const ssize_t n = ::write(fd, text.data() + done, piece);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <folder> atomic|in-place\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  const bool atomic = std::strcmp(argv[2], "atomic") == 0;
  const char* names[] = {"zarvik_notifications.json", "zarvik_sms_log.json", "zarvik_tickets.json"};
  std::string texts[7];
  for (unsigned long i = 0; i < 7; ++i) texts[i] = Content(i);
  const int ready = ::open((folder + "/loop.ready").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (ready >= 0) ::close(ready);
  for (unsigned long round = 0;; ++round) {
    const std::string path = folder + "/" + names[round % 3];
    const std::string& text = texts[round % 7];
    if (atomic) {
      apotrax::suite::WriteFileAtomically(path, text);
    } else {
      WriteInPlace(path, text);
    }
  }
}
