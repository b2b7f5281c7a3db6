// DER codec against real certificates: every certificate of the system's
// CA store is taken apart element by element with our decoders and put
// back together with our encoders, and must come out byte for byte the
// same. DER certificates use shortest-form lengths, which is what our
// encoders write. OpenSSL only reads the PEM files.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#define QNT_DER_QUALIFIED_NAMES
#include "asn1/der.h"
#include "support/der_bytes.h"

namespace {

namespace fs = std::filesystem;
using qnt_test::Buffer;
using qnt_test::Bytes;
using qnt_test::MakeList;


// Pairs one certificate's DER with the file it was read from; the file name only feeds
// SCOPED_TRACE, so a failing round trip names its source.
struct Cert {
    std::string file;
    Bytes der;
};

// ReadPemCerts appends the DER of every certificate in a PEM file.
void ReadPemCerts(const fs::path &path, std::set<Bytes> *seen,
                  std::vector<Cert> *out) {
    // BIO_new_file gives null for a file it cannot open, and the early return then skips that file
    // without failing; the unique_ptr releases the BIO on every exit from the function.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_file(path.c_str(), "r"), BIO_free);
    if (!bio) return;
    // PEM_read_bio_X509 returns null at the end of the file or at the first block it cannot parse,
    // so the loop takes certificates in file order and stops there.
    while (X509 *x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        std::unique_ptr<X509, decltype(&X509_free)> cert(x, X509_free);
        unsigned char *der = nullptr;
        // With der starting as null, i2d_X509 allocates the output itself; OPENSSL_free below
        // releases it on both paths, and on failure der is still null.
        int len = i2d_X509(cert.get(), &der);
        if (len > 0) {
            Bytes bytes(der, der + len);
            // The set keys on the DER bytes, so a certificate found in several files is tested
            // once, under the first file that held it.
            if (seen->insert(bytes).second) out->push_back({path.string(), bytes});
        }
        OPENSSL_free(der);
    }
}

// Reads the .pem files first and walks the .crt tree only when that found nothing; passing an
// error_code makes a missing directory give no entries instead of throwing.
std::vector<Cert> SystemCertificates() {
    std::vector<Cert> certs;
    std::set<Bytes> seen;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator("/etc/ssl/certs", ec)) {
        if (e.path().extension() == ".pem") ReadPemCerts(e.path(), &seen, &certs);
    }
    if (certs.empty()) {
        for (const auto &e : fs::recursive_directory_iterator("/usr/share/ca-certificates", ec)) {
            if (e.path().extension() == ".crt") ReadPemCerts(e.path(), &seen, &certs);
        }
    }
    return certs;
}

// Statistics of one walk, to show that each path was exercised.
struct Walk {
    // Counts each element that passed Rebuild's empty and depth checks, kept or re-encoded alike.
    std::size_t elements = 0;
    // SEQUENCE, SET and context-specific tags, counted before the dispatch whether or not they
    // rebuild.
    std::size_t constructed = 0;
    // Only primitives actually decoded and written again by our encoders; those copied through
    // unchanged are not counted.
    std::size_t primitivesReencoded = 0;
    // OCTET STRINGs whose content rebuilt as DER to the same bytes.
    std::size_t nestedInOctetStrings = 0;
};

// Declared ahead because Rebuild, RebuildList and RebuildSeries call one another.
bool Rebuild(const Bytes &element, int depth, Walk *walk, Bytes *out);


// RebuildList decodes a SEQUENCE or SET, rebuilds each element and
// encodes the rebuilt list.
template <typename Node>
bool RebuildList(const Bytes &element, int depth, Walk *walk, Bytes *out,
                 qnt::DerResult (*decode)(std::uint32_t, const unsigned char *, Node **),
                 qnt::DerResult (*encode)(const Node *, qnt::DATA_BUFFER *),
                 qnt::DerResult (*freeList)(Node *)) {
    // decode splits the container into a linked list holding a copy of each child element; each
    // child is rebuilt one level deeper and a fresh list of the results is encoded, which writes
    // the shortest-form header again.
    Node *list = nullptr;
    if (decode(static_cast<std::uint32_t>(element.size()), element.data(), &list) != 0) {
        return false;
    }
    std::vector<Bytes> rebuilt;
    bool ok = true;
    // Testing ok in the condition stops at the first child that fails; the rest are not visited.
    for (const Node *n = list; n != nullptr && ok; n = n->next) {
        Bytes child;
        ok = Rebuild(Bytes(n->element.data, n->element.data + n->element.length),
                     depth + 1, walk, &child);
        rebuilt.push_back(child);
    }
    // The decoded list is freed before the failure return so an early exit leaks nothing.
    freeList(list);
    if (!ok) return false;
    // The rebuilt children go in their original order, since the output must match byte for byte.
    Node *again = MakeList<Node>(rebuilt);
    Buffer enc;
    ok = encode(again, &enc.b) == 0;
    // The new list is freed whether or not encode succeeded; out is filled either way, but the
    // return value carries the failure.
    freeList(again);
    *out = enc.bytes();
    return ok;
}

// RebuildSeries rebuilds a run of complete elements (the content of a
// context-specific element), splitting it with the SEQUENCE decoder.
bool RebuildSeries(const Bytes &content, int depth, Walk *walk, Bytes *out) {
    // Context content is a run of complete elements with no header of its own. To reuse the
    // SEQUENCE decoder it is wrapped: the OCTET STRING encoder writes a shortest-form header, then
    // only the tag byte is swapped. For example, content 02 01 05 becomes 04 03 02 01 05 and then
    // 30 03 02 01 05.
    Buffer wrapped;
    if (qnt::encode_ASN1_OCTET_STRING(static_cast<std::uint32_t>(content.size()),
                                      content.data(), &wrapped.b) != 0) {
        return false;
    }
    wrapped.b.data[0] = QNT_DER_TAG_SEQUENCE;
    Bytes seq;
    if (!RebuildList<qnt::ASN1_SEQUENCE>(wrapped.bytes(), depth, walk, &seq,
                                         qnt::decode_ASN1_SEQUENCE,
                                         qnt::encode_ASN1_SEQUENCE,
                                         qnt::free_ASN1_SEQUENCE)) {
        return false;
    }
    // Drop the wrapper's header again: it has the same shortest form.
    std::size_t header = 1 + qnt::asn1_length_size(static_cast<std::uint32_t>(content.size()));
    *out = Bytes(seq.begin() + static_cast<std::ptrdiff_t>(header), seq.end());
    return true;
}

using PlainDecode = qnt::DerResult (*)(std::uint32_t, const unsigned char *, qnt::DATA_BUFFER *);
using PlainEncode = qnt::DerResult (*)(const qnt::DATA_BUFFER *, qnt::DATA_BUFFER *);

// Decodes to the bare content and encodes it again. Empty content is kept as the original element,
// because the encoders refuse length 0 with "data length equal zero".
bool RebuildPlain(const Bytes &element, PlainDecode decode, PlainEncode encode,
                  Walk *walk, Bytes *out) {
    Buffer content;
    if (decode(static_cast<std::uint32_t>(element.size()), element.data(), &content.b) != 0) {
        return false;
    }
    if (content.b.length == 0) {  // our encoders refuse empty contents
        *out = element;
        return true;
    }
    Buffer enc;
    if (encode(&content.b, &enc.b) != 0) return false;
    ++walk->primitivesReencoded;
    *out = enc.bytes();
    return true;
}

// The depth limit of 64 bounds the recursion on deeply nested input; an empty element cannot even
// supply a tag.
bool Rebuild(const Bytes &element, int depth, Walk *walk, Bytes *out) {
    if (element.empty() || depth > 64) return false;
    ++walk->elements;
    const std::uint8_t tag = element[0];
    const auto size = static_cast<std::uint32_t>(element.size());
    // The context test masks the top three bits (class and constructed flag), so every tag number
    // of that class matches here, not just one tag value.
    if (tag == QNT_DER_TAG_SEQUENCE || tag == QNT_DER_TAG_SET ||
        (tag & 0xE0) == QNT_DER_TAG_CONTEXT) {
        ++walk->constructed;
    }
    switch (tag) {
        case QNT_DER_TAG_SEQUENCE:
            return RebuildList<qnt::ASN1_SEQUENCE>(element, depth, walk, out,
                                                   qnt::decode_ASN1_SEQUENCE,
                                                   qnt::encode_ASN1_SEQUENCE,
                                                   qnt::free_ASN1_SEQUENCE);
        case QNT_DER_TAG_SET:
            return RebuildList<qnt::ASN1_SET>(element, depth, walk, out,
                                              qnt::decode_ASN1_SET,
                                              qnt::encode_ASN1_SET,
                                              qnt::free_ASN1_SET);
        case QNT_DER_TAG_INTEGER:
            // Our INTEGER is an unsigned magnitude; negative values (first
            // content byte 0x80 or above) cannot round-trip and stay as is.
            {
                // Finds the first content byte: a short-form length (below 0x80) gives a 2-byte
                // header, and 0x8n gives 2 + n, so 02 81 80 ... gives 3. A first content byte of
                // 0x80 or above is kept as is; the size check covers 02 00, which has no content
                // byte.
                std::size_t header = element.size() > 1 && element[1] >= 0x80
                                         ? 2 + (element[1] & 0x7F) : 2;
                if (header < element.size() && element[header] >= 0x80) {
                    *out = element;
                    return true;
                }
            }
            return RebuildPlain(element, qnt::decode_ASN1_INTEGER,
                                qnt::encode_ASN1_INTEGER_BUF, walk, out);
        case QNT_DER_TAG_PRINTABLE_STRING:
            return RebuildPlain(element, qnt::decode_ASN1_PRINTABLE_STRING,
                                qnt::encode_ASN1_PRINTABLE_STRING_BUF, walk, out);
        case QNT_DER_TAG_IA5_STRING:
            return RebuildPlain(element, qnt::decode_ASN1_IA5_STRING,
                                qnt::encode_ASN1_IA5_STRING_BUF, walk, out);
        case QNT_DER_TAG_T61_STRING:
            return RebuildPlain(element, qnt::decode_ASN1_T61_STRING,
                                qnt::encode_ASN1_T61_STRING_BUF, walk, out);
        case QNT_DER_TAG_UTC_TIME:
            return RebuildPlain(element, qnt::decode_ASN1_UTC_TIME,
                                qnt::encode_ASN1_UTC_TIME_BUF, walk, out);
        case QNT_DER_TAG_GENERALIZED_TIME:
            return RebuildPlain(element, qnt::decode_ASN1_GENERALIZED_TIME,
                                qnt::encode_ASN1_GENERALIZED_TIME_BUF, walk, out);
        // Both steps must succeed, but the OID is freed and the counter bumped on either outcome.
        case QNT_DER_TAG_OID: {
            qnt::ASN1_OID oid;
            qnt::ini_ASN1_OID(&oid);
            Buffer enc;
            bool ok = qnt::decode_ASN1_OID(size, element.data(), &oid) == 0 &&
                      qnt::encode_ASN1_OID_BUF(&oid, &enc.b) == 0;
            qnt::free_ASN1_OID(&oid);
            ++walk->primitivesReencoded;
            *out = enc.bytes();
            return ok;
        }
        // The encoder writes FF for any nonzero value, so a DER TRUE (FF) comes back the same.
        case QNT_DER_TAG_BOOLEAN: {
            unsigned char value = 0;
            Buffer enc;
            bool ok = qnt::decode_ASN1_BOOLEAN(size, element.data(), &value) == 0 &&
                      qnt::encode_ASN1_BOOLEAN(value, &enc.b) == 0;
            ++walk->primitivesReencoded;
            *out = enc.bytes();
            return ok;
        }
        case QNT_DER_TAG_BIT_STRING: {
            qnt::ASN1_BIT_STRING bits;
            qnt::ini_ASN1_BIT_STRING(&bits);
            if (qnt::decode_ASN1_BIT_STRING(size, element.data(), &bits) != 0) return false;
            Buffer enc;
            bool ok = true;
            // A bit string holding only the unused-bits byte (03 01 00) decodes to length 0, which
            // the encoder refuses, so it is copied through.
            if (bits.length == 0) {
                *out = element;
            } else {
                ok = qnt::encode_ASN1_BIT_STRING_BUF(&bits, &enc.b) == 0;
                ++walk->primitivesReencoded;
                *out = enc.bytes();
            }
            qnt::free_ASN1_BIT_STRING(&bits);
            return ok;
        }
        case QNT_DER_TAG_OCTET_STRING: {
            Buffer content;
            if (qnt::decode_ASN1_OCTET_STRING(size, element.data(), &content.b) != 0) {
                return false;
            }
            Bytes inner = content.bytes();
            // Extension values are DER inside an OCTET STRING: rebuild
            // them too when they parse as a SEQUENCE. Other contents
            // (key identifiers) are opaque and stay as they are.
            Bytes rebuilt;
            // The nested walk gets its own counters and is merged only when the inner rebuild
            // succeeds and equals the inner bytes. Opaque content that merely starts with 0x30
            // therefore neither fails the walk nor inflates the counts. The outer element is
            // always encoded from the original content, so this trial affects only the statistics.
            Walk nested;
            if (!inner.empty() && inner[0] == QNT_DER_TAG_SEQUENCE &&
                Rebuild(inner, depth + 1, &nested, &rebuilt) && rebuilt == inner) {
                walk->elements += nested.elements;
                walk->constructed += nested.constructed;
                walk->primitivesReencoded += nested.primitivesReencoded;
                ++walk->nestedInOctetStrings;
            }
            // The OCTET STRING encoder refuses length 0, so empty content is copied through.
            if (inner.empty()) {
                *out = element;
                return true;
            }
            Buffer enc;
            if (qnt::encode_ASN1_OCTET_STRING_BUF(&content.b, &enc.b) != 0) return false;
            *out = enc.bytes();
            return true;
        }
        default:
            break;
    }
    // Explicit tagging is assumed: the content is split as complete elements, rebuilt, and wrapped
    // again under the same tag number.
    if ((tag & 0xE0) == QNT_DER_TAG_CONTEXT) {
        Buffer content;
        unsigned char number = 0;
        if (qnt::decode_ASN1_CONTEXT(size, element.data(), &content.b, &number) != 0) {
            return false;
        }
        // Empty content is copied through, because RebuildSeries would hand it to the OCTET STRING
        // encoder, which refuses length 0.
        if (content.b.length == 0) {
            *out = element;
            return true;
        }
        Bytes inner;
        if (!RebuildSeries(content.bytes(), depth + 1, walk, &inner)) return false;
        Buffer enc;
        if (qnt::encode_ASN1_CONTEXT(static_cast<std::uint32_t>(inner.size()), inner.data(),
                                     number, &enc.b) != 0) {
            return false;
        }
        *out = enc.bytes();
        return true;
    }
    // Types the codec does not handle (UTF8String, NULL, implicit
    // primitive tags, ...) are kept as they are.
    *out = element;
    return true;
}

// Skips instead of failing on a machine with no CA store; the ASSERTs in the loop stop at the
// first certificate that fails, and SCOPED_TRACE names its file.
TEST(DerCertCorpus, EveryCaCertificateRoundTrips) {
    const std::vector<Cert> certs = SystemCertificates();
    if (certs.empty()) GTEST_SKIP() << "no CA certificates installed";
    Walk total;
    for (const Cert &cert : certs) {
        SCOPED_TRACE(cert.file);
        Walk walk;
        Bytes rebuilt;
        ASSERT_TRUE(Rebuild(cert.der, 0, &walk, &rebuilt));
        ASSERT_EQ(rebuilt, cert.der);
        // A certificate has at least its three top-level parts and the
        // TBSCertificate's six mandatory fields.
        EXPECT_GE(walk.elements, 10u);
        total.elements += walk.elements;
        total.constructed += walk.constructed;
        total.primitivesReencoded += walk.primitivesReencoded;
        total.nestedInOctetStrings += walk.nestedInOctetStrings;
    }
    // Each path of the walk ran.
    EXPECT_GT(total.constructed, certs.size() * 5);
    EXPECT_GT(total.primitivesReencoded, certs.size() * 5);
    EXPECT_GT(total.nestedInOctetStrings, certs.size());
    // Prints the totals to the test log so a run shows how much of the corpus was walked.
    std::printf("certificates %zu, elements %zu, nested extension values %zu\n",
                certs.size(), total.elements, total.nestedInOctetStrings);
}

}  // namespace
