// test_ca_test.cpp - the generated test authority is what the other tests
// rely on: chains verify, the private extensions hold the agreed bytes,
// every key form belongs to its certificate, the CRL lists the revoked user.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <openssl/pkcs12.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/test_ca.h"

namespace {

using qnt::test::GetTestCa;
using qnt::test::RunCommand;
using qnt::test::ShellQuote;
using Bytes = std::vector<unsigned char>;

struct X509Free {
    void operator()(X509 *x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

X509Ptr ParseCert(const Bytes &der) {
    const unsigned char *p = der.data();
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Value (extnValue contents) of the extension |oid| of |cert|; empty when absent.
Bytes ExtensionValue(X509 *cert, const char *oid) {
    ASN1_OBJECT *obj = OBJ_txt2obj(oid, 1);
    int at = X509_get_ext_by_OBJ(cert, obj, -1);
    ASN1_OBJECT_free(obj);
    if (at < 0) return {};
    ASN1_OCTET_STRING *value = X509_EXTENSION_get_data(X509_get_ext(cert, at));
    return Bytes(value->data, value->data + value->length);
}

// openssl asn1parse of |der|, via a scratch file.
std::string Asn1Parse(const Bytes &der) {
    char path[] = "/tmp/qnt-asn1-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return {};
    bool written = write(fd, der.data(), der.size()) == static_cast<ssize_t>(der.size());
    close(fd);
    std::string out =
        written ? RunCommand("openssl asn1parse -inform DER -in " + ShellQuote(path)) : "";
    std::remove(path);
    return out;
}

TEST(TestCa, ChainsVerifyAndTheCrlListsOnlyTheRevokedUser) {
    const auto &ca = GetTestCa();
    ASSERT_TRUE(ca.ok());
    // Runs openssl verify from inside the authority's directory so the bare file names resolve.
    // Stderr is merged into the output so a failure reason appears in out, returned beside the
    // exit status.
    auto verify = [&](const std::string &args, const std::string &leaf) {
        int status = -1;
        std::string out = RunCommand("cd " + ShellQuote(ca.Dir()) + " && openssl verify " +
                                         args + " " + leaf + ".pem 2>&1",
                                     &status);
        return std::make_pair(status, out);
    };
    for (const char *leaf : {"user-sign", "user-enc", "user-plain", "user-fallback",
                             "user-many", "serial-zero", "user-revoked"}) {
        auto [status, out] = verify("-CAfile root.pem -untrusted inter.pem", leaf);
        EXPECT_EQ(status, 0) << leaf << ": " << out;
    }
    // The EC chains are checked on their own; ec384-root is verified with itself as the only
    // trusted certificate.
    EXPECT_EQ(verify("-CAfile ec-root.pem", "ec-user").first, 0);
    EXPECT_EQ(verify("-CAfile ec384-root.pem", "ec384-root").first, 0);

    // Shared by both checks below: with the same trust setup, user-sign must still pass under the
    // CRL while user-revoked must not.
    std::string crl = "-crl_check -CRLfile inter.crl.pem -CAfile root.pem -untrusted inter.pem";
    EXPECT_EQ(verify(crl, "user-sign").first, 0);
    auto [status, out] = verify(crl, "user-revoked");
    EXPECT_NE(status, 0);
    // Searching the output for "revoked" makes sure the failure comes from the CRL and not from
    // some other verify error.
    EXPECT_NE(out.find("revoked"), std::string::npos) << out;
    std::string text = RunCommand("openssl crl -noout -text -in " +
                                  ShellQuote(ca.Path("inter.crl.pem")));
    EXPECT_NE(text.find("Key Compromise"), std::string::npos) << text;
    EXPECT_NE(text.find("Serial Number: 0A20"), std::string::npos) << text;
}

TEST(TestCa, AccessInformationExtensionHoldsTheAgreedEntries) {
    const auto &ca = GetTestCa();
    ASSERT_TRUE(ca.ok());
    for (const char *name : {"user-sign", "user-enc", "user-many", "ec-user"}) {
        X509Ptr cert = ParseCert(ca.Der(name));
        ASSERT_TRUE(cert) << name;
        // Each of these four certificates must carry this extension; its value is DER, so it is
        // read through openssl asn1parse.
        Bytes value = ExtensionValue(cert.get(), "1.2.156.1.8888");
        ASSERT_FALSE(value.empty()) << name;
        std::string parsed = Asn1Parse(value);
        // Entries in order, each an OID and its location text.
        size_t at = 0;
        for (const char *entry :
             {":1.2.156.1.8888.144", ":ldap://127.0.0.1:13890/ou=chain,o=qnt",
              ":1.2.156.1.8888.145", ":item23-text", ":1.2.156.1.8888.146",
              ":ocsp://127.0.0.1:18082", ":1.2.156.1.8888.147", ":item21-text",
              ":1.2.156.1.8888.148", ":item24-text", ":1.2.156.1.8888.151",
              ":ldap://127.0.0.1:13890/ou=first,o=qnt"}) {
            at = parsed.find(entry, at);
            ASSERT_NE(at, std::string::npos) << name << " lacks " << entry << "\n" << parsed;
        }
        EXPECT_NE(parsed.find("OCTET STRING"), std::string::npos);
    }
    X509Ptr sign = ParseCert(ca.Der("user-sign"));
    auto text = [&](X509 *cert, const char *oid) {
        Bytes v = ExtensionValue(cert, oid);
        return std::string(v.begin(), v.end());
    };
    // These extension values are raw text rather than DER, so they are compared whole as strings.
    EXPECT_EQ(text(sign.get(), "2.16.840.1.113732.3"), "http://127.0.0.1:18080/crl/inter.crl");
    EXPECT_EQ(text(sign.get(), "2.16.840.1.113732.4"), "ocsp://127.0.0.1:18082");
    X509Ptr fallback = ParseCert(ca.Der("user-fallback"));
    EXPECT_EQ(text(fallback.get(), "2.16.840.1.113708.2"), "fallback-24");
    // user-fallback carries only the text extension and none of the access information.
    EXPECT_TRUE(ExtensionValue(fallback.get(), "1.2.156.1.8888").empty());

    // user-many: eleven extensions, the access information last, one long value.
    X509Ptr many = ParseCert(ca.Der("user-many"));
    // With exactly eleven extensions, index 10 below is the last one.
    ASSERT_EQ(X509_get_ext_count(many.get()), 11);
    char last[64];
    // With no_name set to 1, OBJ_obj2txt writes the dotted numeric form, which is what the
    // expected string uses.
    OBJ_obj2txt(last, sizeof last, X509_EXTENSION_get_object(X509_get_ext(many.get(), 10)), 1);
    EXPECT_STREQ(last, "1.2.156.1.8888");
    EXPECT_GT(ExtensionValue(many.get(), "2.16.840.1.113708.2").size(), 1200u);

    // The issuer's serial travels in the authority key identifier.
    std::string aki = RunCommand("openssl x509 -noout -ext authorityKeyIdentifier -in " +
                                 ShellQuote(ca.Path("user-sign.pem")));
    // Looks for the issuer serial 10:01 in the authority key identifier that openssl prints.
    EXPECT_NE(aki.find("serial:10:01"), std::string::npos) << aki;
    // A serial INTEGER of zero.
    EXPECT_EQ(RunCommand("openssl x509 -noout -serial -in " +
                         ShellQuote(ca.Path("serial-zero.pem"))),
              "serial=00\n");
}

TEST(TestCa, EveryKeyFormBelongsToItsCertificate) {
    const auto &ca = GetTestCa();
    ASSERT_TRUE(ca.ok());
    struct Case {
        const char *name;
        // Suffix of the second key file, which must not be PKCS#8.
        const char *typed;  // PKCS#1 or SEC 1 file suffix
        int type;
    };
    for (const Case &c : {Case{"root", ".rsa.der", EVP_PKEY_RSA},
                          Case{"inter", ".rsa.der", EVP_PKEY_RSA},
                          Case{"user-sign", ".rsa.der", EVP_PKEY_RSA},
                          Case{"user-enc", ".rsa.der", EVP_PKEY_RSA},
                          Case{"user-many", ".rsa.der", EVP_PKEY_RSA},
                          Case{"ec-user", ".sec1.der", EVP_PKEY_EC},
                          Case{"ec384-root", ".sec1.der", EVP_PKEY_EC}}) {
        SCOPED_TRACE(c.name);
        X509Ptr cert = ParseCert(ca.Der(c.name));
        ASSERT_TRUE(cert);
        // The one-line base64 is the DER.
        std::string b64 = ca.B64(c.name);
        // B64 must be one line, with no CR or LF anywhere.
        EXPECT_EQ(b64.find_first_of("\r\n"), std::string::npos);
        Bytes decoded(b64.size());
        // EVP_DecodeBlock counts padding as output bytes, so its result is a multiple of 3. The
        // '=' found in the last two characters is subtracted. Example: "AA==" decodes to n = 3,
        // minus 2 gives 1 byte.
        int n = EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char *>(b64.data()),
                                static_cast<int>(b64.size()));
        ASSERT_GE(n, 0);
        decoded.resize(static_cast<size_t>(n) - std::count(b64.end() - 2, b64.end(), '='));
        EXPECT_EQ(decoded, ca.Der(c.name));

        Bytes pkcs8 = ca.KeyDer(c.name);
        const unsigned char *p = pkcs8.data();
        PkeyPtr key(d2i_PrivateKey(c.type, nullptr, &p, static_cast<long>(pkcs8.size())));
        ASSERT_TRUE(key);
        // X509_check_private_key returns 1 only when the key matches the certificate's public key.
        EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
        // PKCS#8 starts with its version INTEGER 0 and an AlgorithmIdentifier.
        EXPECT_NE(Asn1Parse(pkcs8).find("OBJECT            :"), std::string::npos);

        Bytes typed = ca.File(std::string(c.name) + c.typed);
        p = typed.data();
        PkeyPtr typedKey(d2i_PrivateKey(c.type, nullptr, &p, static_cast<long>(typed.size())));
        ASSERT_TRUE(typedKey);
        // Both files must hold the same key, not just keys of the same type.
        EXPECT_EQ(EVP_PKEY_eq(key.get(), typedKey.get()), 1);
        // ... and the typed form is not PKCS#8.
        p = typed.data();
        PKCS8_PRIV_KEY_INFO *info =
            d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(typed.size()));
        // The typed file must not parse as PrivateKeyInfo. The free that follows covers the case
        // where parsing wrongly succeeds.
        EXPECT_EQ(info, nullptr);
        PKCS8_PRIV_KEY_INFO_free(info);
    }
}

// Running the generating script again on the finished directory must succeed and leave root's DER
// unchanged.
TEST(TestCa, ScriptLeavesACompleteAuthorityAlone) {
    const auto &ca = GetTestCa();
    ASSERT_TRUE(ca.ok());
    Bytes before = ca.Der("root");
    int status = -1;
    RunCommand("bash " + ShellQuote(std::string(QNT_SOURCE_DIR) + "/tests/scripts/make-test-ca.sh") +
                   " " + ShellQuote(ca.Dir()),
               &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ca.Der("root"), before);
}

}  // namespace
