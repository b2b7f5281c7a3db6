// errlog.h - the process-wide diagnostic log written by the DER codec and
// the base64 armour codec.
//
// The log holds at most ErrLogCapacity entries of ErrLogLineSize bytes
// each. Codec operations reset it on entry, so after a failed call it holds
// that call's entries, in the order they were written. Writes past the
// capacity are dropped, not rotated in. No lock: the library is used from
// one thread at a time.
#ifndef QNT_ASN1_ERRLOG_H
#define QNT_ASN1_ERRLOG_H

#include <cstddef>

namespace qnt {

constexpr int ErrLogCapacity = 16;
constexpr std::size_t ErrLogLineSize = 128;
// Room a caller of ErrLogDump must provide: every line back to back plus
// the terminator.
constexpr std::size_t ErrLogDumpSize = ErrLogCapacity * ErrLogLineSize + 1;

// ErrLogReset sets the entry count to 0.
void ErrLogReset();

// ErrLogWrite formats "func_no = %d err_no = %d err_msg = %s\n" into the
// next free entry; nothing happens when the log is full. A line longer than
// an entry is cut to it. Always returns 0.
int ErrLogWrite(int funcNo, int errNo, const char *message);

// ErrLogDump appends entries 0 to count-1 at the current string end of
// |out|, which must be zero-terminated and hold ErrLogDumpSize more bytes.
// Always returns 0.
int ErrLogDump(char *out);

// ErrLogCount and ErrLogEntry read the log (for tests and diagnostics).
int ErrLogCount();
const char *ErrLogEntry(int index);

}  // namespace qnt

#endif
