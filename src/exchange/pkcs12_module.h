// pkcs12_module.h - the PKCS#12 module for one call and the exchange file
// on disk.
#ifndef QNT_EXCHANGE_PKCS12_MODULE_H
#define QNT_EXCHANGE_PKCS12_MODULE_H

#include <string>
#include <vector>

#include "platform/module.h"
#include "platform/secure.h"
#include "platform/status.h"
#include "qnt/pkcs12.h"

namespace qnt {

using P12Bytes = std::vector<unsigned char>;

// What a PKCS#12 file held: the DER certificate and the plain PKCS#8 key
// (empty when the file had none), of a kind the module lets through (RSA
// of 1024 to 4096 bits, EC on P-256 or P-384).
struct P12Contents {
    P12Bytes cert;
    SecretBytes key;
};

// P12Module is the loaded module with its two functions; it is released
// when it goes away, or by Close.
class P12Module {
  public:
    // Load finds the module by its Windows name. QNT_E_LIBRARY_LOAD when
    // it or one of its functions is missing.
    Status Load();
    void Close() { module_.Close(); }

    // Encode makes the file of |cert| and |key| (empty: none) under
    // |password|. QNT_E_FORMAT when the module refuses.
    Status Encode(const P12Bytes &cert, const SecretBytes &key, const char *password,
                  P12Bytes *out) const;

    // Decode opens |file| with |password|: 0, or the module's refusal
    // (QNT_PKCS12_E_*; QNT_PKCS12_E_DECODE also for outputs it reports
    // longer than their buffers or a file without certificate).
    int Decode(const std::string &file, const char *password, P12Contents *out) const;

  private:
    Module module_;
    EncodePKCS12_fn encode_ = nullptr;
    DecodePKCS12_fn decode_ = nullptr;
};

// ReadP12File reads file |path| of at most QNT_PKCS12_FILE_LIMIT bytes.
// QNT_E_CERT_FILE_IO when it cannot be read or is longer.
Status ReadP12File(const char *path, std::string *out);

// WriteP12File replaces file |path| with |bytes|, mode 0600, never
// leaving a half-written file. QNT_E_CERT_FILE_IO when it cannot.
Status WriteP12File(const char *path, const P12Bytes &bytes);

}  // namespace qnt

#endif  // QNT_EXCHANGE_PKCS12_MODULE_H
