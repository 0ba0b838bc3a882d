#pragma once
// Staff access: who may do what. The owner gives each member of staff a
// sign-in (a user with a role and an optional PIN); while staff access is on,
// a gate in front of every API route lets requests without a session only
// read, and lets signed-in staff create, change, delete, export or manage
// settings as their role's eight action flags allow.
//
// The staff-access document (roles, users, PIN hashes, switches, audit log)
// is data/zarvik_rbac.json; sessions live in memory and end at sign-out or
// when the program stops. Every step that reads or writes the document, the
// sessions or the sign-in counters holds the manager lock from loading the
// file to answering, so saves and session changes never interleave.
//
// Other devices: a request from any address but this machine's loopback is
// refused before its body is read, with words that say how to turn staff
// access on while it is off, and with the sign-in answer (401) while it is on
// unless it carries the session of an active member of staff; only the
// sign-in, sign-out, public configuration and information routes answer such
// a device without a session. The till itself (loopback) may read without a
// session.
//
// PINs: stored as "pbkdf2-sha256$<iterations>$<salt hex>$<key hex>" (random
// per-user salt; the user id is mixed in, so a user keeps the id under which
// the PIN was set). A stored 64-hex-digit hash of the older unsalted form is
// still accepted and replaced by the salted form at that user's next
// successful sign-in. Hashes are compared in constant time. Five wrong PINs
// for one user refuse that user's sign-in for five minutes (the same 401
// answer, the right PIN included); the lock is written to the audit log once.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "net/router.h"
#include "suite/core/data_files.h"

namespace apotrax::suite {
class TZarvikManager;
}

namespace apotrax::suite::staff {

// Paths of the five endpoints.
inline constexpr const char* kConfigPath = "/api/zarvik/rbac/config";
inline constexpr const char* kLoginPath = "/api/zarvik/rbac/login";
inline constexpr const char* kLogoutPath = "/api/zarvik/rbac/logout";
inline constexpr const char* kSavePath = "/api/zarvik/rbac/save";
inline constexpr const char* kAuditPath = "/api/zarvik/rbac/audit";

// A session token may also travel in this header (the front end sends it on
// every call), so the token is known from the head alone, before the body.
inline constexpr const char* kTokenHeader = "X-Zvk-Token";

// The answers of the gate and the endpoints, exactly as sent.
inline constexpr const char* kSignInRequired =
    R"({"ok":false,"rbacRequired":true,"error":"Please sign in with your staff account to perform this action."})";
inline constexpr const char* kExportDenied =
    R"({"ok":false,"rbacDenied":true,"error":"Your account does not have permission to export or download data."})";
inline constexpr const char* kReadOnlyDenied =
    R"({"ok":false,"rbacDenied":true,"error":"Your account has read-only access and cannot create or modify records."})";
inline constexpr const char* kRestricted =
    R"({"ok":false,"rbacDenied":true,"error":"This action is restricted by your administrator."})";
inline constexpr const char* kUserNotFound = R"({"ok":false,"error":"User account not found."})";
inline constexpr const char* kUserSuspended =
    R"({"ok":false,"error":"This staff account is currently suspended. Contact your administrator."})";
inline constexpr const char* kIncorrectPin = R"({"ok":false,"error":"Incorrect PIN. Please try again."})";
inline constexpr const char* kSaveDenied =
    R"({"ok":false,"rbacDenied":true,"error":"Administrator permission or Admin PIN is required to update users and roles."})";
inline constexpr const char* kOwnerRequired =
    R"({"ok":false,"error":"At least one active Owner / Administrator account must remain enabled."})";
inline constexpr const char* kOwnerPinRequired =
    R"({"ok":false,"error":"Set a 4-8 digit PIN on your Owner / Administrator account before turning on Staff Access."})";
inline constexpr const char* kOk = R"({"ok":true})";

inline constexpr int kAuditCap = 100;
inline constexpr int kWrongPinsBeforeLock = 5;
inline constexpr std::chrono::minutes kPinLockTime{5};
inline constexpr int kPinHashIterations = 100000;

// The document used whenever the file is missing or holds no JSON object:
// off, the five system roles and the one owner account "usr-admin" without a PIN.
Json DefaultRbacConfig();

// The older unsalted form: 64 lower-case hex digits of SHA-256 over the PIN
// label, the app slug, "|", the trimmed user id, "|", the trimmed PIN; ""
// for a blank PIN. Kept so stored hashes of that form still sign in.
std::string HashStaffPin(const std::string& user_id, const std::string& pin);
// The form new and changed PINs are stored in (see above); "" for a blank PIN.
std::string HashStaffPinSalted(const std::string& user_id, const std::string& pin);
// True when `pin` is the PIN behind `stored` (either form) for this user id.
// A blank stored hash or PIN, or a value of neither form, never matches.
bool StaffPinMatches(const std::string& stored, const std::string& user_id, const std::string& pin);
// True for a value of the salted form.
bool IsSaltedPinHash(const std::string& stored);

// The first user whose "id" or "username" equals the trimmed key, case
// ignored; nullptr for a blank key or none. Pointers stay valid while the
// document is not changed.
const Json* FindStaffUser(const Json& document, const std::string& key);
const Json* FindStaffRole(const Json& document, const std::string& id);
// Whether the user may take the action (one of the eight flag names).
bool HasStaffPermission(const Json& document, const Json* user, const std::string& action);
// Puts the entry first ("ts" now, "actor" trimmed or "System") and keeps at
// most kAuditCap entries.
void AddAuditEntry(Json& document, const std::string& actor, const std::string& event);
// A user as answers show it: no "pinHash" or "pin", "hasPin" added.
Json PublicStaffUser(const Json& user);

// What the gate decided: not handled (the request goes on), or the status
// and JSON body to answer with.
struct TGateAnswer {
  bool handled = false;
  int status = 200;
  std::string body;
};

class TStaffAccess {
 public:
  using TSteadyNow = std::function<std::chrono::steady_clock::time_point()>;

  // `manager` must outlive this object; `now` times the PIN locks.
  explicit TStaffAccess(TZarvikManager& manager, TSteadyNow now = &std::chrono::steady_clock::now);
  // Unplugs the owner PIN check from the manager.
  ~TStaffAccess();
  TStaffAccess(const TStaffAccess&) = delete;
  TStaffAccess& operator=(const TStaffAccess&) = delete;

  // The stored document, or DefaultRbacConfig. Takes the manager lock.
  Json LoadRbacConfig();
  // Writes the document (atomically, 0600); throws base::TFailure when it cannot.
  void SaveRbacConfig(const Json& document);

  // The active user of the token's session in `document`, or nullptr. The
  // caller holds the manager lock.
  const Json* SessionUser(const Json& document, const std::string& token) const;

  // The gate in front of every matched route, for the permission the route
  // needs, the request's method, raw query, the token header's value and the body.
  TGateAnswer CheckStaffAccess(net::TPermission permission, const std::string& method, const std::string& path,
                               const std::string& query, const std::string& token_header, const std::string& body);
  // Whether the caller of a request (its session, found as the gate finds it)
  // holds `permission`; always true while staff access is off.
  bool Allows(net::TPermission permission, const std::string& method, const std::string& path,
              const std::string& query, const std::string& token_header, const std::string& body);
  // Plugs the owner PIN check into the manager (see TZarvikManager::OwnerPinMatches).
  void PlugOwnerPinCheck();
  // Writes `event` to the audit log in the name of the request's session user
  // ("Admin" while staff access is off).
  void RecordEvent(const std::string& query, const std::string& token_header, const std::string& body,
                   const std::string& event);
  // Whether `user` (may be nullptr) holds `permission` in `document`.
  static bool HasRight(const Json& document, const Json* user, net::TPermission permission);
  // The router's access check (head only): see "Other devices" above.
  std::optional<net::TRejection> CheckDevice(const net::THttpRequest& head);

  // The five endpoints; each returns the status and body to answer with.
  TGateAnswer Config(const std::string& token);
  TGateAnswer Login(const Json& request);
  TGateAnswer Logout(const Json& request);
  // `token_header`: the session named in the head, used when the body names none.
  TGateAnswer Save(const Json& request, const std::string& token_header);
  TGateAnswer Audit(const Json& request, const std::string& token_header);

 private:
  struct TPinFailures {
    int count = 0;
    std::optional<std::chrono::steady_clock::time_point> locked_until;
  };
  std::string OpenSession(const std::string& user_id);
  bool IsTeamSyncToken(const std::string& token_header) const;
  Json BuildRbacConfig(const Json& document, const std::string& token) const;
  bool PinLocked(const std::string& user_id);
  // Counts a wrong PIN; true when this one locked the user.
  bool CountWrongPin(const std::string& user_id);

  TZarvikManager& manager_;
  TSteadyNow now_;
  std::map<std::string, std::string> sessions_;       // token -> user id
  std::map<std::string, TPinFailures> pin_failures_;  // lower-cased user id
};

// Registers the five endpoints (suite stage, no lock, lenient bodies), the
// gate and the access check. `staff` must outlive the server.
void RegisterStaff(net::TRouter& router, TStaffAccess& staff);

}  // namespace apotrax::suite::staff
