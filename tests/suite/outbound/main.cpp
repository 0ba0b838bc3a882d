// The test program's entry. Like the engine's main, it sets up libcurl once
// before any thread starts. It also blocks SIGTERM in every thread, as the
// engine does, so the restart route's stop request stays pending for the
// test to take, and children prove they get default signal handling back.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>

int main(int argc, char** argv) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 1;
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  curl_global_cleanup();
  return status;
}
