// keygen.h - key pairs and PKCS#10 certificate requests.
//
// A request needs a new key pair of the home's key kind for new pairs
// (NewKeyAlgorithm, below): made by the crypto engine (a software key) or
// inside a key device. The engine encodes and signs the
// request; the private key, protected under the user's password, or a
// note of the device that holds it, is filed as the pending key of the
// request's envelope serial (store/tempkeys.h) until the certificate
// comes back (keys/request.h).
//
// The plain private key of a software pair never reaches a file: the
// engine signs the request with the pair it has just made and still holds
// in its context ("keypair.out"), and the library keeps its copy only in
// self-wiping memory while it protects it.
#ifndef QNT_KEYS_KEYGEN_H
#define QNT_KEYS_KEYGEN_H

#include <array>
#include <cstdint>
#include <string_view>

#include "asn1/key_kind.h"
#include "platform/status.h"
#include "qnt.h"

namespace qnt {

// Setting NewKeyAlgorithm of [Solvanta CertMgr] in the home's
// SolvantaQNTConfig.ini, and the environment variable that overrides it
// for one program run (`qnt req --key-kind`).
constexpr char kNewKeyAlgorithmKey[] = "NewKeyAlgorithm";
constexpr char kNewKeyAlgorithmEnv[] = "QNT_NEW_KEY_ALGORITHM";

// NewKeyKind is the kind of new pairs: QNT_NEW_KEY_ALGORITHM when set,
// else NewKeyAlgorithm of the home, else RSA-1024. A value that names no
// kind a home may ask for ("RSA-1024", "RSA-2048", "RSA-3072", "EC-P256",
// "EC-P384": asn1/key_kind.h) gives QNT_E_PARAM.
Result<const KeyKindInfo *> NewKeyKind();

// Longest protected key text filed for a software key: the largest kind,
// RSA-3072, gives a PKCS#8 key of at most 1800 bytes, 1864 once
// protected, 2488 characters of base64.
constexpr std::size_t kPendingKeyTextMax = 2560;

// Failures of the generators, with the numbers callers have always seen.
inline constexpr Status kStatusKeyPair = Status::Code(-1);     // no key pair, key text too long
inline constexpr Status kStatusProtect = Status::Code(-2);     // not protected, no device public key
inline constexpr Status kStatusEncodeReq = Status::Code(-3);   // request not encoded

// The sixteen subject texts of a request, in the engine's order
// (docs/engine.md: C, ST, L, O, CN, OU, e-mail, ...); null or empty texts
// are left out.
using SubjectTexts = std::array<const char *, 16>;

// SubjectOf lists the texts of a caller's subject record in order.
SubjectTexts SubjectOf(const QntRequestSubject &record);
// FixedSubject is the subject of the generator without a record: common
// name "pkcs10req", nothing else.
SubjectTexts FixedSubject();

// How the key's place was given.
enum class KeyPlace {
    kDeviceNumber,  // a device number d: StoreMedium d + 1 at port 1, slot 1
    kMedium,        // a StoreMedium code and port: the slot counts
};

// RequestOrder says what to generate.
struct RequestOrder {
    std::string_view envSn;
    KeyPlace place = KeyPlace::kDeviceNumber;
    std::uint32_t medium = 0;  // StoreMedium code (0 or 1: a software key)
    std::uint16_t port = 1;
    const char *password = nullptr;
    SubjectTexts subject{};
};

// GenerateRequest makes a key pair and its request into |request|
// (|*requestLength| holds its capacity on entry and the request's length
// on return) and files the pending key under the order's serial.
// The pair is of kind NewKeyKind().
// Returns Ok; QNT_E_DATABASE when the pending key could not be filed (the
// request is made all the same); kStatusKeyPair, kStatusProtect,
// kStatusEncodeReq (nothing filed); QNT_E_MEDIUM_IO when the device could
// not be prepared; QNT_E_LIBRARY_LOAD (library, engine binding or engine
// function missing, also an engine without Crypt_GenKeyPair asked for an
// EC pair); QNT_E_ALGORITHM (the device cannot make pairs of the kind);
// QNT_E_PARAM (a null argument, a key slot that names no container, a
// NewKeyAlgorithm that names no kind: nothing is touched). The engine is
// back in software operation on return.
Status GenerateRequest(const RequestOrder &order, unsigned char *request,
                       std::uint32_t *requestLength);

}  // namespace qnt

#endif  // QNT_KEYS_KEYGEN_H
