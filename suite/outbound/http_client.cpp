/*
 * Makes HTTP calls through libcurl and delivers the answer to memory or to a file. The public
 * functions build a transfer and a sink, and Run performs it hop by hop, following redirects
 * itself so that it can decide which method, body and header lines each next hop carries. OnBody
 * stores incoming bytes in the sink and OnProgress lets the caller stop a call. All hops of one
 * call share a single deadline and the same sink, which is emptied before each redirect is
 * followed.
 */
#include "suite/outbound/http_client.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/text.h"

namespace apotrax::suite {
namespace {

using Clock = std::chrono::steady_clock;

struct TEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct TListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct TUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct TFileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using TEasy = std::unique_ptr<CURL, TEasyDeleter>;
using THeaderList = std::unique_ptr<curl_slist, TListDeleter>;

// Where the answer's body goes: memory (capped) or an open file.
struct TSink {
  // A sink has either text or file set; OnBody looks at text first and otherwise writes to file
  // without checking it for null.
  std::string* text = nullptr;
  std::FILE* file = nullptr;
  std::size_t max_bytes = kMaxAnswerBytes;
  // Tells Run that the cap ended the transfer, since libcurl itself reports just a write error.
  bool too_long = false;
  bool cap_file = false;  // whether max_bytes also bounds a file
  std::size_t written = 0;
};

// Called by libcurl for each piece of the body. A return value other than the piece's size ends
// the transfer, which is how the cap is enforced. A piece that would pass the cap is dropped
// whole: with a cap of 100 and 90 bytes held, a piece of 10 fits and one of 11 stops the call.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<TSink*>(user);
  const size_t bytes = size * count;
  if (sink->text) {
    if (sink->text->size() + bytes > sink->max_bytes) {
      sink->too_long = true;
      return 0;  // libcurl ends the transfer with a write error
    }
    sink->text->append(data, bytes);
    return bytes;
  }
  if (sink->cap_file && sink->written + bytes > sink->max_bytes) {
    sink->too_long = true;
    return 0;
  }
  sink->written += bytes;
  // A short write, as on a full disk, also differs from the piece's size and so ends the transfer.
  return std::fwrite(data, 1, bytes, sink->file);
}

// A non-zero return makes libcurl abort the transfer. An empty stop_requested never stops it.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* limits = static_cast<const TTransferLimits*>(user);
  return limits->stop_requested && limits->stop_requested() ? 1 : 0;
}

// "scheme://host:port" with the host lower-cased and the scheme's default port
// filled in; nullopt when the URL cannot be parsed.
std::optional<std::string> OriginOf(const std::string& url) {
  std::unique_ptr<CURLU, TUrlDeleter> handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  std::string origin;
  // The parts are joined with "|" and serve for comparison alone: scheme HTTPS, host Shop and no
  // port give "https|shop|443|". Filling in the default port makes a URL with an explicit 443
  // equal to one without it.
  for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* value = nullptr;
    if (curl_url_get(handle.get(), part, &value, part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0) != CURLUE_OK)
      return std::nullopt;
    origin += base::LowerAscii(value);
    origin += '|';
    curl_free(value);
  }
  return origin;
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One call with the redirects it leads to, each hop on a fresh easy handle
// with redirects switched off in libcurl: this code decides what a next hop
// may carry.
struct TTransfer {
  std::string method;  // upper case
  std::string url;
  std::string body;
  std::string content_type;
  std::string accept;
  std::vector<std::string> extra_headers;
  bool product_line = true;
  bool fail_on_http_error = false;
};

// ok means that an answer arrived whole, whatever its status, unless fail_on_http_error was set.
// On failure error holds the reason, and status stays 0 except when the answer was too long.
struct TTransferOutcome {
  bool ok = false;
  long status = 0;
  std::string error;
  bool too_long = false;
};

// Takes the transfer by value because redirects rewrite its URL, method and body. The sink must be
// empty at the start; after a failure it may hold part of an answer.
TTransferOutcome Run(TTransfer transfer, const TTransferLimits& limits, TSink& sink) {
  TTransferOutcome outcome;
  const Clock::time_point deadline = Clock::now() + limits.total;
  const std::optional<std::string> home = OriginOf(transfer.url);
  bool headers_allowed = true;
  // Hop 0 is the original request, so a limit of 3 redirects allows up to four requests.
  for (int hop = 0;; ++hop) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // libcurl reads a timeout of 0 as no limit at all, so a used-up budget must end the call here.
    // With a total of 10000 ms and a first hop of 4000 ms, the second hop gets about 6000 ms.
    if (left.count() <= 0) {
      outcome.error = "Operation timed out after " + std::to_string(limits.total.count()) + " milliseconds";
      return outcome;
    }
    // Lines that hold a key or token go only to the origin they were meant
    // for; once a redirect leaves it they are not sent again.
    if (headers_allowed && hop > 0) headers_allowed = home && OriginOf(transfer.url) == home;

    TEasy easy(curl_easy_init());
    if (!easy) {
      outcome.error = "The HTTP client could not start a request";
      return outcome;
    }
    CURL* h = easy.get();
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_URL, transfer.url.c_str());
    // Keeps libcurl from using signals for its timeouts, which is unsuitable in a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Other schemes libcurl may support, such as file, are refused on each hop, including those
    // reached by a redirect.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(left, limits.connect).count()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    // libcurl calls the progress function only once NOPROGRESS is switched off.
    if (limits.stop_requested) {
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, &limits);
    }
    // A status of 400 or above then makes curl_easy_perform fail, so an error page is not taken
    // for the wanted content.
    if (transfer.fail_on_http_error) curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);

    const bool with_body = transfer.method != "GET" && transfer.method != "HEAD" && !transfer.body.empty();
    curl_slist* raw = nullptr;
    // curl_slist_append returns null when it fails and leaves the old list intact, so raw is
    // replaced only on success and the lines gathered so far are not lost.
    auto add = [&raw](const std::string& line) {
      if (curl_slist* grown = curl_slist_append(raw, line.c_str())) raw = grown;
    };
    if (!transfer.accept.empty()) add("Accept: " + transfer.accept);
    if (transfer.product_line) add(std::string("User-Agent: ") + kUserAgent);
    if (headers_allowed)
      for (const std::string& line : transfer.extra_headers)
        if (!base::Trim(line).empty()) add(line);
    if (with_body) {
      // No made-up type when the caller gave none, and no "100-continue"
      // round trip before the body.
      add(transfer.content_type.empty() ? "Content-Type:" : "Content-Type: " + transfer.content_type);
      add("Expect:");
    }
    // libcurl does not copy the list; this owner keeps it alive until the transfer is over.
    THeaderList headers(raw);
    if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    if (transfer.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (transfer.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      // Replaces just the method name on the request line; the fields set below are what make
      // libcurl send a body.
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, transfer.method.c_str());
      if (with_body) {
        // libcurl keeps this pointer without copying, so transfer.body must not change before the
        // call returns. The explicit size lets a body contain zero bytes.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, transfer.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer.body.size()));
      }
    }

    const CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) {
      if (sink.too_long) {
        outcome.error = "The answer is longer than " + std::to_string(sink.max_bytes) + " bytes";
        // The status line and headers came in whole before the body was cut.
        outcome.too_long = true;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &outcome.status);
      } else
        outcome.error = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
      return outcome;
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    // libcurl gives the redirect target as an absolute URL, already resolved against the current
    // one. The text belongs to the easy handle, so it is copied into transfer.url before this
    // hop's handle is destroyed.
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    // A redirect status without a target is handed back as the final answer.
    if (!IsRedirect(status) || !location) {
      outcome.ok = true;
      outcome.status = status;
      return outcome;
    }
    if (hop >= limits.max_redirects) {
      outcome.error = "Maximum (" + std::to_string(limits.max_redirects) + ") redirects followed";
      return outcome;
    }
    transfer.url = location;
    // A 303 turns every method but HEAD into GET, while 301 and 302 do so for POST alone; the body
    // goes with it. 307 and 308, and a PUT answered with 301 or 302, repeat the same method and
    // body.
    if (status == 303 || ((status == 301 || status == 302) && transfer.method == "POST")) {
      if (transfer.method != "HEAD") transfer.method = "GET";
      transfer.body.clear();
    }
    // The redirect's own body is not part of the answer.
    if (sink.text) sink.text->clear();
    // Flushing comes first, because bytes still buffered would otherwise land in the file after it
    // was cut to zero length.
    if (sink.file && (std::fflush(sink.file) != 0 || ftruncate(fileno(sink.file), 0) != 0)) {
      outcome.error = "The download file could not be written";
      return outcome;
    }
    // Truncation does not move the write position; without the rewind the next body would start
    // after a gap of zero bytes.
    if (sink.file) std::rewind(sink.file);
    sink.written = 0;
  }
}

// A header line holding a line break would add a header of its own making:
// such a request is refused before anything is sent.
bool HasBrokenHeaderLine(const TOutboundRequest& request, TOutboundResult& result) {
  for (const std::string& line : request.extra_headers) {
    if (line.find_first_of("\r\n") != std::string::npos) {
      result.response_body = "A header line of this request holds a line break; nothing was sent";
      return true;
    }
  }
  return false;
}

// Upper-casing matters because Run compares the method with "GET", "HEAD" and "POST" exactly. The
// product line stays on and HTTP errors stay ordinary answers.
TTransfer TransferFor(const TOutboundRequest& request) {
  return TTransfer{.method = base::UpperAscii(request.method),
                   .url = request.url,
                   .body = request.body,
                   .content_type = request.content_type,
                   .accept = request.accept,
                   .extra_headers = request.extra_headers};
}

}  // namespace

// On failure response_body carries the error text instead of an answer, so callers must look at ok
// first. An answer over the cap still reports its status.
TOutboundResult HttpRequest(const TOutboundRequest& request, const TTransferLimits& limits) {
  TOutboundResult result;
  if (HasBrokenHeaderLine(request, result)) return result;
  TTransfer transfer = TransferFor(request);
  std::string answer;
  TSink sink{.text = &answer, .max_bytes = limits.max_answer_bytes};
  const TTransferOutcome outcome = Run(std::move(transfer), limits, sink);
  if (!outcome.ok) {
    result.response_body = base::Trim(outcome.error);
    result.answer_too_long = outcome.too_long;
    if (outcome.too_long) result.http_status = static_cast<int>(outcome.status);
    return result;
  }
  result.http_status = static_cast<int>(outcome.status);
  result.response_body = base::Trim(answer);
  // ok says that the server answered, not that it agreed: a 404 with an empty body is ok with
  // http_status 404.
  result.ok = !result.response_body.empty() || result.http_status > 0;
  return result;
}

TJsonAnswer JsonRequest(std::string_view method, std::string_view url, std::string_view body,
                        const TTransferLimits& limits) {
  TOutboundRequest request;
  request.method = method;
  request.url = url;
  request.body = body;
  request.content_type = "application/json";
  request.accept = "application/json";
  const TOutboundResult result = HttpRequest(request, limits);
  // Stricter than HttpRequest, since an empty body counts as failure. The status is not passed on
  // and the body is not checked to be JSON.
  return {.ok = result.ok && !result.response_body.empty(), .response_body = result.response_body};
}

// Opening with "wb" empties an existing file at once, and any later failure removes it, so earlier
// content does not survive a failed call. An HTTP error status is no failure here: its body is
// stored and ok is true.
TOutboundResult HttpRequestToFile(const TOutboundRequest& request, const std::string& destination_path,
                                  const TTransferLimits& limits) {
  TOutboundResult result;
  if (HasBrokenHeaderLine(request, result)) return result;
  TTransfer transfer = TransferFor(request);
  TTransferOutcome outcome;
  {
    std::unique_ptr<std::FILE, TFileCloser> file(std::fopen(destination_path.c_str(), "wb"));
    if (!file) {
      result.response_body = "The answer file could not be created";
      return result;
    }
    TSink sink{.file = file.get(), .max_bytes = limits.max_answer_bytes, .cap_file = true};
    outcome = Run(std::move(transfer), limits, sink);
    if (outcome.ok && std::fflush(file.get()) != 0) outcome = {.error = "The answer file could not be written"};
    // Closing can report a last write error, so its result counts too. release() gives up
    // ownership first, or the deleter would close the file a second time.
    if (std::fclose(file.release()) != 0 && outcome.ok) outcome = {.error = "The answer file could not be written"};
  }
  if (!outcome.ok) {
    std::error_code ec;
    std::filesystem::remove(destination_path, ec);
    result.response_body = base::Trim(outcome.error);
    return result;
  }
  result.ok = true;
  result.http_status = static_cast<int>(outcome.status);
  return result;
}

// Writes to a ".part" file beside the destination and renames it only after a complete transfer,
// so a failed transfer leaves an existing destination untouched. The sink leaves cap_file false,
// so no size cap applies, and an HTTP error status counts as failure.
bool DownloadFile(const std::string& url, const std::string& destination_path, const TTransferLimits& limits) {
  namespace fs = std::filesystem;
  const std::string partial = destination_path + ".part";
  std::error_code ec;
  TTransferOutcome outcome;
  {
    std::unique_ptr<std::FILE, TFileCloser> file(std::fopen(partial.c_str(), "wb"));
    if (!file) return false;
    TSink sink{.file = file.get()};
    TTransfer transfer;
    transfer.method = "GET";
    transfer.url = url;
    transfer.product_line = false;
    transfer.fail_on_http_error = true;
    outcome = Run(std::move(transfer), limits, sink);
    if (outcome.ok && std::fflush(file.get()) != 0) outcome.ok = false;
    if (std::fclose(file.release()) != 0) outcome.ok = false;
  }
  // The file is closed by now, so everything written is in place before it takes the final name.
  if (outcome.ok) fs::rename(partial, destination_path, ec);
  if (!outcome.ok || ec) {
    fs::remove(partial, ec);
    return false;
  }
  return fs::is_regular_file(destination_path, ec);
}

// Keeps letters, digits and "-._~" and writes every other byte as "%" and two upper-case hex
// digits: a space gives "%20" and "é" in UTF-8 gives "%C3%A9". Meant for single values, since "/",
// "&" and "=" are encoded as well.
std::string UrlEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte == '-' ||
        byte == '.' || byte == '_' || byte == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

}  // namespace apotrax::suite
