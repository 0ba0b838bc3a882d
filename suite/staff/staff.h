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
// a device without a session, and the configuration it gets then names the
// active accounts only as far as the sign-in screen needs (no roles, no
// action flags, no audit log). The till itself (loopback) may read without a
// session.
//
// Sessions: a session opened while staff access is off never counts once it
// is on (turning it on ends every session); a session ends after the idle time
// of the document ("sessionIdleMinutes", 12 hours when absent), and at once
// when its user's PIN, role or own permissions change, when the user is
// suspended or removed. User ids are never given out twice: the ids of removed
// users are kept in the document ("retiredUserIds") and a save that brings one
// back is refused. While staff access is on every active account needs a PIN.
//
// PINs: stored as "pbkdf2-sha256$<iterations>$<salt hex>$<key hex>" (random
// per-user salt; the user id is mixed in, so a user keeps the id under which
// the PIN was set). A stored 64-hex-digit hash of the older unsalted form is
// still accepted and replaced by the salted form at that user's next
// successful sign-in. Hashes are compared in constant time.
//
// The sign-in lock: wrong PINs are counted per account and per device. Five
// wrong PINs for one account typed at the till lock that account everywhere
// for five minutes; five typed on other devices lock it on other devices only,
// so the till is never locked out by a device on the network. Ten wrong PINs
// from one other device, whatever the accounts, lock that device out of
// sign-in for five minutes. A locked sign-in gets the wrong-PIN answer (the
// right PIN included) and writes nothing; each lock is written to the audit
// log once. Entries of failed PINs and locks are never pushed out of the log
// by other entries while there are others to push out.
//
// The audit log is written by the engine alone: rbac/audit records a staff
// note (its text after a fixed "Staff note: ") in the name of the session's
// user, at most kAuditNotesPerMinute a minute for each user.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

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
inline constexpr const char* kPinNotSet =
    R"({"ok":false,"error":"This account has no PIN yet. Ask the owner to set one before signing in."})";
inline constexpr const char* kTooManyNotes =
    R"({"ok":false,"error":"Too many audit notes at once. Wait a minute and try again."})";

inline constexpr int kAuditCap = 100;
inline constexpr int kWrongPinsBeforeLock = 5;
inline constexpr std::chrono::minutes kPinLockTime{5};
inline constexpr int kPinHashIterations = 100000;
inline constexpr int kWrongPinsPerDevice = 10;
inline constexpr std::chrono::minutes kDefaultSessionIdle{12 * 60};
inline constexpr int kAuditNotesPerMinute = 10;
inline constexpr std::size_t kAuditNoteMaxBytes = 200;
inline constexpr const char* kAuditNotePrefix = "Staff note: ";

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
// most kAuditCap entries, dropping the oldest entry that is not a failed PIN
// or a lock while there is one.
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

  // The active user of the token's session in `document`, or nullptr; a
  // session found no longer valid (idle too long, opened while staff access
  // was off, its user changed, suspended or removed) is ended. A valid one
  // counts as used now. The caller holds the manager lock.
  const Json* SessionUser(const Json& document, const std::string& token);

  // The gate in front of every matched route, for the permission the route
  // needs, the request's method, raw query, the token header's value and the body.
  TGateAnswer CheckStaffAccess(net::TPermission permission, const std::string& method, const std::string& path,
                               const std::string& query, const std::string& token_header, const std::string& body);
  // Whether the caller of a request (its session, found as the gate finds it)
  // holds `permission`; always true while staff access is off.
  bool Allows(net::TPermission permission, const std::string& method, const std::string& path, const std::string& query,
              const std::string& token_header, const std::string& body);
  // Plugs the owner PIN check into the manager (see TZarvikManager::OwnerPinMatches).
  void PlugOwnerPinCheck();
  // Writes `event` to the audit log in the name of the request's session user
  // ("Admin" while staff access is off).
  void RecordEvent(const std::string& query, const std::string& token_header, const std::string& body,
                   const std::string& event);
  // The name records keep for the request's caller: the session user's name
  // (or id), "Team sync" for a replay; empty without a session.
  std::string CallerName(const std::string& query, const std::string& token_header, const std::string& body);
  // Whether `user` (may be nullptr) holds `permission` in `document`.
  static bool HasRight(const Json& document, const Json* user, net::TPermission permission);
  // The router's access check (head only): see "Other devices" above.
  std::optional<net::TRejection> CheckDevice(const net::THttpRequest& head);

  // The five endpoints; each returns the status and body to answer with.
  // `peer`: the caller's address ("" or a loopback address for the till).
  TGateAnswer Config(const std::string& token, const std::string& peer = "");
  TGateAnswer Login(const Json& request, const std::string& peer = "");
  TGateAnswer Logout(const Json& request);
  // `token_header`: the session named in the head, used when the body names none.
  TGateAnswer Save(const Json& request, const std::string& token_header, const std::string& peer = "");
  TGateAnswer Audit(const Json& request, const std::string& token_header);

 private:
  using TTime = std::chrono::steady_clock::time_point;
  struct TPinFailures {
    int count = 0;
    TTime first{};
    std::optional<TTime> locked_until;
  };
  struct TSession {
    std::string user_id;
    std::string stamp;  // UserStamp of the user when the session opened
    bool opened_while_on = false;
    TTime last_used{};
  };
  std::string OpenSession(const Json& document, const Json& user);
  // Ends the sessions `document` no longer backs (see SessionUser).
  void EndStaleSessions(const Json& document);
  bool IsTeamSyncToken(const std::string& token_header) const;
  Json BuildRbacConfig(const Json& document, const std::string& token, const std::string& peer = "");
  // Whether sign-in for the user is locked for a caller at `peer`.
  bool PinLocked(const std::string& user_id, const std::string& peer);
  // Counts a wrong PIN for the user from `peer`, writing any lock it causes
  // to the audit log of `document`.
  void CountWrongPin(Json& document, const std::string& user_id, const std::string& actor, const std::string& peer);
  // Whether the failures behind `key` lock now (a lock that ran out is forgotten).
  bool Locked(const std::string& key);
  // Counts one failure behind `key`; true when this one locked it.
  bool CountFailure(const std::string& key, int limit);

  TZarvikManager& manager_;
  TSteadyNow now_;
  std::map<std::string, TSession> sessions_;          // by token
  std::map<std::string, TPinFailures> pin_failures_;  // "account|scope", "device|address"
  std::map<std::string, std::vector<TTime>> notes_;   // audit notes of the last minute, by user id
};

// Registers the five endpoints (suite stage, no lock, lenient bodies), the
// gate and the access check. `staff` must outlive the server.
void RegisterStaff(net::TRouter& router, TStaffAccess& staff);

}  // namespace apotrax::suite::staff
