// list_file_text.cpp - the plain text of the certificate list files:
// opening and closing lines and the records between them (contracts in
// list_file.h).
//
// A record's last value (PATH, or ETYPE in 2.0) has no tag after it in
// its own record: it runs to the next record's UID tag, or to the closing
// line after the last record. The closing line and the 2.0 ETYPE tag are
// looked for only inside the record itself, so a record without ETYPE
// never borrows the next record's flag.
#include "exchange/list_file.h"

#include "qnt.h"

namespace qnt {
namespace {

constexpr std::string_view kOpeningV2 = "-----KARDO Certificate List 2.0-----";
constexpr std::string_view kClosingV2 = "-----KARDO Certificate List End-----";
constexpr std::string_view kOpeningV1 = "-----Self Certificate List 1.0-----";
constexpr std::string_view kClosingV1 = "-----Self Certificate List End-----";

constexpr std::size_t kNone = std::string_view::npos;

// Fields found in order, per version; the sizes come from ListFieldSizes.
constexpr std::size_t kV2Count = 7;  // UID UN EMAIL CERT SK MEDIUM PATH (+ ETYPE)
constexpr std::size_t kV1Count = 8;  // UID CERTTYPE UN EMAIL CERT SK MEDIUM PATH

void V2Fields(const ListFieldSizes &s, TagField *f) {
    f[0] = {"UID", s.uniqueId};
    f[1] = {"UN", s.userName};
    f[2] = {"EMAIL", s.email};
    f[3] = {"CERT", s.cert};
    f[4] = {"SK", s.key};
    f[5] = {"MEDIUM", s.medium};
    f[6] = {"PATH", s.path};
}

void V1Fields(const ListFieldSizes &s, TagField *f) {
    f[0] = {"UID", s.uniqueId};
    f[1] = {"CERTTYPE", s.certType};
    f[2] = {"UN", s.userName};
    f[3] = {"EMAIL", s.email};
    f[4] = {"CERT", s.cert};
    f[5] = {"SK", s.key};
    f[6] = {"MEDIUM", s.medium};
    f[7] = {"PATH", s.path};
}

// RecordEnd is where the record whose last tagged value starts at
// |lastStart| ends: the next UID tag (|*next|), else the closing line.
Status RecordEnd(std::string_view text, ListVersion version, std::size_t lastStart,
                 std::size_t *end, std::size_t *next) {
    *next = FindTag(text, "UID", lastStart);
    *end = *next != kNone ? *next : text.find(ListClosing(version), lastStart);
    return *end == kNone ? kStatusFormat : Status::Ok();
}

// CutEType finds the 2.0 ETYPE field inside [lastStart, *end): when there,
// its value goes to |*eType| and the record's tagged values end at its tag
// (|*end|). Without it the flag is "0".
Status CutEType(std::string_view text, std::size_t lastStart, std::size_t size, std::size_t *end,
                std::string_view *eType) {
    *eType = "0";
    const std::size_t tag = FindTag(text, "ETYPE", lastStart);
    if (tag == kNone || tag >= *end) return Status::Ok();
    const std::size_t valueStart = TagEnd(tag, "ETYPE");
    if (valueStart > *end || *end - valueStart >= size) return kStatusFormat;
    *eType = text.substr(valueStart, *end - valueStart);
    *end = tag;
    return Status::Ok();
}

Status SplitV2(std::string_view text, std::size_t from, const ListFieldSizes &sizes,
               ListRecord *record, std::size_t *next) {
    TagField fields[kV2Count];
    V2Fields(sizes, fields);
    LocatedField located[kV2Count];
    QNT_RETURN_IF_ERROR(FindFields(text, from, fields, kV2Count, located));
    const std::size_t lastStart = located[kV2Count - 1].valueStart;
    std::size_t end = 0;
    QNT_RETURN_IF_ERROR(RecordEnd(text, ListVersion::kV2, lastStart, &end, next));
    ListRecord r;
    QNT_RETURN_IF_ERROR(CutEType(text, lastStart, sizes.eType, &end, &r.eType));
    std::string_view v[kV2Count];
    QNT_RETURN_IF_ERROR(CutValues(text, fields, located, kV2Count, end, v));
    r.uniqueId = v[0], r.userName = v[1], r.email = v[2], r.cert = v[3];
    r.key = v[4], r.medium = v[5], r.path = v[6];
    *record = r;
    return Status::Ok();
}

Status SplitV1(std::string_view text, std::size_t from, const ListFieldSizes &sizes,
               ListRecord *record, std::size_t *next) {
    TagField fields[kV1Count];
    V1Fields(sizes, fields);
    LocatedField located[kV1Count];
    QNT_RETURN_IF_ERROR(FindFields(text, from, fields, kV1Count, located));
    std::size_t end = 0;
    QNT_RETURN_IF_ERROR(
        RecordEnd(text, ListVersion::kV1, located[kV1Count - 1].valueStart, &end, next));
    std::string_view v[kV1Count];
    QNT_RETURN_IF_ERROR(CutValues(text, fields, located, kV1Count, end, v));
    ListRecord r;
    r.uniqueId = v[0], r.certType = v[1], r.userName = v[2], r.email = v[3];
    r.cert = v[4], r.key = v[5], r.medium = v[6], r.path = v[7];
    *record = r;
    return Status::Ok();
}

// SameValues compares the values a record of |version| carries.
bool SameValues(ListVersion version, const ListRecord &a, const ListRecord &b) {
    const bool v1 = version == ListVersion::kV1;
    return a.uniqueId == b.uniqueId && (!v1 || a.certType == b.certType) &&
           a.userName == b.userName && a.email == b.email && a.cert == b.cert &&
           a.key == b.key && a.medium == b.medium && a.path == b.path &&
           (v1 || a.eType == b.eType);
}

// WriteFields appends the tagged values of |r| to |writer|; false when
// the writer refuses one (then nothing is appended).
bool WriteFields(ListVersion version, const ListRecord &r, TagWriter *writer) {
    const std::string_view values[] = {r.uniqueId, r.certType, r.userName, r.email, r.cert,
                                       r.key,      r.medium,   r.path,     r.eType};
    for (std::string_view v : values)
        if (!writer->CanWrite(v)) return false;
    writer->Field("UID", r.uniqueId);
    if (version == ListVersion::kV1) writer->Field("CERTTYPE", r.certType);
    writer->Field("UN", r.userName);
    writer->Field("EMAIL", r.email);
    writer->Field("CERT", r.cert);
    writer->Field("SK", r.key);
    writer->Field("MEDIUM", r.medium);
    writer->Field("PATH", r.path);
    if (version == ListVersion::kV2) writer->Field("ETYPE", r.eType);
    return true;
}

// SplitsBack tells whether the record text |body|, after the opening line
// and followed by |after|, splits into the values of |expected|.
bool SplitsBack(ListVersion version, std::string_view body, std::string_view after,
                const ListRecord &expected) {
    SecretString text;
    TagWriter writer(&text, {});
    writer.Text(ListOpening(version));
    writer.Text(body);
    writer.Text(after);
    ListRecord record;
    std::size_t next = kNone;
    if (!SplitListRecord(text, version, ListOpening(version).size(), kListImportSizes, &record,
                         &next)
             .ok())
        return false;
    return SameValues(version, record, expected);
}

}  // namespace

// The import's buffers; the record readers' caller buffers (the CERTTYPE
// value is read into an integer: 11 characters hold any 32-bit one).
const ListFieldSizes kListImportSizes = {84, 12, 64, 80, 3072, 2048, 64, 256, 4};
const ListFieldSizes kListCallerSizes = {
    QNT_LIST_UID_SIZE,  12, QNT_LIST_NAME_SIZE,   QNT_LIST_EMAIL_SIZE, QNT_CERT_PEM_SIZE,
    QNT_KEY_PEM_SIZE,   QNT_LIST_MEDIUM_SIZE, QNT_LIST_PATH_SIZE, QNT_LIST_ETYPE_SIZE};

std::string_view ListOpening(ListVersion version) {
    return version == ListVersion::kV2 ? kOpeningV2 : kOpeningV1;
}

std::string_view ListClosing(ListVersion version) {
    return version == ListVersion::kV2 ? kClosingV2 : kClosingV1;
}

Status ListStart(std::string_view text, ListVersion version, std::size_t *first) {
    const std::size_t opening = text.find(ListOpening(version));
    if (opening == kNone) return kStatusFormat;
    const std::size_t body = opening + ListOpening(version).size();
    if (text.compare(body, ListClosing(version).size(), ListClosing(version)) == 0) {
        *first = kNone;
        return Status::Ok();
    }
    *first = FindTag(text, "UID", body);
    return *first == kNone ? kStatusFormat : Status::Ok();
}

Status SplitListRecord(std::string_view text, ListVersion version, std::size_t from,
                       const ListFieldSizes &sizes, ListRecord *record, std::size_t *next) {
    return version == ListVersion::kV2 ? SplitV2(text, from, sizes, record, next)
                                       : SplitV1(text, from, sizes, record, next);
}

Status SplitListText(std::string_view text, ListVersion version,
                     std::vector<ListRecord> *records) {
    std::size_t at = 0;
    QNT_RETURN_IF_ERROR(ListStart(text, version, &at));
    records->clear();
    while (at != kNone) {
        ListRecord record;
        QNT_RETURN_IF_ERROR(SplitListRecord(text, version, at, kListImportSizes, &record, &at));
        records->push_back(record);
    }
    return Status::Ok();
}

bool WriteListRecord(ListVersion version, const ListRecord &record, TagWriter *writer) {
    SecretString body;
    TagWriter scratch(&body, ListClosing(version));
    if (!WriteFields(version, record, &scratch)) return false;
    if (!SplitsBack(version, body, ListClosing(version), record) ||
        !SplitsBack(version, body, TagText("UID"), record))
        return false;
    writer->Text(body);
    return true;
}

}  // namespace qnt
