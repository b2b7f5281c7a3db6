// chain_bundle.cpp - splitting certificate bundles (contract in
// chain_bundle.h).
//
//   ContentInfo ::= SEQUENCE { contentType OID, content [0] EXPLICIT ANY }
//   SignedData  ::= SEQUENCE { version, digestAlgorithms SET,
//                              encapContentInfo SEQUENCE,
//                              certificates [0] IMPLICIT SET OF Certificate,
//                              ... }
//
// The [0] elements are read with the SEQUENCE splitter after their tag
// byte is rewritten to 0x30 on a copy, so one splitter reads every level.
#include "verify/chain_bundle.h"

#include <cstdio>
#include <memory>

#include "asn1/base64.h"
#include "asn1/der.h"

namespace qnt {

namespace {

// Source name of the diagnostics, as the readers of the error stream know it.
constexpr char kDiagnosticSource[] = "RID_EzezODE\\Certp\\GetP7C";

constexpr unsigned char kContextZero = 0xA0;
constexpr unsigned char kSequenceTag = 0x30;

// Fail writes the diagnostic of a failure at source line |line| and
// passes |status| on.
Status Fail(Status status, int line) {
    std::fprintf(stderr, "ERR AT FILE :%s,LINE :%d", kDiagnosticSource, line);
    return status;
}

struct ListDeleter {
    void operator()(ASN1_SEQUENCE *list) const { free_ASN1_SEQUENCE(list); }
};
using ElementList = std::unique_ptr<ASN1_SEQUENCE, ListDeleter>;

// Split splits the SEQUENCE |data| into its elements; false when it does
// not read as one.
bool Split(const unsigned char *data, std::size_t length, ElementList *out) {
    if (length > UINT32_MAX) return false;
    ASN1_SEQUENCE *list = nullptr;
    if (decode_ASN1_SEQUENCE(static_cast<std::uint32_t>(length), data, &list) != QNT_DER_OK)
        return false;
    out->reset(list);
    return true;
}

// SplitAsSequence splits an element whose tag is |tag| (a context tag) as
// if it were a SEQUENCE, on a copy with the tag byte rewritten.
bool SplitAsSequence(const DATA_BUFFER &element, unsigned char tag, ElementList *out) {
    if (element.length == 0 || element.data[0] != tag) return false;
    BundleBytes copy(element.data, element.data + element.length);
    copy[0] = kSequenceTag;
    return Split(copy.data(), copy.size(), out);
}

// Nth is element |n| (from 0) of |list|, or null.
const ASN1_SEQUENCE *Nth(const ASN1_SEQUENCE *list, int n) {
    for (; list != nullptr && n > 0; --n) list = list->next;
    return list;
}

// CertificatesField reads the certificates field of the bundle into
// |*field| (its elements).
Status CertificatesField(const unsigned char *der, std::size_t length, ElementList *field) {
    ElementList info;
    if (der == nullptr || !Split(der, length, &info)) return Fail(kBundleNotSequence, __LINE__);
    const ASN1_SEQUENCE *content = Nth(info.get(), 1);
    if (content == nullptr) return Fail(kBundleNoContent, __LINE__);
    ElementList wrapper, signedData;
    if (!SplitAsSequence(content->element, kContextZero, &wrapper) || wrapper == nullptr ||
        !Split(wrapper->element.data, wrapper->element.length, &signedData)) {
        return Fail(kBundleNoCerts, __LINE__);
    }
    const ASN1_SEQUENCE *certs = Nth(signedData.get(), 3);
    if (certs == nullptr || certs->element.length == 0 || certs->element.data[0] != kContextZero)
        return Fail(kBundleNoCerts, __LINE__);
    if (!SplitAsSequence(certs->element, kContextZero, field))
        return Fail(kBundleNotSequence, __LINE__);
    return Status::Ok();
}

// Whitespace tells the characters a stored base64 text may carry between
// its characters.
bool Whitespace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

Result<std::vector<BundleBytes>> BundleCertificates(const unsigned char *der, std::size_t length) {
    ElementList field;
    QNT_RETURN_IF_ERROR(CertificatesField(der, length, &field));
    std::vector<BundleBytes> certs;
    for (const ASN1_SEQUENCE *node = field.get(); node != nullptr; node = node->next) {
        if (static_cast<int>(certs.size()) + 1 >= kBundleCertLimit)
            return Fail(kBundleTooMany, __LINE__);
        certs.emplace_back(node->element.data, node->element.data + node->element.length);
    }
    return certs;
}

Status P7cCertCount(const unsigned char *der, std::size_t length, int *count) {
    QNT_ASSIGN_OR_RETURN(const std::vector<BundleBytes> certs, BundleCertificates(der, length));
    *count = static_cast<int>(certs.size());
    return Status::Ok();
}

Status P7cCertAt(const unsigned char *der, std::size_t length, int index, BundleBytes *cert) {
    QNT_ASSIGN_OR_RETURN(std::vector<BundleBytes> certs, BundleCertificates(der, length));
    if (index < 1 || static_cast<std::size_t>(index) > certs.size())
        return Fail(kBundleNoIndex, __LINE__);
    BundleBytes &picked = certs[static_cast<std::size_t>(index) - 1];
    if (picked.size() > UINT16_MAX) return Fail(kBundleNotSequence, __LINE__);
    *cert = std::move(picked);
    return Status::Ok();
}

BundleBytes BundleFromText(const std::string &bytes) {
    if (bytes.empty()) return {};
    if (static_cast<unsigned char>(bytes[0]) == kSequenceTag)
        return BundleBytes(bytes.begin(), bytes.end());
    if (bytes.size() > UINT32_MAX / 2) return {};
    BundleBytes der(3 * (bytes.size() / 4 + 1));
    unsigned int count = 0;
    if (bytes.find('-') != std::string::npos) {
        // Armoured ("-----BEGIN PKCS7-----" lines around the text).
        if (base64_decode(bytes.data(), static_cast<unsigned int>(bytes.size()), der.data(),
                          &count) != QNT_BASE64_OK)
            return {};
    } else {
        std::string text;
        for (char c : bytes) {
            if (!Whitespace(c)) text += c;
        }
        if (pem_text_decode(der.data(), &count, text.data(),
                            static_cast<unsigned int>(text.size())) != QNT_PEM_TEXT_OK)
            return {};
    }
    der.resize(count);
    return der;
}

}  // namespace qnt
