#pragma once

// The self-signed certificate a connection presents in its DTLS handshake.

#include <memory>
#include <string>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace rtc::impl
{

class Certificate
{
public:
    // A fresh ECDSA P-256 key with a self-signed certificate. Throws std::runtime_error.
    static std::shared_ptr<Certificate> generate();

    ~Certificate();
    Certificate(const Certificate&) = delete;
    Certificate& operator=(const Certificate&) = delete;

    // SHA-256 of the DER certificate: upper-case hex pairs joined by ':'.
    std::string fingerprint() const;
    X509* x509() const { return cert; }
    EVP_PKEY* key() const { return pkey; }

    // The same form of fingerprint for any certificate (the peer's).
    static std::string fingerprintOf(X509* certificate);

private:
    Certificate(X509* certificate, EVP_PKEY* key);
    X509* cert;
    EVP_PKEY* pkey;
};

} // namespace rtc::impl
