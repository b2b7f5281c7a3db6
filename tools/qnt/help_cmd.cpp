// help_cmd.cpp - `qnt --version` and the manual page.
//
// The manual page is made from the same usage lines and help texts that
// `qnt --help` and `qnt COMMAND --help` print, so the two never disagree;
// the build writes it with `qnt --man FILE` (share/man/man1/qnt.1).
#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"
#include "qnt.h"

#ifndef QNT_PROJECT_VERSION
#define QNT_PROJECT_VERSION "unknown"
#endif

namespace cli {
namespace {

// Roff takes a backslash as an escape, a line starting with '.' or '\'' as
// a request, and '-' as a hyphen rather than the minus of an option.
std::string RoffText(const std::string &text) {
    std::string out;
    bool lineStart = true;
    for (char c : text) {
        if (lineStart && (c == '.' || c == '\'')) out += "\\&";
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
        lineStart = c == '\n';
    }
    return out;
}

void WriteCommand(FILE *out, const HelpEntry &e) {
    std::fprintf(out, ".SS %s\n.nf\n%s\n.fi\n.PP\n%s\n", e.name, RoffText(e.usage).c_str(),
                 RoffText(e.help).c_str());
}

}  // namespace

int PrintVersion() {
    char a[QNT_VERSION_SIZE] = "", b[QNT_VERSION_SIZE] = "";
    QNT_GetVersion(a, b);
    std::printf("qnt %s (library interface %s, %s)\n", QNT_PROJECT_VERSION, a, b);
    return 0;
}

int WriteManPage(const std::vector<HelpEntry> &entries, const char *path) {
    FILE *out = path != nullptr ? std::fopen(path, "w") : stdout;
    if (out == nullptr) {
        std::perror(path);
        return 1;
    }
    std::fprintf(
        out,
        ".TH QNT 1 \"\" \"qnt %s\" \"User Commands\"\n"
        ".SH NAME\nqnt \\- certificate manager: homes, stores, keys, devices and checks\n"
        ".SH SYNOPSIS\n.B qnt\n.I COMMAND\n[\\fIoptions\\fR]\n.br\n.B qnt \\-\\-version\n"
        ".SH DESCRIPTION\nThe home is \\fB\\-\\-home\\fR DIR, else \\fB$QNT_HOME\\fR, else "
        "\\fI~/.qnt\\fR. Failures print a description of the result code in the user's "
        "language (Chinese locales get Chinese, others English) followed by the code; "
        "\\fBqnt error\\fR CODE shows the code, its message and its description. When a "
        "home does not work, run \\fBqnt doctor\\fR.\n.SH COMMANDS\n",
        QNT_PROJECT_VERSION);
    for (const HelpEntry &e : entries) WriteCommand(out, e);
    std::fprintf(
        out,
        ".SH ENVIRONMENT\n.TP\n.B QNT_HOME\nthe home folder\n.TP\n.B QNT_MODULE_PATH\n"
        "folders searched first for the run-time modules\n.TP\n.B LC_ALL, LC_MESSAGES, LANG\n"
        "the language of descriptions\n.SH EXIT STATUS\n0 on success, 1 when the operation "
        "failed, 2 for wrong usage.\n");
    const bool ok = !std::ferror(out);
    if (path != nullptr && std::fclose(out) != 0) return 1;
    return ok ? 0 : 1;
}

}  // namespace cli
