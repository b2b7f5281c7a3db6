// list_file_fuzz.cpp - arbitrary bytes as the plain text of a certificate
// list file (exchange/list_file.h), read as version 2.0 and as 1.0: taken
// apart whole with the import's field sizes, and walked record by record
// with the record readers' caller sizes from where the opening line puts
// the first record.
//
// Checks: every value is a view into the input and shorter than its
// field's size; the reader's walk moves forward on every record and
// ends; where the import and the reader both read the whole text they
// read the same records; a text that splits, written again record by
// record with the export's writer wherever it accepts every record,
// splits into the same values.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/list_file.h"
#include "exchange/tagged.h"
#include "fuzz_home.h"

namespace {

using qnt::ListFieldSizes;
using qnt::ListRecord;
using qnt::ListVersion;
using qnt::fuzz::Check;

constexpr std::size_t kNone = std::string_view::npos;

// Fields of a record, in the order the writer puts them.
std::vector<std::string_view> Values(const ListRecord &r) {
    return {r.uniqueId, r.certType, r.userName, r.email, r.cert, r.key, r.medium, r.path, r.eType};
}

std::vector<std::size_t> Sizes(const ListFieldSizes &s) {
    return {s.uniqueId, s.certType, s.userName, s.email, s.cert, s.key, s.medium, s.path, s.eType};
}

bool Inside(std::string_view text, std::string_view value) {
    if (value.empty()) return true;
    const char *begin = text.data(), *end = text.data() + text.size();
    return value.data() >= begin && value.data() + value.size() <= end;
}

// CheckRecord: the values lie in |text| (the 2.0 default flag "0" aside)
// and fit |sizes|; a version's own fields only.
void CheckRecord(std::string_view text, ListVersion version, const ListRecord &r,
                 const ListFieldSizes &sizes) {
    const std::vector<std::string_view> values = Values(r);
    const std::vector<std::size_t> limits = Sizes(sizes);
    for (std::size_t i = 0; i < values.size(); ++i) {
        Check(values[i].size() < limits[i], "value longer than its field");
        Check(Inside(text, values[i]) || values[i] == "0", "value outside the text");
    }
    if (version == ListVersion::kV2) Check(r.certType.empty(), "2.0 record with a type");
    if (version == ListVersion::kV1) Check(r.eType.empty(), "1.0 record with a flag");
}

bool SameRecord(const ListRecord &a, const ListRecord &b) { return Values(a) == Values(b); }

// Walk reads |text| the way the record reader does, with |sizes|: Ok with
// the records when it reaches the end, else the first failure.
qnt::Status Walk(std::string_view text, ListVersion version, const ListFieldSizes &sizes,
                 std::vector<ListRecord> *records) {
    std::size_t at = kNone;
    QNT_RETURN_IF_ERROR(qnt::ListStart(text, version, &at));
    while (at != kNone) {
        ListRecord record;
        std::size_t next = kNone;
        QNT_RETURN_IF_ERROR(qnt::SplitListRecord(text, version, at, sizes, &record, &next));
        CheckRecord(text, version, record, sizes);
        Check(next == kNone || (next > at && next < text.size()), "cursor did not move on");
        records->push_back(record);
        at = next;
    }
    return qnt::Status::Ok();
}

// Rewrite writes |records| as a list text of |version| the way an export
// does; false when the writer refuses a record.
bool Rewrite(ListVersion version, const std::vector<ListRecord> &records, qnt::SecretString *out) {
    qnt::TagWriter writer(out, qnt::ListClosing(version));
    writer.Text(qnt::ListOpening(version));
    for (const ListRecord &r : records)
        if (!qnt::WriteListRecord(version, r, &writer)) return false;
    writer.Text(qnt::ListClosing(version));
    return true;
}

void Version(std::string_view text, ListVersion version) {
    std::vector<ListRecord> whole;
    const qnt::Status split = qnt::SplitListText(text, version, &whole);
    std::vector<ListRecord> walked;
    const qnt::Status walk = Walk(text, version, qnt::kListCallerSizes, &walked);
    if (split.ok()) {
        for (const ListRecord &r : whole) CheckRecord(text, version, r, qnt::kListImportSizes);
    }
    if (split.ok() && walk.ok()) {
        Check(whole.size() == walked.size(), "import and reader count differently");
        for (std::size_t i = 0; i < whole.size(); ++i)
            Check(SameRecord(whole[i], walked[i]), "import and reader read differently");
    }
    if (!split.ok()) return;

    qnt::SecretString again;
    if (!Rewrite(version, whole, &again)) return;
    std::vector<ListRecord> reread;
    Check(qnt::SplitListText(again, version, &reread).ok(), "rewritten text does not split");
    Check(reread.size() == whole.size(), "rewritten text has other records");
    for (std::size_t i = 0; i < whole.size(); ++i)
        Check(SameRecord(whole[i], reread[i]), "rewritten record reads back otherwise");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536) return 0;
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    Version(text, ListVersion::kV2);
    Version(text, ListVersion::kV1);
    return 0;
}
