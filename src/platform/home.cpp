// home.cpp - resolve the home folder and its ODBC data source files.
#include "platform/home.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace qnt {

// HomeDir takes QNT_HOME when it is set and non-empty. Otherwise it takes HOME, then the password
// entry's folder, then "/tmp", and adds "/.qnt". Trailing slashes are trimmed, but a lone "/"
// stays.
std::string HomeDir() {
    const char *env = std::getenv("QNT_HOME");
    std::string dir;
    if (env != nullptr && *env != '\0') {
        dir = env;
    } else {
        const char *home = std::getenv("HOME");
        if (home == nullptr || *home == '\0') {
            const passwd *pw = getpwuid(getuid());
            home = pw ? pw->pw_dir : "/tmp";
        }
        dir = std::string(home) + "/.qnt";
    }
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

std::string HomePath(const std::string &name) { return HomeDir() + "/" + name; }

void UseHomeDataSources() {
    if (std::getenv("ODBCINI") != nullptr) return;
    std::string ini = HomePath(kOdbcIniName);
    struct stat st;
    if (stat(ini.c_str(), &st) != 0) return;
    // The zero overwrite flag leaves an ODBCSYSINI that the caller already set untouched, even
    // while ODBCINI is being pointed at the home.
    setenv("ODBCINI", ini.c_str(), 0);
    setenv("ODBCSYSINI", HomeDir().c_str(), 0);
}

}  // namespace qnt
