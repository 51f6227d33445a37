#include "core/tls_cert.h"

#include <memory>
#include <mutex>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <stdexcept>

#include "core/atomic_file.h"
#include "core/startup.h"
#include "core/text.h"

namespace pagora {

namespace {

std::mutex g_fingerprint_mutex;
std::string g_fingerprint;

void set_fingerprint(const std::string& fp) {
    std::lock_guard lock(g_fingerprint_mutex);
    g_fingerprint = fp;
}

struct BioFree { void operator()(BIO* b) const { BIO_free(b); } };
struct X509Free { void operator()(X509* x) const { X509_free(x); } };
struct PkeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct BnFree { void operator()(BIGNUM* b) const { BN_free(b); } };
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

[[noreturn]] void fail(const char* what) { throw std::runtime_error(what); }

X509Ptr parse_cert(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) fail("out of memory");
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) fail("not a PEM certificate");
    return cert;
}

PkeyPtr parse_key(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) fail("out of memory");
    PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key) fail("not a PEM private key");
    return key;
}

std::string fingerprint_of(X509* cert) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (X509_digest(cert, EVP_sha256(), md, &len) != 1) fail("cannot hash the certificate");
    return hex_lower(md, len);
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(len));
}

// A stored pair is reusable when both files load and the key belongs to the certificate.
bool try_reuse(const std::filesystem::path& cert_path, const std::filesystem::path& key_path,
               std::string& fp) {
    std::error_code ec;
    if (!std::filesystem::exists(cert_path, ec) || !std::filesystem::exists(key_path, ec))
        return false;
    try {
        X509Ptr cert = parse_cert(read_file(cert_path));
        PkeyPtr key = parse_key(read_file(key_path));
        if (X509_check_private_key(cert.get(), key.get()) != 1) return false;
        fp = fingerprint_of(cert.get());
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

std::string pem_cert_fingerprint(const std::string& pem) {
    X509Ptr cert = parse_cert(pem);
    return fingerprint_of(cert.get());
}

std::string _cert_fingerprint() {
    std::lock_guard lock(g_fingerprint_mutex);
    return g_fingerprint;
}

std::string ensure_tls_cert() { return ensure_tls_cert(CERT_PATH, KEY_PATH); }

std::string ensure_tls_cert(const std::filesystem::path& cert_path,
                            const std::filesystem::path& key_path) {
    std::string fp;
    if (try_reuse(cert_path, key_path, fp)) {
        set_fingerprint(fp);
        return fp;
    }

    PkeyPtr key(EVP_EC_gen("P-256"));
    if (!key) fail("cannot generate a P-256 key");

    X509Ptr cert(X509_new());
    if (!cert) fail("out of memory");
    X509_set_version(cert.get(), 2);  // X.509 v3

    unsigned char serial_bytes[20];
    if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) fail("the secure random source failed");
    serial_bytes[0] &= 0x7F;
    BnPtr serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
    if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())))
        fail("cannot set the serial number");

    const time_t now = time(nullptr);
    if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), now) ||
        !ASN1_TIME_adj(X509_getm_notAfter(cert.get()), now, 3650, 0))
        fail("cannot set the validity");

    X509_NAME* name = X509_get_subject_name(cert.get());
    if (!X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>("Folivo"), -1, -1, 0) ||
        !X509_set_issuer_name(cert.get(), name) || !X509_set_pubkey(cert.get(), key.get()))
        fail("cannot set the certificate's names");
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) fail("cannot sign the certificate");

    BioPtr cert_bio(BIO_new(BIO_s_mem()));
    BioPtr key_bio(BIO_new(BIO_s_mem()));
    if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
        PEM_write_bio_PrivateKey_traditional(key_bio.get(), key.get(), nullptr, nullptr, 0,
                                             nullptr, nullptr) != 1)
        fail("cannot encode the certificate");

    write_file_atomic(cert_path, bio_text(cert_bio.get()), 0644);
    write_file_atomic(key_path, bio_text(key_bio.get()), 0600);

    fp = fingerprint_of(cert.get());
    set_fingerprint(fp);
    return fp;
}

}  // namespace pagora
