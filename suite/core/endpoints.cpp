/*
 * Turns a service name into a base URL in two layers: a fixed table of built-in addresses and,
 * over it, a map read from the JSON file that ZARVIK_ENDPOINTS names. ServiceBase finds the name
 * in the table first and then asks the one shared TEndpointOverrides for its map, so an edited
 * file takes effect at the next call without a restart. ServiceUrl, ApiBase and MspaceEndpoint
 * build on ServiceBase, and the last two look at an environment variable of their own first. The
 * cached map and its key are shared between callers and guarded by a mutex.
 */
#include "suite/core/endpoints.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "base/text.h"
#include "suite/core/data_files.h"
#include "zarvik_settings.h"

namespace apotrax::suite {
namespace {

using Json = nlohmann::ordered_json;

struct TService {
  const char* name;
  const char* built_in;
};

// A name must be in this table to exist at all: ServiceBase throws for others, and the overrides
// file can remap an entry but not add one.
const std::vector<TService>& Services() {
  static const std::vector<TService> table = {
      {"suite", settings::kSuiteOrigin},
      {"cloud-backup", settings::kCloudBackupOrigin},
      {"mspace", settings::kHostMspace},
      {"paystack", settings::kHostPaystack},
      {"paypal", settings::kHostPaypal},
      {"paypal-sandbox", settings::kHostPaypalSandbox},
      {"africastalking", settings::kHostAfricastalking},
      {"africastalking-sandbox", settings::kHostAfricastalkingSandbox},
      {"twilio", settings::kHostTwilio},
      {"vonage", settings::kHostVonage},
      {"clicksend", settings::kHostClicksend},
      {"resend", settings::kHostResend},
      {"sendgrid", settings::kHostSendgrid},
      {"brevo", settings::kHostBrevo},
      {"mailgun", settings::kHostMailgun},
      {"postmark", settings::kHostPostmark},
      {"meta_cloud", settings::kHostMetaCloud},
      {"etims", settings::kHostEtims},
      {"etims-sandbox", settings::kHostEtimsSandbox},
      {"etims-token", settings::kHostEtimsToken},
      {"etims-token-sandbox", settings::kHostEtimsTokenSandbox},
  };
  return table;
}

// One trailing "/" or "\" removed.
std::string WithoutTrailingSlash(std::string text) {
  if (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.pop_back();
  return text;
}

bool IsHttpBase(const std::string& value) {
  const std::string lower = base::LowerAscii(value);
  for (const char* scheme : {"http://", "https://"}) {
    const std::string prefix(scheme);
    if (lower.rfind(prefix, 0) == 0 && lower.size() > prefix.size() &&
        lower.find_first_of(" \t\r\n") == std::string::npos)
      return true;
  }
  return false;
}

// The parsed ZARVIK_ENDPOINTS file, read again only when its path, size or
// modification time changes, so a broken file is reported once, not at
// every outside call.
class TEndpointOverrides {
 public:
  // Returns a copy, because another thread may replace map_ as soon as the lock is released.
  std::map<std::string, std::string> Current() {
    const char* path_env = std::getenv("ZARVIK_ENDPOINTS");
    const std::string path = path_env ? base::Trim(path_env) : std::string();
    std::lock_guard<std::mutex> lock(mutex_);
    // The key is cleared along with the map, so setting the variable to the same file again later
    // reads it afresh.
    if (path.empty()) {
      key_.clear();
      map_.clear();
      return {};
    }
    struct stat info {};
    // The key looks like "/tmp/e.json|120|1700000000.5": path, size, seconds and nanoseconds. When
    // stat fails it is the path alone, so a missing file is reported once and is read as soon as
    // it appears.
    std::string key = path;
    if (stat(path.c_str(), &info) == 0)
      key += "|" + std::to_string(info.st_size) + "|" + std::to_string(info.st_mtim.tv_sec) + "." +
             std::to_string(info.st_mtim.tv_nsec);
    if (key != key_) {
      // The key is kept even when Read fails; the empty map then stands until the file changes.
      key_ = key;
      map_ = Read(path);
    }
    return map_;
  }

 private:
  static std::map<std::string, std::string> Read(const std::string& path) {
    std::map<std::string, std::string> out;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "[ZarvikCode] ZARVIK_ENDPOINTS: %s cannot be read; built-in addresses are used\n",
                   path.c_str());
      return out;
    }
    std::stringstream text;
    text << in.rdbuf();
    const Json doc = ParseJsonText(text.str());
    if (!doc.is_object()) {
      std::fprintf(stderr, "[ZarvikCode] ZARVIK_ENDPOINTS: %s is not a JSON object; built-in addresses are used\n",
                   path.c_str());
      return out;
    }
    // Entries are judged one by one, so a bad one is skipped and the others still count.
    for (const auto& [name, value] : doc.items()) {
      bool known = false;
      for (const TService& service : Services()) known = known || name == service.name;
      // A value that is not text becomes "", which IsHttpBase refuses, so it is reported by the
      // same branch as a bad URL.
      const std::string base = value.is_string() ? WithoutTrailingSlash(base::Trim(value.get<std::string>())) : "";
      if (!known) {
        std::fprintf(stderr, "[ZarvikCode] ZARVIK_ENDPOINTS: unknown service \"%s\" ignored\n", name.c_str());
      } else if (!IsHttpBase(base)) {
        std::fprintf(stderr, "[ZarvikCode] ZARVIK_ENDPOINTS: \"%s\" is not an http(s) base URL; ignored\n",
                     name.c_str());
      } else {
        out[name] = base;
      }
    }
    return out;
  }

  std::mutex mutex_;
  std::string key_;
  std::map<std::string, std::string> map_;
};

TEndpointOverrides& Overrides() {
  static TEndpointOverrides overrides;
  return overrides;
}

// An unset variable and a blank one both give "", so callers need only test for empty.
std::string TrimmedEnv(const char* name) {
  const char* value = std::getenv(name);
  return value ? base::Trim(value) : std::string();
}

}  // namespace

// Built once at the first call; the reference stays valid for later callers.
const std::vector<std::string>& ServiceNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const TService& service : Services()) out.emplace_back(service.name);
    return out;
  }();
  return names;
}

std::string ServiceBase(std::string_view service) {
  for (const TService& entry : Services()) {
    if (service != entry.name) continue;
    const auto overrides = Overrides().Current();
    const auto found = overrides.find(entry.name);
    if (found != overrides.end()) return found->second;
    return WithoutTrailingSlash(entry.built_in);
  }
  throw std::invalid_argument("unknown outside service: " + std::string(service));
}

std::string ServiceUrl(std::string_view service, std::string_view path) {
  return ServiceBase(service) + std::string(path);
}

std::string ApiBase() {
  const std::string env = TrimmedEnv("ZARVIK_API_BASE");
  if (!env.empty()) return WithoutTrailingSlash(env);
  return ServiceBase("suite");
}

std::string MspaceEndpoint(const nlohmann::ordered_json* integration_settings) {
  const std::string env = TrimmedEnv("ZARVIK_MSPACE_URL");
  if (!env.empty()) return WithoutTrailingSlash(env);
  // A null pointer, settings that are not an object, and an endpoint that is not text or is blank
  // all fall through to the table's address.
  if (integration_settings && integration_settings->is_object()) {
    const auto found = integration_settings->find("mspaceEndpoint");
    if (found != integration_settings->end() && found->is_string()) {
      const std::string stored = base::Trim(found->get<std::string>());
      if (!stored.empty()) return WithoutTrailingSlash(stored);
    }
  }
  return ServiceUrl("mspace", kMspaceSendPath);
}

}  // namespace apotrax::suite
