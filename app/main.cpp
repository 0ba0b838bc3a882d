// Process entry: store first, then the API thread, then the user interface;
// released in the opposite order.
#include <curl/curl.h>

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

// A build may label itself with another version: the update test builds a
// second copy of this program that way, to tell the two apart after a swap.
#ifndef APOTRAX_VERSION_LABEL
#define APOTRAX_VERSION_LABEL apotrax::config::kVersion
#endif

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
      std::printf("apotrax-pos %s\n", APOTRAX_VERSION_LABEL);
      return 0;
    }
  }
  // Before anything is created: the store, its WAL and every import and
  // export hold patient data and stay private to this user. A store made
  // shared earlier is not changed behind the user's back; they are told.
  apotrax::app::KeepNewFilesPrivate();
  const std::string warning = apotrax::app::SharedStoreWarning(apotrax::app::StorePath(apotrax::app::BaseFolder()));
  if (!warning.empty()) std::fputs(warning.c_str(), stderr);
  // libcurl's global state is set up once, here, before any thread exists.
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    std::fprintf(stderr, "apotrax-pos: the HTTP client library cannot start\n");
    return 1;
  }
  const int status = apotrax::app::RunApplication(argc, argv);
  curl_global_cleanup();
  return status;
}
