/*
 * Hashes a file with OpenSSL in pieces of 64 KiB, so memory use does not grow with the file, while
 * smart pointers release the file and the digest context on every return path.
 */
#include "suite/outbound/digest.h"

#include <openssl/evp.h>

#include <cstdio>
#include <memory>

namespace apotrax::suite {
namespace {

struct TFileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
struct TDigestFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

std::string Sha256File(const std::string& path) {
  std::unique_ptr<std::FILE, TFileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return {};
  std::unique_ptr<EVP_MD_CTX, TDigestFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return {};
  unsigned char buffer[65536];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0)
    if (EVP_DigestUpdate(context.get(), buffer, got) != 1) return {};
  // A read count of 0 means either end of file or an error; without this check a partly read file
  // would get a plausible digest.
  if (std::ferror(file.get())) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  // The high four bits come first: byte 0xAF adds "af".
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 15];
  }
  return text;
}

}  // namespace apotrax::suite
