#pragma once
// The process: start-up, the user interface, the orderly stop.
#include <string>

namespace apotrax::app {

// Prints "[ZarvikCode] Local engine listening at <url>" and serves until
// SIGINT or SIGTERM arrives (both are blocked in every thread and taken here).
void RunHeadless(const std::string& url);
// Shows the user interface (headless when asked for or when no desktop is
// available) and returns when the user is done with it.
void RunDesktopUI(const std::string& title, const std::string& url, int width, int height, bool headless);
// The whole process: start-up, the user interface, the orderly stop. Returns
// the exit status.
int RunApplication(int argc, char** argv);

}  // namespace apotrax::app
