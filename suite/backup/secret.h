#pragma once
// The backup password at rest: sealed with AES-256-GCM under a key that
// belongs to the user running the engine, so a copy of the settings file
// alone (in a backup folder, a support archive) does not give the password
// away.
//
// The key file is $XDG_CONFIG_HOME/apotrax-pos/secret.key, else
// ~/.config/apotrax-pos/secret.key, else (neither variable set)
// data/.secret.key under the base folder; 32 random bytes, mode 0600 in a
// 0700 folder, created on first use.
#include <string>
#include <string_view>

namespace apotrax::suite::backup {

// The prefix that marks a sealed value in the settings file.
inline constexpr std::string_view kSealedPrefix = "sealed:v1:";

// The key file used for `base_folder` (ends in "/") in this environment.
std::string SecretKeyPath(const std::string& base_folder);

// "sealed:v1:" + Base64(nonce | ciphertext | tag); "" for an empty value.
// Throws std::runtime_error when the key cannot be read or created.
std::string SealSecret(std::string_view plain, const std::string& base_folder);
// A value without the prefix is returned as it is (a plain value from an
// older file); a sealed value that cannot be opened (another user's key, a
// damaged value, no key file) reads as "".
std::string UnsealSecret(std::string_view stored, const std::string& base_folder);

}  // namespace apotrax::suite::backup
