#pragma once
// Child processes of the suite: a program run to its end (or its time limit)
// with its output captured, and a program started and left to run. Programs
// get an argument vector and never pass through a shell. Every child starts
// with default signal handling (the engine blocks its stop signals and
// ignores SIGPIPE, and children must not inherit that) and without any
// descriptor of this process besides the three standard ones.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace apotrax::suite {

struct TCapturedRun {
  bool ok = false;     // the program ran and exited with status 0
  std::string output;  // standard output and error joined, trimmed
};

// Runs program (looked up on PATH when it holds no "/") with the arguments,
// each one a separate argument, and standard input from /dev/null. Output is
// read as it comes, so a child never blocks on a full pipe. When time_limit
// is positive and passes, the child and every process in its group are
// killed, the child is reaped, and the result is a failure with the output
// printed so far. A program that cannot be started is a failure with empty
// output. Holds no lock; any thread may call it.
TCapturedRun RunCaptured(const std::string& program, const std::vector<std::string>& arguments,
                         std::chrono::milliseconds time_limit);

enum class TSession { kSame, kNew };

struct TDetachedStart {
  std::string program;  // looked up on PATH when it holds no "/"
  std::vector<std::string> arguments;
  // kNew: the child leads a session of its own (setsid), so the end of this
  // process or of its terminal does not reach it.
  TSession session = TSession::kSame;
  // The child's environment as "NAME=value" entries; this process's own
  // environment when absent.
  std::optional<std::vector<std::string>> environment;
};

// Starts the program with its standard streams on /dev/null and does not wait
// for it; a detached thread reaps it when it ends. False when it cannot be
// started.
bool StartDetached(const TDetachedStart& start);

}  // namespace apotrax::suite
