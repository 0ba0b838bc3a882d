#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "net/http.h"

namespace apotrax::net {

// Refuses requests a web page on another site could make on the user's
// behalf: a state-changing method whose Origin names another host or port
// than the request's Host (403 "Cross-site request refused."), and a Host
// that is not an IP literal, localhost, a ".local" name or this machine's
// name (403 "Unknown host name.", which stops DNS rebinding). Requests
// without Origin or Host are let through.
bool CheckRequestOrigin(const THttpRequest& request, int& status, std::string& message);

inline constexpr const char* kOtherDeviceMessage =
    "Staff access is off, so only the till itself can use this system. To use it from another device, turn on "
    "staff access at the till (Staff screen, with an owner PIN).";

// True for an address of this machine's loopback: 127.0.0.0/8, ::1 and
// IPv4-mapped ::ffff:127.x.y.z. False for anything else, text that is no
// address included.
bool IsLoopbackAddress(std::string_view address);

// The router's default access check: a request whose peer is not this
// machine is refused with 403 and kOtherDeviceMessage, whatever it asks for.
// A request made inside this process (no peer address) passes. Staff access
// replaces this check through TRouter::SetAccessCheck and falls back to it
// while staff access is off.
std::optional<TRejection> RefuseOtherDevices(const THttpRequest& head);

}  // namespace apotrax::net
