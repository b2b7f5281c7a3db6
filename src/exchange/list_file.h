// list_file.h - certificate list files: the whole certificate table of an
// installation, with each certificate's protected key and its storage
// place, in one enciphered file.
//
// Two versions exist. Version 2.0 ("-----KARDO Certificate List 2.0-----")
// carries every certificate with its key and a companion flag (ETYPE: the
// row is the encryption certificate of a pair, and the record after it
// is its partner). Version 1.0 ("-----Self Certificate List 1.0-----")
// carries each certificate's type instead, and keys only of the user's
// own certificates. Both are tagged texts (exchange/tagged.h) enciphered
// whole under a password (exchange/file_cipher.h).
//
// An import inserts record by record; each record's rows go in together
// or not at all (a certificate never without its key row). The whole
// file is taken apart before the first insert, so a malformed file
// inserts nothing.
//
// The record reader walks an opened file without touching the database;
// its state is one per process, guarded so that misuse (a read without an
// open, a close without an open, calls from several threads) gives clear
// results instead of undefined behaviour.
#ifndef QNT_EXCHANGE_LIST_FILE_H
#define QNT_EXCHANGE_LIST_FILE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/tagged.h"
#include "platform/secure.h"
#include "platform/status.h"

namespace qnt {

enum class ListVersion { kV1, kV2 };

// ListProgress is told how many records are done, of |total| (0 while the
// total is not known: an export learns it only at the end).
using ListProgress = std::function<void(std::size_t done, std::size_t total)>;

// ---- the text ----------------------------------------------------------

// ListRecord is one record's values as views into the plain text. |eType|
// (2.0) is "0" when the record has none; |certType| (1.0) is the CERTTYPE
// value as written.
struct ListRecord {
    std::string_view uniqueId, certType, userName, email, cert, key, medium, path, eType;
};

// Field sizes, terminator included: a value of that many characters or
// more is refused with QNT_E_FORMAT.
struct ListFieldSizes {
    std::size_t uniqueId, certType, userName, email, cert, key, medium, path, eType;
};
// The sizes of the buffers of the import, and of the record readers'
// caller buffers.
extern const ListFieldSizes kListImportSizes;
extern const ListFieldSizes kListCallerSizes;

// ListCertType reads the CERTTYPE value of |record| (a decimal number
// within 32 bits, nothing else); false when it is not one.
bool ListCertType(const ListRecord &record, std::int32_t *type);

// ListOpening and ListClosing are the first and last lines of |version|.
std::string_view ListOpening(ListVersion version);
std::string_view ListClosing(ListVersion version);

// ListStart finds the opening line of |version| in |text|: Ok with
// |*first| at the first record's UID tag, or npos for an empty list (the
// closing line right after the opening one); QNT_E_FORMAT when the
// opening line is missing.
Status ListStart(std::string_view text, ListVersion version, std::size_t *first);

// SplitListRecord takes the record whose UID tag is at or after |from|
// apart into |*record|, holding each value to |sizes|; |*next| gets the
// next record's UID tag or npos after the last one. Ok, or QNT_E_FORMAT
// (a tag or the closing line missing, a value too long).
Status SplitListRecord(std::string_view text, ListVersion version, std::size_t from,
                       const ListFieldSizes &sizes, ListRecord *record, std::size_t *next);

// SplitListText takes every record of |text| apart (import sizes). Ok
// (no records for an empty list), or the first failure.
Status SplitListText(std::string_view text, ListVersion version, std::vector<ListRecord> *records);

// WriteListRecord appends |record| to |writer| as a record of |version|,
// all or nothing: false, with nothing appended, when a value holds text
// the writer refuses or the record would not split into the same values
// again, whether the closing line or another record follows it (a value
// ending in "|~NAME~" would join the next tag into a tag of its own).
bool WriteListRecord(ListVersion version, const ListRecord &record, TagWriter *writer);

// ---- export and import -------------------------------------------------

// ExportList writes every certificate of CertDB with a text as a list
// file of |version| to |path| under |password| (its first 8 characters;
// the caller's text is not changed). Ok; QNT_E_DATABASE (a query failed: the file is still written
// with the rows read until then); QNT_E_FORMAT (rows whose texts do not
// fit the format were left out; the file is written with the others);
// QNT_E_LIBRARY_LOAD or QNT_E_ENGINE (nothing written);
// QNT_E_CERT_FILE_IO (the file cannot be written; an older file of that
// name stays as it was).
Status ExportList(ListVersion version, const std::string &path, const char *password,
                  const ListProgress &progress = nullptr);

// ImportListV2 inserts the records of list file 2.0 |path|: a record with
// a medium with its key (InsertCertAndKey), one without alone
// (InsertCertificate); |overwrite| removes an older copy first. Result:
// Ok for an empty list, else the last record's insert result (an earlier
// failed insert is not reported); QNT_E_CERT_FILE_IO; -1 the file cannot
// be deciphered; QNT_E_LIBRARY_LOAD no engine; QNT_E_FORMAT (nothing
// inserted).
Status ImportListV2(const std::string &path, const char *password, bool overwrite,
                    const ListProgress &progress = nullptr);

// ImportListV1 inserts the records of list file 1.0 |path|: type 1 with
// its key (InsertCertAndSK), other types alone (InsertCert). Result: Ok
// when every insert succeeded, 1 when one failed (the others are in);
// QNT_E_CERT_FILE_IO; QNT_E_LIBRARY_LOAD; QNT_E_FORMAT (not deciphered,
// no opening line, an empty list, a malformed record: nothing inserted).
Status ImportListV1(const std::string &path, const char *password, bool overwrite,
                    const ListProgress &progress = nullptr);

// ---- the record reader -------------------------------------------------

// ListReaderOpen deciphers |path| into the process's reading state,
// replacing what it held; both versions are accepted. Ok;
// QNT_E_CERT_FILE_IO; QNT_E_LIBRARY_LOAD; QNT_E_BAD_KEY (not deciphered);
// QNT_E_FORMAT (no opening line; a non-empty list without a record). On a
// failure the state is left closed.
Status ListReaderOpen(const std::string &path, const char *password);

// ListReaderNext hands the next record of an open file of |version| to
// |take| (called with the reader's lock held; its failure is returned and
// the cursor stays). Ok; QNT_E_END_OF_LIST (no further record);
// QNT_E_FORMAT (a malformed record, or a file of the other version: the
// cursor stays); QNT_E_PARAM (no file open).
Status ListReaderNext(ListVersion version, const std::function<Status(const ListRecord &)> &take);

// ListReaderClose wipes and releases the reading state. Closing a closed
// reader does nothing.
void ListReaderClose();

}  // namespace qnt

#endif  // QNT_EXCHANGE_LIST_FILE_H
