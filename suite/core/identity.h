#pragma once
// Who this installation is: the suite's fixed names and version, the machine
// id, the LAN address phones open, and the small text helpers the suite
// routes share. Nothing here holds state.
#include <string>
#include <string_view>
#include <vector>

#include "zarvik_settings.h"

namespace apotrax::suite {

inline constexpr const char* kAppSlug = "apotrax-pos";
inline constexpr const char* kAppName = "ApotraxPOS \xE2\x80\x94 Pharmacy & Agro-Vet FEFO Guard";
// Reported as "version" and "currentVersion".
using settings::kSuiteVersion;

// "linux64": the platform token of the info answer, the update manifest and
// the reports sent to the maker.
std::string PlatformTag();

// 64 lower-case hex digits of the SHA-256 digest of the text's bytes.
std::string Sha256HexLower(std::string_view text);

// The fields the machine id is made of. The two computer-name fields are the
// system host name and the two user fields the effective user's login name,
// read from the system rather than from variables a shell sets, so the id is
// the same from a terminal, under `env -i` and from a service manager.
struct TMachineIdInputs {
  std::string host_name;
  std::string user_name;
  std::string base_folder;  // with its trailing "/"
};
TMachineIdInputs CurrentMachineIdInputs(const std::string& base_folder);
// "ZVM-" + the first 12 hex digits, upper case, of Sha256HexLower(label + raw),
// raw = host|host|user|user|base folder. Moving the installation changes it.
std::string MachineId(const TMachineIdInputs& inputs);
std::string MachineId(const std::string& base_folder);

// One IPv4 address of an interface as getifaddrs reports it.
struct TInterfaceAddress {
  std::string address;  // dotted quad
  bool up = false;
  bool loopback = false;
};
// The first address of an interface that is up, not loopback, and begins with
// "192.168.", "10." or "172."; else "127.0.0.1".
std::string PickLanAddress(const std::vector<TInterfaceAddress>& addresses);
// PickLanAddress over this machine's interfaces; starts no child process.
std::string LanAddress();

// The value of the first "&"-separated piece of the raw query whose name is
// exactly `name`, as written (not percent-decoded); "" when there is none.
std::string QueryParam(std::string_view query, std::string_view name);

}  // namespace apotrax::suite
