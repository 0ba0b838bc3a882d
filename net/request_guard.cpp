/*
 * Decides from the peer address and the headers whether a request may be served. Host and Origin
 * go through the same splitter, which lowercases them and parts host from port, so they can be
 * compared as plain strings. The Host is judged first, whatever the method; the Origin is compared
 * with it only for methods that may change state.
 */
#include "net/request_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include "base/text.h"

namespace apotrax::net {
namespace {

struct THostPort {
  std::string host;  // lower case, IPv6 without brackets
  std::string port;  // "" when not given
};

// Cuts at a colon only when it is the sole one: "Till:8080" gives "till" and "8080", while a bare
// "::1" stays whole. "[::1]:8080" gives "::1" and "8080".
THostPort SplitHostPort(std::string_view text) {
  THostPort out;
  std::string value = base::LowerAscii(base::Trim(text));
  if (!value.empty() && value.front() == '[') {
    const size_t close = value.find(']');
    out.host = value.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (close != std::string::npos && close + 1 < value.size() && value[close + 1] == ':')
      out.port = value.substr(close + 2);
    return out;
  }
  const size_t colon = value.rfind(':');
  if (colon != std::string::npos && value.find(':') == colon) {
    out.host = value.substr(0, colon);
    out.port = value.substr(colon + 1);
  } else {
    out.host = value;
  }
  return out;
}

bool IsIpLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Asked of the system once and kept for the life of the process; empty when the call fails, which
// then matches no host.
const std::string& MachineHostName() {
  static const std::string name = [] {
    char buf[256] = {0};
    if (gethostname(buf, sizeof buf - 1) != 0) return std::string();
    return base::LowerAscii(buf);
  }();
  return name;
}

bool IsKnownHost(const std::string& host) {
  if (host.empty()) return true;
  if (IsIpLiteral(host) || host == "localhost") return true;
  // The size test demands at least one character before the suffix and keeps the subtraction from
  // wrapping below zero.
  if (host.size() > 6 && host.compare(host.size() - 6, 6, ".local") == 0) return true;
  return !MachineHostName().empty() && host == MachineHostName();
}

std::string DefaultPort(const std::string& scheme) {
  return scheme == "https" ? "443" : "80";
}

}  // namespace

bool IsLoopbackAddress(std::string_view address) {
  const std::string text(address);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

std::optional<TRejection> RefuseOtherDevices(const THttpRequest& head) {
  if (head.peer_address.empty() || IsLoopbackAddress(head.peer_address)) return std::nullopt;
  return TRejection{403, kOtherDeviceMessage};
}

bool CheckRequestOrigin(const THttpRequest& request, int& status, std::string& message) {
  const bool has_host = request.HasHeader("Host");
  const THostPort host = SplitHostPort(request.Header("Host"));
  if (has_host && !IsKnownHost(host.host)) {
    status = 403;
    message = "Unknown host name.";
    return false;
  }
  const bool safe_method = request.method == "GET" || request.method == "HEAD" || request.method == "OPTIONS";
  if (safe_method || !request.HasHeader("Origin")) return true;

  const std::string origin = base::LowerAscii(base::Trim(request.Header("Origin")));
  const size_t scheme_end = origin.find("://");
  bool same = false;
  // An Origin of "null" has no scheme, and without a Host there is nothing to compare; both leave
  // same false and are refused.
  if (scheme_end != std::string::npos && has_host) {
    const std::string scheme = origin.substr(0, scheme_end);
    std::string authority = origin.substr(scheme_end + 3);
    if (const size_t slash = authority.find('/'); slash != std::string::npos) authority.resize(slash);
    THostPort from = SplitHostPort(authority);
    // An http Origin that names no port gets 80, so it matches a Host given as "till" or
    // "till:80".
    if (from.port.empty()) from.port = DefaultPort(scheme);
    const std::string host_port = host.port.empty() ? "80" : host.port;
    same = (scheme == "http" || scheme == "https") && from.host == host.host && from.port == host_port;
  }
  if (!same) {
    status = 403;
    message = "Cross-site request refused.";
    return false;
  }
  return true;
}

}  // namespace apotrax::net
