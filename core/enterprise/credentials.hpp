// Secrets of the enterprise layer: stored passwords, API keys, session tokens and user ids.
// Passwords are slow on purpose (PBKDF2 per sign-in only); keys are 256 random bits, so one
// SHA-256 is enough to look them up, and checking one costs microseconds per request.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace vexo::enterprise {

inline constexpr int kPasswordIterations = 260000;
inline constexpr std::size_t kSaltBytes = 32;
inline constexpr std::size_t kKeyPrefixChars = 16;

// Bytes from OpenSSL's CSPRNG; throws std::runtime_error when it cannot deliver.
std::string random_bytes(std::size_t n);

std::string to_hex(std::string_view bytes);
// Throws std::invalid_argument (a ValueError at the boundary) on text that is not hexadecimal.
std::string from_hex(std::string_view hex);
// RFC 4648 section 5 alphabet, no padding.
std::string base64url(std::string_view bytes);

// Pair (hash_hex, salt_hex) of PBKDF2-HMAC-SHA256 with kPasswordIterations rounds.
std::pair<std::string, std::string> hash_password(std::string_view password, std::string_view salt);
bool verify_password(std::string_view password, std::string_view hash_hex, std::string_view salt_hex);

std::string hash_api_key(std::string_view key);
// "vexo_" + the first 4 characters of the organisation id + "_" + 43 random URL-safe characters.
std::string new_api_key(std::string_view org_id);
std::string key_prefix(std::string_view key);

std::string new_user_id();        // "user_" + 16 lowercase hex digits
std::string new_session_token();  // 43 URL-safe characters

// Comparison whose time does not depend on where the texts differ (only on their lengths).
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace vexo::enterprise
