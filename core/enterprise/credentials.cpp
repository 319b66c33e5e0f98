/*
 * Makes and checks the enterprise layer's secrets. Random bytes from OpenSSL become user ids,
 * session tokens and API keys, written as hex or unpadded base64url. Passwords go through
 * PBKDF2-HMAC-SHA256, and the salt is kept as hex beside the hash. Verification decodes that salt,
 * derives the hash again and compares in constant time, while an API key is stored only as its
 * SHA-256 hex.
 */
#include "enterprise/credentials.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "common/hex.hpp"
#include "common/text.hpp"

namespace vexo::enterprise {

std::string random_bytes(std::size_t n) {
    // A zero count returns an empty string without touching the random source.
    std::string out(n, '\0');
    if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
        throw std::runtime_error("the secure random source failed");
    return out;
}

std::string to_hex(std::string_view bytes) { return text::hex_of(bytes); }

namespace {

std::string pbkdf2(std::string_view password, std::string_view salt) {
    // 32 bytes, the SHA-256 output size, so the hex hash is 64 digits.
    std::string out(32, '\0');
    int ok = PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                               reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                               kPasswordIterations, EVP_sha256(), static_cast<int>(out.size()),
                               reinterpret_cast<unsigned char*>(out.data()));
    if (ok != 1) throw std::runtime_error("PBKDF2 failed");
    return out;
}

}  // namespace

std::string from_hex(std::string_view hex) {
    // Python's bytes.fromhex skips whitespace between byte pairs; a salt never holds any.
    if (hex.size() % 2) throw std::invalid_argument("non-hexadecimal number found in fromhex() arg");
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int hi = text::hex_digit_value(hex[i]), lo = text::hex_digit_value(hex[i + 1]);
        // The position reported is the first bad digit: "0g" gives hi 0 and lo -1, so position 1.
        if (hi < 0 || lo < 0)
            throw std::invalid_argument("non-hexadecimal number found in fromhex() arg at position " +
                                        std::to_string(hi < 0 ? i : i + 1));
        out += static_cast<char>(hi * 16 + lo);
    }
    return out;
}

std::string base64url(std::string_view bytes) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    auto byte = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
    // Each three bytes give 24 bits, cut into four 6-bit indexes from the top.
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
    }
    std::size_t rest = bytes.size() - i;
    // A one-byte tail yields two characters and a two-byte tail three, with no '=' padding. 32
    // bytes give 10 full groups (40 characters) plus a two-byte tail (3), so 43.
    if (rest == 1) {
        unsigned v = byte(i) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
    } else if (rest == 2) {
        unsigned v = byte(i) << 16 | byte(i + 1) << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
    }
    return out;
}

std::pair<std::string, std::string> hash_password(std::string_view password, std::string_view salt) {
    // The salt arrives as raw bytes and leaves as hex, the form verify_password decodes.
    return {to_hex(pbkdf2(password, salt)), to_hex(salt)};
}

bool verify_password(std::string_view password, std::string_view hash_hex, std::string_view salt_hex) {
    std::string salt = from_hex(salt_hex);
    // Both sides are compared as hex text, so the stored hash must be in to_hex's form.
    return constant_time_equal(to_hex(pbkdf2(password, salt)), hash_hex);
}

std::string hash_api_key(std::string_view key) { return text::sha256_hex(key); }

std::string new_api_key(std::string_view org_id) {
    // Organisation ids are text of any script: take four characters, not four bytes.
    std::u32string chars = text::decode_utf8(org_id);
    // substr clamps, so an id shorter than four characters is taken whole.
    std::string head = text::encode_utf8(chars.substr(0, 4));
    return "vexo_" + head + "_" + base64url(random_bytes(32));
}

std::string key_prefix(std::string_view key) {
    std::u32string chars = text::decode_utf8(key);
    return text::encode_utf8(chars.substr(0, kKeyPrefixChars));
}

std::string new_user_id() { return "user_" + to_hex(random_bytes(8)); }

std::string new_session_token() { return base64url(random_bytes(32)); }

bool constant_time_equal(std::string_view a, std::string_view b) {
    // Unequal lengths return at once, so timing reveals only whether the lengths differ.
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vexo::enterprise
