// store_roots_cacerts_test.cpp - the root store on real data: every
// certificate of the system's CA bundle is added with QNT_AddRootCert, then
// listed by the root enumeration and counted by QNT_GetRootTotalNumber, on
// SQLite and PostgreSQL.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "qnt.h"
#include "support/db_fixture.h"
#include "support/test_ca.h"

namespace {

constexpr char kBundle[] = "/etc/ssl/certs/ca-certificates.crt";
constexpr std::size_t kRootIdSize = 20;  // uniqueId buffer of the root enumeration

// Expected is what the root store should hold for one certificate: its
// subject common name cut to the root identifier buffer, and its one-line
// base64 text.
struct Expected {
    std::string uniqueId;
    std::string pem;
    bool operator<(const Expected &o) const {
        return std::tie(uniqueId, pem) < std::tie(o.uniqueId, o.pem);
    }
    bool operator==(const Expected &o) const { return uniqueId == o.uniqueId && pem == o.pem; }
};

std::string Base64(const unsigned char *der, int length) {
    std::string out(4 * ((static_cast<std::size_t>(length) + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), der, length);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// CommonName is the first commonName of the subject in UTF-8 (empty when
// the subject has none), as OpenSSL reads it.
std::string CommonName(X509 *x) {
    const X509_NAME *name = X509_get_subject_name(x);
    int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (index < 0) return "";
    unsigned char *utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
    if (n < 0) return "";
    std::string out(reinterpret_cast<char *>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
    return out;
}

// ReadBundle reads every certificate of the bundle with OpenSSL.
std::vector<Expected> ReadBundle() {
    std::vector<Expected> certs;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(kBundle, "r"), BIO_free);
    if (!bio) return certs;
    while (X509 *x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        unsigned char *der = nullptr;
        int n = i2d_X509(x, &der);
        if (n > 0) {
            certs.push_back({CommonName(x).substr(0, kRootIdSize - 1), Base64(der, n)});
        }
        OPENSSL_free(der);
        X509_free(x);
    }
    return certs;
}

class RootsBundleTest : public qnt_test::DbTest {
  protected:
    static void SetUpTestSuite() { qnt::test::UseBuiltModules(); }
    void SetUp() override {
        DbTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(QNT_InitEnvironment(), 0);
    }
    void TearDown() override {
        QNT_ClearEnvironment();
        DbTest::TearDown();
    }
};

TEST_P(RootsBundleTest, EveryBundleCertificateIsListedAndCounted) {
    std::vector<Expected> bundle = ReadBundle();
    ASSERT_GT(bundle.size(), 100u) << "the CA bundle " << kBundle << " is missing or short";
    for (const Expected &c : bundle) {
        ASSERT_EQ(QNT_AddRootCert(c.pem.c_str()), QNT_OK) << c.uniqueId;
    }
    EXPECT_EQ(QNT_GetRootTotalNumber(), static_cast<int>(bundle.size()));

    std::vector<Expected> listed;
    DbHandle h{};
    ASSERT_EQ(QNT_InitialRootDataBase(&h), QNT_OK);
    for (;;) {
        char uniqueId[kRootIdSize], userName[20], email[50], status[5];
        std::vector<char> pem(QNT_STORE_PEM_SIZE);
        int rc = QNT_GetRootCertificateLists(&h, uniqueId, userName, email, status, pem.data());
        if (rc != QNT_OK) {
            EXPECT_EQ(rc, QNT_E_END_OF_LIST);
            break;
        }
        listed.push_back({uniqueId, pem.data()});
    }
    EXPECT_EQ(QNT_CloseRootDataBase(&h), QNT_OK);

    // The enumeration's PEM buffer holds 2047 characters; longer texts
    // (the larger RSA roots) arrive cut, the full text stays in the row.
    for (Expected &c : bundle) c.pem.resize(std::min<std::size_t>(c.pem.size(), QNT_STORE_PEM_SIZE - 1));
    std::sort(bundle.begin(), bundle.end());
    std::sort(listed.begin(), listed.end());
    EXPECT_TRUE(listed == bundle);
    for (std::size_t i = 0; i < std::min(listed.size(), bundle.size()); ++i) {
        if (!(listed[i] == bundle[i])) {
            ADD_FAILURE() << "first difference: listed \"" << listed[i].uniqueId
                          << "\", expected \"" << bundle[i].uniqueId << "\"";
            break;
        }
    }
}

QNT_INSTANTIATE_DB_TEST(RootsBundleTest);

}  // namespace
