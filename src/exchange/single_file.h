// single_file.h - one certificate of the root, self or else store in or
// out of the database as a small enciphered file.
//
// The file is the engine's symmetric protection of a tagged text under
// the password-derived file key (file_cipher.h), and nothing else. The
// text, byte for byte ("LF" is 0x0A, no line end after the closing line):
//
//   else  "-----Else Certificate begin-----" LF "Version 1.0" LF
//         SERIALNUMBER COMMONNAME EMAIL STATUS CERTPEM
//         "-----Else Certificate End-----"
//   root  the same with "Root"
//   self  "-----Self Certificate begin-----" LF "Version 1.0" LF
//         MODE SERIALNUMBER COMMONNAME EMAIL STATUS CERTPEM SECRETKEY
//         "-----Self Certificate end-----"
//
// each field written as its tag ("|~SERIALNUMBER~|") and its raw value.
// SERIALNUMBER is the row's UniqueID, COMMONNAME its UserName, STATUS its
// Status text, CERTPEM its PEM text; SECRETKEY is the protected key text
// of the self certificate's SKTbl row (empty unless MODE is 1). Files are
// at most kSingleFileMax bytes, and so is their plain text.
#ifndef QNT_EXCHANGE_SINGLE_FILE_H
#define QNT_EXCHANGE_SINGLE_FILE_H

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/secure.h"
#include "platform/status.h"

namespace qnt {

// The three kinds of file, by the store their certificate comes from and
// goes to.
enum class SingleFileKind { kElse, kRoot, kSelf };

// The largest file, and the largest plain text, a single-certificate file
// may have; longer ones are neither written nor read.
constexpr std::size_t kSingleFileMax = 4096;

// SingleFileFields are the values of one file. key is a protected key
// text; it is kept in self-wiping memory all the same.
struct SingleFileFields {
    std::string mode;  // self only, written as it stands; not read back
    std::string uniqueId;
    std::string userName;
    std::string email;
    std::string status;
    std::string certPem;
    SecretString key;  // self only
};

// SingleFileText is the plain text of a file of |kind| holding |fields|.
// QNT_E_FORMAT when a value holds text a reader would take for a tag or
// for the closing text (the file would read back differently), or when
// the text outgrows kSingleFileMax.
Result<SecretString> SingleFileText(SingleFileKind kind, const SingleFileFields &fields);

// ParseSingleFileText takes the fields of a file of |kind| out of |text|:
// the kind's opening text must occur, each tag of the kind (MODE aside,
// which is not read) must follow the previous one, and the last value
// ends at the closing text after it (for self, the first 28 characters of
// the closing line suffice). Ok; QNT_E_FORMAT for a missing opening text,
// tag or closing text, and for a value longer than its column is read
// back with (UniqueID and UserName 63, Email 79, Status 11, PEM 3071, key
// 2047 bytes).
Status ParseSingleFileText(SingleFileKind kind, std::string_view text, SingleFileFields *fields);

// ExportSingleCertificate writes the certificate of |kind|'s store whose
// UniqueID is |uniqueId| to |fileName| under |password| (its first 8
// characters count; the caller's text is not changed). For self, |mode| 1
// adds the protected key; a certificate without key row is written with
// an empty key. The file is replaced whole (mode 0600), and nothing is
// written on a failure. Ok; QNT_E_CERT_NOT_FOUND or QNT_E_DATABASE from
// the lookups; QNT_E_FORMAT when the text would outgrow kSingleFileMax;
// QNT_E_LIBRARY_LOAD or QNT_E_ENGINE from the cipher; QNT_E_CERT_FILE_IO
// when the file cannot be written.
Status ExportSingleCertificate(SingleFileKind kind, const char *uniqueId, const char *fileName,
                               const char *password, int mode);

// ImportSingleCertificate reads |fileName| under |password| and inserts a
// new CertTbl row of |kind| (CertCheckClass 3, RootCertID -1, an empty
// CRLURL); for self with a key, a new SKTbl row and the certificate row
// in one transaction, the certificate naming the new SKID (else -1).
// Values are stored as they stand; an existing row with the same UniqueID
// is kept. Ok; QNT_E_CERT_FILE_IO when the file cannot be read (also one
// over 1 MiB, which is not read at all);
// QNT_E_LIBRARY_LOAD or QNT_E_ENGINE when it does not decipher (a wrong
// password, a damaged file); QNT_E_FORMAT for a file longer than
// kSingleFileMax or a text of another kind or damaged; QNT_E_DATABASE
// (nothing stored).
Status ImportSingleCertificate(SingleFileKind kind, const char *fileName, const char *password);

}  // namespace qnt

#endif  // QNT_EXCHANGE_SINGLE_FILE_H
