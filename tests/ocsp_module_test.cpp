// ocsp_module_test.cpp - the OCSP module (ocspforwin.so) on its own: the
// names it reads, the requests it writes (compared byte for byte with
// what `openssl ocsp` writes for the same certificate) and the responses
// it reads, signed by the authority itself or by a delegated responder.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/module.h"
#include "qnt/engine.h"
#include "qnt/ocsp.h"
#include "support/ocsp_responder.h"
#include "support/test_ca.h"

namespace {

using qnt::test::Bytes;
using qnt::test::OcspAnswer;
using qnt::test::OcspAuthority;
using qnt::test::OcspPlan;
using qnt::test::RunCommand;

// The module's functions, looked up once per test program.
struct Functions {
    // The module owns the loaded library, and the pointers below stay usable only while it is
    // loaded.
    qnt::Module module;
    GetissuerName_fn issuerName = nullptr;
    GetSubjectName_fn subjectName = nullptr;
    OCSPRequestEncode_fn encode = nullptr;
    OCSPResponseDecode_fn decode = nullptr;
    OCSPResponseDecodeEx_fn decodeEx = nullptr;
};

class OcspModule : public ::testing::Test {
  protected:
    // This runs once per suite. A failing ASSERT here only returns early, so SetUp re-checks every
    // pointer to make each test fail cleanly instead of calling through null.
    static void SetUpTestSuite() {
        qnt::test::UseBuiltModules();
        fn_ = new Functions;
        ASSERT_TRUE(fn_->module.Load(QNT_OCSP_MODULE));
        fn_->issuerName = fn_->module.Symbol<GetissuerName_fn>("GetissuerName");
        fn_->subjectName = fn_->module.Symbol<GetSubjectName_fn>("GetSubjectName");
        fn_->encode = fn_->module.Symbol<OCSPRequestEncode_fn>("OCSPRequestEncode");
        fn_->decode = fn_->module.Symbol<OCSPResponseDecode_fn>("OCSPResponseDecode");
        fn_->decodeEx = fn_->module.Symbol<OCSPResponseDecodeEx_fn>("OCSPResponseDecodeEx");
        // One authority, shared by every test, issues certificates and signs responses.
        authority_ = new OcspAuthority("OCSP module test CA");
    }
    // The authority is deleted first; deleting fn_ unloads the module last.
    static void TearDownTestSuite() {
        delete authority_;
        delete fn_;
    }
    void SetUp() override {
        ASSERT_NE(fn_->issuerName, nullptr);
        ASSERT_NE(fn_->subjectName, nullptr);
        ASSERT_NE(fn_->encode, nullptr);
        ASSERT_NE(fn_->decode, nullptr);
        ASSERT_NE(fn_->decodeEx, nullptr);
    }

    static Functions *fn_;
    static OcspAuthority *authority_;
};
Functions *OcspModule::fn_ = nullptr;
OcspAuthority *OcspModule::authority_ = nullptr;

// OpenSSL's view of a certificate, for the expected values.
struct X509Free {
    void operator()(X509 *x) const { X509_free(x); }
};
// d2i_X509 advances p past the parsed bytes; the result is null on bad DER.
std::unique_ptr<X509, X509Free> Parse(const Bytes &der) {
    const unsigned char *p = der.data();
    return std::unique_ptr<X509, X509Free>(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

Bytes NameDer(const X509_NAME *name) {
    unsigned char *der = nullptr;
    // With der null, i2d_X509_NAME allocates the output, which is copied and then freed with
    // OPENSSL_free.
    int n = i2d_X509_NAME(name, &der);
    Bytes out(der, der + n);
    OPENSSL_free(der);
    return out;
}

Bytes Sha1(const unsigned char *data, std::size_t size) {
    // SHA-1 digests are always 20 bytes, the length the requests below pass.
    Bytes out(20);
    EVP_Digest(data, size, out.data(), nullptr, EVP_sha1(), nullptr);
    return out;
}

// IssuerDigests gives the SHA-1 of the authority's name and key.
void IssuerDigests(const Bytes &caDer, Bytes *nameHash, Bytes *keyHash) {
    // These are the two digests an OCSP CertID carries for its issuer. The name hash covers the
    // DER subject name, and the key hash covers the public key bit string contents without its tag
    // and length.
    auto ca = Parse(caDer);
    Bytes name = NameDer(X509_get_subject_name(ca.get()));
    *nameHash = Sha1(name.data(), name.size());
    const ASN1_BIT_STRING *key = X509_get0_pubkey_bitstr(ca.get());
    *keyHash = Sha1(key->data, static_cast<std::size_t>(key->length));
}

TEST_F(OcspModule, NamesAreTheCertificatesDerNames) {
    // The certificate is issued with serial 0x0A1B and no extensions.
    Bytes user = authority_->Issue("0A1B", {});
    auto parsed = Parse(user);
    struct Case {
        const char *which;
        // Both module functions share this shape: a DER certificate with a 16-bit length, an
        // output area, and a length that holds the capacity on entry and the bytes written on
        // return.
        int (*read)(const unsigned char *, uint16_t, unsigned char *, uint32_t *);
        Bytes expected;
    };
    const Case cases[] = {
        {"issuer", fn_->issuerName, NameDer(X509_get_issuer_name(parsed.get()))},
        {"subject", fn_->subjectName, NameDer(X509_get_subject_name(parsed.get()))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.which);
        unsigned char name[QNT_OCSP_NAME_MAX];
        uint32_t length = sizeof name;
        ASSERT_EQ(c.read(user.data(), static_cast<uint16_t>(user.size()), name, &length), 0);
        EXPECT_EQ(Bytes(name, name + length), c.expected);
        // An area one byte short is refused and left untouched.
        unsigned char small[QNT_OCSP_NAME_MAX];
        std::memset(small, 0xEE, sizeof small);
        // The capacity is exactly one byte less than the name needs.
        uint32_t capacity = static_cast<uint32_t>(c.expected.size() - 1);
        EXPECT_NE(c.read(user.data(), static_cast<uint16_t>(user.size()), small, &capacity), 0);
        EXPECT_EQ(small[0], 0xEE);
        // A certificate cut short, or with bytes after it, does not read.
        uint32_t again = sizeof name;
        // Dropping the final byte leaves a truncated certificate; the 16-bit length also means
        // certificates over 65535 bytes cannot be passed at all.
        EXPECT_NE(c.read(user.data(), static_cast<uint16_t>(user.size() - 1), name, &again), 0);
        Bytes longer = user;
        longer.push_back(0);
        again = sizeof name;
        EXPECT_NE(c.read(longer.data(), static_cast<uint16_t>(longer.size()), name, &again), 0);
    }
}

TEST_F(OcspModule, RequestIsWhatOpensslOcspWritesForTheCertificate) {
    // -no_nonce is needed because a random nonce would make the openssl request differ from the
    // module's on every run.
    qnt::test::ScratchDir dir;
    authority_->WritePem(dir.path());
    Bytes nameHash, keyHash;
    IssuerDigests(authority_->Cert(), &nameHash, &keyHash);
    // Serial bytes with a leading zero byte and a high first byte.
    struct Case {
        const char *serialHex;   // as the certificate is issued
        // The text form drops leading zero digits, so "0A1B" becomes "A1B". To match openssl, the
        // module must restore the padding byte. For "80" it must add a 0x00 byte so the DER
        // INTEGER stays positive.
        const char *serialText;  // as the library passes it
    };
    const Case cases[] = {
        {"0A1B", "A1B"}, {"80", "80"}, {"01020304050607080910", "1020304050607080910"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.serialHex);
        Bytes user = authority_->Issue(c.serialHex, {});
        // The DER file is converted to PEM because openssl ocsp reads PEM certificates here.
        std::string userPem = dir.Write("user.der", user);
        RunCommand("openssl x509 -inform DER -in " + qnt::test::ShellQuote(userPem) + " -out " +
                   qnt::test::ShellQuote(dir.path() + "/user.pem"));
        // status starts at -1 so a command that never reports a status fails the ASSERT.
        int status = -1;
        RunCommand("openssl ocsp -no_nonce -issuer " +
                       qnt::test::ShellQuote(dir.path() + "/ca.pem") + " -cert " +
                       qnt::test::ShellQuote(dir.path() + "/user.pem") + " -reqout " +
                       qnt::test::ShellQuote(dir.path() + "/req.der"),
                   &status);
        ASSERT_EQ(status, 0);
        unsigned char request[QNT_OCSP_MESSAGE_MAX];
        uint32_t length = sizeof request;
        ASSERT_EQ(
            fn_->encode(c.serialText, nameHash.data(), 20, keyHash.data(), 20, request, &length),
            0);
        EXPECT_EQ(Bytes(request, request + length), dir.Read("req.der"));
    }
}

TEST_F(OcspModule, RequestRefusesBadInput) {
    // The digest contents do not matter here; only the serial, the lengths and the capacity are
    // varied.
    Bytes hash(20, 1);
    unsigned char request[QNT_OCSP_MESSAGE_MAX];
    struct Case {
        const char *what;
        const char *serial;
        uint32_t hashLength;
        uint32_t capacity;
    };
    const Case cases[] = {
        {"a serial that is not hexadecimal", "12G4", 20, sizeof request},
        {"a digest of another length", "1234", 19, sizeof request},
        {"an area too small", "1234", 20, 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t length = c.capacity;
        EXPECT_NE(fn_->encode(c.serial, hash.data(), c.hashLength, hash.data(), c.hashLength,
                              request, &length),
                  0);
    }
    uint32_t length = sizeof request;
    // A null serial is refused like the malformed ones.
    EXPECT_NE(fn_->encode(nullptr, hash.data(), 20, hash.data(), 20, request, &length), 0);
}

// Decoded is one response as OCSPResponseDecodeEx reads it.
struct Decoded {
    // rc stays -1 unless decodeEx runs and sets it.
    int rc = -1;
    QntOcspResponseInfo info{};
    Bytes tbs, signature, responder;
};

Decoded DecodeEx(OCSPResponseDecodeEx_fn decodeEx, const Bytes &response) {
    Decoded d;
    // Each area is sized to its capacity, and each length is passed in and read back. Each vector
    // is then trimmed to the length reported, so an output the module does not fill ends up empty.
    d.tbs.resize(65536);
    d.signature.resize(QNT_OCSP_SIGNATURE_MAX);
    d.responder.resize(QNT_OCSP_RESPONDER_CERT_MAX);
    uint32_t tbsLength = static_cast<uint32_t>(d.tbs.size());
    uint32_t signatureLength = static_cast<uint32_t>(d.signature.size());
    uint32_t responderLength = static_cast<uint32_t>(d.responder.size());
    d.rc = decodeEx(response.data(), static_cast<uint32_t>(response.size()), &d.info, d.tbs.data(),
                    &tbsLength, d.signature.data(), &signatureLength, d.responder.data(),
                    &responderLength);
    d.tbs.resize(tbsLength);
    d.signature.resize(signatureLength);
    d.responder.resize(responderLength);
    return d;
}

// SignedBy tells whether |signature| over |tbs| verifies with SHA-256
// under the key of DER certificate |cert|.
bool SignedBy(const Bytes &cert, const Bytes &tbs, const Bytes &signature) {
    auto x509 = Parse(cert);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    // EVP_DigestVerify checks the signature in one shot; any setup or verify failure returns
    // false.
    bool ok =
        EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, X509_get0_pubkey(x509.get())) ==
            1 &&
        EVP_DigestVerify(ctx, signature.data(), signature.size(), tbs.data(), tbs.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// RequestFor encodes a request for |serialText| under the authority.
Bytes RequestFor(OCSPRequestEncode_fn encode, const Bytes &ca, const char *serialText) {
    Bytes nameHash, keyHash;
    IssuerDigests(ca, &nameHash, &keyHash);
    Bytes request(QNT_OCSP_MESSAGE_MAX);
    uint32_t length = static_cast<uint32_t>(request.size());
    // The encode return is not checked; the request is trimmed to the length reported.
    encode(serialText, nameHash.data(), 20, keyHash.data(), 20, request.data(), &length);
    request.resize(length);
    return request;
}

TEST_F(OcspModule, ResponsesDecodeWithStatusTimesIdentifierAndSignedBytes) {
    Bytes request = RequestFor(fn_->encode, authority_->Cert(), "A1B");
    Bytes nameHash, keyHash;
    IssuerDigests(authority_->Cert(), &nameHash, &keyHash);
    struct Case {
        const char *what;
        OcspAnswer answer;
        int certStatus;
        const char *serial;
    };
    const Case cases[] = {
        {"good", OcspAnswer::kGood, QNT_OCSP_CERT_GOOD, "A1B"},
        {"revoked", OcspAnswer::kRevoked, QNT_OCSP_CERT_REVOKED, "A1B"},
        {"unknown", OcspAnswer::kUnknown, 2, "A1B"},
        {"another certificate", OcspAnswer::kWrongId, QNT_OCSP_CERT_GOOD, "7A7A7A"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        OcspPlan plan;
        plan.answer = c.answer;
        Decoded d = DecodeEx(fn_->decodeEx, authority_->Respond(request, plan));
        ASSERT_EQ(d.rc, 0);
        EXPECT_EQ(d.info.responseStatus, QNT_OCSP_RESPONSE_SUCCESSFUL);
        EXPECT_EQ(d.info.certStatus, c.certStatus);
        EXPECT_EQ(d.info.singleCount, 1u);
        EXPECT_EQ(d.info.signatureAlgorithm, QNT_ALG_SHA256);
        EXPECT_EQ(d.info.idDigest, QNT_ALG_SHA1_ID);
        EXPECT_STREQ(d.info.idSerial, c.serial);
        EXPECT_EQ(Bytes(d.info.idNameHash, d.info.idNameHash + d.info.idNameHashLen), nameHash);
        EXPECT_EQ(Bytes(d.info.idKeyHash, d.info.idKeyHash + d.info.idKeyHashLen), keyHash);
        // Every time is a 14-character text. revocationTime stays empty and revocationReason stays
        // -1 unless the answer is revoked.
        EXPECT_EQ(std::strlen(d.info.thisUpdate), 14u);
        EXPECT_EQ(std::strlen(d.info.nextUpdate), 14u);
        EXPECT_EQ(std::strlen(d.info.producedAt), 14u);
        EXPECT_EQ(std::strlen(d.info.revocationTime), c.answer == OcspAnswer::kRevoked ? 14u : 0u);
        EXPECT_EQ(d.info.revocationReason,
                  c.answer == OcspAnswer::kRevoked ? OCSP_REVOKED_STATUS_KEYCOMPROMISE : -1);
        EXPECT_TRUE(SignedBy(authority_->Cert(), d.tbs, d.signature));
        // The authority signs its own responses, so no responder certificate is handed back.
        EXPECT_TRUE(d.responder.empty());
    }
}

TEST_F(OcspModule, DelegatedResponderCertificateIsHandedOut) {
    Bytes request = RequestFor(fn_->encode, authority_->Cert(), "A1B");
    OcspPlan plan;
    // A delegated signer puts its own certificate in the response, and decodeEx must return it
    // byte for byte.
    plan.signer = authority_->Delegate(true);
    Decoded d = DecodeEx(fn_->decodeEx, authority_->Respond(request, plan));
    ASSERT_EQ(d.rc, 0);
    Bytes responder = qnt::test::SignerCertDer(*plan.signer);
    EXPECT_EQ(d.responder, responder);
    EXPECT_TRUE(SignedBy(responder, d.tbs, d.signature));
    // The signature must verify under the responder's key and fail under the authority's, proving
    // which key signed.
    EXPECT_FALSE(SignedBy(authority_->Cert(), d.tbs, d.signature));
}

TEST_F(OcspModule, PlainDecodeFillsItsOutputsAndSkipsNullOnes) {
    Bytes request = RequestFor(fn_->encode, authority_->Cert(), "A1B");
    OcspPlan plan;
    plan.answer = OcspAnswer::kRevoked;
    // With no next update in the response, decode writes an empty string over the "x" placed in
    // nextUpdate.
    plan.withNext = false;
    Bytes response = authority_->Respond(request, plan);
    int32_t responseStatus = -1, certStatus = -1, reason = 0;
    char thisUpdate[QNT_OCSP_TIME_SIZE], nextUpdate[QNT_OCSP_TIME_SIZE] = "x";
    unsigned char tbs[QNT_OCSP_MESSAGE_MAX], signature[QNT_OCSP_SIGNATURE_MAX];
    uint32_t tbsLength = sizeof tbs, signatureLength = sizeof signature;
    uint16_t algorithm = 0;
    // Two outputs are passed as null; decode must skip them and still fill the rest.
    ASSERT_EQ(fn_->decode(response.data(), static_cast<uint32_t>(response.size()), &responseStatus,
                          &certStatus, nullptr, thisUpdate, nextUpdate, nullptr, &reason, tbs,
                          &tbsLength, signature, &signatureLength, &algorithm),
              0);
    // A successful response status is 0.
    EXPECT_EQ(responseStatus, 0);
    EXPECT_EQ(certStatus, QNT_OCSP_CERT_REVOKED);
    EXPECT_EQ(reason, OCSP_REVOKED_STATUS_KEYCOMPROMISE);
    EXPECT_EQ(std::strlen(thisUpdate), 14u);
    EXPECT_STREQ(nextUpdate, "");
    EXPECT_EQ(algorithm, QNT_ALG_SHA256);
    EXPECT_TRUE(SignedBy(authority_->Cert(), Bytes(tbs, tbs + tbsLength),
                         Bytes(signature, signature + signatureLength)));
}

TEST_F(OcspModule, UnsuccessfulStatusAndBrokenResponses) {
    OcspPlan plan;
    plan.answer = OcspAnswer::kUnsuccessful;
    // An unsuccessful status is still a decoded answer, so rc is 0. Such a response carries no
    // signed bytes, so tbs comes back empty.
    Decoded unsuccessful = DecodeEx(fn_->decodeEx, authority_->Respond({}, plan));
    ASSERT_EQ(unsuccessful.rc, 0);
    EXPECT_EQ(unsuccessful.info.responseStatus, OCSP_RESPONSE_STATUS_TRYLATER);
    EXPECT_TRUE(unsuccessful.tbs.empty());

    Bytes good = authority_->Respond(RequestFor(fn_->encode, authority_->Cert(), "A1B"), {});
    Bytes cut(good.begin(), good.end() - 1);
    Bytes trailing = good;
    trailing.push_back(0);
    // The cases are a response truncated by one byte, one with a trailing byte, an empty SEQUENCE,
    // and forty 'A' bytes; each must be rejected.
    const Bytes broken[] = {cut, trailing, Bytes{0x30, 0x00}, Bytes(40, 0x41)};
    for (const Bytes &b : broken) EXPECT_NE(DecodeEx(fn_->decodeEx, b).rc, 0);

    // Signed bytes that do not fit the caller's area are refused.
    QntOcspResponseInfo info;
    // Sixteen bytes cannot hold the signed part of a real response, so decodeEx must fail. The
    // responder outputs are null here.
    unsigned char tbs[16], signature[QNT_OCSP_SIGNATURE_MAX];
    uint32_t tbsLength = sizeof tbs, signatureLength = sizeof signature;
    EXPECT_NE(fn_->decodeEx(good.data(), static_cast<uint32_t>(good.size()), &info, tbs, &tbsLength,
                            signature, &signatureLength, nullptr, nullptr),
              0);
}

}  // namespace
