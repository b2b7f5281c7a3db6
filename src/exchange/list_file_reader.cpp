// list_file_reader.cpp - walking the records of a certificate list file
// without the database (contracts in list_file.h).
//
// The reading state is one per process: the deciphered text (self-wiping),
// the version it was opened as, the cursor at the next record's UID tag
// and whether the last record was handed out. A mutex keeps two threads
// from moving the cursor at once; a read without an open file or after a
// close is told apart from the end of the list.
#include <mutex>

#include "exchange/file_cipher.h"
#include "exchange/list_file.h"

namespace qnt {
namespace {

struct ReadingState {
    std::mutex mutex;
    bool open = false;
    ListVersion version = ListVersion::kV2;
    SecretString text;
    std::size_t cursor = std::string_view::npos;  // npos: the end was reached
};

ReadingState &State() {
    static ReadingState *state = new ReadingState;  // outlives every caller
    return *state;
}

// Forget empties |state| (its lock held), wiping the text.
void Forget(ReadingState &state) {
    state.text.Wipe();
    state.open = false;
    state.cursor = std::string_view::npos;
}

// StartOf finds the version and first record of |text|.
Status StartOf(std::string_view text, ListVersion *version, std::size_t *first) {
    for (ListVersion v : {ListVersion::kV2, ListVersion::kV1}) {
        if (text.find(ListOpening(v)) == std::string_view::npos) continue;
        *version = v;
        return ListStart(text, v, first);
    }
    return kStatusFormat;
}

}  // namespace

Status ListReaderOpen(const std::string &path, const char *password) {
    if (password == nullptr) return kStatusParam;
    SecretString cut(password);
    SecretString text;
    Status st = DecipherFile(path, &cut[0], &text);
    // Whatever keeps the engine from deciphering reads as a file that does
    // not open under this password; a missing engine says so itself.
    if (!st.ok() && st != kStatusLibrary && st.code() != QNT_E_CERT_FILE_IO && st != kStatusParam)
        st = Status::Code(QNT_E_BAD_KEY);
    ListVersion version = ListVersion::kV2;
    std::size_t first = std::string_view::npos;
    if (st.ok()) st = StartOf(text, &version, &first);
    ReadingState &state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    Forget(state);
    if (!st.ok()) return st;
    state.text = std::move(text);
    state.version = version;
    state.cursor = first;
    state.open = true;
    return Status::Ok();
}

Status ListReaderNext(ListVersion version, const std::function<Status(const ListRecord &)> &take) {
    ReadingState &state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.open) return kStatusParam;
    if (state.cursor == std::string_view::npos) return Status::Code(QNT_E_END_OF_LIST);
    if (state.version != version) return kStatusFormat;
    ListRecord record;
    std::size_t next = std::string_view::npos;
    QNT_RETURN_IF_ERROR(SplitListRecord(state.text, version, state.cursor, kListCallerSizes,
                                        &record, &next));
    QNT_RETURN_IF_ERROR(take(record));
    state.cursor = next;
    return Status::Ok();
}

void ListReaderClose() {
    ReadingState &state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    Forget(state);
}

}  // namespace qnt
