// testengine.cpp - a recording stand-in for the crypto engine.
//
// It exports every engine function with the qnt/engine.h prototype, does
// no cryptography, and writes one line per call into a log that the
// session tests read back (TestEngine_Log). Unlike the real engine it lets
// a context be bound to any device, so the on-card paths of the library
// can be followed before a device layer exists. Any function can be told
// to fail (TestEngine_Fail).
//
// Log lines:
//   Crypt_InitEnvironmentEx -> ctx=H device=D password=P port=N reader=R slot=S flag=F
//   Crypt_ClearEnvironment ctx=H
//   <function> ctx=H device=D [details]   (D: the device H is bound to, "?"
//                                         when H is not an open context)
//   <function> [details]                  (functions without a context)
// Key arguments appear as "key=keypair.db1 password=P" for a named key
// pair and "key=<hex>" for key bytes.
//
// Outputs are fixed patterns that honour the capacity-in/length-out
// convention: signatures "card-sig" / "key-sig", digests 16 bytes of the
// algorithm number, envelopes and symmetric results copy their input,
// random bytes 0x5A, item N the text "item<N>", PEM2DER the bytes "DER".
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "qnt/engine.h"

// Engine and control functions get C linkage and default visibility, so a test can find each one
// by its plain name.
#define TE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Holds what Crypt_InitEnvironmentEx was given for one context. Head reads back only device; a
// null password is stored as "(null)".
struct Binding {
    int device;
    std::string password;
    std::uint16_t port;
    std::uint16_t reader;
    std::uint32_t slot;
};

// Open contexts by handle. An entry lasts from a successful Crypt_InitEnvironmentEx until
// Crypt_ClearEnvironment erases it, and TestEngine_Reset leaves it in place.
std::map<CryptCtx, Binding> g_contexts;
// Handles start at 1 and only grow. So 0, which Crypt_ClearEnvironment writes back, never names a
// context, and a cleared handle is never given out again.
CryptCtx g_next_handle = 1;
// One entry per call in call order, including calls that were told to fail or that named a closed
// context.
std::vector<std::string> g_log;
// Names set by TestEngine_Fail, compared with the exact name each function passes to Record.
std::set<std::string> g_failing;

// Writes two upper-case digits per byte, high nibble first: bytes 0x0A 0xFF give "0AFF". A null
// pointer gives an empty string whatever n is.
std::string Hex(const unsigned char *p, std::uint32_t n) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (std::uint32_t i = 0; p != nullptr && i < n; ++i) {
        out += kHex[p[i] >> 4];
        out += kHex[p[i] & 15];
    }
    return out;
}

// Keeps a null text visible in the log. A null name given to TestEngine_Fail becomes this text,
// which no function records under.
std::string Text(const char *s) { return s != nullptr ? s : "(null)"; }

// Escapes CR and LF so a PEM text stays on one log line.
std::string Escaped(const char *s, std::uint32_t n) {
    std::string out;
    // A null s ends the loop at once, so the result is empty.
    for (std::uint32_t i = 0; s != nullptr && i < n; ++i) {
        if (s[i] == '\r') out += "\\r";
        else if (s[i] == '\n') out += "\\n";
        else out += s[i];
    }
    return out;
}

// "name ctx=H device=D" for a context-taking call.
std::string Head(const char *name, CryptCtx ctx) {
    // An unknown or already cleared handle still produces a line with device=?, which shows the
    // call reached the engine with a dead context.
    auto it = g_contexts.find(ctx);
    return std::string(name) + " ctx=" + std::to_string(ctx) + " device=" +
           (it == g_contexts.end() ? std::string("?") : std::to_string(it->second.device));
}

// Calls check this only after Record, so a closed context still leaves its log line before the
// call fails.
bool Open(CryptCtx ctx) { return g_contexts.count(ctx) != 0; }

// Records |line| and tells whether |name| was told to fail.
bool Record(const char *name, const std::string &line) {
    // The line is stored before the failure check, so a call that is told to fail still shows in
    // the log.
    g_log.push_back(line);
    return g_failing.count(name) != 0;
}

// Writes |data| to |out| when it fits the capacity in |*len|.
int Put(const void *data, std::uint32_t n, unsigned char *out, std::uint32_t *len) {
    // On any refusal *len is left as it was, so it still holds the caller's capacity rather than
    // the size needed. A null out fails even when n is 0.
    if (out == nullptr || len == nullptr || n > *len) return 1;
    if (n != 0) std::memcpy(out, data, n);
    *len = n;
    return 0;
}

// Writes the text without its terminating zero: "card-sig" puts 8 bytes and needs a capacity of at
// least 8.
int PutText(const char *text, unsigned char *out, std::uint32_t *len) {
    return Put(text, static_cast<std::uint32_t>(std::strlen(text)), out, len);
}

// DecodeBase64 decodes standard base64, skipping line breaks; false for
// any other character or a length that is not a multiple of 4.
bool DecodeBase64(const char *raw, std::uint32_t rawLen, std::string *out) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string kept;
    for (std::uint32_t i = 0; i < rawLen; ++i) {
        // CR and LF are removed wherever they occur, before the length check, so a PEM body broken
        // into lines counts only its base64 characters.
        if (raw[i] != '\r' && raw[i] != '\n') kept.push_back(raw[i]);
    }
    const char *text = kept.data();
    const std::uint32_t n = static_cast<std::uint32_t>(kept.size());
    // Four characters make three bytes, so 6 characters left after removing breaks are refused.
    if (n % 4 != 0) return false;
    // out is cleared only after the length check, so a refused length leaves it untouched, while a
    // bad character found later leaves a partial result in it.
    out->clear();
    for (std::uint32_t i = 0; i < n; i += 4) {
        std::uint32_t group = 0;
        int pad = 0;
        for (std::uint32_t j = 0; j < 4; ++j) {
            const char c = text[i + j];
            std::size_t v = 0;
            // '=' is accepted only in the third or fourth place of the final group, and it
            // contributes zero bits.
            if (c == '=' && i + 4 == n && j >= 2) {
                ++pad;
            } else if (pad != 0 || (v = alphabet.find(c)) == std::string::npos) {
                return false;
            }
            // Four 6-bit values fill 24 bits. "TWFu" gives 19, 22, 5, 46, so group is 0x4D616E,
            // which is the bytes 'M', 'a', 'n'.
            group = (group << 6) | static_cast<std::uint32_t>(v);
        }
        // One pad drops the last byte and two pads drop the last two: "TQ==" makes group 0x4D0000
        // and yields only 'M'.
        out->push_back(static_cast<char>(group >> 16));
        if (pad < 2) out->push_back(static_cast<char>((group >> 8) & 0xFF));
        if (pad < 1) out->push_back(static_cast<char>(group & 0xFF));
    }
    return true;
}

}  // namespace

// ---- control functions for the tests ----

// Copies the log, one line per call separated by '\n', zero-terminated
// and cut to |size|; returns the full length without the terminator.
TE_EXPORT int TestEngine_Log(char *out, std::uint32_t size) {
    std::string all;
    for (const std::string &line : g_log) all += line + "\n";
    // With a null out or a size of 0, only the length comes back, so a test can ask for it first
    // and then allocate that length plus one.
    if (out != nullptr && size != 0) {
        // At most size - 1 bytes are copied, to leave room for the zero. Lines "a" and "bc" form
        // "a\nbc\n"; size 4 gives "a\nb", and the return value is 5.
        std::size_t n = all.size() < size - 1 ? all.size() : size - 1;
        std::memcpy(out, all.data(), n);
        out[n] = '\0';
    }
    return static_cast<int>(all.size());
}

// Empties the log and forgets every failure instruction.
TE_EXPORT void TestEngine_Reset(void) {
    // Open contexts and the handle counter are kept, so handles keep rising across resets.
    g_log.clear();
    g_failing.clear();
}

// Makes engine function |name| fail (result 1) until TestEngine_Reset.
TE_EXPORT void TestEngine_Fail(const char *name) { g_failing.insert(Text(name)); }

// Number of contexts open now.
TE_EXPORT int TestEngine_OpenContexts(void) { return static_cast<int>(g_contexts.size()); }

// ---- environment ----

TE_EXPORT int Crypt_InitEnvironmentEx(CryptCtx *ctx, int device, const char *password,
                                      std::uint16_t port, std::uint16_t reader,
                                      std::uint32_t slot, int flag) {
    // A null ctx returns before anything is logged.
    if (ctx == nullptr) return 1;
    // The handle is read here but advanced only on success, so the log line of a failed call names
    // the handle that the next successful call will receive.
    CryptCtx handle = g_next_handle;
    if (Record("Crypt_InitEnvironmentEx",
               std::string("Crypt_InitEnvironmentEx -> ctx=") + std::to_string(handle) +
                   " device=" + std::to_string(device) + " password=" + Text(password) +
                   " port=" + std::to_string(port) + " reader=" + std::to_string(reader) +
                   " slot=" + std::to_string(slot) + " flag=" + std::to_string(flag)))
        return 1;
    ++g_next_handle;
    g_contexts[handle] = Binding{device, Text(password), port, reader, slot};
    *ctx = handle;
    return 0;
}

TE_EXPORT int Crypt_InitEnvironment(CryptCtx *ctx, int flag) {
    // Binds device 0 with an empty password and port, reader and slot 0. The call is logged, and
    // checked for failure, under the name Crypt_InitEnvironmentEx, so
    // TestEngine_Fail("Crypt_InitEnvironment") has no effect.
    return Crypt_InitEnvironmentEx(ctx, 0, "", 0, 0, 0, flag);
}

TE_EXPORT int Crypt_ClearEnvironment(CryptCtx *ctx) {
    if (ctx == nullptr) return 1;
    // The line is logged whether or not the handle is open. A failure instruction returns here and
    // leaves the context open.
    if (Record("Crypt_ClearEnvironment", "Crypt_ClearEnvironment ctx=" + std::to_string(*ctx)))
        return 1;
    // An unknown handle fails and leaves *ctx unchanged; only a real close sets it to 0.
    if (g_contexts.erase(*ctx) == 0) return 1;
    *ctx = 0;
    return 0;
}

// ---- digests, signatures ----

TE_EXPORT int Crypt_Gen_Hash(std::uint16_t alg, const unsigned char *, std::uint32_t len,
                             unsigned char *out, std::uint32_t *outLen) {
    // The input bytes are never read; only their length is logged.
    if (Record("Crypt_Gen_Hash", "Crypt_Gen_Hash alg=" + std::to_string(alg) +
                                     " len=" + std::to_string(len)))
        return 1;
    // Each of the 16 bytes is the low 8 bits of the algorithm number: alg 259 gives sixteen 0x03
    // bytes.
    std::vector<unsigned char> digest(16, static_cast<unsigned char>(alg));
    return Put(digest.data(), 16, out, outLen);
}

TE_EXPORT int Crypt_Gen_Signature(CryptCtx ctx, std::uint16_t alg, const char *keyPair,
                                  const char *password, const unsigned char *, std::uint32_t,
                                  unsigned char *sig, std::uint32_t *sigLen) {
    // The failure instruction is checked before the open-context test; either way the line is
    // already logged.
    if (Record("Crypt_Gen_Signature", Head("Crypt_Gen_Signature", ctx) +
                                          " alg=" + std::to_string(alg) + " key=" +
                                          Text(keyPair) + " password=" + Text(password)) ||
        !Open(ctx))
        return 1;
    // Gives the same output for any key, algorithm and data.
    return PutText("card-sig", sig, sigLen);
}

TE_EXPORT int Crypt_Gen_Signature_By_Prikey(CryptCtx ctx, std::uint16_t alg,
                                            const unsigned char *key, std::uint32_t keyLen,
                                            const unsigned char *, std::uint32_t,
                                            unsigned char *sig, std::uint32_t *sigLen) {
    // The key bytes are logged in hex, so a test can check exactly which bytes the library passed.
    if (Record("Crypt_Gen_Signature_By_Prikey",
               Head("Crypt_Gen_Signature_By_Prikey", ctx) + " alg=" + std::to_string(alg) +
                   " key=" + Hex(key, keyLen)) ||
        !Open(ctx))
        return 1;
    return PutText("key-sig", sig, sigLen);
}

TE_EXPORT int Crypt_Ver_Signature(CryptCtx ctx, std::uint16_t alg, const unsigned char *pub,
                                  std::uint32_t pubLen, const unsigned char *data,
                                  std::uint32_t len, const unsigned char *sig,
                                  std::uint32_t sigLen) {
    // Only the public key is logged; the data and signature are compared below.
    if (Record("Crypt_Ver_Signature", Head("Crypt_Ver_Signature", ctx) + " alg=" +
                                          std::to_string(alg) + " pub=" + Hex(pub, pubLen)) ||
        !Open(ctx))
        return 1;
    // Valid when the signature repeats the data.
    return sigLen == len && (len == 0 || std::memcmp(sig, data, len) == 0) ? 0 : 1;
}

// ---- envelopes ----

TE_EXPORT int Crypt_Enc_Data(CryptCtx ctx, const unsigned char *in, std::uint32_t inLen,
                             unsigned char *out, std::uint32_t *outLen,
                             const unsigned char *pub, std::uint32_t pubLen) {
    // The input is copied through unchanged, so decrypting this output with Crypt_Dec_Data gives
    // back the same bytes.
    if (Record("Crypt_Enc_Data", Head("Crypt_Enc_Data", ctx) + " pub=" + Hex(pub, pubLen)) ||
        !Open(ctx))
        return 1;
    return Put(in, inLen, out, outLen);
}

TE_EXPORT int Crypt_Dec_Data(CryptCtx ctx, const unsigned char *in, std::uint32_t inLen,
                             unsigned char *out, std::uint32_t *outLen, const char *keyPair,
                             const char *password) {
    if (Record("Crypt_Dec_Data", Head("Crypt_Dec_Data", ctx) + " key=" + Text(keyPair) +
                                     " password=" + Text(password)) ||
        !Open(ctx))
        return 1;
    return Put(in, inLen, out, outLen);
}

TE_EXPORT int Crypt_Dec_Data_By_Prikey(CryptCtx ctx, const unsigned char *in,
                                       std::uint32_t inLen, unsigned char *out,
                                       std::uint32_t *outLen, const unsigned char *key,
                                       std::uint32_t keyLen) {
    if (Record("Crypt_Dec_Data_By_Prikey",
               Head("Crypt_Dec_Data_By_Prikey", ctx) + " key=" + Hex(key, keyLen)) ||
        !Open(ctx))
        return 1;
    return Put(in, inLen, out, outLen);
}

namespace {

// Session key: the first bytes of the envelope; cipher name "TEST-CIPHER".
int SessionKey(std::uint32_t keyCapacity, const unsigned char *env, std::uint32_t envLen,
               unsigned char *key, std::uint32_t *keyLen, char *cipherName,
               std::uint32_t cipherNameSize) {
    // *keyLen must come in equal to keyCapacity, and the cipher name buffer must have a size;
    // otherwise the call fails before writing anything.
    if (keyLen == nullptr || *keyLen != keyCapacity || cipherName == nullptr ||
        cipherNameSize == 0)
        return 1;
    // At most keyCapacity bytes of the envelope become the key: a 40-byte envelope with capacity
    // 32 gives its first 32 bytes, and a 10-byte envelope gives all 10.
    std::uint32_t n = envLen < keyCapacity ? envLen : keyCapacity;
    // Put sets *keyLen to the number of bytes copied, so it can come back smaller than
    // keyCapacity.
    if (Put(env, n, key, keyLen) != 0) return 1;
    // snprintf cuts the name to cipherNameSize - 1 characters and always terminates it.
    std::snprintf(cipherName, cipherNameSize, "%s", "TEST-CIPHER");
    return 0;
}

}  // namespace

TE_EXPORT int Crypt_GetSessionKeyFromEnv(CryptCtx ctx, std::uint32_t keyCapacity,
                                         const unsigned char *env, std::uint32_t envLen,
                                         unsigned char *key, std::uint32_t *keyLen,
                                         char *cipherName, std::uint32_t cipherNameSize,
                                         const char *keyPair, const char *password) {
    if (Record("Crypt_GetSessionKeyFromEnv",
               Head("Crypt_GetSessionKeyFromEnv", ctx) + " cap=" + std::to_string(keyCapacity) +
                   " key=" + Text(keyPair) + " password=" + Text(password)) ||
        !Open(ctx))
        return 1;
    return SessionKey(keyCapacity, env, envLen, key, keyLen, cipherName, cipherNameSize);
}

TE_EXPORT int Crypt_GetSessionKeyFromEnv_By_Prikey(CryptCtx ctx, std::uint32_t keyCapacity,
                                                   const unsigned char *env,
                                                   std::uint32_t envLen, unsigned char *key,
                                                   std::uint32_t *keyLen, char *cipherName,
                                                   std::uint32_t cipherNameSize,
                                                   const unsigned char *priv,
                                                   std::uint32_t privLen) {
    if (Record("Crypt_GetSessionKeyFromEnv_By_Prikey",
               Head("Crypt_GetSessionKeyFromEnv_By_Prikey", ctx) +
                   " cap=" + std::to_string(keyCapacity) + " key=" + Hex(priv, privLen)) ||
        !Open(ctx))
        return 1;
    return SessionKey(keyCapacity, env, envLen, key, keyLen, cipherName, cipherNameSize);
}

TE_EXPORT int Crypt_Dec_Data_S_Ex(CryptCtx ctx, std::uint32_t outCapacity,
                                  const unsigned char *key, std::uint32_t keyLen,
                                  const unsigned char *env, std::uint32_t envLen,
                                  unsigned char *out, std::uint32_t *outLen) {
    // As with the session key, *outLen must come in equal to outCapacity. The whole envelope is
    // then copied, and Put fails if it is longer than that capacity.
    if (Record("Crypt_Dec_Data_S_Ex", Head("Crypt_Dec_Data_S_Ex", ctx) +
                                          " cap=" + std::to_string(outCapacity) +
                                          " key=" + Hex(key, keyLen)) ||
        !Open(ctx) || outLen == nullptr || *outLen != outCapacity)
        return 1;
    return Put(env, envLen, out, outLen);
}

// ---- symmetric protection ----

TE_EXPORT int Crypt_Enc_Data_S(const unsigned char *in, std::uint32_t inLen, unsigned char *out,
                               std::uint32_t *outLen, const unsigned char *key) {
    // The key is logged as QNT_ENGINE_SYMMETRIC_KEY_SIZE bytes; a null key is logged as empty. The
    // data is copied through.
    if (Record("Crypt_Enc_Data_S",
               "Crypt_Enc_Data_S key=" + Hex(key, QNT_ENGINE_SYMMETRIC_KEY_SIZE)))
        return 1;
    return Put(in, inLen, out, outLen);
}

TE_EXPORT int Crypt_Dec_Data_S(const unsigned char *in, std::uint32_t inLen, unsigned char *out,
                               std::uint32_t *outLen, const unsigned char *key) {
    if (Record("Crypt_Dec_Data_S",
               "Crypt_Dec_Data_S key=" + Hex(key, QNT_ENGINE_SYMMETRIC_KEY_SIZE)))
        return 1;
    return Put(in, inLen, out, outLen);
}

// ---- random ----

TE_EXPORT int Crypt_Gen_RandomBytes(CryptCtx ctx, unsigned char *out, std::uint32_t len) {
    if (Record("Crypt_Gen_RandomBytes",
               Head("Crypt_Gen_RandomBytes", ctx) + " len=" + std::to_string(len)) ||
        !Open(ctx))
        return 1;
    // Every byte becomes 0x5A; a len of 0 writes nothing.
    if (len != 0) std::memset(out, 0x5A, len);
    return 0;
}

// ---- certificates ----

TE_EXPORT int Crypt_Get_Char_Info_FromCert(CryptCtx ctx, const unsigned char *, std::uint16_t,
                                           std::uint16_t item, unsigned char *out,
                                           std::uint16_t *outLen) {
    // The item number is logged before the range check, so an item above 21 still appears in the
    // log.
    if (Record("Crypt_Get_Char_Info_FromCert",
               Head("Crypt_Get_Char_Info_FromCert", ctx) + " item=" + std::to_string(item)) ||
        !Open(ctx) || item > 21 || out == nullptr || outLen == nullptr)
        return 1;
    std::string text = "item" + std::to_string(item);
    // The capacity must hold the text and its zero: "item12" needs an *outLen of at least 7, and
    // *outLen comes back as 6.
    if (text.size() + 1 > *outLen) return 1;
    std::memcpy(out, text.c_str(), text.size() + 1);
    *outLen = static_cast<std::uint16_t>(text.size());
    return 0;
}

// Fills a few outputs (before a requested failure too, so callers must
// not rely on untouched outputs after a failure).
TE_EXPORT int Crypt_Decode_Cert(
    CryptCtx ctx, const unsigned char *, std::uint16_t, unsigned char *o1, unsigned char *o2,
    std::uint16_t *o3, std::uint16_t *, unsigned char *, std::uint16_t *, char *, char *,
    char *, char *, char *, char *, char *, char *, char *, char *, char *, char *, char *,
    char *, char *, char *, char *, char *, char *, char *, char *, char *, char *o29, char *,
    char *, char *, char *, char *, char *, char *, char *, char *, char *, char *,
    unsigned char *, std::uint16_t *, unsigned char *, std::uint16_t *, unsigned char *,
    std::uint16_t *, unsigned char *, std::uint16_t *, std::uint32_t *, std::uint32_t *,
    char *, char *, char *, char *, char *, char *, char *, char *, char *, char *, char *,
    char *, char *, char *, char *, char *, unsigned char *, std::uint16_t *, unsigned char *,
    std::uint32_t *, char *, unsigned char *, std::uint32_t *, char *, unsigned char *,
    std::uint32_t *, char *, unsigned char *, std::uint32_t *, char *, char *, char *,
    unsigned char *, std::uint32_t *, std::uint32_t *o85, std::uint32_t *, std::uint32_t *,
    unsigned char *, std::uint32_t *, std::uint32_t *, char *, CryptExtensionTable *o92) {
    // The failure result is held back until the outputs below have been written.
    bool fail = Record("Crypt_Decode_Cert", Head("Crypt_Decode_Cert", ctx));
    if (o1) *o1 = 2;
    if (o2) std::memcpy(o2, "\x0A\x1B", 2);
    if (o3) *o3 = 2;
    // o29 is taken to hold QNT_ENGINE_TEXT_256 bytes; the text is zero-terminated within that.
    if (o29) std::snprintf(o29, QNT_ENGINE_TEXT_256, "%s", "Test Subject");
    if (o85) *o85 = 2048;
    if (o92) o92->count = 0;
    // A closed context also fails here, even though the outputs were filled.
    return fail || !Open(ctx) ? 1 : 0;
}

TE_EXPORT int Crypt_Ver_Cert_ByRootCert(CryptCtx ctx, const unsigned char *, std::uint16_t,
                                        const unsigned char *, std::uint16_t) {
    // Always returns 1 after logging, whatever the arguments; the other unsupported calls below
    // behave the same way.
    Record("Crypt_Ver_Cert_ByRootCert", Head("Crypt_Ver_Cert_ByRootCert", ctx));
    return 1;
}

TE_EXPORT int Crypt_Get_PubKey_FromCert(const unsigned char *, std::uint32_t, unsigned char *,
                                        std::uint32_t *) {
    Record("Crypt_Get_PubKey_FromCert", "Crypt_Get_PubKey_FromCert");
    return 1;
}

TE_EXPORT int Crypt_Int2Char(const unsigned char *, std::uint16_t, char *) {
    Record("Crypt_Int2Char", "Crypt_Int2Char");
    return 1;
}

// ---- PEM converters ----

TE_EXPORT int PEM2DER_data_format(const char *pem, std::uint32_t pemLen, unsigned char *der,
                                  std::uint32_t *derLen) {
    // The text is logged with CR and LF escaped, followed by its length.
    if (Record("PEM2DER_data_format", "PEM2DER_data_format text=" + Escaped(pem, pemLen) +
                                          " len=" + std::to_string(pemLen) +
                                          " terminated=" +
                                          std::to_string(pem != nullptr && pem[pemLen] == '\0')))
        return 1;
    // Texts stand for a certificate the tests never read ("DER"), except
    // a real certificate text ("MII..." base64), decoded for the library's
    // own certificate reader.
    std::string bytes;
    // Only text longer than 64 characters that starts with "MII" and decodes cleanly is converted.
    // A 40-character "MII..." text, or one that starts with a BEGIN header line, yields "DER".
    if (pemLen <= 64 || std::strncmp(pem, "MII", 3) != 0 || !DecodeBase64(pem, pemLen, &bytes)) {
        return PutText("DER", der, derLen);
    }
    // Put fails when the decoded bytes exceed *derLen, and leaves *derLen as it was.
    return Put(bytes.data(), static_cast<std::uint32_t>(bytes.size()), der, derLen);
}

TE_EXPORT int DER2PEM_data_format(const unsigned char *, std::uint32_t, char *,
                                  std::uint32_t *) {
    Record("DER2PEM_data_format", "DER2PEM_data_format");
    return 1;
}

// ---- revocation lists ----

TE_EXPORT int Crypt_Decode_Crl_Init(CryptCtx ctx, const unsigned char *, std::uint32_t,
                                    std::uint32_t *, std::uint32_t *, unsigned char *,
                                    std::uint32_t *, char *, char *, char *, std::uint32_t *,
                                    char *, unsigned char *, std::uint32_t *, unsigned char *,
                                    std::uint32_t *, std::uint32_t *, std::uint32_t *,
                                    std::uint32_t *, unsigned char *, std::uint32_t *, char *,
                                    std::uint32_t *, char *, unsigned char *, std::uint32_t *) {
    Record("Crypt_Decode_Crl_Init", Head("Crypt_Decode_Crl_Init", ctx));
    return 1;
}

TE_EXPORT int Crypt_Decode_Crl_Update(CryptCtx ctx, std::uint32_t, unsigned char *,
                                      std::uint16_t *, char *, std::int32_t *, char *,
                                      std::uint32_t *) {
    Record("Crypt_Decode_Crl_Update", Head("Crypt_Decode_Crl_Update", ctx));
    // Returns -1 rather than 1 after logging.
    return -1;
}

TE_EXPORT int Crypt_Decode_Crl_Final(CryptCtx ctx, std::uint32_t, const unsigned char *,
                                     std::uint32_t, std::int32_t *, std::uint32_t *,
                                     std::uint32_t *, char *, char *, std::uint32_t *,
                                     std::uint32_t *, char *, char *, unsigned char *,
                                     std::uint32_t *, unsigned char *, std::uint32_t *,
                                     std::uint32_t *, unsigned char *, std::uint32_t *,
                                     unsigned char *, std::uint32_t *, std::uint32_t *) {
    Record("Crypt_Decode_Crl_Final", Head("Crypt_Decode_Crl_Final", ctx));
    return 1;
}

// ---- key pairs and requests ----

TE_EXPORT int Crypt_GenRSAKeyPair(CryptCtx ctx, const char *container, const char *,
                                  std::uint32_t, unsigned char *, std::uint32_t *,
                                  unsigned char *, std::uint32_t *) {
    Record("Crypt_GenRSAKeyPair", Head("Crypt_GenRSAKeyPair", ctx) + " key=" + Text(container));
    return 1;
}

TE_EXPORT int Crypt_GetRSAPublicKey(CryptCtx ctx, const char *container, const char *,
                                    unsigned char *, std::uint32_t *) {
    Record("Crypt_GetRSAPublicKey",
           Head("Crypt_GetRSAPublicKey", ctx) + " key=" + Text(container));
    return 1;
}

TE_EXPORT int Crypt_Encode_Pkcs10(CryptCtx ctx, std::uint32_t, std::uint32_t, const char *,
                                  const char *, const char *, const char *, const char *,
                                  const char *, const char *, const char *, const char *,
                                  const char *, const char *, const char *, const char *,
                                  const char *, const char *, const char *,
                                  const unsigned char *, std::uint32_t, const char *container,
                                  const char *, unsigned char *, std::uint32_t *) {
    Record("Crypt_Encode_Pkcs10", Head("Crypt_Encode_Pkcs10", ctx) + " key=" + Text(container));
    return 1;
}

// The prototypes must stay those of qnt/engine.h.
#define TE_SAME(fn) static_assert(std::is_same_v<decltype(&fn), fn##_fn>, #fn)
// Each check compares the function's pointer type with the matching _fn type from qnt/engine.h, so
// a changed parameter stops the build with the function's name as the message.
TE_SAME(Crypt_InitEnvironmentEx);
TE_SAME(Crypt_InitEnvironment);
TE_SAME(Crypt_ClearEnvironment);
TE_SAME(Crypt_Gen_Hash);
TE_SAME(Crypt_Gen_Signature);
TE_SAME(Crypt_Gen_Signature_By_Prikey);
TE_SAME(Crypt_Ver_Signature);
TE_SAME(Crypt_Enc_Data);
TE_SAME(Crypt_Dec_Data);
TE_SAME(Crypt_Dec_Data_By_Prikey);
TE_SAME(Crypt_GetSessionKeyFromEnv);
TE_SAME(Crypt_GetSessionKeyFromEnv_By_Prikey);
TE_SAME(Crypt_Dec_Data_S_Ex);
TE_SAME(Crypt_Enc_Data_S);
TE_SAME(Crypt_Dec_Data_S);
TE_SAME(Crypt_Gen_RandomBytes);
TE_SAME(Crypt_Get_Char_Info_FromCert);
TE_SAME(Crypt_Decode_Cert);
TE_SAME(Crypt_Ver_Cert_ByRootCert);
TE_SAME(Crypt_Get_PubKey_FromCert);
TE_SAME(Crypt_Int2Char);
TE_SAME(PEM2DER_data_format);
TE_SAME(DER2PEM_data_format);
TE_SAME(Crypt_Decode_Crl_Init);
TE_SAME(Crypt_Decode_Crl_Update);
TE_SAME(Crypt_Decode_Crl_Final);
TE_SAME(Crypt_GenRSAKeyPair);
TE_SAME(Crypt_GetRSAPublicKey);
TE_SAME(Crypt_Encode_Pkcs10);
