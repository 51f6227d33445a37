#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <regex>
#include <set>
#include <sys/stat.h>

#include "core/atomic_file.h"
#include "core/identifiers.h"
#include "core/tls_cert.h"
#include "fixtures.h"

namespace pagora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(Identifiers, LengthAndAlphabet) {
    const std::regex alphabet("^[A-Za-z0-9_-]+$");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string token = _new_token(), room = _new_room_id();
        ASSERT_EQ(token.size(), 43u);
        ASSERT_EQ(room.size(), 32u);
        ASSERT_TRUE(std::regex_match(token, alphabet));
        ASSERT_TRUE(std::regex_match(room, alphabet));
        ASSERT_TRUE(seen.insert(token).second);
        ASSERT_TRUE(seen.insert(room).second);
    }
    EXPECT_EQ(random_urlsafe(16).size(), 22u);
}

TEST(Identifiers, UrlSafeBase64MatchesTheStandardVectors) {
    struct Case { std::string in, out; };
    for (const Case& c : std::vector<Case>{{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"},
                                           {"foob", "Zm9vYg"}, {"\xfb\xff\xbf", "-_-_"}}) {
        EXPECT_EQ(urlsafe_b64encode(c.in), c.out);
    }
    EXPECT_TRUE(is_urlsafe_b64("abc-_XYZ09"));
    for (const char* s : {"", "a b", "a=", "a+b", "a/b", "a\r\nSet-Cookie:", "a;b"}) EXPECT_FALSE(is_urlsafe_b64(s)) << s;
}

std::string run(const std::string& cmd) {
    std::array<char, 512> buf{};
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), ::pclose);
    while (pipe && std::fgets(buf.data(), buf.size(), pipe.get())) out += buf.data();
    return out;
}

// "SHA256 Fingerprint=AB:CD:..." → "abcd..."
std::string openssl_fingerprint(const fs::path& cert) {
    std::string out = run("openssl x509 -noout -fingerprint -sha256 -in '" + cert.string() + "'");
    out = out.substr(out.find('=') + 1);
    std::string hex;
    for (char c : out)
        if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(c));
    return hex;
}

class CertTest : public ::testing::Test {
protected:
    std::string cert_text() const { return read_file(cert); }
    std::string key_text() const { return read_file(key); }
    TempDir tmp;
    fs::path cert = tmp.path() / "server.crt";
    fs::path key = tmp.path() / "server.key";
};

TEST_F(CertTest, CreatedWithTheRightShape) {
    const std::string fp = ensure_tls_cert(cert, key);
    EXPECT_TRUE(std::regex_match(fp, std::regex("^[0-9a-f]{64}$")));
    EXPECT_EQ(fp, openssl_fingerprint(cert));
    EXPECT_EQ(_cert_fingerprint(), fp);
    EXPECT_EQ(key_text().rfind("-----BEGIN EC PRIVATE KEY-----", 0), 0u);
    EXPECT_EQ(cert_text().rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
    struct stat st{};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(cert.c_str(), "r"), std::fclose);
    X509* x = PEM_read_X509(f.get(), nullptr, nullptr, nullptr);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(X509_get_version(x), 2);  // v3
    EXPECT_EQ(X509_get_ext_count(x), 0);
    char name[64];
    X509_NAME_oneline(X509_get_subject_name(x), name, sizeof name);
    EXPECT_STREQ(name, "/CN=Folivo");
    X509_NAME_oneline(X509_get_issuer_name(x), name, sizeof name);
    EXPECT_STREQ(name, "/CN=Folivo");
    int days = 0, secs = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
    EXPECT_EQ(days, 3650);
    EXPECT_EQ(secs, 0);
    EXPECT_EQ(OBJ_obj2nid(X509_get0_tbs_sigalg(x)->algorithm), NID_ecdsa_with_SHA256);
    EVP_PKEY* pub = X509_get0_pubkey(x);
    char curve[32];
    size_t len = 0;
    ASSERT_EQ(EVP_PKEY_get_utf8_string_param(pub, "group", curve, sizeof curve, &len), 1);
    EXPECT_STREQ(curve, "prime256v1");
    X509_free(x);
}

TEST_F(CertTest, ReusedWhileThePairIsSound) {
    const std::string fp = ensure_tls_cert(cert, key);
    const std::string c = cert_text(), k = key_text();
    EXPECT_EQ(ensure_tls_cert(cert, key), fp);
    EXPECT_EQ(ensure_tls_cert(cert, key), fp);
    EXPECT_EQ(cert_text(), c);
    EXPECT_EQ(key_text(), k);
}

TEST_F(CertTest, RegeneratedWhenThePairIsNotUsable) {
    const std::vector<std::pair<const char*, std::function<void()>>> damages = {
        {"no key", [&] { fs::remove(key); }},
        {"no certificate", [&] { fs::remove(cert); }},
        {"certificate garbage", [&] { std::ofstream(cert) << "not a certificate"; }},
        {"key garbage", [&] { std::ofstream(key) << "-----BEGIN EC PRIVATE KEY-----\nAAAA\n"; }},
        {"key of another pair", [&] {
             TempDir other;
             ensure_tls_cert(other.path() / "c", other.path() / "k");
             fs::copy_file(other.path() / "k", key, fs::copy_options::overwrite_existing);
         }},
    };
    for (const auto& [name, damage] : damages) {
        SCOPED_TRACE(name);
        const std::string old_fp = ensure_tls_cert(cert, key);
        damage();
        const std::string fp = ensure_tls_cert(cert, key);
        EXPECT_NE(fp, old_fp);
        EXPECT_EQ(fp, openssl_fingerprint(cert));
        EXPECT_EQ(ensure_tls_cert(cert, key), fp);  // the new pair is sound
    }
}

TEST_F(CertTest, WriteFailureKeepsThePublishedFingerprint) {
    const std::string fp = ensure_tls_cert(cert, key);
    EXPECT_THROW(ensure_tls_cert(tmp.path() / "missing" / "c", tmp.path() / "missing" / "k"), std::exception);
    EXPECT_EQ(_cert_fingerprint(), fp);
}

}  // namespace
}  // namespace pagora
