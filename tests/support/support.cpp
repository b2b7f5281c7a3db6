// support.cpp - process-wide set-up shared by every test program.
#include <dlfcn.h>

#include <initializer_list>

namespace {

// The ODBC driver manager unloads a driver when its last connection closes.
// Keeping the drivers loaded for the whole test process lets the leak
// checker name them in its reports (and lets tests/lsan.supp match them)
// instead of showing "<unknown module>".
struct KeepOdbcDriversLoaded {
    KeepOdbcDriversLoaded() {
        for (const char *so : {"/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so",
                               "/usr/lib/x86_64-linux-gnu/odbc/psqlodbca.so"})
            dlopen(so, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    }
} g_keep_drivers;

}  // namespace
