/*
 * Computes HMAC-SHA256 and SHA-256 through OpenSSL's EVP interface. The constructor fetches the
 * SHA256 digest and keys an HMAC context once; hmac_hex works on a copy of that context for each
 * message, and sha256_hex hashes in one call with the fetched digest. Both return lowercase hex
 * made by hex(), or an empty string when the library fails.
 */
#include "record_signer.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <stdexcept>

namespace tessar {
namespace {

std::string hex(const unsigned char* bytes, size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    // Two digits per byte, high nibble first: byte 0xab becomes "ab".
    std::string out(2 * size, '0');
    for (size_t i = 0; i < size; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 15];
    }
    return out;
}

}  // namespace

RecordSigner::RecordSigner(std::string_view key)
    : keyed_(nullptr), sha256_(EVP_MD_fetch(nullptr, "SHA256", nullptr)) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac) keyed_ = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);  // the context keeps its own reference
    // A writable array because the parameter constructor takes char*; the length 0 has OpenSSL
    // take the string's own length.
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    // On any failure both handles are freed (freeing a null one does nothing) before throwing,
    // since the destructor will not run.
    if (!sha256_ || !keyed_ ||
        !EVP_MAC_init(keyed_, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params)) {
        EVP_MAC_CTX_free(keyed_);
        EVP_MD_free(sha256_);
        throw std::runtime_error("the crypto library cannot make an HMAC-SHA256 key");
    }
}

RecordSigner::~RecordSigner() {
    EVP_MAC_CTX_free(keyed_);
    EVP_MD_free(sha256_);
}

std::string RecordSigner::hmac_hex(std::string_view message) const {
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(keyed_);
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t size = 0;
    // A null copy makes done false, and the empty string is returned.
    const bool done = ctx && EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(message.data()),
                                            message.size()) &&
                      EVP_MAC_final(ctx, out, &size, sizeof out);
    EVP_MAC_CTX_free(ctx);
    return done ? hex(out, size) : std::string();
}

std::string RecordSigner::sha256_hex(std::string_view bytes) const {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!EVP_Digest(bytes.data(), bytes.size(), out, &size, sha256_, nullptr)) return {};
    return hex(out, size);
}

}  // namespace tessar
