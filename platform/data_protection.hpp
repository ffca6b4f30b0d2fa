#pragma once
// Per-user data protection: small secrets (API keys, tokens) sealed with AES-256-GCM under a
// master key that belongs to the user. The key lives in the desktop's Secret Service (the login
// keyring) when one answers on the session bus, else in a 0600 key file in the app's local
// folder; which one is decided once per process and logged once. A blob sealed under another
// user's key, a damaged blob and a blob of an unknown format fail with their own texts, never
// with garbage.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace varo::platform::data_protection {

// Text form of a blob: this prefix, then base64 of version, key id, nonce, sealed bytes and tag.
inline constexpr std::string_view kBlobPrefix = "varo-protected:";

inline constexpr std::string_view kDamaged = "受保护的数据已损坏或被改动，无法解密。";
inline constexpr std::string_view kForeign = "受保护的数据由其他用户或其他设备加密，本机当前用户无法解密。";
inline constexpr std::string_view kNotABlob = "数据不是受保护的格式，无法解密。";
// A blob of another key met while the key in use was made in this run because none was found:
// the old key was deleted or lost, which "another user" would not explain to anyone.
inline constexpr std::string_view kKeyReplaced =
    "数据保护主密钥已丢失（密钥被删除或移走），已生成新的主密钥；用原密钥加密的数据无法再解密，请重新输入。";

enum class KeyHome { SecretService, KeyFile };

// Seals bytes; the answer is the blob's text form.
Result<std::string> protect(std::string_view bytes);
// Opens a blob made by `protect` for this user.
Result<std::string> unprotect(std::string_view blob);
// Whether a text has the blob form at all (a plain value does not).
bool looks_protected(std::string_view text);

// Where the master key is kept (deciding it on first use); none when no key can be had.
Result<KeyHome> key_home();
// The key file used when no Secret Service answers: "protect.key" in the app's local folder.
std::optional<std::filesystem::path> key_file_path();

// Tests: forget the decision and the key, so the next call looks again.
void reset_for_tests();

}  // namespace varo::platform::data_protection
