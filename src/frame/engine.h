// engine.h - the engine operations: every cryptographic step of the library.
//
// Each operation is one call into the crypto engine module (loaded by
// QNT_InitEnvironment, frame/session.h) wrapped in the session protocol:
//
//   1. Re-bind. Operations that use the user's private key ("device"
//      operations: sign, envelope, random, session key, session-key
//      decrypt) re-bind with Device().onCardDevice and CardPassword();
//      the others re-bind with device 0, which does nothing. When the
//      device number is not 0 the engine context is re-opened bound to
//      that key device for this one operation. A failed re-bind gives
//      QNT_E_LIBRARY_LOAD at once.
//   2. Look the engine function(s) up by name; a missing one gives
//      QNT_E_LIBRARY_LOAD.
//   3. Call, passing the capacity of each output buffer in its length
//      argument (qnt/engine.h) and checking the length that comes back.
//   4. Release: when a device binding is pending (onCardDevice not 0),
//      the device context is closed, a keyless one opened and
//      onCardDevice set to 0. The release runs on success and on every
//      failure after the re-bind, with three exceptions that return at
//      once without it: the digest when its function is missing or fails,
//      the certificate decode when its function is missing or fails, and
//      the certificate item reader on all its failures. The release's own
//      result is never passed on.
//
// So a device key serves exactly one operation after it was selected;
// the next operation uses LoadedPrivateKey() unless the device is
// selected again.
//
// Results travel as Status (platform/status.h) carrying the result code
// named below.
//
// Lengths: outputs are written, and their lengths set, only on success.
// Every operation takes the capacity of its output buffer explicitly and
// never writes past it. Engine failure codes are not passed on: each
// operation reports the result code named in its contract, read through
// EngineResult, and a missing engine function reads as QNT_E_LIBRARY_LOAD
// through EngineFound. Without a loaded engine every operation fails with
// QNT_E_LIBRARY_LOAD; after QNT_ClearEnvironment the operations that need
// the context fail in the engine (QNT_E_ENGINE and the like).
//
// Null pointers where data is needed give QNT_E_PARAM before anything
// else (a data pointer may be null when its length is 0).
#ifndef QNT_FRAME_ENGINE_H
#define QNT_FRAME_ENGINE_H

#include <cstdint>
#include <type_traits>

#include "qnt/engine.h"
#include "frame/session.h"
#include "platform/status.h"
#include "qnt.h"

namespace qnt {

// The engine's item reader writes into a work buffer of this size
// (the item's bytes and their terminating zero).
constexpr std::uint32_t kCertItemWorkSize = QNT_ENGINE_ITEM_MAX;
// Highest item code of the engine's item reader.
constexpr std::uint16_t kCertItemMax = 21;
// Item code of the public key (subjectPublicKey contents).
constexpr std::uint16_t kCertItemPublicKey = 20;

// The engine failure most operations report.
inline constexpr Status kStatusEngine = Status::Code(QNT_E_ENGINE);
// An engine context that cannot be opened or closed.
inline constexpr Status kStatusEnvInit = Status::Code(QNT_E_ENV_INIT);
// The item reader's answer for an item code above kCertItemMax.
inline constexpr Status kStatusItemCode = Status::Code(-2);

// EngineResult reads the result |engineRc| of an engine call: 0 is Ok,
// any other value is |onFailure|. The engine's own failure codes say what
// went wrong inside the module; the library's callers get the code the
// operation's contract names instead.
Status EngineResult(int engineRc, Status onFailure);

// EngineFound is Ok when every engine function looked up is present and
// QNT_E_LIBRARY_LOAD when one is missing (also when no engine is loaded).
template <typename... Fn>
Status EngineFound(Fn... functions) {
                   return ((functions != nullptr) && ...) ? Status::Ok() : kStatusLibrary;
}

// EngineSymbol looks |name| up in the loaded engine, remembering what it
// found: the engine is never unloaded, and an operation looks up its
// functions on every call. Null when the engine is not loaded or lacks
// the function (a miss is not remembered).
void *EngineSymbol(const char *name);

// EngineFunction looks engine function |name| up in the loaded engine:
// a pointer of the qnt/engine.h type T, or null when the engine is not
// loaded or lacks the function.
template <typename T>
T EngineFunction(const char *name) {
    static_assert(std::is_pointer_v<T> && std::is_function_v<std::remove_pointer_t<T>>,
                  "EngineFunction needs a function pointer type");
    return reinterpret_cast<T>(EngineSymbol(name));
}

// EngineSessionOpen loads the engine module once (it stays loaded for
// the life of the process), resets the device selection and opens the
// keyless engine context; a context already open is closed first.
// Returns Ok, QNT_E_LIBRARY_LOAD when the module or
// Crypt_InitEnvironmentEx is missing, QNT_E_ENV_INIT when the context
// cannot be opened.
Status EngineSessionOpen();

// EngineSessionClose closes the engine context. Ok also when the engine
// was never loaded or the context is already closed (closing context 0
// succeeds in the engine); QNT_E_LIBRARY_LOAD when
// Crypt_ClearEnvironment is missing, QNT_E_ENV_CLEAR when the engine
// refuses.
Status EngineSessionClose();

// EngineForCall keeps the caller's engine context when one is open, and
// otherwise opens one for the call (loading the engine) and closes it
// when it goes away.
class EngineForCall {
  public:
    EngineForCall() = default;
    ~EngineForCall();
    EngineForCall(const EngineForCall &) = delete;
    EngineForCall &operator=(const EngineForCall &) = delete;

    // Open: Ok, or the failure of opening the engine session.
    Status Open();

  private:
    bool opened_ = false;
};

// EngineRebind binds the engine context to key device |device| with
// |password| (null: empty text), the port, reader and key slot of
// Device(). Device 0: nothing happens, 0. Otherwise a new context is
// opened with Crypt_InitEnvironmentEx; the previous one is closed only
// once the new one is open, so a failure leaves the session as it was.
// Returns Ok, QNT_E_LIBRARY_LOAD when the engine lacks
// Crypt_InitEnvironmentEx or Crypt_ClearEnvironment, QNT_E_ENV_INIT when
// the context cannot be opened.
Status EngineRebind(std::uint32_t device, const char *password);

// EngineRelease ends a pending device binding: when
// Device().onCardDevice is not 0 the context is closed, a keyless one
// opened (device 0, empty password, port/reader/slot 0) and onCardDevice
// set to 0. Returns Ok (also when nothing was bound), QNT_E_LIBRARY_LOAD
// when a function is missing, QNT_E_ENV_INIT when closing or opening
// fails; in both failure cases onCardDevice is left as it was.
Status EngineRelease();

// EngineSign signs |length| bytes at |data| with digest |algorithm|
// (1-7): with the device key ("keypair.db1" and CardPassword) when a
// device is selected, else with LoadedPrivateKey(). The signature goes
// to |signature| (|capacity| bytes) and its length to |*signatureLength|.
// Device operation. Returns Ok, QNT_E_LIBRARY_LOAD, QNT_E_ENGINE.
Status EngineSign(const unsigned char *data, std::uint32_t length, std::uint16_t algorithm,
                  unsigned char *signature, std::uint32_t capacity,
                  std::uint32_t *signatureLength);

// EngineSignWithKey signs |length| bytes at |data| with digest
// |algorithm| (1-7) using the DER private key |key| (|keyLength| bytes)
// itself: neither LoadedPrivateKey() nor a selected device is used. This
// is the trial signature that proves a key just opened belongs to a
// certificate before it is kept anywhere. The signature goes to
// |signature| (|capacity| bytes) and its length to |*signatureLength|.
// Re-binds with device 0. Returns Ok, QNT_E_LIBRARY_LOAD, QNT_E_ENGINE
// (also when the signature does not fit |capacity|).
Status EngineSignWithKey(const unsigned char *data, std::uint32_t length, std::uint16_t algorithm,
                         const unsigned char *key, std::uint32_t keyLength,
                         unsigned char *signature, std::uint32_t capacity,
                         std::uint32_t *signatureLength);

// EngineDigest computes digest |algorithm| (1-7) of |length| bytes at
// |data| into |digest| (|capacity| bytes; QNT_DIGEST_MAX always
// suffices). Returns Ok; QNT_E_ALGORITHM for algorithm 0 or above 7,
// before the engine is touched; QNT_E_LIBRARY_LOAD or QNT_E_ENGINE, both
// without the release.
Status EngineDigest(const unsigned char *data, std::uint32_t length, std::uint16_t algorithm,
                    unsigned char *digest, std::uint32_t capacity, std::uint32_t *digestLength);

// EngineVerify checks |signature| over |data| with digest |algorithm|
// against the public key (item 20) of the DER certificate |cert|.
// Returns Ok when valid, QNT_E_BAD_SIGNATURE when not, QNT_E_FORMAT when
// the key cannot be taken from the certificate, QNT_E_LIBRARY_LOAD.
Status EngineVerify(const unsigned char *data, std::uint32_t length, std::uint16_t algorithm,
                    const unsigned char *signature, std::uint32_t signatureLength,
                    const unsigned char *cert, std::uint16_t certLength);

// EngineEnvelope, mode 1: enciphers |input| for the public key of the DER
// certificate |cert| into a CMS EnvelopedData; mode 2: opens such an
// envelope with the device key when a device is selected, else with
// LoadedPrivateKey() (|cert| is not read). Output to |output| (|capacity|
// bytes; mode 1 needs inputLength + QNT_ENVELOPE_OVERHEAD, mode 2
// inputLength). Device operation: the device binding is released also
// for a bad mode. Returns Ok, QNT_E_ALGORITHM for another mode,
// QNT_E_FORMAT when the certificate's key cannot be taken,
// QNT_E_LIBRARY_LOAD (Crypt_Enc_Data, Crypt_Dec_Data and
// Crypt_Dec_Data_By_Prikey must all be present), QNT_E_ENGINE.
Status EngineEnvelope(std::uint16_t mode, const unsigned char *input, std::uint32_t inputLength,
                      unsigned char *output, std::uint32_t capacity, std::uint32_t *outputLength,
                      const unsigned char *cert, std::uint16_t certLength);

// EngineDecodeCert zeroes |*record| and fills it from the DER certificate
// |cert| with Crypt_Decode_Cert (field layout in qnt.h). Returns Ok;
// QNT_E_LIBRARY_LOAD when the function is missing and QNT_E_FORMAT when
// the decode fails (the record is then all zero), both without the
// release. CertRecordFromDer (cert_record.h) gives the same record and
// results without calling the engine; QNT_GetCertInfo and
// QNT_GetCertDetails use it.
Status EngineDecodeCert(const unsigned char *cert, std::uint16_t certLength, CertRecord *record);

// EngineCertItem reads item |item| (0-21, docs/engine.md) of the DER
// certificate |cert| through a kCertItemWorkSize work buffer and copies
// its bytes and a terminating zero to |out| (|capacity| bytes; the
// length without the zero goes to |*outLength|). Returns Ok;
// kStatusItemCode (-2) for an item above 21, before the engine is
// touched; QNT_E_NO_MEMORY when the work buffer cannot be had;
// QNT_E_LIBRARY_LOAD; QNT_E_FORMAT when the engine fails or the item does
// not fit |capacity|. No release on any failure.
Status EngineCertItem(const unsigned char *cert, std::uint16_t certLength, std::uint16_t item,
                      unsigned char *out, std::uint32_t capacity, std::uint16_t *outLength);

// PemEncode writes |der| as one line of base64 and a terminating zero to
// |pem| (|capacity| bytes: 4 * ceil(derLength / 3) + 1 needed); the
// length without the zero goes to |*pemLength|. No engine involved.
// Returns Ok or QNT_E_FORMAT (also when the text does not fit).
Status PemEncode(const unsigned char *der, std::uint32_t derLength, char *pem,
                 std::uint32_t capacity, std::uint32_t *pemLength);

// PemDecode turns one-line base64 (no line breaks, length a multiple of
// 4) into DER in |der| (|capacity| bytes). No engine involved. Returns Ok
// or QNT_E_FORMAT: bad text, or DER longer than |capacity|. A text of
// length 0 gives 0 bytes.
Status PemDecode(const char *pem, std::uint32_t pemLength, unsigned char *der,
                 std::uint32_t capacity, std::uint32_t *derLength);

// EngineRandom fills |length| bytes at |buffer| with random bytes.
// Device operation. Returns Ok, QNT_E_LIBRARY_LOAD, QNT_E_ENGINE.
Status EngineRandom(unsigned char *buffer, std::uint32_t length);

// EngineEncrypt protects |input| under the QNT_SYMMETRIC_KEY_SIZE bytes
// at |key| (Crypt_Enc_Data_S; output inputLength + QNT_CIPHER_OVERHEAD
// bytes at most). EngineDecrypt undoes it (output at most inputLength
// bytes); a wrong key or changed input fails. Both return Ok,
// QNT_E_LIBRARY_LOAD, QNT_E_ENGINE.
Status EngineEncrypt(const unsigned char *input, std::uint32_t inputLength, unsigned char *output,
                     std::uint32_t capacity, std::uint32_t *outputLength,
                     const unsigned char *key);
Status EngineDecrypt(const unsigned char *input, std::uint32_t inputLength, unsigned char *output,
                     std::uint32_t capacity, std::uint32_t *outputLength,
                     const unsigned char *key);

// EngineSessionKey takes the content-encryption key out of the CMS
// envelope |env| with the device key (when a device is selected) or
// LoadedPrivateKey(): key bytes to |key| (|keyCapacity| bytes), the
// content cipher's name, zero-terminated, to |cipherName|
// (|cipherNameSize| bytes). Device operation; both engine functions must
// be present. Returns Ok, QNT_E_LIBRARY_LOAD, QNT_E_ENGINE.
Status EngineSessionKey(const unsigned char *env, std::uint32_t envLength, unsigned char *key,
                        std::uint32_t keyCapacity, std::uint32_t *keyLength, char *cipherName,
                        std::uint32_t cipherNameSize);

// EngineSessionDecrypt opens the content of envelope |env| with a
// session key from EngineSessionKey into |output| (|capacity| bytes).
// Device operation. Returns Ok, QNT_E_LIBRARY_LOAD, QNT_E_ENGINE.
Status EngineSessionDecrypt(const unsigned char *env, std::uint32_t envLength,
                            unsigned char *output, std::uint32_t capacity,
                            std::uint32_t *outputLength, const unsigned char *key,
                            std::uint32_t keyLength);

// PemToDer turns one-line base64 into DER with the engine's
// PEM2DER_data_format: the text is re-cut into lines of 64 characters,
// each followed by CR LF, with the remainder (possibly empty) last and
// without a line end. |der| holds |capacity| bytes; |*derLength| gets the
// DER length. Returns Ok; QNT_E_PARAM for a null pointer; QNT_E_FORMAT
// when the text could decode to more than |capacity| bytes (the engine is
// then not called), the work area cannot be had or the conversion fails;
// QNT_E_LIBRARY_LOAD when the engine lacks the function (after the
// release).
Status PemToDer(const char *text, std::uint32_t textLength, unsigned char *der,
                std::uint32_t capacity, std::uint32_t *derLength);

}  // namespace qnt

#endif  // QNT_FRAME_ENGINE_H
