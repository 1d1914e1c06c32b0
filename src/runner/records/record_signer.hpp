// HMAC-SHA256 and SHA-256 from the system's crypto library, for the signed
// records of a match. Nothing here touches Python, so the watchdog's thread
// can sign while the engine thread is stuck in bot code holding the GIL.
// Linked into tessar-match only: the extension module, which never signs,
// needs no library beyond the C and C++ runtimes.
#pragma once

#include <string>
#include <string_view>

#include "match_report.hpp"

struct evp_mac_ctx_st;
struct evp_md_st;

namespace tessar {

class RecordSigner final : public match_report::Signer {
public:
    // Throws std::runtime_error when the crypto library cannot key the MAC.
    explicit RecordSigner(std::string_view key);
    ~RecordSigner();
    RecordSigner(const RecordSigner&) = delete;
    RecordSigner& operator=(const RecordSigner&) = delete;

    // Lowercase hex; "" only when the library fails (no memory).
    std::string hmac_hex(std::string_view message) const override;
    std::string sha256_hex(std::string_view bytes) const override;

private:
    // Keyed once: each signature starts from a copy, so that signing from
    // two threads at once shares nothing that changes.
    evp_mac_ctx_st* keyed_;
    evp_md_st* sha256_;
};

}  // namespace tessar
