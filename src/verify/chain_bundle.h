// chain_bundle.h - reading certificate bundles: a PKCS#7 ContentInfo whose
// SignedData carries only certificates, the root first and the direct
// issuer of a user's certificate last.
//
// Only the certificates field is read: the content type, version, digest
// algorithms and signer infos are not checked. Each failure writes one
// diagnostic to the standard error stream, "ERR AT FILE :<source>,LINE :<n>"
// without a line end, the form the tools that read this stream expect.
#ifndef QNT_VERIFY_CHAIN_BUNDLE_H
#define QNT_VERIFY_CHAIN_BUNDLE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/status.h"

namespace qnt {

using BundleBytes = std::vector<unsigned char>;

// Results of the bundle reader, small codes of its own:
//   kBundleNotSequence  out of memory, or the bundle or its certificates
//                       field is not a SEQUENCE of elements
//   kBundleNoContent    the ContentInfo has no content element
//   kBundleNoCerts      the SignedData cannot be read or has no
//                       certificates field
//   kBundleTooMany      kBundleCertLimit certificates or more
//   kBundleNoIndex      (P7cCertAt) the index is beyond the last certificate
inline constexpr Status kBundleNotSequence = Status::Code(-4);
inline constexpr Status kBundleNoContent = Status::Code(-2);
inline constexpr Status kBundleNoCerts = Status::Code(1);
inline constexpr Status kBundleTooMany = Status::Code(-1);
inline constexpr Status kBundleNoIndex = Status::Code(-2);

// A bundle holds fewer than this many certificates.
constexpr int kBundleCertLimit = 200;

// BundleCertificates splits the DER bundle |der| (|length| bytes) into its
// certificates, in bundle order; each is one whole DER element. Results as
// above.
Result<std::vector<BundleBytes>> BundleCertificates(const unsigned char *der, std::size_t length);

// P7cCertCount sets |*count| to the number of certificates of the bundle.
Status P7cCertCount(const unsigned char *der, std::size_t length, int *count);

// P7cCertAt copies certificate |index| (from 1) of the bundle to |*cert|.
// A certificate longer than 65535 bytes cannot be handed on and reads as
// kBundleNotSequence.
Status P7cCertAt(const unsigned char *der, std::size_t length, int index, BundleBytes *cert);

// BundleFromText takes the bytes of a bundle as they were stored: DER as
// it is, or base64 text (line breaks and blanks between the characters
// allowed) decoded to DER. Empty when neither.
BundleBytes BundleFromText(const std::string &bytes);

}  // namespace qnt

#endif  // QNT_VERIFY_CHAIN_BUNDLE_H
