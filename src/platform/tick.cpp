// tick.cpp - the millisecond tick counter over CLOCK_MONOTONIC.
#include "platform/tick.h"

#include <time.h>

namespace qnt {

std::uint32_t TickCount() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    std::uint64_t ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                       static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<std::uint32_t>(ms);  // wraps like GetTickCount
}

}  // namespace qnt
