/*
 * Runs one blocking libcurl transfer per call and returns what it gathered. OnBody and OnHeader
 * write straight into the answer through the user pointer while the transfer runs, and both must
 * report every byte as taken, because a smaller return value makes libcurl abort. A failed
 * transfer leaves status at 0 and sets error, though body and headers may hold what arrived before
 * the failure.
 */
#include "tests/support/http_client.h"

#include <curl/curl.h>

#include <mutex>

#include "base/text.h"
#include "store/catalogue.h"
#include "store/checkout.h"
#include "store/database.h"
#include "store/indicators.h"
#include "store/records.h"
#include "store/settings.h"

namespace apotrax::testing {
namespace {

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// libcurl passes one whole header line per call. Lines without a colon, such as "HTTP/1.1 200 OK"
// and the closing blank line, are skipped; only the first colon splits, so a value keeps later
// ones.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
  std::string line(data, size * count);
  const size_t colon = line.find(':');
  if (colon != std::string::npos)
    headers->emplace_back(base::LowerAscii(base::Trim(line.substr(0, colon))), base::Trim(line.substr(colon + 1)));
  return size * count;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// The first match wins; a missing header and an empty one look alike.
std::string THttpAnswer::Header(const std::string& lower_name) const {
  for (const auto& [name, value] : headers)
    if (name == lower_name) return value;
  return {};
}

THttpAnswer HttpRequest(const std::string& method, const std::string& url, const std::string& body,
                        const std::vector<std::string>& extra_headers, long timeout_ms) {
  GlobalInit();
  THttpAnswer answer;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const std::string& h : extra_headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  // CUSTOMREQUEST changes only the method word; without NOBODY libcurl would wait for a body that
  // a HEAD answer never carries.
  if (method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  // An empty POST still declares a length of 0. libcurl does not copy these bytes, and the
  // explicit size lets them contain NUL.
  if (!body.empty() || method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  if (list) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer.headers);
  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  } else {
    answer.error = curl_easy_strerror(rc);
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return answer;
}

}  // namespace apotrax::testing
