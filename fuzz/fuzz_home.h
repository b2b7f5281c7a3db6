// fuzz_home.h - what the file-reading fuzz programs share: a throw-away
// home (QNT_HOME) made on first use and removed at exit, and a check that
// aborts with a message so libFuzzer records the input.
#ifndef QNT_FUZZ_FUZZ_HOME_H
#define QNT_FUZZ_FUZZ_HOME_H

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace qnt::fuzz {

inline void Check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }
}

inline std::string &HomeName() {
    static std::string name;
    return name;
}

inline void RemoveHome() {
    std::error_code ec;
    if (!HomeName().empty()) std::filesystem::remove_all(HomeName(), ec);
}

// Home makes a fresh folder (in memory when /dev/shm is writable), points
// QNT_HOME at it and returns it; the same folder on every later call.
inline const std::string &Home() {
    static const std::string dir = [] {
        std::string tmpl = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        tmpl += "/qnt-fuzz-XXXXXX";
        Check(mkdtemp(&tmpl[0]) != nullptr, "mkdtemp");
        HomeName() = tmpl;
        setenv("QNT_HOME", tmpl.c_str(), 1);
        std::atexit(RemoveHome);
        return tmpl;
    }();
    return dir;
}

// WriteRaw replaces |path| with |bytes|; false when it cannot be written.
inline bool WriteRaw(const std::string &path, std::string_view bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace qnt::fuzz

#endif  // QNT_FUZZ_FUZZ_HOME_H
