/*
 * Seals a text with AES-256-GCM into a prefixed Base64 string and opens it again. SealSecret may
 * create the key file through LoadOrCreateKey, while UnsealSecret only reads it, since a fresh key
 * could not open an existing value. Both find the file through SecretKeyPath, so a value opens
 * only while the environment leads to the same key. They share one byte layout and must change
 * together. Sealing reports failure by throwing, opening by returning "".
 */
#include "suite/backup/secret.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "platform/private_files.h"
#include "suite/backup/archive.h"

namespace apotrax::suite::backup {
namespace {

constexpr std::size_t kKeyLength = 32;
// 12 bytes is OpenSSL's default nonce length for GCM, which is why no call sets one; another
// length would have to be set on the context first.
constexpr std::size_t kNonceLength = 12;
// With these sizes a 5-byte password seals to 12 + 5 + 16 = 33 bytes, or 44 Base64 characters
// after the prefix.
constexpr std::size_t kTagLength = 16;

// Orders the threads of this process only; separate processes are settled by the link call in
// LoadOrCreateKey.
std::mutex& KeyMutex() {
  static std::mutex mutex;
  return mutex;
}

// False means unreadable or the wrong length, such as 33 bytes after an editor added a newline.
// The key argument may then hold unusable bytes.
bool ReadKey(const std::string& path, std::string& key) {
  if (!ReadFileBytes(path, key)) return false;
  return key.size() == kKeyLength;
}

// The key, created when there is no key file yet. A new key is written to a
// temporary name and linked into place, so two engines starting together
// agree on one key.
std::string LoadOrCreateKey(const std::string& path) {
  // Held to the end because threads share a process id, and so the temporary name below; without
  // it one could unlink the file another is about to link.
  std::lock_guard<std::mutex> lock(KeyMutex());
  std::string key;
  if (ReadKey(path, key)) return key;
  std::error_code ec;
  // A file that exists but fails ReadKey is never replaced: a new key would make every value
  // sealed under the old one unreadable.
  if (std::filesystem::exists(path, ec)) throw std::runtime_error("the secret key file " + path + " is unusable");
  key = RandomBytes(kKeyLength);
  const std::string temp = path + ".new-" + std::to_string(::getpid());
  platform::WritePrivateFile(temp, key);
  // Unlike rename, link fails when the target exists, so the first engine's key stays in place.
  const int linked = ::link(temp.c_str(), path.c_str());
  // Saved now because unlink may overwrite errno.
  const int error = errno;
  ::unlink(temp.c_str());
  // EEXIST only means that another engine created the key first.
  if (linked != 0 && error != EEXIST) throw std::runtime_error("the secret key file " + path + " cannot be created");
  // Read back from the file, because after a lost race the bytes generated here are not the key on
  // disk.
  if (!ReadKey(path, key)) throw std::runtime_error("the secret key file " + path + " cannot be read");
  return key;
}

struct TCipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

// An empty variable counts as unset. Changing this order would make existing sealed values look
// for their key in another place.
std::string SecretKeyPath(const std::string& base_folder) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && *config != '\0') return std::string(config) + "/apotrax-pos/secret.key";
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::string(home) + "/.config/apotrax-pos/secret.key";
  return base_folder + "data/.secret.key";
}

std::string SealSecret(std::string_view plain, const std::string& base_folder) {
  if (plain.empty()) return {};
  const std::string key = LoadOrCreateKey(SecretKeyPath(base_folder));
  // Fresh for each call, as GCM loses its protection when a nonce repeats under one key. Sealing
  // the same text twice therefore gives different results.
  const std::string nonce = RandomBytes(kNonceLength);
  std::unique_ptr<EVP_CIPHER_CTX, TCipherFree> ctx(EVP_CIPHER_CTX_new());
  std::string sealed = nonce;
  sealed.resize(kNonceLength + plain.size() + kTagLength);
  // Taken after the resize, which may move the buffer. GCM output is as long as its input, so the
  // tag belongs at out + plain.size().
  auto* out = reinterpret_cast<unsigned char*>(sealed.data()) + kNonceLength;
  int written = 0;
  int final_written = 0;
  // The chain stops at the first failure, and its order matters: the tag can be fetched only after
  // the final step.
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out, &written, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + written, &final_written) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLength, out + plain.size()) != 1)
    throw std::runtime_error("the backup password could not be sealed");
  return std::string(kSealedPrefix) + Base64Encode(sealed);
}

std::string UnsealSecret(std::string_view stored, const std::string& base_folder) {
  if (stored.substr(0, kSealedPrefix.size()) != kSealedPrefix) return std::string(stored);
  std::string sealed;
  // At least 28 bytes are needed; with fewer, the unsigned subtraction for length below would wrap
  // to a huge number.
  if (!Base64Decode(stored.substr(kSealedPrefix.size()), sealed) || sealed.size() < kNonceLength + kTagLength)
    return {};
  std::string key;
  if (!ReadKey(SecretKeyPath(base_folder), key)) return {};
  const std::size_t length = sealed.size() - kNonceLength - kTagLength;
  std::string plain(length, '\0');
  std::unique_ptr<EVP_CIPHER_CTX, TCipherFree> ctx(EVP_CIPHER_CTX_new());
  const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
  int written = 0;
  int final_written = 0;
  std::string tag = sealed.substr(kNonceLength + length);
  // The tag must be set before the final step, which checks it. Until that succeeds the decrypted
  // bytes are unverified, so any failure returns "" and not plain.
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         in) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &written, in + kNonceLength,
                        static_cast<int>(length)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLength, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + written, &final_written) != 1)
    return {};
  return plain;
}

}  // namespace apotrax::suite::backup
