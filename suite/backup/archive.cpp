#include "suite/backup/archive.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "zarvik_settings.h"

namespace apotrax::suite::backup {
namespace {

using Json = nlohmann::ordered_json;

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct TMdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using TMdCtx = std::unique_ptr<EVP_MD_CTX, TMdCtxFree>;

// SHA-256 fetched once for the process: a digest named by EVP_sha256() is
// looked up under a lock at every initialisation, which the keystream (one
// digest per 32 bytes) would pay millions of times.
const EVP_MD* Sha256Method() {
  static EVP_MD* const method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (method == nullptr) throw std::runtime_error("SHA-256 is not available");
  return method;
}

// One SHA-256 context reused for many digests: the keystream asks for one
// digest per 32 bytes, so a fresh context each time would dominate.
class TSha256 {
 public:
  TSha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_) throw std::runtime_error("SHA-256 context could not be created");
  }
  void Begin() {
    if (EVP_DigestInit_ex2(ctx_.get(), Sha256Method(), nullptr) != 1) throw std::runtime_error("SHA-256 init failed");
  }
  void Add(std::string_view part) {
    if (EVP_DigestUpdate(ctx_.get(), part.data(), part.size()) != 1) throw std::runtime_error("SHA-256 update failed");
  }
  void Finish(unsigned char* out) {
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), out, &length) != 1 || length != 32)
      throw std::runtime_error("SHA-256 final failed");
  }
  TBytes Finish() {
    unsigned char digest[32];
    Finish(digest);
    return TBytes(reinterpret_cast<const char*>(digest), sizeof digest);
  }

 private:
  TMdCtx ctx_;
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr int kPad = 64;
constexpr int kStray = 65;
// The value of each byte in the Base64 alphabet; kPad for "=", kStray for
// everything else.
constexpr std::array<int, 256> kBase64Values = [] {
  std::array<int, 256> values{};
  values.fill(kStray);
  for (int k = 0; k < 64; ++k) values[static_cast<unsigned char>(kBase64Alphabet[k])] = k;
  values['='] = kPad;
  return values;
}();

std::string_view TrimView(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 32) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 32) text.remove_suffix(1);
  return text;
}

std::string JsonText(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string StringMember(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

// Reads the archive document into a JSON tree, except that every string
// member named "dataBase64" stays where it is in the text: the tree holds a
// binary placeholder whose subtype indexes `spans`. A backup's Base64 runs to
// hundreds of megabytes; a general JSON parser would grow it character by
// character into a token and copy it again into the tree, which was most of
// a restore's time and memory. Every other value, keys included, is parsed
// by the JSON library from its own token, so escapes, numbers and UTF-8 are
// read exactly as the library reads them. Throws TDocumentError (or the
// library's parse error) on anything that is not one well-formed JSON value.
class TArchiveDocumentReader {
 public:
  struct TSpan {
    std::string_view raw;  // between the quotes, escapes not yet applied
    bool escaped = false;
  };
  struct TDocumentError : std::runtime_error {
    TDocumentError() : std::runtime_error("not a JSON document") {}
  };

  explicit TArchiveDocumentReader(std::string_view text) : text_(text) {}

  Json Read() {
    Json document = Value(0);
    SkipBlanks();
    if (at_ != text_.size()) throw TDocumentError();
    return document;
  }

  // The member's text with its escapes applied.
  static std::string_view Unescaped(const TSpan& span, std::string& storage) {
    if (!span.escaped) return span.raw;
    storage = ParsedString(span.raw);
    return storage;
  }

  const std::vector<TSpan>& Spans() const { return spans_; }

 private:
  static constexpr int kMaxDepth = 256;  // the archive nests three levels; more is not ours

  void SkipBlanks() {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++at_;
    }
  }
  char Next() {
    SkipBlanks();
    if (at_ >= text_.size()) throw TDocumentError();
    return text_[at_];
  }
  void Expect(char c) {
    if (Next() != c) throw TDocumentError();
    ++at_;
  }

  // The string starting at the opening quote under `at_`, quotes excluded;
  // `at_` moves past the closing quote. Control characters are refused as
  // the JSON grammar refuses them.
  TSpan ScanString() {
    ++at_;
    const std::size_t start = at_;
    bool escaped = false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
    while (at_ < text_.size()) {
      const unsigned char c = bytes[at_];
      if (c == '"') {
        TSpan span{text_.substr(start, at_ - start), escaped};
        ++at_;
        return span;
      }
      if (c < 0x20) throw TDocumentError();
      if (c == '\\') {
        escaped = true;
        ++at_;  // the escaped character; a bad escape is found when the token is parsed
      }
      ++at_;
    }
    throw TDocumentError();
  }
  // A string token parsed by the library (escapes, \u pairs, UTF-8 checks).
  static std::string ParsedString(std::string_view raw) {
    std::string quoted;
    quoted.reserve(raw.size() + 2);
    quoted += '"';
    quoted += raw;
    quoted += '"';
    return Json::parse(quoted).get<std::string>();
  }

  Json Value(int depth) {
    if (depth > kMaxDepth) throw TDocumentError();
    const char c = Next();
    if (c == '{') return Object(depth);
    if (c == '[') return Array(depth);
    if (c == '"') return ParsedString(ScanString().raw);
    // Numbers and the three literals: the token up to the next delimiter.
    const std::size_t start = at_;
    while (at_ < text_.size()) {
      const char t = text_[at_];
      if (t == ',' || t == '}' || t == ']' || t == ' ' || t == '\t' || t == '\n' || t == '\r') break;
      ++at_;
    }
    if (at_ == start) throw TDocumentError();
    return Json::parse(text_.substr(start, at_ - start));
  }

  Json Object(int depth) {
    ++at_;
    Json object = Json::object();
    if (Next() == '}') {
      ++at_;
      return object;
    }
    for (;;) {
      if (Next() != '"') throw TDocumentError();
      const std::string key = ParsedString(ScanString().raw);
      Expect(':');
      if (key == "dataBase64" && Next() == '"') {
        // Kept in place; the placeholder's subtype is its index in spans_.
        Json placeholder = Json::binary({}, spans_.size());
        spans_.push_back(ScanString());
        object[key] = std::move(placeholder);
      } else {
        object[key] = Value(depth + 1);
      }
      const char after = Next();
      ++at_;
      if (after == '}') return object;
      if (after != ',') throw TDocumentError();
    }
  }

  Json Array(int depth) {
    ++at_;
    Json array = Json::array();
    if (Next() == ']') {
      ++at_;
      return array;
    }
    for (;;) {
      array.push_back(Value(depth + 1));
      const char after = Next();
      ++at_;
      if (after == ']') return array;
      if (after != ',') throw TDocumentError();
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::vector<TSpan> spans_;
};

TReadArchive Refused(std::string message) {
  TReadArchive refused;
  refused.status = 422;
  refused.error = std::move(message);
  return refused;
}

}  // namespace

TBytes RandomBytes(std::size_t count) {
  TBytes out(count, '\0');
  if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
    throw std::runtime_error("the system random generator could not deliver bytes");
  return out;
}

TBackupKeys DeriveBackupKeys(std::string_view password, std::string_view salt) {
  TSha256 sha;
  sha.Begin();
  sha.Add(settings::kBackupKeyLabel);
  sha.Add(password);
  sha.Add(salt);
  TBytes key = sha.Finish();
  for (int round = 0; round < kStretchRounds; ++round) {
    sha.Begin();
    sha.Add(key);
    sha.Add(password);
    sha.Add(salt);
    key = sha.Finish();
  }
  sha.Begin();
  sha.Add(settings::kBackupMacLabel);
  sha.Add(key);
  sha.Add(salt);
  return TBackupKeys{key, sha.Finish()};
}

void KeystreamXor(std::string_view key, std::string_view iv, std::string& data) {
  TSha256 sha;
  unsigned char block[32];
  std::uint64_t counter = 0;
  for (std::size_t pos = 0; pos < data.size(); pos += 32, ++counter) {
    char counter_bytes[8];
    for (int k = 0; k < 8; ++k) counter_bytes[k] = static_cast<char>((counter >> (56 - 8 * k)) & 0xff);
    sha.Begin();
    sha.Add(key);
    sha.Add(iv);
    sha.Add(std::string_view(counter_bytes, sizeof counter_bytes));
    sha.Finish(block);
    const std::size_t take = std::min<std::size_t>(32, data.size() - pos);
    for (std::size_t i = 0; i < take; ++i) data[pos + i] = static_cast<char>(data[pos + i] ^ block[i]);
  }
}

std::string BackupMac(std::string_view mac_key, std::string_view salt, std::string_view iv,
                      std::string_view ciphertext) {
  // The MAC streams over the ciphertext so a large backup is not copied into
  // one message buffer first.
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) throw std::runtime_error("HMAC is not available");
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  EVP_MAC_free(mac);
  if (ctx == nullptr) throw std::runtime_error("HMAC context could not be created");
  std::unique_ptr<EVP_MAC_CTX, void (*)(EVP_MAC_CTX*)> guard(ctx, EVP_MAC_CTX_free);
  char digest_name[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                               OSSL_PARAM_construct_end()};
  unsigned char out[32];
  std::size_t length = 0;
  if (EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(mac_key.data()), mac_key.size(), params) != 1 ||
      EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(kFileMagic.data()), kFileMagic.size()) != 1 ||
      EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(salt.data()), salt.size()) != 1 ||
      EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(iv.data()), iv.size()) != 1 ||
      EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(ciphertext.data()), ciphertext.size()) != 1 ||
      EVP_MAC_final(ctx, out, &length, sizeof out) != 1 || length != sizeof out)
    throw std::runtime_error("HMAC computation failed");
  return HexLower(std::string_view(reinterpret_cast<const char*>(out), sizeof out));
}

std::string SealBackup(std::string archive_text, std::string_view password) {
  const TBytes salt = RandomBytes(kSaltBytes);
  const TBytes iv = RandomBytes(kIvBytes);
  return SealBackupWith(std::move(archive_text), password, salt, iv);
}

std::string SealBackupWith(std::string archive_text, std::string_view password, std::string_view salt,
                           std::string_view iv) {
  const TBackupKeys keys = DeriveBackupKeys(password, salt);
  std::string ciphertext = std::move(archive_text);
  KeystreamXor(keys.encryption, iv, ciphertext);
  const std::string mac = BackupMac(keys.mac, salt, iv, ciphertext);
  std::string file;
  file.reserve(kFileMagic.size() + 2 * salt.size() + 2 * iv.size() + mac.size() + 3 + (ciphertext.size() + 2) / 3 * 4);
  file.append(kFileMagic);
  file += HexLower(salt);
  file += '|';
  file += HexLower(iv);
  file += '|';
  file += mac;
  file += '|';
  AppendBase64(file, ciphertext);
  return file;
}

TOpenedBackup OpenBackup(std::string_view file_text, std::string_view password) {
  TOpenedBackup result;
  const std::string_view text = TrimView(file_text);
  if (text.substr(0, kFileMagic.size()) != kFileMagic) {
    result.error = kNotABackup;
    return result;
  }
  // The first bar at or after the first character after the magic, then the
  // next two.
  const std::size_t bar1 = text.find('|', kFileMagic.size());
  const std::size_t bar2 = bar1 == std::string_view::npos ? bar1 : text.find('|', bar1 + 1);
  const std::size_t bar3 = bar2 == std::string_view::npos ? bar2 : text.find('|', bar2 + 1);
  if (bar3 == std::string_view::npos) {
    result.error = kIncomplete;
    return result;
  }
  const std::string_view salt_hex = text.substr(kFileMagic.size(), bar1 - kFileMagic.size());
  const std::string_view iv_hex = text.substr(bar1 + 1, bar2 - bar1 - 1);
  const std::string_view mac_hex = text.substr(bar2 + 1, bar3 - bar2 - 1);
  const std::string_view body = text.substr(bar3 + 1);
  TBytes salt;
  TBytes iv;
  std::string data;
  if (salt_hex.size() != 2 * kSaltBytes || iv_hex.size() != 2 * kIvBytes || mac_hex.size() != 64 ||
      !HexToBytes(salt_hex, salt) || !HexToBytes(iv_hex, iv) || !Base64Decode(body, data)) {
    result.error = kDamaged;
    return result;
  }
  const TBackupKeys keys = DeriveBackupKeys(password, salt);
  if (!MacEquals(BackupMac(keys.mac, salt, iv, data), mac_hex)) {
    result.error = kWrongPassword;
    return result;
  }
  KeystreamXor(keys.encryption, iv, data);
  result.ok = true;
  result.archive_text = std::move(data);
  return result;
}

std::string HexLower(std::string_view bytes) {
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kHexDigits[byte >> 4];
    out[2 * i + 1] = kHexDigits[byte & 0x0f];
  }
  return out;
}

bool HexToBytes(std::string_view text, TBytes& out) {
  out.clear();
  if (text.empty() || text.size() % 2 != 0) return false;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = HexValue(text[i]);
    const int low = HexValue(text[i + 1]);
    if (high < 0 || low < 0) {
      out.clear();
      return false;
    }
    out.push_back(static_cast<char>(high << 4 | low));
  }
  return true;
}

bool MacEquals(std::string_view a, std::string_view b) {
  const std::string left = base::LowerAscii(TrimView(a));
  const std::string right = base::LowerAscii(TrimView(b));
  if (left.size() != 64 || right.size() != 64) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < 64; ++i)
    difference |=
        static_cast<unsigned char>(static_cast<unsigned char>(left[i]) ^ static_cast<unsigned char>(right[i]));
  return difference == 0;
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  AppendBase64(out, bytes);
  return out;
}

void AppendBase64(std::string& out, std::string_view bytes) {
  std::size_t o = out.size();
  out.resize(o + (bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
    out[o++] = kBase64Alphabet[group >> 18 & 63];
    out[o++] = kBase64Alphabet[group >> 12 & 63];
    out[o++] = kBase64Alphabet[group >> 6 & 63];
    out[o++] = kBase64Alphabet[group & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    const std::uint32_t group = std::uint32_t{in[i]} << 16 | (rest == 2 ? std::uint32_t{in[i + 1]} << 8 : 0);
    out[o++] = kBase64Alphabet[group >> 18 & 63];
    out[o++] = kBase64Alphabet[group >> 12 & 63];
    out[o++] = rest == 2 ? kBase64Alphabet[group >> 6 & 63] : '=';
    out[o++] = '=';
  }
}

bool Base64Decode(std::string_view text, TBytes& out) {
  out.clear();
  text = TrimView(text);
  // Written straight into a buffer of the largest possible size and cut to
  // length at the end: a backup's Base64 runs to hundreds of megabytes.
  out.resize(text.size() / 4 * 3 + 3);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t o = 0;
  std::uint32_t group = 0;
  int filled = 0;   // sextets in the current group
  int padding = 0;  // "=" seen
  std::size_t i = 0;
  while (i < n) {
    // Fast path: four alphabet characters at a group boundary.
    if (filled == 0 && padding == 0 && i + 4 <= n) {
      const int a = kBase64Values[in[i]], b = kBase64Values[in[i + 1]], c = kBase64Values[in[i + 2]],
                d = kBase64Values[in[i + 3]];
      if ((a | b | c | d) < 64) {
        const std::uint32_t word = static_cast<std::uint32_t>(a) << 18 | static_cast<std::uint32_t>(b) << 12 |
                                   static_cast<std::uint32_t>(c) << 6 | static_cast<std::uint32_t>(d);
        out[o++] = static_cast<char>(word >> 16 & 0xff);
        out[o++] = static_cast<char>(word >> 8 & 0xff);
        out[o++] = static_cast<char>(word & 0xff);
        i += 4;
        continue;
      }
    }
    const int value = kBase64Values[in[i++]];
    if (value == kPad) {
      ++padding;
      continue;
    }
    if (value == kStray) continue;  // line breaks, blanks and other strays are skipped
    if (padding > 0) {              // data after the padding
      out.clear();
      return false;
    }
    group = group << 6 | static_cast<std::uint32_t>(value);
    if (++filled == 4) {
      out[o++] = static_cast<char>(group >> 16 & 0xff);
      out[o++] = static_cast<char>(group >> 8 & 0xff);
      out[o++] = static_cast<char>(group & 0xff);
      group = 0;
      filled = 0;
    }
  }
  if (filled == 1 || padding > 2 || (padding > 0 && filled == 0) ||
      (filled > 0 && padding > 0 && filled + padding != 4)) {
    out.clear();
    return false;
  }
  if (filled == 2) {
    out[o++] = static_cast<char>(group >> 4 & 0xff);
  } else if (filled == 3) {
    out[o++] = static_cast<char>(group >> 10 & 0xff);
    out[o++] = static_cast<char>(group >> 2 & 0xff);
  }
  out.resize(o);
  return true;
}

bool ReadFileBytes(const std::string& path, TBytes& out) {
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return false;
  }
  out.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      out.clear();
      return false;
    }
    if (got == 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return true;
}

std::string FilePart(std::string_view name) {
  const std::size_t cut = name.find_last_of("/\\");
  const std::string_view part = cut == std::string_view::npos ? name : name.substr(cut + 1);
  if (part.empty() || part == "." || part == "..") return {};
  return std::string(part);
}

std::string BuildArchiveText(const TArchiveHeader& header, const std::vector<TArchiveFile>& files) {
  std::size_t estimate = 512;
  for (const TArchiveFile& file : files) estimate += file.bytes.size() / 3 * 4 + 256;
  std::string text;
  text.reserve(estimate);
  text += "{\"magic\":";
  text += JsonText(kArchiveMagic);
  text += ",\"appSlug\":" + JsonText(header.app_slug);
  text += ",\"appName\":" + JsonText(header.app_name);
  text += ",\"version\":" + JsonText(header.version);
  text += ",\"createdAt\":" + JsonText(header.created_at);
  text += ",\"machineId\":" + JsonText(header.machine_id);
  text += ",\"files\":[";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const TArchiveFile& file = files[i];
    if (i > 0) text += ',';
    text += "{\"name\":" + JsonText(file.name);
    text += ",\"kind\":" + JsonText(file.kind);
    text += ",\"size\":" + std::to_string(file.bytes.size());
    TSha256 sha;
    sha.Begin();
    sha.Add(file.bytes);
    text += ",\"sha256\":\"" + HexLower(sha.Finish()) + "\"";
    text += ",\"dataBase64\":\"";
    AppendBase64(text, file.bytes);
    text += "\"}";
  }
  text += "]}";
  return text;
}

TReadArchive ReadArchive(std::string_view archive_text, std::string_view app_slug) {
  TArchiveDocumentReader reader(archive_text);
  Json document;
  try {
    document = reader.Read();
  } catch (const std::exception&) {  // the reader's refusal or the library's parse error
    return Refused(kNotABackup);
  }
  if (!document.is_object()) return Refused(kNotABackup);
  if (StringMember(document, "magic") != kArchiveMagic) return Refused("Unsupported backup archive version.");
  const std::string slug = base::LowerAscii(base::Trim(StringMember(document, "appSlug")));
  if (!slug.empty() && slug != app_slug)
    return Refused("This backup belongs to '" + slug + "' and cannot be restored into '" + std::string(app_slug) +
                   "'.");
  const auto listed = document.find("files");
  if (listed == document.end() || !listed->is_array()) return Refused("Backup archive contains no restorable files.");

  TReadArchive archive;
  for (Json& entry : *listed) {
    if (!entry.is_object()) continue;
    const std::string raw_name = base::Trim(StringMember(entry, "name"));
    // The part after a separator is trimmed as well (an escaped blank or
    // control character may follow the last separator), so an accepted name
    // is written back and read again as the same name; what trims to "." or
    // ".." is no name.
    const std::string name = FilePart(base::Trim(FilePart(raw_name)));
    if (name.empty() || raw_name.find("..") != std::string::npos) continue;
    TArchiveFile file;
    file.name = name;
    file.kind = base::LowerAscii(base::Trim(StringMember(entry, "kind")));
    const auto data = entry.find("dataBase64");
    bool decoded = false;
    if (data != entry.end() && data->is_binary()) {
      const auto& span = reader.Spans().at(static_cast<std::size_t>(data->get_binary().subtype()));
      std::string unescaped;
      try {
        decoded = Base64Decode(TArchiveDocumentReader::Unescaped(span, unescaped), file.bytes);
      } catch (const Json::exception&) {
        decoded = false;  // an escape the JSON grammar does not allow
      }
    }
    if (!decoded) return Refused("This backup file appears damaged (" + name + ").");
    const std::string recorded = base::Trim(StringMember(entry, "sha256"));
    if (!recorded.empty()) {
      TSha256 sha;
      sha.Begin();
      sha.Add(file.bytes);
      if (!base::EqualsIgnoreCaseAscii(recorded, HexLower(sha.Finish())))
        return Refused("Backup file appears damaged or incomplete (" + name + ").");
    }
    archive.files.push_back(std::move(file));
  }
  archive.ok = true;
  archive.created_at = StringMember(document, "createdAt");
  archive.version = StringMember(document, "version");
  return archive;
}

}  // namespace apotrax::suite::backup
