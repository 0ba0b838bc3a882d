#include "suite/backup/archive.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <system_error>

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
  // The digest of one short message, in three calls on the reused context.
  void Digest(const unsigned char* message, std::size_t size, unsigned char* out) {
    if (EVP_DigestInit_ex2(ctx_.get(), Sha256Method(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx_.get(), message, size) != 1)
      throw std::runtime_error("SHA-256 failed");
    Finish(out);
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

// Plain text is sealed in pieces of this many bytes: whole keystream blocks
// (32) and whole Base64 groups (3), so the pieces encode to exactly the bytes
// the whole text would.
constexpr std::size_t kSealChunk = 96 * 2048;
// Raw bytes of a packed file read at a time: whole Base64 groups.
constexpr std::size_t kPackReadChunk = 3 * 65536;
// Bytes of a sealed file read at a time when opening it.
constexpr std::size_t kOpenReadChunk = 1 << 18;
// Entries larger than this stay in their file after a streamed read.
constexpr std::uint64_t kKeepInMemoryBytes = 1 << 20;

[[noreturn]] void FailIo(const std::string& step, const std::string& path, int error) {
  throw std::runtime_error(step + " " + path + ": " + std::generic_category().message(error));
}

void WriteAllTo(int fd, const char* data, std::size_t size, const std::string& path) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      FailIo("writing", path, errno);
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

// Up to `size` bytes at `offset`; fewer only at the end of the file.
std::size_t ReadAt(int fd, char* buffer, std::size_t size, std::uint64_t offset, const std::string& path) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd, buffer + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      FailIo("reading", path, errno);
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

class TReadFile {
 public:
  explicit TReadFile(const std::string& path) : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) FailIo("opening", path, errno);
    struct stat info {};
    if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
      ::close(fd_);
      throw std::runtime_error(path + " is not a readable file");
    }
    size_ = static_cast<std::uint64_t>(info.st_size);
  }
  ~TReadFile() { ::close(fd_); }
  TReadFile(const TReadFile&) = delete;
  TReadFile& operator=(const TReadFile&) = delete;
  std::uint64_t Size() const { return size_; }
  std::size_t Read(char* buffer, std::size_t size, std::uint64_t offset) const {
    return ReadAt(fd_, buffer, size, offset, path_);
  }

 private:
  std::string path_;
  int fd_;
  std::uint64_t size_ = 0;
};

// HMAC-SHA-256 fed in pieces.
class THmacSha256 {
 public:
  explicit THmacSha256(std::string_view key) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) throw std::runtime_error("HMAC is not available");
    ctx_.reset(EVP_MAC_CTX_new(mac));
    EVP_MAC_free(mac);
    if (!ctx_) throw std::runtime_error("HMAC context could not be created");
    char digest_name[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                                 OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(ctx_.get(), reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) != 1)
      throw std::runtime_error("HMAC computation failed");
  }
  void Add(std::string_view part) {
    if (EVP_MAC_update(ctx_.get(), reinterpret_cast<const unsigned char*>(part.data()), part.size()) != 1)
      throw std::runtime_error("HMAC computation failed");
  }
  std::string FinishHex() {
    unsigned char out[32];
    std::size_t length = 0;
    if (EVP_MAC_final(ctx_.get(), out, &length, sizeof out) != 1 || length != sizeof out)
      throw std::runtime_error("HMAC computation failed");
    return HexLower(std::string_view(reinterpret_cast<const char*>(out), sizeof out));
  }

 private:
  struct TFree {
    void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MAC_CTX, TFree> ctx_;
};

// The keystream SHA-256(key | iv | j as 8 bytes big-endian), j = 0, 1, ...,
// applied to consecutive pieces of one message: the same bytes as one call
// over the whole. The hash input is kept in one buffer where only the
// counter changes, and each block is one digest on a reused context.
class TKeystream {
 public:
  TKeystream(std::string_view key, std::string_view iv) : input_(key.size() + iv.size() + 8) {
    std::memcpy(input_.data(), key.data(), key.size());
    std::memcpy(input_.data() + key.size(), iv.data(), iv.size());
  }
  void Xor(char* data, std::size_t size) {
    std::size_t i = 0;
    while (i < size) {
      if (used_ == 32) NextBlock();
      const std::size_t take = std::min(size - i, std::size_t{32} - used_);
      for (std::size_t k = 0; k < take; ++k) data[i + k] = static_cast<char>(data[i + k] ^ block_[used_ + k]);
      i += take;
      used_ += take;
    }
  }

 private:
  void NextBlock() {
    unsigned char* counter = input_.data() + input_.size() - 8;
    for (int k = 0; k < 8; ++k) counter[k] = static_cast<unsigned char>((counter_ >> (56 - 8 * k)) & 0xff);
    ++counter_;
    sha_.Digest(input_.data(), input_.size(), block_);
    used_ = 0;
  }
  TSha256 sha_;
  std::vector<unsigned char> input_;
  unsigned char block_[32] = {};
  std::uint64_t counter_ = 0;
  std::size_t used_ = 32;
};

// Lenient Base64 decoding fed in pieces: the characters outside the alphabet
// are skipped, "=" ends the data; the same answer as decoding the whole text
// at once.
class TBase64Decoder {
 public:
  // Appends the bytes completed by `text` to `out`; false once the text can
  // no longer be Base64 (data after the padding).
  bool Feed(std::string_view text, std::string& out) {
    if (failed_) return false;
    std::size_t o = out.size();
    out.resize(o + text.size() / 4 * 3 + 3);
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
      // Fast path: four alphabet characters at a group boundary.
      if (filled_ == 0 && padding_ == 0 && i + 4 <= n) {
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
        ++padding_;
        continue;
      }
      if (value == kStray) continue;  // line breaks, blanks and other strays are skipped
      if (padding_ > 0) {             // data after the padding
        failed_ = true;
        out.resize(o);
        return false;
      }
      group_ = group_ << 6 | static_cast<std::uint32_t>(value);
      if (++filled_ == 4) {
        out[o++] = static_cast<char>(group_ >> 16 & 0xff);
        out[o++] = static_cast<char>(group_ >> 8 & 0xff);
        out[o++] = static_cast<char>(group_ & 0xff);
        group_ = 0;
        filled_ = 0;
      }
    }
    out.resize(o);
    return true;
  }
  // The bytes of a last short group; false when what was fed cannot be
  // decoded (a lone sixth bit group, padding of the wrong length).
  bool Finish(std::string& out) {
    if (failed_ || filled_ == 1 || padding_ > 2 || (padding_ > 0 && filled_ == 0) ||
        (filled_ > 0 && padding_ > 0 && filled_ + padding_ != 4))
      return false;
    if (filled_ == 2) {
      out += static_cast<char>(group_ >> 4 & 0xff);
    } else if (filled_ == 3) {
      out += static_cast<char>(group_ >> 10 & 0xff);
      out += static_cast<char>(group_ >> 2 & 0xff);
    }
    return true;
  }

 private:
  std::uint32_t group_ = 0;
  int filled_ = 0;   // sextets in the current group
  int padding_ = 0;  // "=" seen
  bool failed_ = false;
};

// Where sealed text goes: a string, or a file written under a temporary name.
class TSealedOutput {
 public:
  virtual ~TSealedOutput() = default;
  virtual void Write(std::string_view bytes) = 0;
  // Overwrites bytes already written (the MAC, known only at the end).
  virtual void Patch(std::size_t offset, std::string_view bytes) = 0;
};

class TStringOutput final : public TSealedOutput {
 public:
  explicit TStringOutput(std::string& text) : text_(text) {}
  void Write(std::string_view bytes) override { text_ += bytes; }
  void Patch(std::size_t offset, std::string_view bytes) override { text_.replace(offset, bytes.size(), bytes); }

 private:
  std::string& text_;
};

// A file written under a temporary name beside its target (0600), flushed,
// renamed into place, then the folder flushed; removed unless committed.
class TAtomicFileOutput final : public TSealedOutput {
 public:
  explicit TAtomicFileOutput(const std::string& path) : path_(path) {
    static std::atomic<unsigned long> serial{0};
    const std::filesystem::path target(path);
    folder_ = target.parent_path().string();
    if (folder_.empty()) folder_ = ".";
    temp_ = folder_ + "/." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
            std::to_string(++serial);
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0) FailIo("creating", temp_, errno);
    if (::fchmod(fd_, 0600) != 0) {
      const int error = errno;
      Abandon();
      FailIo("protecting", temp_, error);
    }
  }
  ~TAtomicFileOutput() override { Abandon(); }
  TAtomicFileOutput(const TAtomicFileOutput&) = delete;
  TAtomicFileOutput& operator=(const TAtomicFileOutput&) = delete;

  void Write(std::string_view bytes) override {
    WriteAllTo(fd_, bytes.data(), bytes.size(), temp_);
    size_ += bytes.size();
  }
  void Patch(std::size_t offset, std::string_view bytes) override {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        FailIo("writing", temp_, errno);
      }
      done += static_cast<std::size_t>(n);
    }
  }
  std::uint64_t Commit() {
    if (::fsync(fd_) != 0) FailIo("flushing", temp_, errno);
    const int closed = ::close(fd_);
    fd_ = -1;
    if (closed != 0) FailIo("closing", temp_, errno);
    if (::rename(temp_.c_str(), path_.c_str()) != 0) FailIo("replacing", path_, errno);
    temp_.clear();
    const int folder = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) FailIo("opening the folder", folder_, errno);
    const int synced = ::fsync(folder);
    const int error = errno;
    ::close(folder);
    if (synced != 0 && error != EINVAL) FailIo("flushing the folder", folder_, error);
    return size_;
  }

 private:
  void Abandon() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
  }
  std::string path_;
  std::string folder_;
  std::string temp_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Where the archive text is built: the caller appends to Buffer() and calls
// Settle() so a sink may pass on what it holds.
class TArchiveSink {
 public:
  virtual ~TArchiveSink() = default;
  virtual std::string& Buffer() = 0;
  virtual void Settle() = 0;
  void Add(std::string_view text) {
    // Large texts go in slices so a sink's buffer stays bounded.
    while (!text.empty()) {
      const std::size_t take = std::min(text.size(), kSealChunk);
      Buffer().append(text.substr(0, take));
      text.remove_prefix(take);
      Settle();
    }
  }
};

class TTextSink final : public TArchiveSink {
 public:
  explicit TTextSink(std::string& text) : text_(text) {}
  std::string& Buffer() override { return text_; }
  void Settle() override {}

 private:
  std::string& text_;
};

// Seals plain text as it comes: keystream, MAC, Base64 and output, one
// fixed-size piece at a time. The file's MAC field is written as zeros first
// and filled in by Finish.
class TSealer final : public TArchiveSink {
 public:
  TSealer(TSealedOutput& out, std::string_view password, std::string_view salt, std::string_view iv)
      : out_(out), keys_(DeriveBackupKeys(password, salt)), keystream_(keys_.encryption, iv), mac_(keys_.mac) {
    mac_.Add(kFileMagic);
    mac_.Add(salt);
    mac_.Add(iv);
    std::string head(kFileMagic);
    head += HexLower(salt);
    head += '|';
    head += HexLower(iv);
    head += '|';
    mac_offset_ = head.size();
    head.append(64, '0');
    head += '|';
    out_.Write(head);
    plain_.reserve(2 * kSealChunk);
    encoded_.reserve(kSealChunk / 3 * 4);
  }
  std::string& Buffer() override { return plain_; }
  void Settle() override {
    if (plain_.size() >= kSealChunk) Drain(plain_.size() / kSealChunk * kSealChunk);
  }
  void Finish() {
    Drain(plain_.size());
    out_.Patch(mac_offset_, mac_.FinishHex());
  }

 private:
  void Drain(std::size_t size) {
    if (size == 0) return;
    keystream_.Xor(plain_.data(), size);
    const std::string_view sealed(plain_.data(), size);
    mac_.Add(sealed);
    encoded_.clear();
    AppendBase64(encoded_, sealed);
    out_.Write(encoded_);
    plain_.erase(0, size);
  }
  TSealedOutput& out_;
  TBackupKeys keys_;
  TKeystream keystream_;
  THmacSha256 mac_;
  std::string plain_;
  std::string encoded_;
  std::size_t mac_offset_ = 0;
};

// The SHA-256 (hex) and size of a file, read in pieces.
std::string Sha256OfFile(const TReadFile& file, std::uint64_t& size, const std::function<void()>& between) {
  TSha256 sha;
  sha.Begin();
  std::string buffer(kPackReadChunk, '\0');
  size = 0;
  for (;;) {
    const std::size_t got = file.Read(buffer.data(), buffer.size(), size);
    if (got == 0) break;
    sha.Add(std::string_view(buffer.data(), got));
    size += got;
    if (between) between();
  }
  return HexLower(sha.Finish());
}

// The archive document, as BuildArchiveText describes it, into `sink`.
void WriteArchiveText(TArchiveSink& sink, const TArchiveHeader& header, const std::vector<TArchiveFile>& files,
                      const std::function<void()>& between) {
  std::string head = "{\"magic\":";
  head += JsonText(kArchiveMagic);
  head += ",\"appSlug\":" + JsonText(header.app_slug);
  head += ",\"appName\":" + JsonText(header.app_name);
  head += ",\"version\":" + JsonText(header.version);
  head += ",\"createdAt\":" + JsonText(header.created_at);
  head += ",\"machineId\":" + JsonText(header.machine_id);
  head += ",\"files\":[";
  sink.Add(head);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const TArchiveFile& file = files[i];
    std::string entry = i > 0 ? "," : "";
    entry += "{\"name\":" + JsonText(file.name);
    entry += ",\"kind\":" + JsonText(file.kind);
    if (file.path.empty()) {
      TSha256 sha;
      sha.Begin();
      sha.Add(file.bytes);
      entry += ",\"size\":" + std::to_string(file.bytes.size());
      entry += ",\"sha256\":\"" + HexLower(sha.Finish()) + "\"";
      entry += ",\"dataBase64\":\"";
      sink.Add(entry);
      // In slices of whole Base64 groups, so the sink's buffer stays bounded.
      std::string_view rest = file.bytes;
      while (!rest.empty()) {
        const std::string_view slice = rest.substr(0, kPackReadChunk);
        AppendBase64(sink.Buffer(), slice);
        rest.remove_prefix(slice.size());
        sink.Settle();
      }
    } else {
      // The digest precedes the data in the entry, so the file is read twice:
      // once for its digest, once for its Base64.
      const TReadFile source(file.path);
      std::uint64_t size = 0;
      const std::string digest = Sha256OfFile(source, size, between);
      entry += ",\"size\":" + std::to_string(size);
      entry += ",\"sha256\":\"" + digest + "\"";
      entry += ",\"dataBase64\":\"";
      sink.Add(entry);
      std::string buffer(kPackReadChunk, '\0');
      std::uint64_t at = 0;
      for (;;) {
        const std::size_t got = source.Read(buffer.data(), buffer.size(), at);
        if (got == 0) break;
        at += got;
        if (at > size) break;
        AppendBase64(sink.Buffer(), std::string_view(buffer.data(), got));
        sink.Settle();
        if (between) between();
      }
      if (at != size) throw std::runtime_error("the copy of " + file.name + " changed while it was packed");
    }
    sink.Add("\"}");
  }
  sink.Add("]}");
}

// One "dataBase64" member decoded as it streams by: into memory or into a
// file of its own, its SHA-256 taken on the way.
struct TStreamedPart {
  std::string path;  // empty: held in `bytes`
  int fd = -1;
  TBytes bytes;  // in memory, or what waits to be written
  std::uint64_t size = 0;
  std::string sha256;  // hex, when finished
  bool decoded = false;
  bool bad_escape = false;
};

// Files that a streamed read made, removed when the archive goes.
struct TTemporaryFiles {
  std::vector<std::string> paths;
  ~TTemporaryFiles() {
    for (const std::string& path : paths) {
      std::error_code ec;
      for (const char* suffix : {"", "-journal", "-wal", "-shm"}) std::filesystem::remove(path + suffix, ec);
    }
  }
};

// Splits a streamed archive document into its skeleton (everything but the
// contents of "dataBase64" string members, kept as "") and those contents,
// decoded from JSON escapes and Base64 as they arrive. The skeleton is then
// read by the document reader, which finds each diverted member by the
// offset of its opening quote.
class TArchiveSplitter {
 public:
  // `temp_folder` empty: members are decoded into memory.
  TArchiveSplitter(std::string temp_folder, std::shared_ptr<TTemporaryFiles> temporaries)
      : temp_folder_(std::move(temp_folder)), temporaries_(std::move(temporaries)) {}
  ~TArchiveSplitter() {
    for (TStreamedPart& part : parts_)
      if (part.fd >= 0) ::close(part.fd);
  }
  TArchiveSplitter(const TArchiveSplitter&) = delete;
  TArchiveSplitter& operator=(const TArchiveSplitter&) = delete;

  void Feed(std::string_view text) {
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
      if (diverting_) {
        i = FeedMember(in, i, n);
        continue;
      }
      const unsigned char c = in[i++];
      skeleton_ += static_cast<char>(c);
      if (in_string_) {
        if (escape_) {
          escape_ = false;
        } else if (c == '\\') {
          escape_ = true;
          key_plain_ = false;  // an escaped key is read by the document reader, not matched here
        } else if (c == '"') {
          in_string_ = false;
          after_key_ = key_plain_ && key_ == "dataBase64" ? 1 : 0;
        } else if (key_.size() < 16) {
          key_ += static_cast<char>(c);
        } else {
          key_plain_ = false;
        }
        continue;
      }
      if (c == '"') {
        if (after_key_ == 2) {
          StartMember();
        } else {
          in_string_ = true;
          key_.clear();
          key_plain_ = true;
        }
        after_key_ = 0;
      } else if (c == ':' && after_key_ == 1) {
        after_key_ = 2;
      } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
        after_key_ = 0;
      }
    }
  }

  // Ends the stream: a member still open stays unfinished (the skeleton is
  // then not a whole document) and its buffered bytes are written.
  void Finish() {
    if (diverting_) FlushPart(parts_.back());
  }

  const std::string& Skeleton() const { return skeleton_; }
  const std::map<std::size_t, std::size_t>& Diverted() const { return diverted_; }
  std::vector<TStreamedPart>& Parts() { return parts_; }
  // A raw control character inside a member: not a JSON document.
  bool Malformed() const { return malformed_; }

 private:
  void StartMember() {
    diverted_[skeleton_.size() - 1] = parts_.size();
    TStreamedPart part;
    if (!temp_folder_.empty()) {
      static std::atomic<unsigned long> serial{0};
      part.path = temp_folder_ + "/restore_" + std::to_string(::getpid()) + "_part" + std::to_string(++serial) + "_" +
                  std::to_string(parts_.size()) + ".sqlite3";
      temporaries_->paths.push_back(part.path);
      part.fd = ::open(part.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (part.fd < 0) FailIo("creating", part.path, errno);
    }
    parts_.push_back(std::move(part));
    decoder_ = TBase64Decoder();
    sha_.Begin();
    diverting_ = true;
    member_escape_ = 0;
  }

  void Decoded(TStreamedPart& part, std::string_view base64) {
    const std::size_t before = part.bytes.size();
    decoder_.Feed(base64, part.bytes);  // a failure is remembered and read at the end
    sha_.Add(std::string_view(part.bytes).substr(before));
    part.size += part.bytes.size() - before;
    if (part.fd >= 0 && part.bytes.size() >= kSealChunk) FlushPart(part);
  }

  void FlushPart(TStreamedPart& part) {
    if (part.fd < 0 || part.bytes.empty()) return;
    WriteAllTo(part.fd, part.bytes.data(), part.bytes.size(), part.path);
    part.bytes.clear();
  }

  // Member bytes from `i`; returns where the member's text stops being read.
  std::size_t FeedMember(const unsigned char* in, std::size_t i, std::size_t n) {
    TStreamedPart& part = parts_.back();
    while (i < n) {
      if (member_escape_ == 0) {
        std::size_t j = i;
        while (j < n && in[j] != '"' && in[j] != '\\' && in[j] >= 0x20) ++j;
        if (j > i) Decoded(part, std::string_view(reinterpret_cast<const char*>(in) + i, j - i));
        i = j;
        if (i == n) break;
        const unsigned char c = in[i++];
        if (c == '"') {
          EndMember(part);
          return i;
        }
        if (c == '\\') {
          member_escape_ = 1;
        } else {
          malformed_ = true;  // a raw control character
        }
      } else if (member_escape_ == 1) {
        const unsigned char c = in[i++];
        member_escape_ = 0;
        if (c == '/') {
          Decoded(part, "/");
        } else if (c == 'u') {
          member_escape_ = 2;
          unicode_ = 0;
          unicode_digits_ = 0;
        } else if (c != '"' && c != '\\' && c != 'b' && c != 'f' && c != 'n' && c != 'r' && c != 't') {
          part.bad_escape = true;
        }
      } else {
        const int value = HexValue(static_cast<char>(in[i++]));
        if (value < 0) {
          part.bad_escape = true;
          member_escape_ = 0;
          continue;
        }
        unicode_ = unicode_ << 4 | static_cast<unsigned>(value);
        if (++unicode_digits_ == 4) {
          member_escape_ = 0;
          if (unicode_ < 0x80) {
            const char plain = static_cast<char>(unicode_);
            Decoded(part, std::string_view(&plain, 1));
          }
        }
      }
    }
    return i;
  }

  void EndMember(TStreamedPart& part) {
    const std::size_t before = part.bytes.size();
    part.decoded = decoder_.Finish(part.bytes) && !part.bad_escape;
    sha_.Add(std::string_view(part.bytes).substr(before));
    part.size += part.bytes.size() - before;
    part.sha256 = HexLower(sha_.Finish());
    FlushPart(part);
    if (part.fd >= 0) {
      const int closed = ::close(part.fd);
      part.fd = -1;
      if (closed != 0) FailIo("closing", part.path, errno);
    }
    skeleton_ += '"';
    diverting_ = false;
  }

  std::string temp_folder_;
  std::shared_ptr<TTemporaryFiles> temporaries_;
  std::string skeleton_;
  std::map<std::size_t, std::size_t> diverted_;  // skeleton offset of the opening quote -> part
  std::vector<TStreamedPart> parts_;
  bool in_string_ = false;
  bool escape_ = false;
  bool diverting_ = false;
  bool malformed_ = false;
  std::string key_;
  bool key_plain_ = true;
  int after_key_ = 0;      // 1: a "dataBase64" string ended; 2: and then its colon
  int member_escape_ = 0;  // 1: after a backslash; 2: inside \u
  unsigned unicode_ = 0;
  int unicode_digits_ = 0;
  TBase64Decoder decoder_;
  TSha256 sha_;
};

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
    int part = -1;  // a member decoded while streaming: its index; `raw` is then empty
  };
  struct TDocumentError : std::runtime_error {
    TDocumentError() : std::runtime_error("not a JSON document") {}
  };

  explicit TArchiveDocumentReader(std::string_view text, const std::map<std::size_t, std::size_t>* diverted = nullptr)
      : text_(text), diverted_(diverted) {}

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
        const std::size_t quote_at = at_;
        TSpan span = ScanString();
        if (diverted_ != nullptr) {
          const auto found = diverted_->find(quote_at);
          if (found != diverted_->end()) span.part = static_cast<int>(found->second);
        }
        spans_.push_back(span);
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
  const std::map<std::size_t, std::size_t>* diverted_;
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
  TKeystream keystream(key, iv);
  keystream.Xor(data.data(), data.size());
}

std::string BackupMac(std::string_view mac_key, std::string_view salt, std::string_view iv,
                      std::string_view ciphertext) {
  THmacSha256 mac(mac_key);
  mac.Add(kFileMagic);
  mac.Add(salt);
  mac.Add(iv);
  mac.Add(ciphertext);
  return mac.FinishHex();
}

std::string SealBackup(std::string archive_text, std::string_view password) {
  const TBytes salt = RandomBytes(kSaltBytes);
  const TBytes iv = RandomBytes(kIvBytes);
  return SealBackupWith(std::move(archive_text), password, salt, iv);
}

std::string SealBackupWith(std::string archive_text, std::string_view password, std::string_view salt,
                           std::string_view iv) {
  std::string file;
  file.reserve(kFileMagic.size() + 2 * salt.size() + 2 * iv.size() + 64 + 3 + (archive_text.size() + 2) / 3 * 4);
  TStringOutput out(file);
  TSealer sealer(out, password, salt, iv);
  sealer.Add(archive_text);
  sealer.Finish();
  return file;
}

std::uint64_t WriteSealedBackup(const std::string& path, const TArchiveHeader& header,
                                const std::vector<TArchiveFile>& files, std::string_view password,
                                const std::function<void()>& between) {
  const TBytes salt = RandomBytes(kSaltBytes);
  const TBytes iv = RandomBytes(kIvBytes);
  return WriteSealedBackupWith(path, header, files, password, salt, iv, between);
}

std::uint64_t WriteSealedBackupWith(const std::string& path, const TArchiveHeader& header,
                                    const std::vector<TArchiveFile>& files, std::string_view password,
                                    std::string_view salt, std::string_view iv, const std::function<void()>& between) {
  TAtomicFileOutput out(path);
  TSealer sealer(out, password, salt, iv);
  WriteArchiveText(sealer, header, files, between);
  sealer.Finish();
  return out.Commit();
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

void CopyBackupFile(const std::string& source, const std::string& path) {
  const TReadFile in(source);
  TAtomicFileOutput out(path);
  std::string buffer(kOpenReadChunk, '\0');
  for (std::uint64_t at = 0;;) {
    const std::size_t got = in.Read(buffer.data(), buffer.size(), at);
    if (got == 0) break;
    out.Write(std::string_view(buffer.data(), got));
    at += got;
  }
  out.Commit();
}

bool Base64Decode(std::string_view text, TBytes& out) {
  out.clear();
  TBase64Decoder decoder;
  if (!decoder.Feed(TrimView(text), out) || !decoder.Finish(out)) {
    out.clear();
    return false;
  }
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
  for (const TArchiveFile& file : files) estimate += (file.path.empty() ? file.bytes.size() : file.size) / 3 * 4 + 256;
  std::string text;
  text.reserve(estimate);
  TTextSink sink(text);
  WriteArchiveText(sink, header, files, {});
  return text;
}

namespace {

// The archive from a split document: its skeleton and the members decoded
// while streaming.
TReadArchive ReadSplitArchive(TArchiveSplitter& split, std::string_view app_slug,
                              std::shared_ptr<TTemporaryFiles> temporaries) {
  if (split.Malformed()) return Refused(kNotABackup);
  TArchiveDocumentReader reader(split.Skeleton(), &split.Diverted());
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
    std::string digest;
    if (data != entry.end() && data->is_binary()) {
      const auto& span = reader.Spans().at(static_cast<std::size_t>(data->get_binary().subtype()));
      if (span.part >= 0) {
        TStreamedPart& part = split.Parts().at(static_cast<std::size_t>(span.part));
        decoded = part.decoded;
        digest = part.sha256;
        if (part.path.empty()) {
          file.bytes = std::move(part.bytes);
        } else if (file.kind != "sqlite" && part.size <= kKeepInMemoryBytes) {
          decoded = decoded && ReadFileBytes(part.path, file.bytes);
        } else {
          file.path = part.path;
          file.size = part.size;
        }
      } else {
        std::string unescaped;
        try {
          decoded = Base64Decode(TArchiveDocumentReader::Unescaped(span, unescaped), file.bytes);
        } catch (const Json::exception&) {
          decoded = false;  // an escape the JSON grammar does not allow
        }
        if (decoded) {
          TSha256 sha;
          sha.Begin();
          sha.Add(file.bytes);
          digest = HexLower(sha.Finish());
        }
      }
    }
    if (!decoded) return Refused("This backup file appears damaged (" + name + ").");
    const std::string recorded = base::Trim(StringMember(entry, "sha256"));
    if (!recorded.empty() && !base::EqualsIgnoreCaseAscii(recorded, digest))
      return Refused("Backup file appears damaged or incomplete (" + name + ").");
    archive.files.push_back(std::move(file));
  }
  archive.ok = true;
  archive.created_at = StringMember(document, "createdAt");
  archive.version = StringMember(document, "version");
  archive.temporaries = std::move(temporaries);
  return archive;
}

TReadArchive NotOpened(const char* message) {
  TReadArchive refused;
  refused.status = 403;
  refused.error = message;
  return refused;
}

}  // namespace

TReadArchive ReadArchive(std::string_view archive_text, std::string_view app_slug) {
  TArchiveSplitter split({}, nullptr);
  split.Feed(archive_text);
  split.Finish();
  return ReadSplitArchive(split, app_slug, nullptr);
}

TReadArchive ReadBackupFile(const std::string& path, std::string_view password, std::string_view app_slug,
                            const std::string& temp_folder) {
  const TReadFile file(path);
  // The text trimmed of characters of code 32 and below at both ends.
  std::string buffer(kOpenReadChunk, '\0');
  std::uint64_t begin = 0;
  std::uint64_t end = file.Size();
  for (bool found = false; !found && begin < end;) {
    const std::size_t got = file.Read(buffer.data(), buffer.size(), begin);
    if (got == 0) break;
    std::size_t k = 0;
    while (k < got && static_cast<unsigned char>(buffer[k]) <= 32) ++k;
    begin += k;
    found = k < got;
  }
  for (bool found = false; !found && end > begin;) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - begin));
    const std::size_t got = file.Read(buffer.data(), take, end - take);
    if (got != take) throw std::runtime_error(path + " changed while it was read");
    std::size_t k = take;
    while (k > 0 && static_cast<unsigned char>(buffer[k - 1]) <= 32) --k;
    end -= take - k;
    found = k > 0;
  }
  std::string head(static_cast<std::size_t>(std::min<std::uint64_t>(end - begin, 256)), '\0');
  file.Read(head.data(), head.size(), begin);
  if (head.substr(0, kFileMagic.size()) != kFileMagic) return NotOpened(kNotABackup);
  // The first bar at or after the first character after the magic, then the
  // next two.
  std::uint64_t bars[3];
  int found = 0;
  for (std::uint64_t at = begin + kFileMagic.size(); found < 3 && at < end;) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - at));
    const std::size_t got = file.Read(buffer.data(), take, at);
    if (got == 0) break;
    for (std::size_t k = 0; k < got && found < 3; ++k)
      if (buffer[k] == '|') bars[found++] = at + k;
    at += got;
  }
  if (found < 3) return NotOpened(kIncomplete);
  const std::uint64_t salt_at = begin + kFileMagic.size();
  TBytes salt;
  TBytes iv;
  if (bars[0] - salt_at != 2 * kSaltBytes || bars[1] - bars[0] - 1 != 2 * kIvBytes || bars[2] - bars[1] - 1 != 64)
    return NotOpened(kDamaged);
  const std::string_view fields(head);
  const std::size_t offset = static_cast<std::size_t>(salt_at - begin);
  const std::string_view mac_hex = fields.substr(offset + 2 * kSaltBytes + 1 + 2 * kIvBytes + 1, 64);
  if (!HexToBytes(fields.substr(offset, 2 * kSaltBytes), salt) ||
      !HexToBytes(fields.substr(offset + 2 * kSaltBytes + 1, 2 * kIvBytes), iv))
    return NotOpened(kDamaged);
  const std::uint64_t body = bars[2] + 1;
  const TBackupKeys keys = DeriveBackupKeys(password, salt);

  // First pass: the Base64 must decode and the MAC must match before a byte
  // is decrypted.
  {
    TBase64Decoder decoder;
    THmacSha256 mac(keys.mac);
    mac.Add(kFileMagic);
    mac.Add(salt);
    mac.Add(iv);
    std::string decoded;
    bool ok = true;
    for (std::uint64_t at = body; ok && at < end;) {
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - at));
      const std::size_t got = file.Read(buffer.data(), take, at);
      if (got != take) throw std::runtime_error(path + " changed while it was read");
      at += got;
      decoded.clear();
      ok = decoder.Feed(std::string_view(buffer.data(), got), decoded);
      mac.Add(decoded);
    }
    decoded.clear();
    if (!ok || !decoder.Finish(decoded)) return NotOpened(kDamaged);
    mac.Add(decoded);
    if (!MacEquals(mac.FinishHex(), mac_hex)) return NotOpened(kWrongPassword);
  }

  // Second pass: decode, decrypt and split the document as it comes. The MAC
  // is taken again over what this pass decrypts, so a file changed between
  // the passes is refused rather than read unauthenticated.
  auto temporaries = std::make_shared<TTemporaryFiles>();
  TArchiveSplitter split(temp_folder, temporaries);
  TBase64Decoder decoder;
  TKeystream keystream(keys.encryption, iv);
  THmacSha256 mac(keys.mac);
  mac.Add(kFileMagic);
  mac.Add(salt);
  mac.Add(iv);
  std::string plain;
  bool ok = true;
  for (std::uint64_t at = body; ok && at < end;) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - at));
    const std::size_t got = file.Read(buffer.data(), take, at);
    at += got;
    plain.clear();
    ok = got == take && decoder.Feed(std::string_view(buffer.data(), got), plain);
    mac.Add(plain);
    keystream.Xor(plain.data(), plain.size());
    split.Feed(plain);
  }
  plain.clear();
  ok = ok && decoder.Finish(plain);
  mac.Add(plain);
  keystream.Xor(plain.data(), plain.size());
  split.Feed(plain);
  split.Finish();
  if (!ok || !MacEquals(mac.FinishHex(), mac_hex)) return NotOpened(kWrongPassword);
  return ReadSplitArchive(split, app_slug, std::move(temporaries));
}

}  // namespace apotrax::suite::backup
