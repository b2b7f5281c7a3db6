// doctor.cpp - export for tools that check a home: whether CertDB holds
// the tables and indexes of the library's schema.
#include <cstring>
#include <string>

#include "api/guard.h"
#include "qnt.h"
#include "store/schema_check.h"

namespace {

// CopyText copies |text| into |buf| of |size| bytes, cut to fit and always
// terminated.
void CopyText(const std::string &text, char *buf, std::size_t size) {
    if (size == 0) return;
    const std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(buf, text.data(), n);
    buf[n] = '\0';
}

// JoinWhole joins |names| with blanks, as many whole names as fit in
// |size| - 1 bytes.
std::string JoinWhole(const std::vector<std::string> &names, std::size_t size) {
    std::string out;
    for (const std::string &name : names) {
        const std::size_t grown = out.size() + (out.empty() ? 0 : 1) + name.size();
        if (grown + 1 > size) break;
        out += (out.empty() ? "" : " ") + name;
    }
    return out;
}

}  // namespace

extern "C" {

QNT_EXPORT int QNT_CheckDatabase(char *backend, size_t backendSize, char *missing,
                                 size_t missingSize, int *missingCount) {
    if (backend == nullptr || missing == nullptr || missingCount == nullptr || backendSize == 0 ||
        missingSize == 0) {
        return QNT_E_PARAM;
    }
    backend[0] = '\0';
    missing[0] = '\0';
    *missingCount = 0;
    return qnt::api::Export([&]() -> qnt::Status {
        QNT_ASSIGN_OR_RETURN(qnt::SchemaState state, qnt::CheckSchema());
        CopyText(state.postgres ? "PostgreSQL" : "SQLite", backend, backendSize);
        CopyText(JoinWhole(state.missing, missingSize), missing, missingSize);
        *missingCount = static_cast<int>(state.missing.size());
        return qnt::Status::Ok();
    });
}

}  // extern "C"
