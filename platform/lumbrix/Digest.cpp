/*
 * Computes digests through OpenSSL's one-shot call. One use turns an MD5 into text; the other
 * compares two secrets by their SHA-256 values, and the exported password check adds null handling
 * to it.
 */
#include "Digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "LumbrixServer.h"

namespace lumbrix {

namespace {

bool digest(std::string_view data, const EVP_MD* type, unsigned char* out, unsigned int& length) {
    return EVP_Digest(data.data(), data.size(), out, &length, type, nullptr) == 1;
}

}  // namespace

std::string md5Hex(std::string_view data) {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A failed digest gives an empty string, so callers can tell it from a real result.
    if (!digest(data, EVP_md5(), value, length)) return std::string();
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: byte 0xAF becomes "af".
        text.push_back(kHex[value[i] >> 4]);
        text.push_back(kHex[value[i] & 0xF]);
    }
    return text;
}

bool secretEquals(std::string_view a, std::string_view b) {
    // Comparing fixed-size digests hides the lengths as well as the first differing byte.
    unsigned char da[EVP_MAX_MD_SIZE], db[EVP_MAX_MD_SIZE];
    unsigned int la = 0, lb = 0;
    // A digest that cannot be computed counts as unequal.
    if (!digest(a, EVP_sha256(), da, la) || !digest(b, EVP_sha256(), db, lb) || la != lb) return false;
    // Reads all la bytes even after a difference, unlike memcmp.
    const bool same = CRYPTO_memcmp(da, db, la) == 0;
    OPENSSL_cleanse(da, sizeof(da));
    OPENSSL_cleanse(db, sizeof(db));
    return same;
}

}  // namespace lumbrix

bool lumbrixPasswordEquals(const char* given, const char* expected) {
    // Null never matches, not even another null.
    if (!given || !expected) return false;
    return lumbrix::secretEquals(given, expected);
}
