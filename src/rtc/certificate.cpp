/*
 * Builds a self-signed DTLS certificate on a fresh P-256 key and formats SHA-256 fingerprints.
 * generate creates the key and the certificate and hands both to the object at once. It then fills
 * in the serial, version, validity, subject, issuer and public key, and signs. Any failed step
 * throws through fail, and the object's destructor then frees the pair.
 */
#include "certificate.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstdio>
#include <stdexcept>

namespace rtc::impl
{

namespace
{

constexpr const char* kCommonName = "quorvanta";
constexpr long kValiditySeconds = 30L * 24 * 3600;

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("certificate: ") + what); }

} // namespace

std::shared_ptr<Certificate> Certificate::generate()
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key)
        fail("could not generate the P-256 key");

    X509* cert = X509_new();
    if (!cert)
    {
        // No object owns the key yet, so it is freed by hand before throwing.
        EVP_PKEY_free(key);
        fail("out of memory");
    }
    // From here on the pair is owned by the object, which frees both on any failure.
    std::shared_ptr<Certificate> result(new Certificate(cert, key));

    unsigned char serial[8];
    if (RAND_bytes(serial, sizeof(serial)) != 1)
        fail("no random serial number");
    serial[0] &= 0x7f; // a positive serial
    BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
    bool serialSet = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
    BN_free(bn);
    if (!serialSet)
        fail("could not set the serial number");

    X509_NAME* name = X509_get_subject_name(cert);
    // Version value 2 marks an X.509 v3 certificate. The validity starts an hour before now and
    // ends 30 days after. The issuer is set to the subject, so the certificate names itself.
    if (X509_set_version(cert, 2) != 1 || !X509_gmtime_adj(X509_getm_notBefore(cert), -3600) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert), kValiditySeconds) ||
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(kCommonName),
                                   -1, -1, 0) != 1 ||
        X509_set_issuer_name(cert, name) != 1 || X509_set_pubkey(cert, key) != 1)
        fail("could not fill in the certificate");
    if (X509_sign(cert, key, EVP_sha256()) <= 0)
        fail("could not sign the certificate");
    return result;
}

Certificate::Certificate(X509* certificate, EVP_PKEY* key) : cert(certificate), pkey(key) {}

Certificate::~Certificate()
{
    X509_free(cert);
    EVP_PKEY_free(pkey);
}

std::string Certificate::fingerprint() const { return fingerprintOf(cert); }

std::string Certificate::fingerprintOf(X509* certificate)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!certificate || X509_digest(certificate, EVP_sha256(), digest, &length) != 1)
        return {};
    std::string out;
    // Each byte takes two hex digits and a colon, the last one without: a 32-byte SHA-256 digest
    // gives 95 characters. pair holds three characters plus the terminator.
    out.reserve(length * 3);
    for (unsigned int i = 0; i < length; ++i)
    {
        char pair[4];
        std::snprintf(pair, sizeof(pair), i + 1 < length ? "%02X:" : "%02X", digest[i]);
        out += pair;
    }
    return out;
}

} // namespace rtc::impl
