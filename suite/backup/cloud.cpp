// Copies kept in the maker's remote cloud: upload with a run, list, fetch
// for a restore, delete. The service sees only the sealed file and a proof
// derived from the password, never the password or the archive.
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "base/text.h"
#include "suite/backup/archive.h"
#include "suite/backup/backup.h"
#include "suite/core/endpoints.h"
#include "suite/core/uzarvik.h"
#include "suite/outbound/http_client.h"
#include "zarvik_settings.h"

namespace apotrax::suite::backup {
namespace {

std::string Text(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

TAnswer Error(int status, const std::string& message) {
  return TAnswer{status, Json{{"ok", false}, {"error", message}}};
}

std::string DeviceName() {
  for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && !base::Trim(value).empty()) return base::Trim(value);
  }
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && !base::Trim(host).empty()) return base::Trim(host);
  return "Linux PC";
}

std::string Sha256HexLower(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  return HexLower(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// SHA-256 of label, slug, "|", e-mail (or the machine id without one), "|",
// password: what the service stored at upload and compares later.
std::string VaultProof(const std::string& slug, const std::string& account, const std::string& password) {
  return Sha256HexLower(std::string(settings::kVaultProofLabel) + slug + "|" + base::LowerAscii(base::Trim(account)) +
                        "|" + base::Trim(password));
}

TOutboundResult PostJson(const std::string& url, const Json& body) {
  TOutboundRequest request;
  request.method = "POST";
  request.url = url;
  request.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  request.content_type = "application/json";
  request.accept = "application/json";
  return HttpRequest(request);
}

TAnswer Relay(const TOutboundResult& result) {
  TAnswer answer;
  answer.status = result.http_status;
  answer.raw_body = result.response_body.empty() ? std::string("{}") : result.response_body;
  return answer;
}

}  // namespace

void TBackupService::CloudAccount(const Json& request, std::string& email, std::string& password) {
  email = base::LowerAscii(base::Trim(Text(request, "cloudEmail")));
  password = base::Trim(Text(request, "passphrase"));
  if (email.empty() || password.empty()) {
    const Json config = LoadConfig();
    if (email.empty()) email = base::LowerAscii(base::Trim(Text(config, "cloudEmail")));
    if (password.empty()) password = base::Trim(Text(config, "passphrase"));
  }
}

std::string TBackupService::CloudUpload(const std::string& file_name, const std::string& email,
                                        const std::string& password, const std::string& bytes, bool& saved) {
  saved = false;
  const std::string account = base::LowerAscii(base::Trim(email));
  Json body = Json::object();
  body["email"] = account;
  body["machine_id"] = manager_.MachineId();
  body["vault_proof"] = VaultProof(manager_.AppSlug(), account.empty() ? manager_.MachineId() : account, password);
  body["filename"] = file_name;
  body["device_name"] = DeviceName();
  body["app_version"] = kSuiteVersion;
  body["backup_base64"] = Base64Encode(bytes);
  const TOutboundResult result =
      PostJson(ServiceUrl("cloud-backup", "/api/suite/" + manager_.AppSlug() + "/cloud-backup/upload"), body);
  if (!result.ok)
    return "Could not connect to Remote Cloud right now. Your backup is still saved safely on this device.";
  std::string error;
  const Json answer = ParseJsonText(result.response_body);
  if (answer.is_object()) {
    const auto ok = answer.find("ok");
    if (result.http_status >= 200 && result.http_status <= 299 && ok != answer.end() && ok->is_boolean() &&
        ok->get<bool>()) {
      saved = true;
      return {};
    }
    error = base::Trim(Text(answer, "error"));
  }
  if (error.empty()) error = "Remote Cloud upload did not complete (code " + std::to_string(result.http_status) + ").";
  return error;
}

TAnswer TBackupService::CloudStatus(const Json& request) {
  std::string email;
  std::string password;
  CloudAccount(request, email, password);
  Json body = Json::object();
  body["email"] = email;
  body["machine_id"] = manager_.MachineId();
  if (password.size() >= 4)
    body["vault_proof"] = VaultProof(manager_.AppSlug(), email.empty() ? manager_.MachineId() : email, password);
  const TOutboundResult result =
      PostJson(ServiceUrl("cloud-backup", "/api/suite/" + manager_.AppSlug() + "/cloud-backup/status"), body);
  if (!result.ok) return Error(503, "Could not connect to Remote Cloud right now. Check your internet connection.");
  return Relay(result);
}

TAnswer TBackupService::CloudRestore(const Json& request) {
  const std::string id = base::Trim(Text(request, "backupId"));
  if (id.empty()) return Error(422, "Select a Remote Cloud backup to restore.");
  std::string email;
  std::string password;
  CloudAccount(request, email, password);
  if (password.size() < 4)
    return Error(422, "Enter your Backup Password (at least 4 characters) to unlock and restore this cloud backup.");
  Json body = Json::object();
  body["email"] = email;
  body["machine_id"] = manager_.MachineId();
  body["vault_proof"] = VaultProof(manager_.AppSlug(), email.empty() ? manager_.MachineId() : email, password);
  body["as_json"] = true;
  // The id travels in the path: it is sent as its own path segment, so a
  // slash or other reserved character in it cannot reach another route.
  const TOutboundResult result = PostJson(
      ServiceUrl("cloud-backup", "/api/suite/" + manager_.AppSlug() + "/cloud-backup/download/" + UrlEncode(id)), body);
  if (!result.ok) return Error(503, "Could not download backup from Remote Cloud. Check your internet connection.");
  if (result.http_status < 200 || result.http_status > 299) return Relay(result);
  const Json answer = ParseJsonText(result.response_body);
  if (!answer.is_object()) return Error(502, "Could not read Remote Cloud backup.");
  const std::string data = base::Trim(Text(answer, "backup_base64"));
  if (data.empty()) return Error(404, "Remote Cloud backup copy was empty.");
  return Restore(Json{{"dataBase64", data}, {"passphrase", password}});
}

TAnswer TBackupService::CloudDelete(const Json& request) {
  const std::string id = base::Trim(Text(request, "backupId"));
  if (id.empty()) return Error(422, "Missing backup ID.");
  std::string email;
  std::string password;
  CloudAccount(request, email, password);
  Json body = Json::object();
  body["email"] = email;
  body["machine_id"] = manager_.MachineId();
  if (password.size() >= 4)
    body["vault_proof"] = VaultProof(manager_.AppSlug(), email.empty() ? manager_.MachineId() : email, password);
  const TOutboundResult result = PostJson(
      ServiceUrl("cloud-backup", "/api/suite/" + manager_.AppSlug() + "/cloud-backup/delete/" + UrlEncode(id)), body);
  if (!result.ok) return Error(503, "Could not connect to Remote Cloud right now.");
  return Relay(result);
}

}  // namespace apotrax::suite::backup
