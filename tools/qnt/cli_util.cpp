// cli_util.cpp - argument handling, JSON text, home selection, messages.
#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli.h"
#include "qnt.h"

namespace cli {

// Only the first exact match is removed. A repeated flag stays in items, where HasUnknownOption
// then reports it.
bool Args::Flag(const char *name) {
    for (auto it = items.begin(); it != items.end(); ++it) {
        if (*it == name) {
            items.erase(it);
            return true;
        }
    }
    return false;
}

// Takes the first occurrence only, so a repeatable option needs one call per copy, as the --reader
// loop does. A bare --name at the very end is not consumed and is left for HasUnknownOption.
bool Args::Option(const char *name, std::string *value) {
    const std::string prefix = std::string(name) + "=";
    for (auto it = items.begin(); it != items.end(); ++it) {
        // The = form is tried first; "--name=" yields an empty value and still returns true.
        if (it->compare(0, prefix.size(), prefix) == 0) {
            *value = it->substr(prefix.size());
            items.erase(it);
            return true;
        }
        if (*it == name && it + 1 != items.end()) {
            *value = *(it + 1);
            items.erase(it, it + 2);
            return true;
        }
    }
    return false;
}

bool Args::HasUnknownOption(std::string *which) const {
    for (const std::string &s : items) {
        // Any leftover item of two or more characters that starts with '-' and not '-' plus a
        // digit counts as unknown. So "-5" and a lone "-" pass through as positionals, letting
        // negative codes reach qnt error.
        if (s.size() > 1 && s[0] == '-' && !(s.size() > 1 && (std::isdigit(static_cast<unsigned char>(s[1]))))) {
            *which = s;
            return true;
        }
    }
    return false;
}

std::string JsonString(const std::string &s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// Tried in order: the option, a non-empty QNT_HOME, HOME, the password-database home directory,
// then /tmp. Each fallback gets /.qnt appended.
std::string ResolveHome(const std::string &option) {
    std::string home = option;
    if (home.empty()) {
        const char *env = std::getenv("QNT_HOME");
        if (env && *env) home = env;
    }
    if (home.empty()) {
        const char *h = std::getenv("HOME");
        if (!h || !*h) {
            const passwd *pw = getpwuid(getuid());
            h = pw ? pw->pw_dir : "/tmp";
        }
        home = std::string(h) + "/.qnt";
    }
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    // A relative home is made absolute against the working directory ("work" in /home/u becomes
    // /home/u/work); if getcwd fails it stays relative.
    if (home[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd)) home = std::string(cwd) + "/" + home;
    }
    return home;
}

// QNT_HOME is always overwritten. The ODBC variables are set only when the home has a readable
// odbc.ini, and are otherwise left as inherited.
void ApplyHome(const std::string &home) {
    setenv("QNT_HOME", home.c_str(), 1);
    std::string ini = home + "/odbc.ini";
    if (access(ini.c_str(), R_OK) == 0) {
        setenv("ODBCINI", ini.c_str(), 1);
        setenv("ODBCSYSINI", home.c_str(), 1);
    }
}

std::string Message(int code) {
    char buf[256];
    if (QNT_Get_Error_Message_UTF8(code, buf, sizeof buf) != 0) return "?";
    std::string s = buf;
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

bool UserReadsChinese() {
    // The first of these that is set decides, as for the C library's own
    // message catalogues.
    for (const char *name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char *value = std::getenv(name);
        // Only the first set variable decides, by its first two characters. For example, LC_ALL=C
        // hides LANG=zh_CN.UTF-8.
        if (value != nullptr && *value != '\0') return std::strncmp(value, "zh", 2) == 0;
    }
    return false;
}

std::string Describe(int code) {
    char buf[QNT_ERROR_DESCRIPTION_SIZE];
    const int language = UserReadsChinese() ? QNT_LANG_CHINESE : QNT_LANG_ENGLISH;
    // Falls back to the short message text when no description is available.
    if (QNT_Get_Error_Description(code, language, buf, sizeof buf) != 0) return Message(code);
    return buf;
}

int Fail(const std::string &what, int code) {
    std::fprintf(stderr, "qnt: %s: %s (0x%08X)\n", what.c_str(), Describe(code).c_str(),
                 static_cast<unsigned>(code));
    return 1;
}

int CmdError(Args &args) {
    bool json = args.Flag("--json");
    auto pos = args.Positional();
    if (pos.size() != 1) {
        std::fprintf(stderr, "usage: qnt error CODE [--json]\n");
        return 2;
    }
    char *end = nullptr;
    errno = 0;
    // Base 0 accepts decimal, 0x hex and leading-0 octal.
    long long v = std::strtoll(pos[0].c_str(), &end, 0);
    // The range admits both signed and unsigned 32-bit readings, so -1 and 0xFFFFFFFF both resolve
    // to the same code, printed as 0xFFFFFFFF.
    if (end == pos[0].c_str() || *end != '\0' || errno || v < -2147483648LL || v > 0xFFFFFFFFLL) {
        std::fprintf(stderr, "qnt: '%s' is not a result code\n", pos[0].c_str());
        return 2;
    }
    int code = static_cast<int>(static_cast<unsigned>(v));
    if (json)
        std::printf("{\"code\":\"0x%08X\",\"message\":%s,\"description\":%s}\n",
                    static_cast<unsigned>(code), JsonString(Message(code)).c_str(),
                    JsonString(Describe(code)).c_str());
    else
        std::printf("0x%08X %s\n%s\n", static_cast<unsigned>(code), Message(code).c_str(),
                    Describe(code).c_str());
    return 0;
}

}  // namespace cli
