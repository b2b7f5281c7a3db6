// tick.h - the millisecond tick counter.
//
// Trial-signature data and generated container names take successive
// millisecond counts, as a Windows program takes GetTickCount values.
#ifndef QNT_PLATFORM_TICK_H
#define QNT_PLATFORM_TICK_H

#include <cstdint>

namespace qnt {

// TickCount returns milliseconds of CLOCK_MONOTONIC cut to 32 bits: it
// never goes backwards except when it wraps, about every 49.7 days.
std::uint32_t TickCount();

}  // namespace qnt

#endif
