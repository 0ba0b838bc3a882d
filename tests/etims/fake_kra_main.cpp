// The fake tax authority as a program: for trying the till's eTIMS screen
// without KRA credentials. It prints the endpoints file to give the engine
// (ZARVIK_ENDPOINTS) and the test credentials, then serves until stopped.
#include <unistd.h>
#include <csignal>
#include <cstdio>

#include "tests/etims/fake_kra.h"

int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  apotrax::testing::TFakeKra kra;
  std::printf(
      "{\"etims\": \"%s\", \"etims-sandbox\": \"%s\", \"etims-token\": \"%s\", \"etims-token-sandbox\": \"%s\"}\n",
      kra.ApiBase().c_str(), kra.ApiBase().c_str(), kra.TokenBase().c_str(), kra.TokenBase().c_str());
  std::printf("PIN %s, branch %s, serial %s, consumer key %s, secret %s\n", kra.kPin, kra.kBranch, kra.kSerial,
              kra.kConsumerKey, kra.kConsumerSecret);
  std::fflush(stdout);
  int signal_number = 0;
  sigwait(&stop, &signal_number);
  return 0;
}
