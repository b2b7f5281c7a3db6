// ParsePrivateKey: every key form OpenSSL writes for the supported kinds,
// keys of other kinds, and a table of malformed inputs (cut, padded,
// non-DER, wrong versions, disagreeing curves).
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "asn1/private_key.h"
#define QNT_DER_QUALIFIED_NAMES
#include "support/der_bytes.h"

namespace {

using qnt::KeyForm;
using qnt::KeyKind;
using qnt::ParsePrivateKey;
using qnt_test::Bytes;
using qnt_test::Hex;

// Deleter that lets unique_ptr free an OpenSSL key.
struct PkeyFree {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// For RSA the variadic argument is read as a size_t, so the bit count is widened here; keygen
// failure gives a null Pkey, which the tests assert against.
Pkey NewRsa(unsigned bits) { return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{bits})); }
// Generates an EC key on the named curve, or null when OpenSSL does not know it.
Pkey NewEc(const char *curve) { return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve)); }
// For key types that take no extra parameter.
Pkey NewNamed(const char *type) { return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, type)); }

// Pkcs8 is the PrivateKeyInfo DER of |key|.
Bytes Pkcs8(EVP_PKEY *key) {
    // EVP_PKEY2PKCS8 may fail with null; n is then 0 and the result empty, which makes the parse
    // below fail.
    PKCS8_PRIV_KEY_INFO *p8 = EVP_PKEY2PKCS8(key);
    unsigned char *der = nullptr;
    // With der null, i2d allocates the buffer itself, and it must be freed with OPENSSL_free.
    const int n = p8 != nullptr ? i2d_PKCS8_PRIV_KEY_INFO(p8, &der) : 0;
    PKCS8_PRIV_KEY_INFO_free(p8);
    // A negative length from i2d is clamped to zero, so a failed encoding gives an empty vector
    // instead of a bad range.
    Bytes out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    return out;
}

// Traditional is the type-specific DER of |key|: PKCS#1 for RSA, SEC 1
// (with the curve named) for EC.
Bytes Traditional(EVP_PKEY *key) {
    unsigned char *der = nullptr;
    // i2d_PrivateKey writes the type-specific form, so the same key yields a second encoding to
    // test.
    const int n = i2d_PrivateKey(key, &der);
    Bytes out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    return out;
}

// Malformed means both a failed parse and the code QNT_E_FORMAT; status is read only after a
// failure.
void ExpectMalformed(const Bytes &der, const std::string &what) {
    const auto parsed = ParsePrivateKey(der.data(), der.size());
    EXPECT_FALSE(parsed.ok()) << what;
    if (!parsed.ok()) {
        EXPECT_EQ(parsed.status().code(), QNT_E_FORMAT) << what;
    }
}

// The supported kinds, generated fresh, in both forms the engine takes.
TEST(PrivateKey, TellsKindOfEveryGeneratedKey) {
    // Each row gives the expected kind, size in bits, curve name (empty for RSA) and the form the
    // traditional encoding should be reported as; the name the parser reports must equal the row's
    // name.
    const struct {
        const char *name;
        Pkey key;
        KeyKind kind;
        std::uint32_t bits;
        const char *curve;
        KeyForm traditional;
    } kCases[] = {
        {"RSA-1024", NewRsa(1024), KeyKind::kRsa, 1024, "", KeyForm::kPkcs1},
        {"RSA-2048", NewRsa(2048), KeyKind::kRsa, 2048, "", KeyForm::kPkcs1},
        {"RSA-3072", NewRsa(3072), KeyKind::kRsa, 3072, "", KeyForm::kPkcs1},
        {"EC-P256", NewEc("P-256"), KeyKind::kEc, 256, "P-256", KeyForm::kSec1},
        {"EC-P384", NewEc("P-384"), KeyKind::kEc, 384, "P-384", KeyForm::kSec1},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.key, nullptr);
        // The same key in two encodings: the parser must report which form it saw, and every other
        // field must match in both.
        const struct { Bytes der; KeyForm form; } kForms[] = {
            {Pkcs8(c.key.get()), KeyForm::kPkcs8},
            {Traditional(c.key.get()), c.traditional},
        };
        for (const auto &f : kForms) {
            const auto parsed = ParsePrivateKey(f.der.data(), f.der.size());
            ASSERT_TRUE(parsed.ok());
            EXPECT_EQ(parsed->kind, c.kind);
            EXPECT_EQ(parsed->form, f.form);
            EXPECT_EQ(parsed->bits, c.bits);
            EXPECT_EQ(parsed->curve, c.curve);
            EXPECT_EQ(parsed->name, c.name);
            // A key cut anywhere, or with anything after it, is no key.
            for (std::size_t cut = 0; cut < f.der.size(); ++cut)
                ExpectMalformed(Bytes(f.der.begin(), f.der.begin() + cut),
                                "cut at " + std::to_string(cut));
            // The complete key plus one trailing zero byte must also fail, so the parser requires
            // the outer element to end exactly at the input's end.
            Bytes padded = f.der;
            padded.push_back(0x00);
            ExpectMalformed(padded, "one byte after the key");
        }
    }
}

// Kinds the library does not use still parse, as "unsupported".
TEST(PrivateKey, OtherKindsParseAsUnsupported) {
    // Keys OpenSSL can make but the library does not use: they must parse without error, only
    // reported as unsupported.
    const struct { const char *what; Pkey key; } kCases[] = {
        {"EC-P521", NewEc("P-521")},
        {"secp256k1", NewEc("secp256k1")},
        {"Ed25519", NewNamed("ED25519")},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(c.key, nullptr);
        const Bytes der = Pkcs8(c.key.get());
        const auto parsed = ParsePrivateKey(der.data(), der.size());
        ASSERT_TRUE(parsed.ok());
        EXPECT_EQ(parsed->kind, KeyKind::kUnsupported);
        EXPECT_EQ(parsed->name, "unsupported");
        // An unsupported key reports zero bits, whatever its real size.
        EXPECT_EQ(parsed->bits, 0u);
    }
}

// Tlv is one element with a short-form length; Cat joins byte strings.
Bytes Tlv(std::uint8_t tag, const Bytes &content) {
    // The length byte is the content size cast to 8 bits, so it is a correct short-form length
    // only for content under 128 bytes; every hand-made piece here is.
    Bytes out = {tag, static_cast<std::uint8_t>(content.size())};
    out.insert(out.end(), content.begin(), content.end());
    return out;
}
// Joins the parts in order; Cat({}) is empty.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Pieces of the hand-made keys: small, so each case shows the one thing
// that is wrong. The RSA integers are tiny but well formed; the parser
// checks structure, not arithmetic.
const Bytes kVersion0 = Hex("02 01 00");
// kVersion0 and kVersion1 are one-byte INTEGERs; RSAPrivateKey and PKCS#8 take the first, SEC 1
// the second.
const Bytes kVersion1 = Hex("02 01 01");
// The leading zero byte keeps the INTEGER positive, since c5 has its top bit set; "RSA negative
// modulus" drops it.
const Bytes kModulus = Hex("02 02 00 c5");
// Seven small INTEGERs; with kModulus after the version they make the eight an RSAPrivateKey
// needs.
const Bytes kSevenIntegers = Hex("02 01 03 02 01 07 02 01 0b 02 01 0d 02 01 05 02 01 07 02 01 02");
const Bytes kRsaOid = Hex("06 09 2a 86 48 86 f7 0d 01 01 01");
const Bytes kEcOid = Hex("06 07 2a 86 48 ce 3d 02 01");
const Bytes kP256 = Hex("06 08 2a 86 48 ce 3d 03 01 07");
// A named curve other than those supported, used for disagreeing and unsupported curves.
const Bytes kBrainpool = Hex("06 09 2b 24 03 03 02 08 01 01 07");
const Bytes kPoint = Hex("03 03 00 04 01");

// An RSAPrivateKey: one SEQUENCE holding the version, then the INTEGERs as given.
Bytes Rsa(const Bytes &version, const Bytes &integers) {
    return Tlv(0x30, Cat({version, integers}));
}
const Bytes kRsa = Rsa(kVersion0, Cat({kModulus, kSevenIntegers}));
// A SEC 1 key: SEQUENCE of version, OCTET STRING with the private value, then |rest|, where the
// optional [0] curve and [1] public point go.
Bytes Sec1(const Bytes &version, const Bytes &value, const Bytes &rest) {
    return Tlv(0x30, Cat({version, Tlv(0x04, value), rest}));
}
// A PrivateKeyInfo: version, AlgorithmIdentifier SEQUENCE, OCTET STRING around the inner key, then
// |rest| for the optional [0] attributes and [1] public key.
Bytes Pkcs8Of(const Bytes &version, const Bytes &algorithm, const Bytes &inner,
              const Bytes &rest = {}) {
    return Tlv(0x30, Cat({version, Tlv(0x30, algorithm), Tlv(0x04, inner), rest}));
}

TEST(PrivateKey, HandMadeKeys) {
    const Bytes one = Hex("2a");
    // The [0] element naming the curve inside a SEC 1 key.
    const Bytes curve0 = Tlv(0xa0, kP256);
    // Valid cases mark what the parser accepts: a curve given only in the PKCS#8 algorithm, NULL
    // or absent RSA parameters, attributes, and a public key only with PKCS#8 version 1. Refused
    // cases include DER encoding errors (indefinite or non-minimal length, too many length bytes,
    // high tag numbers), wrong element counts, non-minimal or non-positive INTEGERs, trailing
    // elements, and disagreeing curves.
    const struct { bool ok; const char *what; Bytes der; } kCases[] = {
        {true, "minimal RSAPrivateKey", kRsa},
        {true, "minimal SEC 1 key", Sec1(kVersion1, one, curve0)},
        {true, "SEC 1 key with its public point",
         Sec1(kVersion1, one, Cat({curve0, Tlv(0xa1, kPoint)}))},
        {true, "PKCS#8 RSA with NULL parameters", Pkcs8Of(kVersion0, Cat({kRsaOid, Hex("05 00")}), kRsa)},
        {true, "PKCS#8 RSA without parameters", Pkcs8Of(kVersion0, kRsaOid, kRsa)},
        {true, "PKCS#8 version 1 with a public key",
         Pkcs8Of(kVersion1, kRsaOid, kRsa, Hex("81 03 00 04 01"))},
        {true, "PKCS#8 with attributes", Pkcs8Of(kVersion0, kRsaOid, kRsa, Hex("a0 00"))},
        {true, "PKCS#8 EC, curve only outside",
         Pkcs8Of(kVersion0, Cat({kEcOid, kP256}), Sec1(kVersion1, one, {}))},
        {true, "PKCS#8 EC, the same curve inside",
         Pkcs8Of(kVersion0, Cat({kEcOid, kP256}), Sec1(kVersion1, one, curve0))},
        {false, "empty input", {}},
        {false, "not a SEQUENCE", Hex("31 03 02 01 00")},
        {false, "empty SEQUENCE", Hex("30 00")},
        {false, "indefinite length", Cat({Hex("30 80"), kVersion0, Hex("00 00")})},
        {false, "long-form length under 128",
         Cat({Hex("30 81"), Bytes{static_cast<std::uint8_t>(kRsa.size() - 2)},
              Bytes(kRsa.begin() + 2, kRsa.end())})},
        {false, "length past the input", Cat({Hex("30 7f"), Bytes(kRsa.begin() + 2, kRsa.end())})},
        {false, "five length bytes", Hex("30 85 00 00 00 00 1b")},
        {false, "high tag number", Hex("1f 81 00 00")},
        {false, "RSA version 1 (multi-prime)", Rsa(kVersion1, Cat({kModulus, kSevenIntegers}))},
        {false, "RSA with seven INTEGERs",
         Rsa(kVersion0, Cat({kModulus, Bytes(kSevenIntegers.begin(), kSevenIntegers.end() - 3)}))},
        {false, "RSA with nine INTEGERs", Rsa(kVersion0, Cat({kModulus, kSevenIntegers, Hex("02 01 01")}))},
        {false, "RSA modulus with a superfluous zero byte",
         Rsa(kVersion0, Cat({Hex("02 03 00 00 c5"), kSevenIntegers}))},
        {false, "RSA version with a superfluous zero byte",
         Rsa(Hex("02 02 00 00"), Cat({kModulus, kSevenIntegers}))},
        {false, "RSA negative modulus", Rsa(kVersion0, Cat({Hex("02 01 c5"), kSevenIntegers}))},
        {false, "RSA zero modulus", Rsa(kVersion0, Cat({Hex("02 01 00"), kSevenIntegers}))},
        {false, "RSA empty INTEGER", Rsa(kVersion0, Cat({Hex("02 00"), kSevenIntegers}))},
        {false, "RSA element of another type", Rsa(kVersion0, Cat({Hex("04 02 00 c5"), kSevenIntegers}))},
        {false, "SEC 1 version 0", Sec1(kVersion0, one, curve0)},
        {false, "SEC 1 without a curve", Sec1(kVersion1, one, {})},
        {false, "SEC 1 empty private value", Sec1(kVersion1, {}, curve0)},
        {false, "SEC 1 private value longer than P-256's order", Sec1(kVersion1, Bytes(33, 1), curve0)},
        {false, "SEC 1 [1] without its BIT STRING", Sec1(kVersion1, one, Cat({curve0, Hex("a1 00")}))},
        {false, "SEC 1 curve [0] holding two elements",
         Sec1(kVersion1, one, Tlv(0xa0, Cat({kP256, Hex("05 00")})))},
        {false, "SEC 1 element after the public key",
         Sec1(kVersion1, one, Cat({curve0, Tlv(0xa1, kPoint), Hex("05 00")}))},
        {false, "PKCS#8 version 2", Pkcs8Of(Hex("02 01 02"), kRsaOid, kRsa)},
        {false, "PKCS#8 RSA with parameters other than NULL",
         Pkcs8Of(kVersion0, Cat({kRsaOid, Hex("02 00")}), kRsa)},
        {false, "PKCS#8 RSA holding a damaged RSAPrivateKey",
         Pkcs8Of(kVersion0, kRsaOid, Bytes(kRsa.begin(), kRsa.end() - 1))},
        {false, "PKCS#8 RSA with a byte after the inner key",
         Pkcs8Of(kVersion0, kRsaOid, Cat({kRsa, Hex("00")}))},
        {false, "PKCS#8 RSA holding an EC key",
         Pkcs8Of(kVersion0, kRsaOid, Sec1(kVersion1, one, curve0))},
        {false, "PKCS#8 EC without a curve", Pkcs8Of(kVersion0, kEcOid, Sec1(kVersion1, one, curve0))},
        {false, "PKCS#8 EC whose inner curve disagrees",
         Pkcs8Of(kVersion0, Cat({kEcOid, kP256}), Sec1(kVersion1, one, Tlv(0xa0, kBrainpool)))},
        {false, "PKCS#8 with an element after the optional ones",
         Pkcs8Of(kVersion0, kRsaOid, kRsa, Hex("05 00"))},
        {false, "PKCS#8 algorithm without an OID", Pkcs8Of(kVersion0, Hex("05 00"), kRsa)},
        {false, "version not followed by anything", Hex("30 03 02 01 00")},
        {false, "form element of another type", Hex("30 05 02 01 00 05 00")},
    };
    // Failures must carry QNT_E_FORMAT; successes need only parse.
    for (const auto &c : kCases) {
        if (!c.ok) {
            ExpectMalformed(c.der, c.what);
            continue;
        }
        EXPECT_TRUE(ParsePrivateKey(c.der.data(), c.der.size()).ok()) << c.what;
    }
    // A null pointer with length zero is refused like empty input; only the failure is checked,
    // not its code.
    EXPECT_FALSE(ParsePrivateKey(nullptr, 0).ok());
}

// An EC key on another named curve parses, as unsupported, in both forms.
TEST(PrivateKey, OtherCurveIsUnsupported) {
    // A well-formed key on the other curve is unsupported rather than malformed, standalone in SEC
    // 1 and inside PKCS#8 alike.
    const Bytes one = Hex("2a");
    const Bytes keys[] = {
        Sec1(kVersion1, one, Tlv(0xa0, kBrainpool)),
        Pkcs8Of(kVersion0, Cat({kEcOid, kBrainpool}), Sec1(kVersion1, one, {})),
    };
    for (const Bytes &der : keys) {
        const auto parsed = ParsePrivateKey(der.data(), der.size());
        ASSERT_TRUE(parsed.ok());
        EXPECT_EQ(parsed->kind, KeyKind::kUnsupported);
    }
}

// RSA bits count from the modulus's highest set bit, not its byte count.
TEST(PrivateKey, RsaBitsFromTheModulus) {
    // Bits count from the highest set bit of the modulus, leading zero bytes excluded: 00 c5 is 8
    // bits because c5 has its top bit set, 45 is 7, and 01 00 is 9.
    const struct { const char *modulus; std::uint32_t bits; } kCases[] = {
        {"02 02 00 c5", 8},
        {"02 01 45", 7},
        {"02 02 01 00", 9},
    };
    for (const auto &c : kCases) {
        // The modulus goes between version 0 and the usual seven INTEGERs, giving the same layout
        // as kRsa.
        const std::string hex = std::string("02 01 00 ") + c.modulus +
                                " 02 01 03 02 01 07 02 01 0b 02 01 0d 02 01 05 02 01 07 02 01 02";
        Bytes content = Hex(hex.c_str());
        // Short-form outer length, fine since the content stays under 128 bytes.
        Bytes der = {0x30, static_cast<std::uint8_t>(content.size())};
        der.insert(der.end(), content.begin(), content.end());
        const auto parsed = ParsePrivateKey(der.data(), der.size());
        ASSERT_TRUE(parsed.ok()) << c.modulus;
        EXPECT_EQ(parsed->bits, c.bits) << c.modulus;
        // The name is built from the counted bits, so a 9-bit modulus gives RSA-9.
        EXPECT_EQ(parsed->name, "RSA-" + std::to_string(c.bits));
    }
}

}  // namespace
