#pragma once
// Looks at other processes through /proc: whether one still runs, and which
// one listens on a loopback port (an engine that replaced itself keeps the
// port but not the pid).

namespace apotrax::testing {

// True while `pid` exists and is neither a zombie nor dead.
bool ProcessRuns(int pid);

// The process listening on the IPv4 TCP `port`, found through the socket's
// inode; 0 when none.
int ListenerPid(int port);

}  // namespace apotrax::testing
