// Process entry: store first, then the API thread, then the user interface;
// released in the opposite order.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "api/uapi.h"
#include "apotrax_config.h"
#include "app/run.h"
#include "app/startup.h"
#include "base/text.h"
#include "store/database.h"

namespace {

void PrintHelp() {
  std::printf(
      "Usage: apotrax-pos [--headless | --headless-server | --server-only] [--help] [--version]\n"
      "Serves the pharmacy engine and its web front end on http://127.0.0.1:%d/ (or the next free port).\n"
      "Listens on every IPv4 interface; other devices are refused until staff access is turned on.\n"
      "Environment: APOTRAX_HOME (base folder), APOTRAX_PORT (start port, 0 = any free port),\n"
      "             ZARVIK_HEADLESS=1 (serve without a desktop window).\n",
      apotrax::app::kStartPort);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      PrintHelp();
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("apotrax-pos %s\n", apotrax::config::kVersion);
      return 0;
    }
  }
  return apotrax::app::RunApplication(argc, argv);
}
