/*
 * Derives the machine id by hashing the host name, the effective user and the base folder, and
 * finds the LAN address by listing the network interfaces. Reading the system is kept apart from
 * the rule applied to the result: MachineId and PickLanAddress also work on inputs the caller
 * supplies.
 */
#include "suite/core/identity.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdio>
#include <memory>

#include <openssl/evp.h>

#include "base/text.h"
#include "zarvik_settings.h"

namespace apotrax::suite {
namespace {

std::string HostName() {
  // gethostname is told one byte less than the buffer holds, so the last byte stays zero and ends
  // the text even if the name was cut.
  std::array<char, HOST_NAME_MAX + 1> buffer{};
  if (gethostname(buffer.data(), buffer.size() - 1) != 0) return {};
  return std::string(buffer.data());
}

std::string EffectiveUserName() {
  const uid_t uid = geteuid();
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no fixed limit, hence the fallback size. The buffer must outlive
  // `entry`, whose pw_name points into it.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry and then leaves `found` null, so both are
  // tested.
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
    return found->pw_name;
  // A user without a password-file entry (some containers) is still one user.
  return std::to_string(uid);
}

bool HasLanPrefix(const std::string& address) {
  return address.rfind("192.168.", 0) == 0 || address.rfind("10.", 0) == 0 || address.rfind("172.", 0) == 0;
}

}  // namespace

std::string PlatformTag() {
  return "linux64";
}

std::string Sha256HexLower(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 is not available");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(static_cast<std::size_t>(length) * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0x3f becomes "3f".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

TMachineIdInputs CurrentMachineIdInputs(const std::string& base_folder) {
  return {HostName(), EffectiveUserName(), base_folder};
}

std::string MachineId(const TMachineIdInputs& inputs) {
  // The id depends on this exact order and separator; any change here gives every installation a
  // new id.
  const std::string raw = inputs.host_name + "|" + inputs.host_name + "|" + inputs.user_name + "|" + inputs.user_name +
                          "|" + inputs.base_folder;
  const std::string digest = Sha256HexLower(std::string(settings::kMachineIdLabel) + raw);
  return "ZVM-" + base::UpperAscii(digest.substr(0, 12));
}

std::string MachineId(const std::string& base_folder) {
  return MachineId(CurrentMachineIdInputs(base_folder));
}

std::string PickLanAddress(const std::vector<TInterfaceAddress>& addresses) {
  for (const TInterfaceAddress& candidate : addresses)
    if (candidate.up && !candidate.loopback && HasLanPrefix(candidate.address)) return candidate.address;
  return "127.0.0.1";
}

std::string LanAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "127.0.0.1";
  // Frees the list on every way out, an exception included.
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, &freeifaddrs);
  std::vector<TInterfaceAddress> addresses;
  for (const ifaddrs* item = list; item; item = item->ifa_next) {
    // An interface may have no address at all, and the cast below is valid only for AF_INET.
    if (!item->ifa_addr || item->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(item->ifa_addr);
    if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) continue;
    addresses.push_back({text, (item->ifa_flags & IFF_UP) != 0, (item->ifa_flags & IFF_LOOPBACK) != 0});
  }
  return PickLanAddress(addresses);
}

// For "a=1&b=2" and "b", the piece "a=1" does not match and is cut off with its "&", then "b=2"
// gives "2". A name without "=" gives "", the same as a missing one.
std::string QueryParam(std::string_view query, std::string_view name) {
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const std::size_t eq = piece.find('=');
    const std::string_view key = piece.substr(0, eq);
    if (key == name) return eq == std::string_view::npos ? std::string() : std::string(piece.substr(eq + 1));
    if (amp == std::string_view::npos) return {};
    query.remove_prefix(amp + 1);
  }
}

}  // namespace apotrax::suite
