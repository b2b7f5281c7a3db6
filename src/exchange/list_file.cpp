// list_file.cpp - exporting CertDB to a certificate list file and
// importing one (contracts in list_file.h).
//
// Export: one pass over the rows (store/list_rows.h) builds the plain text
// in self-wiping memory; a record is added whole or, when a value would
// not read back as written (longer than its field, holding tag text, or
// ending in text that joins the next tag or the closing line), left out
// and reported. The text is then enciphered and written in one
// atomic replacement, so a failed export never leaves a half file.
//
// Import: the file is deciphered and taken apart completely first; only a
// well-formed file reaches the database. Each record is one insert call
// whose rows go in one transaction (exchange/insert.h).
#include "exchange/list_file.h"

#include <cstdlib>

#include "exchange/file_cipher.h"
#include "exchange/insert.h"
#include "store/db.h"
#include "store/list_rows.h"

namespace qnt {
namespace {

// Widths of the exported values (without terminator): what the record
// readers of every installation take.
constexpr ListRowWidths kExportWidths = {63, 63, 79, 3071, 2047, 63};

// Room the text is given per row before the rows are read: a record with
// a certificate and a key of the usual sizes fits, so a large table's text
// is not copied over and over while it grows (each copy would hold the old
// and the new block at once).
constexpr std::size_t kRecordRoom = 4096;
// Beyond this many bytes the text grows as it needs instead.
constexpr std::size_t kMaxReserve = 256u << 20;

// The 2.0 companion flag: CertType 5 is written as ETYPE "1".
constexpr std::int32_t kCompanionType = 5;
constexpr std::int32_t kUserType = 1;

// An import that cannot decipher its 2.0 file reports -1.
constexpr Status kListUndeciphered = Status::Code(-1);
// A 1.0 import with a failed insert reports 1.
constexpr Status kListInsertFailed = Status::Code(1);

// KeyValues are the SK, MEDIUM and PATH values of a record.
struct KeyValues {
    std::string key, medium, path;
};

// FitsWidths tells whether the values of |row| with key values |k| are
// within the exported widths (a longer one would reach other readers cut).
bool FitsWidths(const ListRow &row, const KeyValues &k) {
    const ListRowWidths &w = kExportWidths;
    return row.uniqueId.size() <= w.uniqueId && row.userName.size() <= w.userName &&
           row.email.size() <= w.email && row.pem.size() <= w.pem &&
           k.key.size() <= w.keyPem && k.path.size() <= w.keyPath;
}

// KeyValuesV2: a row with a key (SKID above 0; 0 and -1 both mean none)
// carries its key row, or medium "0" when that row is missing.
KeyValues KeyValuesV2(const ListRow &row) {
    if (row.skid <= 0) return {};
    if (!row.keyFound) return {"", "0", ""};
    return {row.keyPem, std::to_string(row.keyMedium), row.keyPath};
}

// KeyValuesV1: only the user's own certificates carry their key.
KeyValues KeyValuesV1(const ListRow &row) {
    if (row.certType != kUserType || !row.keyFound) return {};
    return {row.keyPem, std::to_string(row.keyMedium), row.keyPath};
}

// WriteRecord appends the record of |row| to |writer|, all or nothing:
// false when a value does not fit its width or would read back otherwise.
bool WriteRecord(ListVersion version, const ListRow &row, TagWriter *writer) {
    const KeyValues k = version == ListVersion::kV2 ? KeyValuesV2(row) : KeyValuesV1(row);
    const std::string type = std::to_string(row.certType);
    const std::string_view eType = row.certType == kCompanionType ? "1" : "0";
    if (!FitsWidths(row, k)) return false;
    const ListRecord record = {row.uniqueId, type,    row.userName, row.email, row.pem,
                               k.key,        k.medium, k.path,      eType};
    return WriteListRecord(version, record, writer);
}

void Report(const ListProgress &progress, std::size_t done, std::size_t total) {
    if (progress) progress(done, total);
}

// ReadListFile deciphers |path|; a file that does not decipher gives
// |undeciphered| (a missing engine stays QNT_E_LIBRARY_LOAD and an
// unreadable file QNT_E_CERT_FILE_IO).
Status ReadListFile(const std::string &path, const char *password, Status undeciphered,
                    SecretString *plain) {
    SecretString cut(password);
    const Status st = DecipherFile(path, &cut[0], plain);
    if (st.ok() || st == kStatusLibrary || st.code() == QNT_E_CERT_FILE_IO ||
        st == kStatusParam)
        return st;
    return undeciphered;
}

KeyedCert KeyedFrom(const ListRecord &r) {
    KeyedCert cert;
    cert.uniqueId = std::string(r.uniqueId);
    cert.userName = std::string(r.userName);
    cert.email = std::string(r.email);
    cert.certPem = std::string(r.cert);
    cert.keyPem = std::string(r.key);
    cert.storeMedium = std::string(r.medium);
    cert.storePath = std::string(r.path);
    return cert;
}

// Companion tracks the 2.0 pairs: a record of ETYPE "1" is marked as the
// companion (CertType 5), and the record after it points to it
// (RootCertID). Each mark is a step of the transaction that inserts its
// record's row, so a row never stays without its mark.
class Companion {
  public:
    // Step is what the insert of |r| runs on the row it made (none for a
    // record that is no part of a pair). A try after a lock runs it again.
    RowStep Step(const ListRecord &r) {
        if (r.eType == "1") {
            return [this](SQLHDBC dbc, std::int32_t id) {
                marked_ = id;
                return MarkCompanionType(dbc, id);
            };
        }
        if (remembered_ <= 0) return nullptr;
        const std::int32_t companion = remembered_;
        return [companion](SQLHDBC dbc, std::int32_t id) {
            return LinkCompanion(dbc, id, companion);
        };
    }
    // Inserted notes that |r| went in with its step: a companion waits for
    // the record after it, which ends the pair.
    void Inserted(const ListRecord &r) { remembered_ = r.eType == "1" ? marked_ : 0; }

  private:
    std::int32_t remembered_ = 0;
    std::int32_t marked_ = 0;
};

Status InsertV2(const ListRecord &r, bool overwrite, const RowStep &then) {
    if (!r.medium.empty()) return InsertCertAndKey(KeyedFrom(r), overwrite, then);
    return InsertCertificate(std::string(r.cert), overwrite, then);
}

Status InsertV1(const ListRecord &r, bool overwrite) {
    std::int32_t type = 0;
    if (!ListCertType(r, &type)) return kStatusFormat;
    if (type == kUserType) return InsertCertAndSK(KeyedFrom(r), overwrite);
    return InsertCert(std::string(r.uniqueId), type, std::string(r.userName),
                      std::string(r.email), std::string(r.cert), overwrite);
}

// CheckTypes refuses a 1.0 file whose CERTTYPE values are not numbers
// before anything is inserted.
Status CheckTypes(const std::vector<ListRecord> &records) {
    for (const ListRecord &r : records) {
        std::int32_t type = 0;
        if (!ListCertType(r, &type)) return kStatusFormat;
    }
    return Status::Ok();
}

// ReserveText gives |text| room for the table's rows, when they can be
// counted (a failed count leaves the text to grow as it needs).
void ReserveText(SecretString *text) {
    std::int32_t count = 0;
    if (!CountListRows(&count).ok() || count < 0) return;
    const std::size_t room = (static_cast<std::size_t>(count) + 1) * kRecordRoom;
    text->reserve(room < kMaxReserve ? room : kMaxReserve);
}

}  // namespace

bool ListCertType(const ListRecord &record, std::int32_t *type) {
    return ParseDecimalId(std::string(record.certType).c_str(), type);
}

Status ExportList(ListVersion version, const std::string &path, const char *password,
                  const ListProgress &progress) {
    if (password == nullptr) return kStatusParam;
    SecretString text;
    ReserveText(&text);
    TagWriter writer(&text, ListClosing(version));
    writer.Text(ListOpening(version));
    bool leftOut = false;
    std::size_t written = 0;
    const Status read = ForEachListRow(kExportWidths, [&](const ListRow &row) {
        if (row.pem.empty()) return Status::Ok();
        if (WriteRecord(version, row, &writer)) {
            Report(progress, ++written, 0);
        } else {
            leftOut = true;
        }
        return Status::Ok();
    });
    writer.Text(ListClosing(version));
    SecretString cut(password);
    QNT_RETURN_IF_ERROR(EncipherToFile(text, &cut[0], path));
    Report(progress, written, written);
    if (!read.ok()) return kStatusDatabase;
    return leftOut ? kStatusFormat : Status::Ok();
}

Status ImportListV2(const std::string &path, const char *password, bool overwrite,
                    const ListProgress &progress) {
    if (password == nullptr) return kStatusParam;
    SecretString plain;
    QNT_RETURN_IF_ERROR(ReadListFile(path, password, kListUndeciphered, &plain));
    std::vector<ListRecord> records;
    QNT_RETURN_IF_ERROR(SplitListText(plain, ListVersion::kV2, &records));
    Status last = Status::Ok();
    Companion companion;
    for (std::size_t i = 0; i < records.size(); ++i) {
        last = InsertV2(records[i], overwrite, companion.Step(records[i]));
        if (last.ok()) companion.Inserted(records[i]);
        Report(progress, i + 1, records.size());
    }
    return last;
}

Status ImportListV1(const std::string &path, const char *password, bool overwrite,
                    const ListProgress &progress) {
    if (password == nullptr) return kStatusParam;
    SecretString plain;
    QNT_RETURN_IF_ERROR(ReadListFile(path, password, kStatusFormat, &plain));
    std::vector<ListRecord> records;
    QNT_RETURN_IF_ERROR(SplitListText(plain, ListVersion::kV1, &records));
    if (records.empty()) return kStatusFormat;
    QNT_RETURN_IF_ERROR(CheckTypes(records));
    bool failed = false;
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (!InsertV1(records[i], overwrite).ok()) failed = true;
        Report(progress, i + 1, records.size());
    }
    return failed ? kListInsertFailed : Status::Ok();
}

}  // namespace qnt
