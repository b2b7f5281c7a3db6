/* testdriver.c - a CSP library that offers only the Ex password check,
 * for the key-device selection tests.
 *
 * CSP_InitEx accepts the password "good" and refuses any other with
 * 0x80020003. Like a real CSP that keeps a session after a refused PIN, it
 * hands out a context on every call, so a caller that skips CSP_EndEx
 * after a failure leaves a context open (TestDriver_OpenContexts). Built
 * with TESTDRIVER_WITH_END it also exports CSP_EndEx and the counters;
 * without, it exports CSP_InitEx alone. It exports no media entry points.
 */
#include <stdint.h>
#include <string.h>

#define TD_EXPORT __attribute__((visibility("default")))

static int g_open;
#ifdef TESTDRIVER_WITH_END
static int g_end_calls;
#endif
static uint32_t g_next = 1;
static uint16_t g_port, g_reader;
static uint32_t g_slot;

TD_EXPORT int CSP_InitEx(uint32_t *context, uint16_t port, uint16_t reader, uint32_t slot,
                         int32_t reserved, const char *password) {
    (void)reserved;
    if (context == 0) return -5;
    g_port = port;
    g_reader = reader;
    g_slot = slot;
    *context = g_next++;
    ++g_open;
    if (password == 0 || strcmp(password, "good") != 0) return (int)0x80020003u;
    return 0;
}

#ifdef TESTDRIVER_WITH_END
TD_EXPORT int CSP_EndEx(uint32_t *context) {
    ++g_end_calls;
    if (context == 0 || *context == 0) return 0;
    *context = 0;
    --g_open;
    return 0;
}

/* Contexts handed out and not yet released. */
TD_EXPORT int TestDriver_OpenContexts(void) { return g_open; }
/* CSP_EndEx calls so far. */
TD_EXPORT int TestDriver_EndCalls(void) { return g_end_calls; }
/* Port, reader and slot of the last CSP_InitEx: port << 16 | reader << 8 | slot
 * (reader and slot cut to 8 bits). */
TD_EXPORT uint32_t TestDriver_LastAddress(void) {
    return ((uint32_t)g_port << 16) | ((uint32_t)(g_reader & 0xFF) << 8) | (g_slot & 0xFF);
}
#endif
