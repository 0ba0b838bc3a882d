// The real executable stopped with SIGTERM while clients hold connections
// without finishing a request (an idle socket as a browser pre-opens one, half
// a head, a body that stalls): it must not wait for them, and it exits 0 with
// the store closed in order.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>

#include "tests/resilience/resilience_support.h"
#include "tests/support/raw_socket.h"

namespace apotrax::testing {
namespace {

TEST(OrderlyStop, sigterm_does_not_wait_for_connections_that_are_not_in_a_handler) {
  TTempFolder base;
  TEngineProcess engine(base.Path());
  ASSERT_TRUE(engine.Start());
  const int port = std::stoi(engine.BaseUrl().substr(engine.BaseUrl().rfind(':') + 1));
  // One answered request first, so the store is open and in use.
  ASSERT_EQ(HttpGet(engine.BaseUrl() + "/api/state").status, 200);
  TSlowClients slow(port, SlowPatterns(), 12, std::chrono::seconds(1));
  ASSERT_EQ(slow.Fds().size(), 12u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  const auto started = std::chrono::steady_clock::now();
  const int status = engine.Terminate();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  // A correctness bound, not a speed target: the connections' own deadlines
  // are 5 s and more, so an engine that waited for them would take longer.
  EXPECT_LT(seconds, 5.0);
  for (int fd : slow.Fds()) EXPECT_TRUE(ClosedByPeerWithin(fd, 1000));
  std::printf("stop: exited %.3f s after SIGTERM with %zu idle or slow connections open\n", seconds, slow.Fds().size());
  TRawDb db(base.File("data/apotrax_pos.sqlite3"));
  EXPECT_EQ(db.Scalar("PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace apotrax::testing
