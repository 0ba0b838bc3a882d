#pragma once
#include <string>

#include "net/http.h"

namespace apotrax::net {

// Refuses requests a web page on another site could make on the user's
// behalf: a state-changing method whose Origin names another host or port
// than the request's Host (403 "Cross-site request refused."), and a Host
// that is not an IP literal, localhost, a ".local" name or this machine's
// name (403 "Unknown host name.", which stops DNS rebinding). Requests
// without Origin or Host are let through.
bool CheckRequestOrigin(const THttpRequest& request, int& status, std::string& message);

}  // namespace apotrax::net
