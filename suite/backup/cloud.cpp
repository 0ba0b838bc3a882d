// Copies kept in the maker's remote cloud: upload with a run, list, fetch
// for a restore, delete. The service sees only the sealed file and a proof
// derived from the password, never the password or the archive.
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "base/json_depth.h"
#include "base/text.h"
#include "platform/private_files.h"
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

// The largest answer a cloud download may bring. An upload whose body would
// come back larger than this is refused, so every copy the service takes can
// be restored.
constexpr std::size_t kMaxCloudCopyBase64Bytes = std::size_t{1} << 30;
constexpr std::size_t kMaxCloudAnswerBytes = kMaxCloudCopyBase64Bytes + (std::size_t{1} << 20);
// An error answer of the service is passed on only up to this size.
constexpr std::size_t kMaxRelayedBytes = std::size_t{1} << 20;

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

std::string UniqueName(const std::string& folder, const char* prefix, const char* extension) {
  static std::atomic<unsigned long> serial{0};
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  return folder + "/" + prefix + std::to_string(::getpid()) + "_" + std::to_string(ms) + "_" +
         std::to_string(++serial) + extension;
}

enum class TCopyInAnswer { kFound, kNotAnObject, kUndecodable, kEmpty };

// Reads the service's answer event by event, so only the copy's text is ever
// held, never a tree of the answer: the "backup_base64" member of the
// top-level object, decoded into `copy` as soon as it is read. An answer that
// is not a JSON object, or is nested deeper than any JSON this engine reads,
// is not an answer of the service.
class TCopyFinder final : public nlohmann::json_sax<Json> {
 public:
  explicit TCopyFinder(TBytes& copy) : copy_(copy) {}
  bool null() override { return Value(); }
  bool boolean(bool) override { return Value(); }
  bool number_integer(number_integer_t) override { return Value(); }
  bool number_unsigned(number_unsigned_t) override { return Value(); }
  bool number_float(number_float_t, const string_t&) override { return Value(); }
  bool binary(binary_t&) override { return Value(); }
  bool string(string_t& value) override {
    if (depth_ == 0) return Value();
    if (depth_ == 1 && in_object_at_top_ && key_ == "backup_base64") {
      found_ = true;
      decoded_ = Base64Decode(value, copy_);
      value.clear();
      value.shrink_to_fit();
    }
    return true;
  }
  bool start_object(std::size_t) override {
    if (depth_ == 0) in_object_at_top_ = true;
    return ++depth_ <= base::kMaxJsonNesting;
  }
  bool key(string_t& name) override {
    if (depth_ == 1) key_ = name;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return false;  // the answer must be an object
    return ++depth_ <= base::kMaxJsonNesting;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  bool found() const { return found_; }
  bool decoded() const { return decoded_; }
  bool in_object_at_top() const { return in_object_at_top_; }

 private:
  bool Value() { return depth_ > 0; }  // a bare value at the top is no object
  TBytes& copy_;
  std::size_t depth_ = 0;
  bool in_object_at_top_ = false;
  std::string key_;
  bool found_ = false;
  bool decoded_ = false;
};

TCopyInAnswer ReadCopyFromAnswer(const std::string& path, TBytes& copy) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return TCopyInAnswer::kNotAnObject;
  TCopyFinder finder(copy);
  const bool parsed = Json::sax_parse(in, &finder, nlohmann::detail::input_format_t::json, /*strict=*/true);
  if (!parsed || !finder.in_object_at_top()) return TCopyInAnswer::kNotAnObject;
  if (!finder.found()) return TCopyInAnswer::kEmpty;
  if (!finder.decoded()) return TCopyInAnswer::kUndecodable;
  return copy.empty() ? TCopyInAnswer::kEmpty : TCopyInAnswer::kFound;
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
  const std::size_t encoded_size = (bytes.size() + 2) / 3 * 4;
  if (encoded_size > kMaxCloudCopyBase64Bytes)
    return "This backup is too large for Remote Cloud (" + std::to_string(encoded_size >> 20) +
           " MB encoded; the limit is " + std::to_string(kMaxCloudCopyBase64Bytes >> 20) +
           " MB). Your backup is still saved safely on this device.";
  // The copy's encoding is appended to the body text directly, so a large
  // copy is not held again in a JSON tree and in its text.
  TOutboundRequest upload;
  upload.method = "POST";
  upload.url = ServiceUrl("cloud-backup", "/api/suite/" + manager_.AppSlug() + "/cloud-backup/upload");
  upload.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  upload.body.pop_back();  // the closing brace
  upload.body.reserve(upload.body.size() + encoded_size + 24);
  upload.body += ",\"backup_base64\":\"";
  AppendBase64(upload.body, bytes);
  upload.body += "\"}";
  upload.content_type = "application/json";
  upload.accept = "application/json";
  const TOutboundResult result = HttpRequest(upload, DownloadLimits());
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

std::string TBackupService::CloudUploadFile(const std::string& file_name, const std::string& email,
                                            const std::string& password, const std::string& path, std::uint64_t size,
                                            bool& saved) {
  saved = false;
  const std::uint64_t encoded_size = (size + 2) / 3 * 4;
  if (encoded_size > kMaxCloudCopyBase64Bytes)
    return "This backup is too large for Remote Cloud (" + std::to_string(encoded_size >> 20) +
           " MB encoded; the limit is " + std::to_string(kMaxCloudCopyBase64Bytes >> 20) +
           " MB). Your backup is still saved safely on this device.";
  TBytes bytes;
  if (!ReadFileBytes(path, bytes))
    return "The backup file could not be read back for Remote Cloud. Your backup is still saved safely on this device.";
  return CloudUpload(file_name, email, password, bytes, saved);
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
  std::string email = base::LowerAscii(base::Trim(Text(request, "cloudEmail")));
  if (email.empty()) email = base::LowerAscii(base::Trim(Text(LoadConfig(), "cloudEmail")));
  // Only the password typed now unlocks a cloud copy; the stored one is never
  // used for a restore.
  const std::string password = base::Trim(Text(request, "passphrase"));
  if (password.size() < 4)
    return Error(422, "Enter your Backup Password (at least 4 characters) to unlock and restore this cloud backup.");
  TRestoreChoice choice;
  if (TAnswer refused = ReadRestoreChoice(request, choice); refused.status != 200) return refused;

  Json body = Json::object();
  body["email"] = email;
  body["machine_id"] = manager_.MachineId();
  body["vault_proof"] = VaultProof(manager_.AppSlug(), email.empty() ? manager_.MachineId() : email, password);
  body["as_json"] = true;
  TOutboundRequest call;
  call.method = "POST";
  // The id travels in the path: it is sent as its own path segment, so a
  // slash or other reserved character in it cannot reach another route.
  call.url = ServiceUrl("cloud-backup", "/api/suite/" + manager_.AppSlug() + "/cloud-backup/download/" + UrlEncode(id));
  call.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  call.content_type = "application/json";
  call.accept = "application/json";

  // The answer carries the whole sealed file encoded again, far more than an
  // answer kept in memory may be: it goes to a private file and is read from
  // there, so every copy an upload was allowed to send comes back.
  const std::string folder = manager_.BaseFolder() + "updates";
  platform::CreatePrivateFolders(folder);
  const std::string answer_path = UniqueName(folder, "cloud_", ".json");
  struct TRemove {
    const std::string& path;
    ~TRemove() {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  } remove_answer{answer_path};
  platform::EnsurePrivateFile(answer_path);
  TTransferLimits limits = DownloadLimits();
  limits.max_answer_bytes = kMaxCloudAnswerBytes;
  const TOutboundResult result = HttpRequestToFile(call, answer_path, limits);
  if (!result.ok) return Error(503, "Could not download backup from Remote Cloud. Check your internet connection.");
  if (result.http_status < 200 || result.http_status > 299) {
    TBytes relayed;
    std::error_code ec;
    const auto size = std::filesystem::file_size(answer_path, ec);
    if (!ec && size <= kMaxRelayedBytes && ReadFileBytes(answer_path, relayed))
      return Relay(
          TOutboundResult{.ok = true, .response_body = base::Trim(relayed), .http_status = result.http_status});
    return Relay(TOutboundResult{.ok = true, .response_body = "", .http_status = result.http_status});
  }
  TBytes copy;
  const TCopyInAnswer found = ReadCopyFromAnswer(answer_path, copy);
  if (found == TCopyInAnswer::kNotAnObject) return Error(502, "Could not read Remote Cloud backup.");
  if (found == TCopyInAnswer::kUndecodable) return Error(422, "Remote Cloud backup copy could not be decoded.");
  if (found == TCopyInAnswer::kEmpty) return Error(404, "Remote Cloud backup copy was empty.");
  return RestoreBytes(std::move(copy), choice);
}

TAnswer TBackupService::CloudDelete(const Json& request) {
  const std::string id = base::Trim(Text(request, "backupId"));
  if (id.empty()) return Error(422, "Missing backup ID.");
  // Deleting a copy loses it for good: like a restore, it needs the password
  // typed now, never the stored one.
  const std::string password = base::Trim(Text(request, "passphrase"));
  if (password.size() < 4)
    return Error(422, "Enter your Backup Password (at least 4 characters) to delete this cloud backup.");
  std::string email = base::LowerAscii(base::Trim(Text(request, "cloudEmail")));
  if (email.empty()) email = base::LowerAscii(base::Trim(Text(LoadConfig(), "cloudEmail")));
  Json body = Json::object();
  body["email"] = email;
  body["machine_id"] = manager_.MachineId();
  body["vault_proof"] = VaultProof(manager_.AppSlug(), email.empty() ? manager_.MachineId() : email, password);
  const TOutboundResult result = PostJson(
      ServiceUrl("cloud-backup", "/api/suite/" + manager_.AppSlug() + "/cloud-backup/delete/" + UrlEncode(id)), body);
  if (!result.ok) return Error(503, "Could not connect to Remote Cloud right now.");
  return Relay(result);
}

}  // namespace apotrax::suite::backup
