/*
 * Keeps the staff document (users, roles, audit log) and decides from it who may sign in, call an
 * API route or change the document itself. Login turns a PIN into a session token; later calls
 * bring that token back, SessionUser resolves it against a freshly loaded document, and HasRight
 * maps the route's permission to the user's flags. Sessions, wrong-PIN counts and note times live
 * in memory beside the stored document, so the entry points take manager_.Lock() before touching
 * either. RegisterStaff connects all of this to the router as routes, gate, rights check, audit
 * sink and device check. While the document's enabled flag is off, the gate lets calls through and
 * other devices are handed to net::RefuseOtherDevices.
 */
#include "suite/staff/staff.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "net/request_guard.h"
#include "platform/clock.h"
#include "suite/core/identity.h"
#include "suite/core/routes.h"
#include "suite/core/uzarvik.h"
#include "zarvik_settings.h"

namespace apotrax::suite::staff {
namespace {

// Marks the salted form of a stored PIN hash. StaffPinMatches and IsSaltedPinHash recognise the
// form by this text, so changing it would make PINs already stored in that form stop matching.
constexpr const char* kSaltedPrefix = "pbkdf2-sha256$";
constexpr std::size_t kSaltBytes = 16;
// 32 bytes print as 64 hex digits, which is the length StaffPinMatches demands of the key part
// through IsLowerHex64. The two have to change together.
constexpr std::size_t kKeyBytes = 32;
// Bodies larger than a JSON request are never parsed for a token: a client
// that sends large bodies names its session in the query or the header.
constexpr std::size_t kMaxTokenBodyBytes = 1024 * 1024;
constexpr const char* kSignInRequiredWords = "Please sign in with your staff account to perform this action.";

// The order matters: Actions pairs these names by position with its eight parameters, so a name
// moved here would hand its flag to another action in the default roles.
const char* const kActionNames[] = {"canCreate", "canEdit",           "canDelete",         "canExport",
                                    "canPrint",  "canViewFinancials", "canManageSettings", "canManageUsers"};

// A missing key, a value of another type and a non-object all read as the empty string, so callers
// test only for empty and never meet a type error from a hand-edited document.
std::string Text(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::string TrimmedText(const Json& object, const char* key) {
  return base::Trim(Text(object, key));
}

// Only a real JSON true counts. A missing flag, the number 1 or the text "true" reads as false, so
// a malformed right is a refused right.
bool IsTrue(const Json& object, const char* key) {
  if (!object.is_object()) return false;
  const auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

// "active" absent (or not a boolean) counts as true.
bool IsActive(const Json& user) {
  const auto found = user.find("active");
  return found == user.end() || !found->is_boolean() || found->get<bool>();
}

bool Enabled(const Json& document) {
  return IsTrue(document, "enabled");
}

// Each byte gives its high four bits first, then its low four: 0xAF becomes "af". Lower case is
// part of the stored format, because FromHex and IsLowerHex64 accept nothing else.
std::string Hex(const unsigned char* bytes, std::size_t size) {
  static const char* const kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

// The reverse of Hex: "0f10" gives the bytes 15 and 16. An odd length, an upper-case digit or any
// other character fails the call, and out may then hold the bytes read so far, so callers must
// look at the result first. Empty text succeeds with no bytes.
bool FromHex(std::string_view text, std::vector<unsigned char>& out) {
  if (text.size() % 2 != 0) return false;
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  out.clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = value(text[i]);
    const int low = value(text[i + 1]);
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<unsigned char>(high * 16 + low));
  }
  return true;
}

// Tells the older PIN hash, a bare SHA-256 digest, from the salted form, whose prefix contains
// characters that are not hex digits. It also checks the key part of the salted form.
bool IsLowerHex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// CRYPTO_memcmp takes the same time wherever the first difference lies, so response times do not
// tell how much of a hash or token was right. It needs equal lengths, hence the size test before
// it.
bool SameBytes(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// RAND_bytes reports success with 1. Throwing on anything else keeps a salt or token from being
// built out of the zeros the caller's buffer started with.
void RandomBytes(unsigned char* out, std::size_t size) {
  if (RAND_bytes(out, static_cast<int>(size)) != 1) throw std::runtime_error("No random source is available.");
}

// What the salted form stretches: the same text the older form hashed.
std::string PinMaterial(const std::string& user_id, const std::string& pin) {
  // The user id is part of the hashed text, so two users with the same PIN get different hashes
  // and a hash copied to another account does not match there. The id is trimmed but keeps its
  // case: respelling "usr-a" as "usr-A" invalidates a stored hash although lookups treat both as
  // the same user.
  return std::string(settings::kStaffPinLabel) + kAppSlug + "|" + base::Trim(user_id) + "|" + base::Trim(pin);
}

// The iteration count is a parameter rather than the constant, because a stored hash has to be
// checked with the count it was made with. The same material, salt and count give the same 64 hex
// digits; a failure inside OpenSSL throws instead of returning the zeroed key.
std::string Pbkdf2Hex(const std::string& material, const std::vector<unsigned char>& salt, int iterations) {
  std::array<unsigned char, kKeyBytes> key{};
  if (PKCS5_PBKDF2_HMAC(material.data(), static_cast<int>(material.size()), salt.data(), static_cast<int>(salt.size()),
                        iterations, EVP_sha256(), static_cast<int>(key.size()), key.data()) != 1)
    throw std::runtime_error("The PIN could not be hashed.");
  return Hex(key.data(), key.size());
}

long long TickMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Wall-clock milliseconds: unlike the tick count, they do not start again at
// each boot, so a generated user id is never handed out twice.
long long UnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Matches the id or the username, ignoring ASCII case, and returns the first hit in array order.
// The pointer reaches into document, so it holds only until the users array is changed. An empty
// key finds nobody, which keeps a user with a blank id or username from being matched by a blank
// request.
Json* FindUserMutable(Json& document, const std::string& key) {
  const std::string wanted = base::Trim(key);
  if (wanted.empty() || !document.is_object()) return nullptr;
  auto users = document.find("users");
  if (users == document.end() || !users->is_array()) return nullptr;
  for (Json& user : *users) {
    if (!user.is_object()) continue;
    if (base::EqualsIgnoreCaseAscii(Text(user, "id"), wanted) ||
        base::EqualsIgnoreCaseAscii(Text(user, "username"), wanted))
      return &user;
  }
  return nullptr;
}

// The stock flags: adjusting stock, approving a stock count, refunding a sale.
// A document from before they existed lacks them; it is read as if it held
// their defaults (owner and managers yes, everyone else no).
const char* const kStockActionNames[] = {"canAdjustStock", "canApproveCount", "canRefund"};

// The eight letters follow kActionNames in order; the last argument sets the three stock flags
// together. Actions(1, 0, 0, 0, 1, 0, 0, 0) gives canCreate and canPrint, and leaves the stock
// flags false.
Json Actions(bool c, bool e, bool d, bool x, bool p, bool f, bool s, bool u, bool stock = false) {
  const bool values[] = {c, e, d, x, p, f, s, u};
  Json actions = Json::object();
  for (std::size_t i = 0; i < 8; ++i) actions[kActionNames[i]] = values[i];
  for (const char* name : kStockActionNames) actions[name] = stock;
  return actions;
}

Json Role(const char* id, const char* name, const char* description, bool full_access, Json views, Json tabs,
          Json actions) {
  return Json{{"id", id},
              {"name", name},
              {"description", description},
              {"isSystem", true},
              {"fullAccess", full_access},
              {"allowedViews", std::move(views)},
              {"allowedSuiteTabs", std::move(tabs)},
              {"actions", std::move(actions)}};
}

// Text shorter than the prefix is simply unequal, since substr from position 0 stops at the end
// instead of throwing.
bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The only API routes another device reaches without a session.
bool OpenToOtherDevices(const std::string& path) {
  // Whole paths are compared, not prefixes, so a longer path below one of these still needs a
  // session. Config is on the list because the sign-in screen needs the names to offer;
  // BuildRbacConfig trims its answer for such callers.
  return path == kConfigPath || path == kLoginPath || path == kLogoutPath || path == "/api/zarvik/info";
}

// The till itself: a loopback address, or no address (a call from inside
// the process).
bool IsLocalPeer(const std::string& peer) {
  return peer.empty() || net::IsLoopbackAddress(peer);
}

// The user with exactly this id (case ignored), never one whose username
// happens to read the same: a session belongs to one account only.
const Json* FindUserById(const Json& document, const std::string& id_text) {
  const std::string id = base::Trim(id_text);
  if (id.empty() || !document.is_object()) return nullptr;
  const auto users = document.find("users");
  if (users == document.end() || !users->is_array()) return nullptr;
  for (const Json& user : *users)
    if (user.is_object() && base::EqualsIgnoreCaseAscii(base::Trim(Text(user, "id")), id)) return &user;
  return nullptr;
}

// What a session holds its user to: the PIN, the role and the user's own
// permissions. A change to any of them ends the user's sessions.
std::string UserStamp(const Json& user) {
  // The pieces are the PIN hash, the role id in lower case and, with custom permissions, the
  // user's actions as text. The role's own flags are left out: they are read from the document on
  // each check, so an edited role takes effect without ending sessions. The active flag is tested
  // by SessionTarget instead.
  std::string material = TrimmedText(user, "pinHash") + "\n" + base::LowerAscii(base::Trim(Text(user, "roleId")));
  if (IsTrue(user, "useCustomPermissions")) {
    const auto actions = user.find("actions");
    material += "\ncustom\n" + (actions != user.end() ? actions->dump() : std::string("null"));
  }
  return Sha256HexLower(material);
}

// A value that is missing, not a number or below 1 falls back to the default, so a stored 0 does
// not end sessions at once. Fractions are cut: 90.7 gives 90 minutes.
std::chrono::minutes IdleLimit(const Json& document) {
  const auto minutes = document.find("sessionIdleMinutes");
  if (minutes != document.end() && minutes->is_number() && minutes->get<double>() >= 1)
    return std::chrono::minutes(static_cast<long long>(minutes->get<double>()));
  return kDefaultSessionIdle;
}

// Entries no other entry may push out of the log while there are others.
bool IsProtectedEntry(const Json& entry) {
  // These openings must agree with the texts that Login and CountWrongPin write. Rewording an
  // event there without changing it here would let that entry be pushed out like any other.
  const std::string event = Text(entry, "event");
  return event.rfind("Failed PIN", 0) == 0 || event.rfind("Sign-in locked", 0) == 0 ||
         event.rfind("Owner PIN locked", 0) == 0;
}

// At most `max` bytes of `text`, never cutting a UTF-8 sequence in two.
std::string Utf8Prefix(const std::string& text, std::size_t max) {
  // UTF-8 continuation bytes have 10 as their top two bits, which is what the mask tests. For "aé"
  // (bytes 61 C3 A9) and max 2, position 2 holds A9, so the end moves back to 1 and "a" is
  // returned. The result can be shorter than max, or empty.
  if (text.size() <= max) return text;
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Failures at the till and failures from other devices are counted under separate keys: "Usr-1"
// gives "account|usr-1|till" or "account|usr-1|other". Lower case keeps a respelled id from
// starting a new count.
std::string AccountKey(const std::string& user_id, bool local) {
  return "account|" + base::LowerAscii(base::Trim(user_id)) + (local ? "|till" : "|other");
}

std::string DeviceKey(const std::string& peer) {
  return "device|" + peer;
}

// The leading true marks the request as handled, so the gate sends this answer and the route does
// not run. An empty TGateAnswer, as CheckStaffAccess returns for a pass, lets it run.
TGateAnswer Answer(int status, std::string body) {
  return TGateAnswer{true, status, std::move(body)};
}

TGateAnswer Answer(int status, const char* body) {
  return Answer(status, std::string(body));
}

// The replace handler swaps bytes that are not valid UTF-8 for the replacement character. With the
// library's default handler, one broken name in the document would make dump throw and the whole
// answer would be lost.
TGateAnswer AnswerJson(int status, const Json& body) {
  return Answer(status, body.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace

// The document a fresh installation starts from: staff access off, five system roles and one owner
// without a PIN. Save refuses to turn access on until an active admin user has a PIN, so these
// defaults cannot lock everybody out. BuildRbacConfig and Save look for the owner under the id
// usr-admin while access is off.
Json DefaultRbacConfig() {
  Json roles = Json::array();
  roles.push_back(Role("admin", "Owner / Administrator",
                       "Full unrestricted access to every screen, financial report, user management, backups & "
                       "settings.",
                       true, Json::array({"*"}), Json::array({"*"}), Actions(1, 1, 1, 1, 1, 1, 1, 1, 1)));
  roles.push_back(Role("manager", "Branch / Shift Manager",
                       "Operational oversight, daily reports, stock & staff workflows; cannot delete backups or "
                       "manage admin accounts.",
                       false, Json::array({"*"}),
                       Json::array({"customers", "hardware", "backups", "updates", "support", "about"}),
                       Actions(1, 1, 0, 1, 1, 1, 0, 0, 1)));
  roles.push_back(Role("cashier", "Cashier / Front Desk",
                       "Counter operations, sales, collections, check-ins & receipts. Hides financial reports, "
                       "payouts & settings.",
                       false, Json::array({"__preset_frontdesk__"}), Json::array({"customers", "hardware"}),
                       Actions(1, 0, 0, 0, 1, 0, 0, 0)));
  roles.push_back(Role("accountant", "Accountant / Auditor",
                       "Financial oversight, reconciliation, reports & exports. Cannot alter system settings or "
                       "delete records.",
                       false, Json::array({"__preset_finance__"}), Json::array({"customers", "backups", "about"}),
                       Actions(0, 0, 0, 1, 1, 1, 0, 0)));
  roles.push_back(Role("viewer", "Read-Only Viewer",
                       "Inspect assigned screens only. All create, edit, delete, refund & settings actions are "
                       "blocked.",
                       false, Json::array({"0"}), Json::array(), Actions(0, 0, 0, 0, 1, 0, 0, 0)));
  Json owner = {{"id", "usr-admin"},
                {"name", "Admin / Owner"},
                {"username", "admin"},
                {"roleId", "admin"},
                {"pinHash", ""},
                {"active", true},
                {"useCustomPermissions", false},
                {"allowedViews", Json::array({"*"})},
                {"allowedSuiteTabs", Json::array({"*"})},
                {"actions", Actions(1, 1, 1, 1, 1, 1, 1, 1, 1)},
                {"createdAt", platform::NowIsoSeconds()}};
  return Json{{"enabled", false},          {"requireLoginOnStart", false},  {"autoLockMinutes", 0},
              {"roles", std::move(roles)}, {"users", Json::array({owner})}, {"auditLog", Json::array()}};
}

// The older, unsalted form. It is still needed to check hashes stored that way, which Login then
// replaces. A blank PIN gives an empty string, which the rest of the code reads as having no PIN.
std::string HashStaffPin(const std::string& user_id, const std::string& pin) {
  if (base::Trim(pin).empty()) return {};
  return Sha256HexLower(PinMaterial(user_id, pin));
}

// Writes prefix, iteration count, salt and key, separated by dollar signs. The count and salt
// travel with the hash, so kPinHashIterations can be changed later without breaking stored PINs.
// The salt is fresh on each call: hashing the same PIN twice gives different text, so hashes must
// be compared through StaffPinMatches.
std::string HashStaffPinSalted(const std::string& user_id, const std::string& pin) {
  if (base::Trim(pin).empty()) return {};
  std::vector<unsigned char> salt(kSaltBytes);
  RandomBytes(salt.data(), salt.size());
  return std::string(kSaltedPrefix) + std::to_string(kPinHashIterations) + "$" + Hex(salt.data(), salt.size()) + "$" +
         Pbkdf2Hex(PinMaterial(user_id, pin), salt, kPinHashIterations);
}

bool IsSaltedPinHash(const std::string& stored) {
  return StartsWith(base::Trim(stored), kSaltedPrefix);
}

// Accepts both stored forms: 64 lower-case hex digits are compared with the unsalted digest, and
// the prefixed form is taken apart and recomputed. An empty or malformed stored value, or a blank
// PIN, is no match rather than an error. A user without a PIN therefore never matches here, and
// callers have to treat that case themselves.
bool StaffPinMatches(const std::string& stored_text, const std::string& user_id, const std::string& pin) {
  const std::string stored = base::Trim(stored_text);
  if (stored.empty() || base::Trim(pin).empty()) return false;
  if (IsLowerHex64(stored)) return SameBytes(HashStaffPin(user_id, pin), stored);
  if (!StartsWith(stored, kSaltedPrefix)) return false;
  // pbkdf2-sha256$<iterations>$<salt hex>$<key hex>
  const std::string_view rest = std::string_view(stored).substr(std::string_view(kSaltedPrefix).size());
  const std::size_t first = rest.find('$');
  if (first == std::string_view::npos) return false;
  const std::size_t second = rest.find('$', first + 1);
  if (second == std::string_view::npos) return false;
  const std::string_view iterations_text = rest.substr(0, first);
  const std::string_view salt_text = rest.substr(first + 1, second - first - 1);
  const std::string_view key_text = rest.substr(second + 1);
  // Eight digits are at most 99999999, which fits an int, so the multiplication below cannot
  // overflow.
  if (iterations_text.empty() || iterations_text.size() > 8) return false;
  int iterations = 0;
  for (char c : iterations_text) {
    if (c < '0' || c > '9') return false;
    // Builds the number digit by digit: "120" goes 1, 12, 120.
    iterations = iterations * 10 + (c - '0');
  }
  std::vector<unsigned char> salt;
  // Salts of at least 8 bytes are accepted, though new ones have kSaltBytes. A zero count is
  // refused here, before it could reach the key derivation.
  if (iterations < 1 || !FromHex(salt_text, salt) || salt.size() < 8 || !IsLowerHex64(key_text)) return false;
  return SameBytes(Pbkdf2Hex(PinMaterial(user_id, pin), salt, iterations), key_text);
}

// The cast only allows one search routine for both uses. FindUserMutable changes nothing itself,
// and the result is const again.
const Json* FindStaffUser(const Json& document, const std::string& key) {
  return FindUserMutable(const_cast<Json&>(document), key);
}

// Returns the first role with this id, ignoring ASCII case, or nullptr. The pointer reaches into
// document and must not outlive it.
const Json* FindStaffRole(const Json& document, const std::string& id) {
  if (!document.is_object()) return nullptr;
  const auto roles = document.find("roles");
  if (roles == document.end() || !roles->is_array()) return nullptr;
  for (const Json& role : *roles)
    if (role.is_object() && base::EqualsIgnoreCaseAscii(Text(role, "id"), id)) return &role;
  return nullptr;
}

// Decides in a fixed order: an inactive or missing user has no rights; full access or the admin
// role has them all; then the user's own actions if custom permissions are on; then the role's.
// Custom actions replace the role's instead of adding to them: with canEdit true in the role and
// absent from the custom actions, the answer is false.
bool HasStaffPermission(const Json& document, const Json* user, const std::string& action) {
  if (user == nullptr || !user->is_object() || !IsActive(*user)) return false;
  const std::string role_id = Text(*user, "roleId");
  const Json* role = FindStaffRole(document, role_id);
  if (role != nullptr && IsTrue(*role, "fullAccess")) return true;
  // The admin id is enough by itself, so the owner keeps full rights even when the roles list is
  // empty or its admin entry was removed.
  if (base::EqualsIgnoreCaseAscii(role_id, "admin")) return true;
  if (IsTrue(*user, "useCustomPermissions")) {
    const auto actions = user->find("actions");
    // Without an actions object, the custom flag has nothing to say and the role decides after
    // all.
    if (actions != user->end() && actions->is_object()) return IsTrue(*actions, action.c_str());
  }
  if (role == nullptr) return false;
  const auto actions = role->find("actions");
  return actions != role->end() && actions->is_object() && IsTrue(*actions, action.c_str());
}

namespace {

// The owner: an active user of the admin role or of a role with full access.
bool IsOwner(const Json& document, const Json* user) {
  if (user == nullptr || !user->is_object() || !IsActive(*user)) return false;
  const std::string role_id = Text(*user, "roleId");
  if (base::EqualsIgnoreCaseAscii(role_id, "admin")) return true;
  const Json* role = FindStaffRole(document, role_id);
  return role != nullptr && IsTrue(*role, "fullAccess");
}

// A manager: the owner, the manager role, or anyone who may manage settings.
// Changes that weaken a safety rule need this, not only the edit flag.
bool IsManager(const Json& document, const Json* user) {
  if (IsOwner(document, user)) return true;
  if (user == nullptr || !user->is_object() || !IsActive(*user)) return false;
  return base::EqualsIgnoreCaseAscii(Text(*user, "roleId"), "manager") ||
         HasStaffPermission(document, user, "canManageSettings");
}

// A stock flag: as set for the user (custom permissions) or the role; where
// the document does not name it, its default (owner and managers only).
bool HasStockAction(const Json& document, const Json* user, const char* action) {
  // A flag that is set, or full access, settles it here. Past this point the answer is no unless
  // the flag is named nowhere: a manager role holding canRefund false is refused, while one from
  // an older document without canRefund falls through to IsManager and is allowed.
  if (HasStaffPermission(document, user, action)) return true;
  if (user == nullptr || !user->is_object() || !IsActive(*user)) return false;
  const auto names = [action](const Json& holder) {
    const auto actions = holder.find("actions");
    return actions != holder.end() && actions->is_object() && actions->contains(action);
  };
  // A flag that is present but false is a decision, not a gap, so the default must not override
  // it.
  if (IsTrue(*user, "useCustomPermissions") && names(*user)) return false;
  const Json* role = FindStaffRole(document, Text(*user, "roleId"));
  if (role != nullptr && names(*role)) return false;
  return IsManager(document, user);
}

}  // namespace

// Puts the entry at the front, so the log runs from newest to oldest, and then trims it to
// kAuditCap. It only changes the document in memory; the caller still has to save it. A log that
// is missing or not an array starts afresh, and a blank actor is written as "System".
void AddAuditEntry(Json& document, const std::string& actor, const std::string& event) {
  Json& log = document["auditLog"];
  if (!log.is_array()) log = Json::array();
  const std::string who = base::Trim(actor);
  log.insert(log.begin(),
             Json{{"ts", platform::NowIsoSeconds()}, {"actor", who.empty() ? "System" : who}, {"event", event}});
  while (log.size() > static_cast<std::size_t>(kAuditCap)) {
    // The oldest entry that is not a failed PIN or a lock goes first, so a
    // burst of other entries never hides an attack on the PINs.
    auto victim = log.end() - 1;
    // Walks from the oldest entry towards the newest and stops short of the first, which is the
    // one just added. If each older entry is protected, victim keeps its starting value and the
    // oldest of them goes, so the log still shrinks to the cap.
    for (auto it = log.end() - 1; it != log.begin(); --it) {
      if (!IsProtectedEntry(*it)) {
        victim = it;
        break;
      }
    }
    log.erase(victim);
  }
}

// The form in which a user may leave the process: the hash and any typed PIN are removed and
// replaced by a hasPin flag. Clients send these records back on Save, which drops hasPin and
// restores the missing hash from the old document.
Json PublicStaffUser(const Json& user) {
  Json copy = user;
  copy.erase("pinHash");
  copy.erase("pin");
  copy["hasPin"] = !TrimmedText(user, "pinHash").empty();
  return copy;
}

TStaffAccess::TStaffAccess(TZarvikManager& manager, TSteadyNow now) : manager_(manager), now_(std::move(now)) {}

// Several callers already hold this lock when they come here, so it must be one that the same
// thread can take twice.
Json TStaffAccess::LoadRbacConfig() {
  auto lock = manager_.Lock();
  return manager_.LoadJsonFile(kRbacFile, TJsonKind::kObject, DefaultRbacConfig());
}

// Takes no lock itself. Callers hold manager_.Lock() from load to save; otherwise a change made by
// another request in between would be overwritten.
void TStaffAccess::SaveRbacConfig(const Json& document) {
  manager_.SaveJsonFile(kRbacFile, document);
}

namespace {

// The user a session still reaches in `document`, or nullptr when the session
// no longer counts.
const Json* SessionTarget(const Json& document, const std::string& user_id, const std::string& stamp,
                          bool opened_while_on, std::chrono::steady_clock::duration idle) {
  // While access is off, sessions can be opened without a PIN. They stop counting as soon as the
  // document says access is on; a session opened while access was on survives it being turned off.
  if (!opened_while_on && Enabled(document)) return nullptr;
  if (idle > IdleLimit(document)) return nullptr;
  const Json* user = FindUserById(document, user_id);
  // The stamp is recomputed from the current record, so a changed PIN, role or custom permission
  // ends the session at its next use without anyone having to look for it.
  if (user == nullptr || !IsActive(*user) || UserStamp(*user) != stamp) return nullptr;
  return user;
}

}  // namespace

// Resolves a token and renews its idle time, so each successful call extends the session. A
// session that no longer counts is removed on the way. The returned pointer reaches into document,
// not into the session, and stays valid only while that document lives unchanged.
const Json* TStaffAccess::SessionUser(const Json& document, const std::string& token) {
  const std::string key = base::Trim(token);
  if (key.empty()) return nullptr;
  const auto found = sessions_.find(key);
  if (found == sessions_.end()) return nullptr;
  TSession& session = found->second;
  const TTime now = now_();
  const Json* user =
      SessionTarget(document, session.user_id, session.stamp, session.opened_while_on, now - session.last_used);
  if (user == nullptr) {
    sessions_.erase(found);
    return nullptr;
  }
  session.last_used = now;
  return user;
}

// Applies the same test as SessionUser to each open session, against the document just saved, but
// does not renew idle times: a save by one person must not keep another's session alive.
void TStaffAccess::EndStaleSessions(const Json& document) {
  const TTime now = now_();
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    const TSession& session = it->second;
    if (SessionTarget(document, session.user_id, session.stamp, session.opened_while_on, now - session.last_used) ==
        nullptr)
      it = sessions_.erase(it);
    else
      ++it;
  }
}

// Stores the user's stamp as it is now, so it has to be called after the last change to that
// record; with an earlier stamp the session would end at its first use. The enabled flag is
// recorded as well, for the test in SessionTarget.
std::string TStaffAccess::OpenSession(const Json& document, const Json& user) {
  const std::string user_id = base::Trim(Text(user, "id"));
  // 128 bits from OpenSSL's random source; the digest keeps the token's form.
  std::uint64_t random[2] = {0, 0};
  RandomBytes(reinterpret_cast<unsigned char*>(random), sizeof random);
  const std::string digest = Sha256HexLower(manager_.MachineId() + "|" + user_id + "|" + std::to_string(TickMs()) +
                                            "|" + std::to_string(random[0]) + std::to_string(random[1]));
  // The token is the prefix and the first 24 digits of the digest, 32 characters in all. Lookups
  // are case-sensitive, so the token must come back exactly as issued, apart from spaces around
  // it.
  const std::string token = "ZVKSESS-" + base::UpperAscii(digest.substr(0, 24));
  sessions_[token] = TSession{user_id, UserStamp(user), Enabled(document), now_()};
  return token;
}

// Not a plain query: it also removes entries that have expired, so callers must hold the lock. A
// key without a record is not locked.
bool TStaffAccess::Locked(const std::string& key) {
  const auto found = pin_failures_.find(key);
  if (found == pin_failures_.end()) return false;
  const TTime now = now_();
  if (found->second.locked_until) {
    if (now < *found->second.locked_until) return true;
    pin_failures_.erase(found);  // the lock ran out: a fresh count
    return false;
  }
  // Without a lock, the count lapses once kPinLockTime has passed since its first failure, so a
  // few slips spread over a day never add up.
  if (now - found->second.first > kPinLockTime) pin_failures_.erase(found);  // old slips are forgotten
  return false;
}

// Returns true on the call that reaches the limit, which is when the lock starts and the caller
// writes its log entry. With a limit of 3, the first two calls return false and the third sets
// locked_until and returns true. Callers test PinLocked first, so a running lock is not counted
// further.
bool TStaffAccess::CountFailure(const std::string& key, int limit) {
  TPinFailures& failures = pin_failures_[key];
  const TTime now = now_();
  if (failures.count == 0 || now - failures.first > kPinLockTime) {
    failures.count = 0;
    failures.first = now;
  }
  if (++failures.count < limit) return false;
  failures.locked_until = now + kPinLockTime;
  return true;
}

// At the till only the till's own count matters, so failures from other devices cannot keep the
// staff from signing in there. An example: a user locked by a tablet is refused on that tablet and
// on other remote devices, but not at the till.
bool TStaffAccess::PinLocked(const std::string& user_id, const std::string& peer) {
  // The till's own failures lock the account everywhere; the failures of
  // other devices lock it, and the device, only for other devices.
  if (Locked(AccountKey(user_id, /*local=*/true))) return true;
  if (IsLocalPeer(peer)) return false;
  return Locked(AccountKey(user_id, /*local=*/false)) || Locked(DeviceKey(peer));
}

// Counts one wrong PIN and adds a log entry only when that makes a lock begin. The document is
// changed in memory only, so the caller must save it. A remote failure counts twice, once against
// the account and once against the device, so guessing across many accounts from one address also
// ends in a lock.
void TStaffAccess::CountWrongPin(Json& document, const std::string& user_id, const std::string& actor,
                                 const std::string& peer) {
  const std::string wrong = std::to_string(kWrongPinsBeforeLock) + " wrong PINs";
  if (IsLocalPeer(peer)) {
    if (CountFailure(AccountKey(user_id, /*local=*/true), kWrongPinsBeforeLock))
      AddAuditEntry(document, actor, "Sign-in locked for 5 minutes after " + wrong);
    return;
  }
  if (CountFailure(AccountKey(user_id, /*local=*/false), kWrongPinsBeforeLock))
    AddAuditEntry(document, actor, "Sign-in locked for 5 minutes on other devices after " + wrong + " from them");
  if (CountFailure(DeviceKey(peer), kWrongPinsPerDevice))
    AddAuditEntry(document, "System",
                  "Sign-in locked for 5 minutes for the device at " + peer + " after " +
                      std::to_string(kWrongPinsPerDevice) + " wrong PINs");
}

// Builds what the client learns about staff access, in one of two sizes. A remote caller without a
// session, while access is on, gets only the names needed for a sign-in list; others get roles and
// users without their hashes, and the log if they may read it. A valid token is also renewed here,
// through SessionUser.
Json TStaffAccess::BuildRbacConfig(const Json& document, const std::string& token_text, const std::string& peer) {
  const std::string token = base::Trim(token_text);
  const Json* current = SessionUser(document, token);
  Json out = Json::object();
  out["ok"] = true;
  out["enabled"] = Enabled(document);
  out["requireLoginOnStart"] = IsTrue(document, "requireLoginOnStart");
  const auto minutes = document.find("autoLockMinutes");
  // The stored number is passed on as it is; anything that is not a number becomes 0.
  out["autoLockMinutes"] = minutes != document.end() && minutes->is_number() ? *minutes : Json(0);
  if (Enabled(document) && current == nullptr && !IsLocalPeer(peer)) {
    // Another device without a session: who may sign in, and whether with a
    // PIN; nothing about roles, rights or the log.
    out["roles"] = Json::array();
    Json users = Json::array();
    if (const auto list = document.find("users"); list != document.end() && list->is_array())
      for (const Json& user : *list)
        if (user.is_object() && IsActive(user))
          users.push_back(Json{{"id", Text(user, "id")},
                               {"name", Text(user, "name")},
                               {"username", Text(user, "username")},
                               {"hasPin", !TrimmedText(user, "pinHash").empty()}});
    out["users"] = std::move(users);
    out["currentUser"] = nullptr;
    out["auditLog"] = Json::array();
    return out;
  }
  const auto roles = document.find("roles");
  out["roles"] = roles != document.end() && roles->is_array() ? *roles : Json::array();
  Json users = Json::array();
  if (const auto list = document.find("users"); list != document.end() && list->is_array())
    for (const Json& user : *list)
      if (user.is_object()) users.push_back(PublicStaffUser(user));
  out["users"] = std::move(users);
  // While access is off nobody has to sign in, so the caller is shown as the default owner. If
  // that user no longer exists, currentUser stays null.
  if (current == nullptr && !Enabled(document)) current = FindStaffUser(document, "usr-admin");
  out["currentUser"] = current != nullptr ? PublicStaffUser(*current) : Json(nullptr);
  // While staff access is on, the log is shown only to those who manage
  // staff; everyone else (the sign-in screen included) gets an empty list.
  const auto log = document.find("auditLog");
  const bool may_read_log = !Enabled(document) || HasStaffPermission(document, current, "canManageUsers");
  out["auditLog"] = may_read_log && log != document.end() && log->is_array() ? *log : Json::array();
  if (!token.empty()) out["token"] = token;
  return out;
}

// The gate in front of the routes. An empty answer lets the request continue; a filled one
// replaces it with 401 when no session was found or 403 when the user lacks the right. The session
// is looked up before the right, so a client can tell "sign in" from "not allowed".
TGateAnswer TStaffAccess::CheckStaffAccess(net::TPermission permission, const std::string& method_text,
                                           const std::string& path, const std::string& query,
                                           const std::string& token_header, const std::string& body) {
  using net::TPermission;
  // The staff routes themselves are registered as public, so this exit is what keeps sign-in
  // reachable without a session. Their methods do their own checking.
  if (permission == TPermission::kPublic) return {};
  const std::string method = base::UpperAscii(base::Trim(method_text));
  if (method == "OPTIONS") return {};
  // Team sync's replays: their own routes, on or off, and nothing else.
  if (IsTeamSyncToken(token_header)) {
    if (TZarvikManager::TeamSyncMayCall(method, path)) return {};
    return Answer(403, kRestricted);
  }

  auto lock = manager_.Lock();
  // The empty object passed here has no enabled flag, so it reads as access off, the same result
  // as the full defaults without building them.
  const Json document = manager_.LoadJsonFile(kRbacFile, TJsonKind::kObject, Json::object());
  if (!Enabled(document)) return {};

  // The token is taken from the query first, then the header, then the JSON body, and the first
  // that is not blank wins. A stale token in the query is therefore not rescued by a good one in
  // the header. RecordEvent, CallerName and Allows keep the same order, so they see the same user
  // as the gate.
  std::string token = base::Trim(QueryParam(query, "_zvk_tok"));
  if (token.empty()) token = base::Trim(token_header);
  if (token.empty() && body.size() <= kMaxTokenBodyBytes && !base::Trim(body).empty()) {
    const Json parsed = ParseSuiteBody(body);
    token = TrimmedText(parsed, "_zvkToken");
  }
  const Json* user = SessionUser(document, token);
  if (user == nullptr) {
    // The till itself reads without a session; every other step needs one.
    if (permission == TPermission::kRead && method == "GET") return {};
    return Answer(401, kSignInRequired);
  }
  if (HasRight(document, user, permission)) return {};
  // The refusal text follows the kind of right that was missing; the decision itself was made by
  // HasRight above.
  switch (permission) {
    case TPermission::kExport:
      return Answer(403, kExportDenied);
    case TPermission::kCreate:
    case TPermission::kEdit:
    case TPermission::kCreateOrEdit:
      return Answer(403, kReadOnlyDenied);
    default:
      return Answer(403, kRestricted);
  }
}

// Translates a route's permission into flags of the staff document. Two permissions accept either
// of two flags: kCreateOrEdit, and kExport, which settings managers also hold. A null user is
// refused throughout, because the helpers test for it themselves.
bool TStaffAccess::HasRight(const Json& document, const Json* user, net::TPermission permission) {
  using net::TPermission;
  const auto has = [&](const char* action) { return HasStaffPermission(document, user, action); };
  switch (permission) {
    case TPermission::kPublic:
    case TPermission::kRead:
      return user != nullptr;
    case TPermission::kCreate:
      return has("canCreate");
    case TPermission::kEdit:
      return has("canEdit");
    case TPermission::kCreateOrEdit:
      return has("canCreate") || has("canEdit");
    case TPermission::kDelete:
      return has("canDelete");
    case TPermission::kExport:
      return has("canExport") || has("canManageSettings");
    case TPermission::kPrint:
      return has("canPrint");
    case TPermission::kSettings:
      return has("canManageSettings");
    case TPermission::kManageUsers:
      return has("canManageUsers");
    case TPermission::kManage:
      return IsManager(document, user);
    case TPermission::kAdjustStock:
      return HasStockAction(document, user, "canAdjustStock");
    case TPermission::kApproveCount:
      return HasStockAction(document, user, "canApproveCount");
    case TPermission::kRefund:
      return HasStockAction(document, user, "canRefund");
    case TPermission::kOwner:
      return IsOwner(document, user);
  }
  // Reached only by a value the switch does not name. A new permission is therefore refused until
  // it gets a case here.
  return false;
}

TStaffAccess::~TStaffAccess() {
  // The check installed by PlugOwnerPinCheck holds a pointer to this object, so it has to be
  // withdrawn before the object goes away.
  manager_.SetOwnerPinCheck(nullptr);
}

// Gives the manager a way to ask whether a PIN belongs to an owner. The document is loaded again
// on each question, so a changed PIN or role counts at once. The PIN is tried against each owner
// in turn, since the caller does not say whose it is, and a blank PIN is refused before any
// lookup.
void TStaffAccess::PlugOwnerPinCheck() {
  manager_.SetOwnerPinCheck([this](const std::string& pin) {
    if (base::Trim(pin).empty()) return false;
    auto lock = manager_.Lock();
    const Json document = LoadRbacConfig();
    const auto users = document.find("users");
    if (users == document.end() || !users->is_array()) return false;
    for (const Json& user : *users)
      if (user.is_object() && IsOwner(document, &user) && StaffPinMatches(Text(user, "pinHash"), Text(user, "id"), pin))
        return true;
    return false;
  });
}

// Writes an event reported by the router to the log under the best name available: the session
// user's name, else that user's id, else "System" while access is on and "Admin" while it is off.
// Load, change and save happen under one lock, so events arriving together do not overwrite each
// other.
void TStaffAccess::RecordEvent(const std::string& query, const std::string& token_header, const std::string& body,
                               const std::string& event) {
  auto lock = manager_.Lock();
  Json document = LoadRbacConfig();
  std::string token = base::Trim(QueryParam(query, "_zvk_tok"));
  if (token.empty()) token = base::Trim(token_header);
  if (token.empty() && body.size() <= kMaxTokenBodyBytes && !base::Trim(body).empty())
    token = TrimmedText(ParseSuiteBody(body), "_zvkToken");
  const Json* user = SessionUser(document, token);
  std::string actor = user != nullptr ? TrimmedText(*user, "name") : std::string();
  // Comes after the session lookup so that a replay is recorded as team sync even when the request
  // also carries a user's session.
  if (IsTeamSyncToken(token_header)) actor = "Team sync";
  if (actor.empty() && user != nullptr) actor = TrimmedText(*user, "id");
  if (actor.empty()) actor = Enabled(document) ? "System" : "Admin";
  AddAuditEntry(document, actor, event);
  SaveRbacConfig(document);
}

// Names the caller for other code, without writing anything to the document. An empty string means
// that access is off or no session was found; a user with a blank name is reported by id.
std::string TStaffAccess::CallerName(const std::string& query, const std::string& token_header,
                                     const std::string& body) {
  if (IsTeamSyncToken(token_header)) return "Team sync";
  auto lock = manager_.Lock();
  const Json document = manager_.LoadJsonFile(kRbacFile, TJsonKind::kObject, Json::object());
  if (!Enabled(document)) return {};
  std::string token = base::Trim(QueryParam(query, "_zvk_tok"));
  if (token.empty()) token = base::Trim(token_header);
  if (token.empty() && body.size() <= kMaxTokenBodyBytes && !base::Trim(body).empty())
    token = TrimmedText(ParseSuiteBody(body), "_zvkToken");
  const Json* user = SessionUser(document, token);
  if (user == nullptr) return {};
  const std::string name = TrimmedText(*user, "name");
  return name.empty() ? TrimmedText(*user, "id") : name;
}

bool TStaffAccess::IsTeamSyncToken(const std::string& token_header) const {
  const std::string token = base::Trim(token_header);
  const std::string& expected = manager_.TeamSyncToken();
  // The test for an empty token is needed because two empty strings compare equal: without it, a
  // request lacking the header would pass if the expected token were ever empty.
  return !token.empty() && SameBytes(token, expected);
}

// Answers the same question as the gate but as plain yes or no, for code that wants to know about
// a right without refusing the request. It passes the user on even when there is none, since
// HasRight refuses nullptr.
bool TStaffAccess::Allows(net::TPermission permission, const std::string& method, const std::string& path,
                          const std::string& query, const std::string& token_header, const std::string& body) {
  if (permission == net::TPermission::kPublic) return true;
  if (IsTeamSyncToken(token_header)) return TZarvikManager::TeamSyncMayCall(method, path);
  auto lock = manager_.Lock();
  const Json document = manager_.LoadJsonFile(kRbacFile, TJsonKind::kObject, Json::object());
  if (!Enabled(document)) return true;
  std::string token = base::Trim(QueryParam(query, "_zvk_tok"));
  if (token.empty()) token = base::Trim(token_header);
  if (token.empty() && body.size() <= kMaxTokenBodyBytes && !base::Trim(body).empty())
    token = TrimmedText(ParseSuiteBody(body), "_zvkToken");
  return HasRight(document, SessionUser(document, token), permission);
}

// Decides about a request from another device by its address, path, query and header, without
// looking at a body; such a device must therefore name its session in the query or the header.
// nullopt lets the request go on. Calls from the till return at once, before the lock is taken or
// the document read.
std::optional<net::TRejection> TStaffAccess::CheckDevice(const net::THttpRequest& head) {
  if (head.peer_address.empty() || net::IsLoopbackAddress(head.peer_address)) return std::nullopt;
  auto lock = manager_.Lock();
  const Json document = manager_.LoadJsonFile(kRbacFile, TJsonKind::kObject, Json::object());
  // With access off there are no accounts to tell people apart by, so the decision about other
  // devices is left to net::RefuseOtherDevices.
  if (!Enabled(document)) return net::RefuseOtherDevices(head);
  // The page and its files load, so another device can show the sign-in.
  if (!StartsWith(head.path, "/api/") || OpenToOtherDevices(head.path)) return std::nullopt;
  std::string token = base::Trim(QueryParam(head.query, "_zvk_tok"));
  if (token.empty()) token = base::Trim(head.Header(kTokenHeader));
  // This only establishes that someone is signed in. Whether that person may do what the route
  // asks is for the gate to decide.
  if (SessionUser(document, token) != nullptr) return std::nullopt;
  return net::TRejection{401, kSignInRequiredWords};
}

TGateAnswer TStaffAccess::Config(const std::string& token, const std::string& peer) {
  auto lock = manager_.Lock();
  return AnswerJson(200, BuildRbacConfig(LoadRbacConfig(), token, peer));
}

// Checks in the order account found, account active, PIN, and only then opens a session. With
// access off, a user without a PIN signs in with no check of what was typed; a user who has one
// must still give it. Wrong PINs are logged and counted before the answer goes out, and a success
// clears the count.
TGateAnswer TStaffAccess::Login(const Json& request, const std::string& peer) {
  std::string key = TrimmedText(request, "userId");
  if (key.empty()) key = TrimmedText(request, "username");
  const std::string pin = TrimmedText(request, "pin");

  auto lock = manager_.Lock();
  Json document = LoadRbacConfig();
  Json* user = FindUserMutable(document, key);
  if (user == nullptr) return Answer(404, kUserNotFound);
  if (!IsActive(*user)) return Answer(403, kUserSuspended);
  // Taken from the record, not from the request: the client may have sent a username, while
  // hashes, locks and sessions all go by id.
  const std::string id = Text(*user, "id");
  std::string actor = Text(*user, "name");
  if (actor.empty()) actor = key;

  const std::string stored = TrimmedText(*user, "pinHash");
  if (stored.empty()) {
    // While staff access is on, an account is only as safe as its PIN.
    if (Enabled(document)) return Answer(403, kPinNotSet);
  } else {
    // A locked sign-in gets the wrong-PIN answer whatever is typed, and
    // nothing more is written: a burst of guesses cannot flood the log.
    if (PinLocked(id, peer)) return Answer(401, kIncorrectPin);
    if (!StaffPinMatches(stored, id, pin)) {
      AddAuditEntry(document, actor,
                    IsLocalPeer(peer) ? std::string("Failed PIN sign-in attempt blocked")
                                      : "Failed PIN sign-in attempt blocked (device at " + peer + ")");
      CountWrongPin(document, id, actor, peer);
      SaveRbacConfig(document);
      return Answer(401, kIncorrectPin);
    }
    // Clears only the count for this account on this side, till or other. The device's count
    // stays, so a device cannot reset it by signing in to an account it knows between guesses at
    // others.
    pin_failures_.erase(AccountKey(id, IsLocalPeer(peer)));
    // The older hash can be replaced only here, because this is a moment when the PIN itself is
    // known to be right. The SaveRbacConfig call at the end stores it.
    if (!IsSaltedPinHash(stored)) {
      // The same PIN in its stronger form: the user's other sessions stay.
      const std::string before = UserStamp(*user);
      (*user)["pinHash"] = HashStaffPinSalted(id, pin);
      // The stamp covers pinHash, so without this step the user's sessions on other screens would
      // fail their next check although the PIN has not changed.
      for (auto& [key, session] : sessions_)
        if (session.stamp == before) session.stamp = UserStamp(*user);
    }
  }

  // Has to follow the hash upgrade, because the session keeps the stamp of the record as it is at
  // this point.
  const std::string token = OpenSession(document, *user);
  std::string role = Text(*user, "roleId");
  if (role.empty()) role = "staff";
  const Json public_user = PublicStaffUser(*user);
  AddAuditEntry(document, actor, "Signed in (" + role + ")");
  SaveRbacConfig(document);

  Json out = Json::object();
  out["ok"] = true;
  out["token"] = token;
  out["user"] = public_user;
  // Built after OpenSession so that the new token resolves and the answer holds the full
  // configuration instead of the short sign-in list.
  out["config"] = BuildRbacConfig(document, token);
  return AnswerJson(200, out);
}

// Succeeds whether or not the token is known, so a client can repeat it or send it after the
// session has ended. Only a session that still counts leaves a log entry.
TGateAnswer TStaffAccess::Logout(const Json& request) {
  const std::string token = TrimmedText(request, "token");
  auto lock = manager_.Lock();
  Json document = LoadRbacConfig();
  if (const Json* user = SessionUser(document, token)) {
    std::string actor = Text(*user, "name");
    if (actor.empty()) actor = "Staff";
    AddAuditEntry(document, actor, "Signed out / locked workstation");
    SaveRbacConfig(document);
  }
  sessions_.erase(token);
  return Answer(200, kOk);
}

// Replaces the staff document in four stages: find out whether the caller may save, build the new
// document from the request with the old one filling gaps, check it, then store it and sort out
// the sessions. Refusals in the checking stage return before anything is stored, so a rejected
// save leaves document and sessions as they were.
TGateAnswer TStaffAccess::Save(const Json& request, const std::string& token_header, const std::string& peer) {
  std::string token = TrimmedText(request, "token");
  if (token.empty()) token = base::Trim(token_header);
  const std::string admin_pin = TrimmedText(request, "adminPin");

  auto lock = manager_.Lock();
  Json old = LoadRbacConfig();
  const Json* acting_user = SessionUser(old, token);
  // While access is off no right is asked for, which is how the first owner PIN gets set. Once it
  // is on, the caller needs a session with canManageUsers or the PIN of someone who has that
  // right.
  bool allowed = !Enabled(old);
  if (!allowed && HasStaffPermission(old, acting_user, "canManageUsers")) allowed = true;
  if (!allowed && !admin_pin.empty()) {
    // The session's user lacked the right, so the save is credited to the owner of the PIN
    // instead. If cashier A is signed in and manager B types a PIN, the log names B.
    acting_user = nullptr;
    std::vector<std::string> candidates;
    static const Json kNoUsers = Json::array();
    const auto list = old.find("users");
    const Json& old_users = list != old.end() && list->is_array() ? *list : kNoUsers;
    for (const Json& user : old_users) {
      if (!user.is_object() || !IsActive(user) || !HasStaffPermission(old, &user, "canManageUsers")) continue;
      const std::string hash = TrimmedText(user, "pinHash");
      if (hash.empty()) continue;
      // The owner PIN is a PIN like any other: a locked owner is not tried.
      if (PinLocked(Text(user, "id"), peer)) continue;
      if (StaffPinMatches(hash, Text(user, "id"), admin_pin)) {
        acting_user = &user;
        allowed = true;
        break;
      }
      candidates.push_back(Text(user, "id"));
    }
    // Failures are counted only when no account matched. With managers A and B, B's PIN fails
    // against A first and then matches, and nothing is held against A. When none matches, each
    // candidate gets one failure, as the PIN did not say whose it was meant to be.
    if (!allowed && !candidates.empty()) {
      // A copy takes the log entries so that old remains the document as loaded.
      Json counted = old;
      const std::size_t entries_before = counted["auditLog"].is_array() ? counted["auditLog"].size() : 0;
      const Json first_before = entries_before > 0 ? counted["auditLog"][0] : Json();
      for (const std::string& id : candidates) CountWrongPin(counted, id, "Owner PIN", peer);
      const Json& log = counted["auditLog"];
      // CountWrongPin adds entries only when a lock begins, so there is usually nothing to store.
      // The size alone does not show it: a full log gains one entry and loses one, which is why
      // the first entry is compared too.
      if (log.is_array() && !log.empty() && (log.size() != entries_before || log[0] != first_before))
        SaveRbacConfig(counted);
    }
  }
  if (!allowed) return Answer(403, kSaveDenied);
  // Null when no person is known, for example with access off and no token; the log entry is then
  // signed "Admin".
  const Json acting = acting_user != nullptr ? *acting_user : Json(nullptr);

  // Starts empty rather than from old, so only the keys set below survive a save. A new setting
  // has to be carried over here or it disappears the next time someone saves.
  Json next = Json::object();
  const auto body_or_old_bool = [&](const char* key) {
    const auto in_body = request.find(key);
    if (in_body != request.end() && in_body->is_boolean()) return in_body->get<bool>();
    return IsTrue(old, key);
  };
  next["enabled"] = body_or_old_bool("enabled");
  next["requireLoginOnStart"] = body_or_old_bool("requireLoginOnStart");
  if (const auto minutes = request.find("autoLockMinutes"); minutes != request.end() && minutes->is_number()) {
    next["autoLockMinutes"] = *minutes;
  } else if (const auto kept = old.find("autoLockMinutes"); kept != old.end() && kept->is_number()) {
    next["autoLockMinutes"] = *kept;
  } else {
    next["autoLockMinutes"] = 0;
  }
  if (const auto roles = request.find("roles"); roles != request.end() && roles->is_array()) {
    next["roles"] = *roles;
  } else if (const auto kept = old.find("roles"); kept != old.end() && kept->is_array()) {
    next["roles"] = *kept;
  } else {
    next["roles"] = Json::array();
  }

  Json source = Json::array();
  if (const auto users = request.find("users"); users != request.end() && users->is_array()) {
    source = *users;
  } else if (const auto kept = old.find("users"); kept != old.end() && kept->is_array()) {
    source = *kept;
  }
  // Ids of users removed now or before are never given to anyone again, so
  // no old session or record can reach a new account.
  Json retired = Json::array();
  std::set<std::string> retired_ids;
  // Adds an id once, whatever its case, and ignores blank ones. The set is for lookups; the array
  // keeps the original spelling for the document.
  const auto retire = [&](const std::string& id) {
    const std::string key = base::LowerAscii(base::Trim(id));
    if (!key.empty() && retired_ids.insert(key).second) retired.push_back(base::Trim(id));
  };
  if (const auto kept = old.find("retiredUserIds"); kept != old.end() && kept->is_array())
    for (const Json& id : *kept)
      if (id.is_string()) retire(id.get<std::string>());
  // A user counts as removed when the id is in the old document and not in the new list, so
  // changing someone's id retires the old one. Ids are compared trimmed and in lower case on both
  // sides.
  std::set<std::string> staying;
  for (const Json& user : source)
    if (user.is_object()) staying.insert(base::LowerAscii(TrimmedText(user, "id")));
  if (const auto before = old.find("users"); before != old.end() && before->is_array())
    for (const Json& user : *before)
      if (user.is_object() && !staying.count(base::LowerAscii(TrimmedText(user, "id")))) retire(Text(user, "id"));

  Json users = Json::array();
  std::set<std::string> seen_ids;
  std::vector<std::string> without_pin;
  bool has_owner = false;
  bool has_protected_owner = false;
  const long long stamp_ms = UnixMs();
  for (std::size_t position = 0; position < source.size(); ++position) {
    if (!source[position].is_object()) continue;
    Json copy = source[position];
    std::string id = TrimmedText(copy, "id");
    if (id.empty()) {
      // One time stamp serves the whole save, and the position in the list keeps several new users
      // apart, as in usr-<ms>-2 and usr-<ms>-3.
      id = "usr-" + std::to_string(stamp_ms) + "-" + std::to_string(position);
      copy["id"] = id;
    }
    const std::string id_key = base::LowerAscii(id);
    // Checked against ids in lower case, after retirements from this same save were added. Without
    // this test an old log entry or record could seem to belong to the newcomer.
    if (retired_ids.count(id_key))
      return AnswerJson(422, Json{{"ok", false},
                                  {"error", "The staff id \"" + id +
                                                "\" belonged to a removed account and cannot be given again. Add the "
                                                "person as a new user."}});
    if (!seen_ids.insert(id_key).second)
      return AnswerJson(422, Json{{"ok", false}, {"error", "Two staff accounts share the id \"" + id + "\"."}});
    const std::string pin = TrimmedText(copy, "pin");
    // The typed PIN must not reach the stored document, and hasPin is something PublicStaffUser
    // derives, so both are dropped whether or not a PIN was given.
    copy.erase("pin");
    copy.erase("hasPin");
    if (!pin.empty()) {
      copy["pinHash"] = HashStaffPinSalted(id, pin);
    } else if (TrimmedText(copy, "pinHash").empty()) {
      // Clients receive users without their hashes, so an empty hash means "unchanged" and not
      // "remove the PIN". The stored hash is carried over; without this, any save would wipe the
      // PINs of everyone who was not given a new one.
      if (const Json* before = FindStaffUser(old, id)) {
        if (const auto hash = before->find("pinHash"); hash != before->end()) copy["pinHash"] = *hash;
      }
    }
    // Only the admin role counts here, not another role with full access, because the admin role
    // keeps its rights even if the roles list is damaged.
    if (IsActive(copy) && base::EqualsIgnoreCaseAscii(Text(copy, "roleId"), "admin")) {
      has_owner = true;
      if (!TrimmedText(copy, "pinHash").empty()) has_protected_owner = true;
    }
    if (IsActive(copy) && TrimmedText(copy, "pinHash").empty()) {
      std::string name = Text(copy, "name");
      if (base::Trim(name).empty()) name = id;
      without_pin.push_back(name);
    }
    users.push_back(std::move(copy));
  }
  // The checks after this run on the finished list. An active owner is required in either state;
  // PINs are required only while access is on, so accounts can be prepared first and given PINs
  // before the switch. The answer names all users who still lack one, not just the first.
  const bool enabled = next["enabled"].get<bool>();
  if (!has_owner) return Answer(422, kOwnerRequired);
  if (enabled && !has_protected_owner) return Answer(422, kOwnerPinRequired);
  if (enabled && !without_pin.empty()) {
    std::string names;
    for (const std::string& name : without_pin) names += (names.empty() ? "" : ", ") + name;
    return AnswerJson(422, Json{{"ok", false},
                                {"error",
                                 "Every active staff account needs a 4-8 digit PIN while Staff Access is on. "
                                 "Set a PIN for: " +
                                     names + "."}});
  }
  next["users"] = std::move(users);
  if (!retired.empty()) next["retiredUserIds"] = std::move(retired);
  if (const auto minutes = request.find("sessionIdleMinutes");
      minutes != request.end() && minutes->is_number() && minutes->get<double>() >= 1) {
    // Capped at 7 * 24 * 60 = 10080 minutes, one week: 20000 is stored as 10080, and 45.5 as 45. A
    // value below 1 is ignored and the old setting stays.
    next["sessionIdleMinutes"] = std::min<long long>(static_cast<long long>(minutes->get<double>()), 7 * 24 * 60);
  } else if (const auto kept = old.find("sessionIdleMinutes"); kept != old.end() && kept->is_number()) {
    next["sessionIdleMinutes"] = *kept;
  }

  // The log is taken from the old document and never from the request, so a client cannot shorten
  // or rewrite it by saving.
  const auto old_log = old.find("auditLog");
  next["auditLog"] = old_log != old.end() && old_log->is_array() ? *old_log : Json::array();
  std::string actor = acting.is_object() ? Text(acting, "name") : std::string();
  if (actor.empty()) actor = "Admin";
  std::string note = TrimmedText(request, "auditNote");
  if (note.empty()) note = "Updated staff users, roles & screen permissions";
  AddAuditEntry(next, actor, note);
  SaveRbacConfig(next);

  // The change from off to on is treated apart because sessions opened while access was off may
  // belong to people who never gave a PIN.
  const bool turning_on = enabled && !Enabled(old);
  if (turning_on) {
    // Nothing handed out while everyone was the owner keeps a right now.
    sessions_.clear();
    token.clear();
    // A session only for the owner who proves the PIN just set.
    if (!admin_pin.empty())
      for (const Json& user : next["users"])
        if (IsOwner(next, &user) && StaffPinMatches(Text(user, "pinHash"), Text(user, "id"), admin_pin)) {
          token = OpenSession(next, user);
          break;
        }
  } else {
    // Ends the sessions of users whose PIN, role or permissions this save changed, or who were
    // removed or suspended. It has to come before the caller's own token is looked at, since the
    // save may have ended that one too.
    EndStaleSessions(next);
    if (!token.empty()) {
      if (SessionUser(next, token) == nullptr) token.clear();  // the save ended it
    } else if (acting.is_object()) {
      // The caller proved a right by PIN and brought no token, so a session is opened now. The
      // user is looked up in the new document, because the stamp must match the record just saved
      // and the save may have removed or suspended that very person.
      if (const Json* now_acting = FindUserById(next, Text(acting, "id"));
          now_acting != nullptr && IsActive(*now_acting))
        token = OpenSession(next, *now_acting);
    } else if (!enabled) {
      if (const Json* owner = FindUserById(next, "usr-admin")) token = OpenSession(next, *owner);
    }
  }
  return AnswerJson(200, BuildRbacConfig(next, token, peer));
}

// Adds a note sent by a client to the log. The user is taken from the session and not from the
// request body, so nobody can sign a note with another name. Blank notes are answered as accepted
// but not written.
TGateAnswer TStaffAccess::Audit(const Json& request, const std::string& token_header) {
  const std::string event = TrimmedText(request, "event");
  std::string token = TrimmedText(request, "token");
  if (token.empty()) token = base::Trim(token_header);
  auto lock = manager_.Lock();
  Json document = LoadRbacConfig();
  const Json* user = SessionUser(document, token);
  // While staff access is on, only signed-in staff add notes; the log is the
  // engine's, so a note is always marked as one and always carries the name
  // of the session's user (the owner at the till while staff access is off).
  if (Enabled(document) && user == nullptr) return Answer(401, kSignInRequired);
  if (event.empty()) return Answer(200, kOk);
  std::string actor = user != nullptr ? TrimmedText(*user, "name") : std::string("Admin");
  if (actor.empty()) actor = TrimmedText(*user, "id");
  if (actor.empty()) actor = "Staff";

  // One list of note times per user id; with access off and no session, callers share the list
  // under the empty key.
  std::vector<TTime>& recent = notes_[user != nullptr ? base::LowerAscii(TrimmedText(*user, "id")) : std::string()];
  const TTime now = now_();
  // Forgets times a minute old or more before counting, which makes the limit a sliding minute and
  // keeps each list short. A refused note is not added, so trying again does not lengthen the
  // wait.
  std::erase_if(recent, [&](TTime at) { return now - at >= std::chrono::minutes(1); });
  if (recent.size() >= static_cast<std::size_t>(kAuditNotesPerMinute)) return Answer(429, kTooManyNotes);
  recent.push_back(now);

  // The length limit applies to the client's text alone; the prefix comes on top of it.
  AddAuditEntry(document, actor, kAuditNotePrefix + Utf8Prefix(event, kAuditNoteMaxBytes));
  SaveRbacConfig(document);
  return Answer(200, kOk);
}

// Adds the five staff routes and installs the hooks the router calls for other routes. The
// handlers keep a reference to staff, so it has to outlive the router's use of them. The routes
// are marked public because Save and Audit check the caller themselves, while Config, Login and
// Logout must work before anyone is signed in.
void RegisterStaff(net::TRouter& router, TStaffAccess& staff) {
  const auto send = [](const TGateAnswer& answer, net::THttpResponse& response) {
    net::SendJSON(answer.body, answer.status, response);
  };
  router.Add({"GET", kConfigPath, net::TStage::kSuite, net::TLockPolicy::kNone,
              [&staff, send](const net::THttpRequest& request, net::THttpResponse& response) {
                std::string token = QueryParam(request.query, "_zvk_tok");
                // This route also accepts the token under the plain name "token", after the usual
                // query name and before the header.
                if (base::Trim(token).empty()) token = QueryParam(request.query, "token");
                if (base::Trim(token).empty()) token = request.Header(kTokenHeader);
                send(staff.Config(token, request.peer_address), response);
              },
              /*max_body_bytes=*/0, net::TPermission::kPublic});
  router.Add({"POST", kLoginPath, net::TStage::kSuite, net::TLockPolicy::kNone,
              [&staff, send](const net::THttpRequest& request, net::THttpResponse& response) {
                send(staff.Login(ParseSuiteBody(request.body), request.peer_address), response);
              },
              /*max_body_bytes=*/0, net::TPermission::kPublic});
  router.Add({"POST", kLogoutPath, net::TStage::kSuite, net::TLockPolicy::kNone,
              [&staff, send](const net::THttpRequest& request, net::THttpResponse& response) {
                send(staff.Logout(ParseSuiteBody(request.body)), response);
              },
              /*max_body_bytes=*/0, net::TPermission::kPublic});
  router.Add({"POST", kSavePath, net::TStage::kSuite, net::TLockPolicy::kNone,
              [&staff, send](const net::THttpRequest& request, net::THttpResponse& response) {
                send(staff.Save(ParseSuiteBody(request.body), request.Header(kTokenHeader), request.peer_address),
                     response);
              },
              /*max_body_bytes=*/0, net::TPermission::kPublic});
  router.Add({"POST", kAuditPath, net::TStage::kSuite, net::TLockPolicy::kNone,
              [&staff, send](const net::THttpRequest& request, net::THttpResponse& response) {
                send(staff.Audit(ParseSuiteBody(request.body), request.Header(kTokenHeader)), response);
              },
              /*max_body_bytes=*/0, net::TPermission::kPublic});
  // Returning true tells the router that an answer was already sent; returning false lets the
  // route's own handler run.
  router.SetGate([&staff](const net::THttpRequest& request, net::TPermission permission, net::THttpResponse& response) {
    const TGateAnswer answer = staff.CheckStaffAccess(permission, request.method, request.path, request.query,
                                                      request.Header(kTokenHeader), request.body);
    if (!answer.handled) return false;
    net::SendJSON(answer.body, answer.status, response);
    return true;
  });
  router.SetRightsCheck([&staff](const net::THttpRequest& request, net::TPermission permission) {
    return staff.Allows(permission, request.method, request.path, request.query, request.Header(kTokenHeader),
                        request.body);
  });
  router.SetAuditSink([&staff](const net::THttpRequest& request, const std::string& event) {
    staff.RecordEvent(request.query, request.Header(kTokenHeader), request.body, event);
  });
  router.SetCallerName([&staff](const net::THttpRequest& request) {
    return staff.CallerName(request.query, request.Header(kTokenHeader), request.body);
  });
  staff.PlugOwnerPinCheck();
  router.SetAccessCheck([&staff](const net::THttpRequest& head) { return staff.CheckDevice(head); });
}

}  // namespace apotrax::suite::staff
