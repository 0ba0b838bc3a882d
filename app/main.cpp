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
#include "suite/outbound/desktop.h"

// A build may label itself with another version: the update test builds a
// second copy of this program that way, to tell the two apart after a swap.
#ifndef APOTRAX_VERSION_LABEL
#define APOTRAX_VERSION_LABEL apotrax::config::kVersion
#endif

namespace {

void PrintHelp() {
  std::printf(
      "Usage: apotrax-pos [--headless | --headless-server | --server-only] [--open] [--move-data-from DIR]\n"
      "                   [--help] [--version]\n"
      "Serves the pharmacy engine and its web front end on http://127.0.0.1:%d/ (or the next free port).\n"
      "Listens on every IPv4 interface; other devices are refused until staff access is turned on.\n"
      "Data folder, first that applies: APOTRAX_HOME; the service's state folder (STATE_DIRECTORY);\n"
      "             $XDG_DATA_HOME/apotrax-pos; ~/.local/share/apotrax-pos.\n"
      "--open               opens the page of the engine serving on this computer in the browser, then ends.\n"
      "--move-data-from DIR  moves the store and backups of an older layout in DIR to the data folder, then ends.\n"
      "Environment: APOTRAX_HOME (data folder), APOTRAX_PORT (start port, 0 = any free port),\n"
      "             ZARVIK_HEADLESS=1 (serve without a desktop window).\n",
      apotrax::app::kStartPort);
}

// The launcher's work: the page of the engine already serving on this
// computer (the service) opened in the user's browser. Nothing of the data
// folder is touched.
int OpenTillPage() {
  const std::string url = apotrax::app::WaitForEngineURL(apotrax::app::EngineUrl(apotrax::app::kStartPort), 3000);
  if (!apotrax::app::ProbeLocalPort(static_cast<std::uint16_t>(apotrax::app::UrlPort(url)))) {
    std::fprintf(stderr,
                 "apotrax-pos: no till engine answers on this computer; start it with: sudo systemctl start "
                 "apotrax-pos\n");
    return 1;
  }
  return apotrax::suite::OpenInBrowser(url) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string move_from;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      PrintHelp();
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("apotrax-pos %s\n", APOTRAX_VERSION_LABEL);
      return 0;
    }
    if (std::strcmp(argv[i], "--open") == 0) return OpenTillPage();
    if (std::strcmp(argv[i], "--move-data-from") == 0) {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        std::fprintf(stderr, "apotrax-pos: --move-data-from needs the folder that holds the older store\n");
        return 2;
      }
      move_from = argv[++i];
    }
  }
  // Before any thread starts: the service manager's socket is taken out of
  // the environment, and standard error gets the journal's priorities.
  apotrax::app::TakeNotifySocket();
  apotrax::app::InstallJournalPriorities();
  // Before anything is created: the store, its WAL and every import and
  // export hold patient data and stay private to this user. A store made
  // shared earlier is not changed behind the user's back; they are told.
  apotrax::app::KeepNewFilesPrivate();
  if (!move_from.empty()) {
    const std::string to = apotrax::app::DataFolder(apotrax::app::ProcessDataEnvironment());
    const std::string error = apotrax::app::MoveDataFolder(move_from, to);
    if (!error.empty()) {
      std::fprintf(stderr, "%sapotrax-pos: cannot move the data: %s\n", apotrax::app::ErrorPriority(), error.c_str());
      return 1;
    }
    std::printf("apotrax-pos: the data of %s is now in %s\n", move_from.c_str(), to.c_str());
    return 0;
  }
  const apotrax::app::TBaseChoice base = apotrax::app::ChooseBaseFolder(apotrax::app::ProcessDataEnvironment());
  if (!base.note.empty()) std::fputs(base.note.c_str(), stderr);
  const std::string warning = apotrax::app::SharedStoreWarning(apotrax::app::StorePath(base.folder));
  if (!warning.empty()) std::fputs(warning.c_str(), stderr);
  // libcurl's global state is set up once, here, before any thread exists.
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    std::fprintf(stderr, "%sapotrax-pos: the HTTP client library cannot start\n", apotrax::app::ErrorPriority());
    return 1;
  }
  const int status = apotrax::app::RunApplication(argc, argv);
  curl_global_cleanup();
  return status;
}
