// errlog.cpp - the codec's diagnostic log: fixed entries, reset per call.
#include "asn1/errlog.h"

#include <cstdio>
#include <cstring>

namespace qnt {
namespace {

struct ErrLog {
    unsigned short count = 0;
    char entries[ErrLogCapacity][ErrLogLineSize] = {};
};

// A function-local static gives one log for the whole process, built on first use; its entries
// start zeroed.
ErrLog &Log() {
    static ErrLog log;
    return log;
}

}  // namespace

void ErrLogReset() { Log().count = 0; }

int ErrLogWrite(int funcNo, int errNo, const char *message) {
    ErrLog &log = Log();
    // A full log drops the new entry rather than overwriting an old one.
    if (log.count >= ErrLogCapacity) return 0;
    // snprintf cuts the line to ErrLogLineSize - 1 characters and always terminates it; a null
    // message prints as empty.
    std::snprintf(log.entries[log.count], ErrLogLineSize,
                  "func_no = %d err_no = %d err_msg = %s\n", funcNo, errNo,
                  message ? message : "");
    ++log.count;
    return 0;
}

int ErrLogDump(char *out) {
    if (out == nullptr) return 0;
    ErrLog &log = Log();
    if (log.count > ErrLogCapacity) log.count = ErrLogCapacity;
    // Writing starts at the existing terminator, and each memcpy copies the entry's own
    // terminator, so |out| stays a terminated string after every entry.
    char *end = out + std::strlen(out);
    for (int i = 0; i < log.count; ++i) {
        std::size_t n = std::strlen(log.entries[i]);
        std::memcpy(end, log.entries[i], n + 1);
        end += n;
    }
    return 0;
}

int ErrLogCount() { return Log().count; }

const char *ErrLogEntry(int index) {
    // An index out of range gives an empty string, never null.
    if (index < 0 || index >= Log().count) return "";
    return Log().entries[index];
}

}  // namespace qnt
