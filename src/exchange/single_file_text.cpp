// single_file_text.cpp - the plain text of a single-certificate file:
// writing it from a row's values and taking the values out again.
//
// The layout (single_file.h) is fixed byte for byte, since files travel
// between installations; note the lower-case "end" of the self closing
// line, which readers of self files match on its first 28 characters only.
#include <cstddef>
#include <string>
#include <string_view>

#include "exchange/single_file.h"
#include "exchange/tagged.h"

namespace qnt {
namespace {

constexpr std::string_view kElseOpening = "-----Else Certificate begin-----\nVersion 1.0\n";
constexpr std::string_view kRootOpening = "-----Root Certificate begin-----\nVersion 1.0\n";
constexpr std::string_view kSelfOpening = "-----Self Certificate begin-----\nVersion 1.0\n";
constexpr std::string_view kElseClosing = "-----Else Certificate End-----";
constexpr std::string_view kRootClosing = "-----Root Certificate End-----";
constexpr std::string_view kSelfClosing = "-----Self Certificate end-----";

// What a reader of self files looks for: the closing line's first 28
// characters.
constexpr std::size_t kSelfClosingMatch = 28;

struct KindSpec {
    std::string_view opening;
    std::string_view closing;
    std::string_view closingMatch;
};

KindSpec SpecOf(SingleFileKind kind) {
    switch (kind) {
        case SingleFileKind::kElse:
            return {kElseOpening, kElseClosing, kElseClosing};
        case SingleFileKind::kRoot:
            return {kRootOpening, kRootClosing, kRootClosing};
        case SingleFileKind::kSelf:
            break;
    }
    return {kSelfOpening, kSelfClosing, kSelfClosing.substr(0, kSelfClosingMatch)};
}

// The fields a reader takes, in file order, with the buffer each value is
// read back into from its column (terminator included). The self MODE
// field comes before these and is not read.
constexpr TagField kCommonFields[] = {
    {"SERIALNUMBER", 64}, {"COMMONNAME", 64}, {"EMAIL", 80}, {"STATUS", 12}, {"CERTPEM", 3072},
};
constexpr TagField kSelfFields[] = {
    {"SERIALNUMBER", 64}, {"COMMONNAME", 64}, {"EMAIL", 80},
    {"STATUS", 12},       {"CERTPEM", 3072},  {"SECRETKEY", 2048},
};
constexpr std::size_t kCommonCount = sizeof(kCommonFields) / sizeof(kCommonFields[0]);
constexpr std::size_t kSelfCount = sizeof(kSelfFields) / sizeof(kSelfFields[0]);

// WriteFields appends the fields of |kind| in file order; false when a
// value cannot be written intact.
bool WriteFields(SingleFileKind kind, const SingleFileFields &fields, TagWriter *writer) {
    const bool self = kind == SingleFileKind::kSelf;
    if (self && !writer->Field("MODE", fields.mode)) return false;
    if (!writer->Field("SERIALNUMBER", fields.uniqueId) ||
        !writer->Field("COMMONNAME", fields.userName) || !writer->Field("EMAIL", fields.email) ||
        !writer->Field("STATUS", fields.status) || !writer->Field("CERTPEM", fields.certPem)) {
        return false;
    }
    return !self || writer->Field("SECRETKEY", fields.key);
}

// StoreValues moves the cut values (in the order of kSelfFields) into
// |fields|.
void StoreValues(const std::string_view *values, bool self, SingleFileFields *fields) {
    fields->uniqueId.assign(values[0]);
    fields->userName.assign(values[1]);
    fields->email.assign(values[2]);
    fields->status.assign(values[3]);
    fields->certPem.assign(values[4]);
    fields->key.clear();
    if (self) fields->key.assign(values[5].data(), values[5].size());
}

}  // namespace

Result<SecretString> SingleFileText(SingleFileKind kind, const SingleFileFields &fields) {
    const KindSpec spec = SpecOf(kind);
    SecretString text;
    text.reserve(kSingleFileMax);
    TagWriter writer(&text, spec.closingMatch);
    writer.Text(spec.opening);
    if (!WriteFields(kind, fields, &writer)) return kStatusFormat;
    writer.Text(spec.closing);
    if (text.size() > kSingleFileMax) return kStatusFormat;
    return text;
}

Status ParseSingleFileText(SingleFileKind kind, std::string_view text, SingleFileFields *fields) {
    const KindSpec spec = SpecOf(kind);
    const std::size_t opening = text.find(spec.opening);
    if (opening == std::string_view::npos) return kStatusFormat;
    const bool self = kind == SingleFileKind::kSelf;
    const TagField *wanted = self ? kSelfFields : kCommonFields;
    const std::size_t count = self ? kSelfCount : kCommonCount;
    LocatedField located[kSelfCount];
    QNT_RETURN_IF_ERROR(
        FindFields(text, opening + spec.opening.size(), wanted, count, located));
    // The last value runs to the closing text that follows its tag.
    const std::size_t closing = text.find(spec.closingMatch, located[count - 1].valueStart);
    if (closing == std::string_view::npos) return kStatusFormat;
    std::string_view values[kSelfCount];
    QNT_RETURN_IF_ERROR(CutValues(text, wanted, located, count, closing, values));
    StoreValues(values, self, fields);
    return Status::Ok();
}

}  // namespace qnt
