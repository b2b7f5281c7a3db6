// main.cpp - the qnt command-line tool: dispatch and help.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "status_cmd.h"

namespace {

// Each entry ties a command name to the function that runs it and to two texts. The same entries
// feed the overall usage list, each command's --help output and the manual page.
struct Command {
    // Matched exactly and case-sensitively against argv[1]. The scan stops at the first match, so
    // a later entry with the same name would never run.
    const char *name;
    // Receives only the arguments after the command name. Its return value becomes the process
    // exit status unchanged.
    int (*run)(cli::Args &);
    // Printed after "usage: " for the command's --help and listed indented in the overall usage.
    // Continuation lines carry their own indentation inside the text.
    const char *usage;
    // Either a literal or the result of a cli::...Help() call. Those calls run when kCommands is
    // initialised, so the table holds whatever pointers they returned then.
    const char *help;
};

// Table order is the order of the overall usage list and of the manual page, and lookup in main is
// a linear scan. export-all and import-all share cli::ListHelp() as their help text.
const Command kCommands[] = {
    {"init", cli::CmdInit, "qnt init [--home DIR] [--postgres CONNSTR]",
     "Prepare a home: the card configuration, the certificate database (embedded SQLite,\n"
     "or PostgreSQL through psqlODBC with --postgres \"host=H port=P dbname=D user=U password=W\"),\n"
     "the ODBC data source \"CertDB\" and DIR/env, which a shell can source (. DIR/env).\n"
     "The home is --home, else $QNT_HOME, else ~/.qnt. Running it again keeps the data."},
    {"demo", cli::CmdDemo, "qnt demo [--home DIR]",
     "Show what the library does: opens the store, adds a small demonstration chain\n"
     "(root, intermediate, user certificate) once, lists user certificates with their\n"
     "chains, prints result code messages and the card configuration. Each run also installs\n"
     "a signing and an encryption certificate issued by a demonstration authority made on the\n"
     "spot, lists them in the stores, signs and verifies with the loaded key and deletes them."},
    {"list", cli::CmdList, "qnt list [--home DIR] [--json]",
     "List the user certificates (identifier = CertID + 10000) with their issuer chains."},
    {"show", cli::CmdShow, "qnt show ID [--chain] [--home DIR] [--json]",
     "Show one certificate: ID is the identifier printed by `qnt list` (CertID + 10000)\n"
     "or a plain CertID; with --chain, ID is an issuer-chain row (CertPTb)."},
    {"error", cli::CmdError, "qnt error CODE [--json]",
     "Print a result code (hexadecimal 0x82030001 or decimal) with its message and a description\n"
     "of what happened and what to do, in the language of LC_ALL, LC_MESSAGES or LANG."},
    {"doctor", cli::CmdDoctor, "qnt doctor [--home DIR] [--json]", cli::DoctorHelp()},
    {"cards", cli::CmdCards, "qnt cards [--filter N] [--home DIR] [--json]",
     "List the configured IC card and USB key types with their descriptions.\n"
     "--filter 1 keeps types that store certificates, 2 types that compute with their own key."},
    {"readers", cli::CmdReaders, "qnt readers [--home DIR] [--json]", "List the configured card readers."},
    {"add-card", cli::CmdAddCard,
     "qnt add-card ID NAME --lib FILE [--csp-lib FILE] [--csp-desc TEXT] [--algorithm N]\n"
     "             [--save-cert 0|1] [--reader ID:NAME]... [--home DIR]",
     "Add or replace card type ID (1-255) with its media driver library, CSP library and\n"
     "readers. Each --reader adds a reader identifier (1-255) with its display name."},
    {"device", cli::CmdDevice,
     "qnt device create|tokens|p11-init|list|info|set|write|read|remove [options]", cli::DeviceHelp()},
    {"key", cli::CmdKey, "qnt key protect|check|store [options]", cli::KeyHelp()},
    {"passwd", cli::CmdPasswd,
     "qnt passwd ID | --self UNIQUEID (--old-password PW | --old-password-file FILE|-)\n"
     "            (--new-password PW | --new-password-file FILE|-) [--home DIR] [--json]",
     cli::PasswdHelp()},
    {"export", cli::CmdExport,
     "qnt export cert ID [--chain] | key ID (--password PW | --password-file FILE|-)\n"
     "            --out FILE [--home DIR] [--json]",
     cli::ExportHelp()},
    {"p12", cli::CmdP12,
     "qnt p12 export ID | --self UNIQUEID [--no-key] | --else UNIQUEID --out FILE\n"
     "            (--password PW | --password-file FILE|-) [--legacy] [--home DIR] [--json]\n"
     "        p12 import FILE (--password PW | --password-file FILE|-) [--self] [--home DIR] [--json]",
     cli::P12Help()},
    {"req", cli::CmdReq,
     "qnt req SERIAL --out FILE (--password PW | --password-file FILE|-)\n"
     "            [--subject /C=../CN=..] [--device N | --medium CODE [--port N]] [--pem]\n"
     "            [--home DIR] [--json]",
     cli::ReqHelp()},
    {"chain", cli::CmdChain,
     "qnt chain FILE | --cert ID | --device PORT --medium CODE [--home DIR] [--json]",
     cli::ChainHelp()},
    {"crl", cli::CmdCrl, "qnt crl FILE | cache [list|clear [URL]] [--home DIR] [--json]", cli::CrlHelp()},
    {"status", cli::CmdStatus,
     "qnt status ID [--chain] [--mode 0-3] | self|else|root UNIQUEID [--mask N] [--home DIR] [--json]",
     cli::StatusHelp()},
    {"verify", cli::CmdVerify, "qnt verify FILE | mode [0-3] [--home DIR] [--json]", cli::VerifyHelp()},
    {"file", cli::CmdFile,
     "qnt file export root|self|else UNIQUEID --out FILE [--with-key]\n"
     "            (--password PW | --password-file FILE|-) [--home DIR] [--json]\n"
     "        file import root|self|else FILE (--password PW | --password-file FILE|-)\n"
     "            [--home DIR] [--json]",
     cli::FileHelp()},
    {"export-all", cli::CmdExportAll,
     "qnt export-all --out FILE [--v1] (--password PW | --password-file FILE|-) [--home DIR]\n"
     "            [--json]",
     cli::ListHelp()},
    {"import-all", cli::CmdImportAll,
     "qnt import-all FILE [--v1] [--overwrite] (--password PW | --password-file FILE|-)\n"
     "            [--home DIR] [--json]",
     cli::ListHelp()},
    {"roots", cli::CmdRoots, "qnt roots [--home DIR] [--json]",
     "List the trusted root certificates (CertType 0) with their count: unique id, name,\n"
     "e-mail and status. A root's unique id is its subject common name, cut to 19 bytes."},
    {"selfs", cli::CmdSelfs, "qnt selfs [--home DIR] [--json]",
     "List the user's own certificates (CertType 1) with their count."},
    {"elses", cli::CmdElses, "qnt elses [--home DIR] [--json]",
     "List other parties' certificates (CertType 2) with their count; their unique id is\n"
     "the serial number in hexadecimal."},
    {"add-root", cli::CmdAddRoot, "qnt add-root FILE [--home DIR] [--json]",
     "Add the certificate in FILE (PEM or DER) to the root store and print its unique id.\n"
     "Adding it again makes a second row."},
    {"add-else", cli::CmdAddElse, "qnt add-else FILE [--home DIR] [--json]",
     "Add the certificate in FILE (PEM or DER) to the else store (unique id: serial number,\n"
     "name: subject common name, e-mail from the subject or its alternative names)."},
    {"delete-root", cli::CmdDeleteRoot, "qnt delete-root UNIQUEID [--home DIR] [--json]",
     "Delete every root certificate with this unique id."},
    {"delete-else", cli::CmdDeleteElse, "qnt delete-else UNIQUEID [--home DIR] [--json]",
     "Delete every else certificate with this unique id."},
    {"delete-self", cli::CmdDeleteSelf, "qnt delete-self UNIQUEID [--home DIR] [--json]",
     "Delete every self certificate with this unique id together with its stored private key."},
    {"install", cli::CmdInstall,
     "qnt install --cert PATH --key PATH (--password PW | --password-file FILE|-) [--medium CODE]\n"
     "            [--issuer ID] [--home DIR] [--json]",
     "Install a user's certificate with its protected key, or an encryption and signing pair:\n"
     "with files (medium 0) Usercryp.der/Usercert.der beside --cert and Usercryp.key/Userkey.key\n"
     "beside --key are read as a certificate authority hands them out; with a key device's\n"
     "StoreMedium code the paths are port names (usb1, com1). The password is checked and the\n"
     "key must belong to its certificate."},
    {"delete", cli::CmdDelete, "qnt delete ID [--mode all|row|detach] [--home DIR] [--json]",
     "Delete user certificate ID (as `qnt list` shows it): all (default) also removes its key,\n"
     "its encryption companion, key container and browser copies; row only the row and its key;\n"
     "detach keeps the row and cuts its issuer link."},
};

// WriteMan writes the manual page from the texts --help prints.
int WriteMan(const char *path) {
    // Entries are copied in table order, so the manual page lists the commands exactly as Usage
    // does.
    std::vector<cli::HelpEntry> entries;
    for (const Command &c : kCommands) entries.push_back({c.name, c.usage, c.help});
    // The result of cli::WriteManPage is handed back to main and becomes the exit status; |path|
    // is null when --man had no argument.
    return cli::WriteManPage(entries, path);
}

// The caller picks the stream: standard error with no command given, standard output when help was
// asked for.
void Usage(FILE *out) {
    std::fprintf(out, "usage: qnt COMMAND [options]    (qnt COMMAND --help for details)\n\ncommands:\n");
    // Only the usage lines are listed here; the longer help texts appear only with COMMAND --help
    // or in the manual page.
    for (const Command &c : kCommands) std::fprintf(out, "  %s\n", c.usage);
}

}  // namespace

int main(int argc, char **argv) {
    // Help is recognised in three spellings, and only as the first argument. Anywhere else they
    // reach the command's own --help check or its arguments.
    if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h") ||
        !std::strcmp(argv[1], "help")) {
        // With no arguments this is misuse: the usage goes to standard error and the exit status
        // is 2. An explicit help request goes to standard output and exits 0.
        Usage(argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    // --version and --man are honoured only as the first argument. After a command name they are
    // passed on to that command's Args.
    if (!std::strcmp(argv[1], "--version")) return cli::PrintVersion();
    // The optional output path is argv[2]; any arguments after it are ignored.
    if (!std::strcmp(argv[1], "--man")) return WriteMan(argc > 2 ? argv[2] : nullptr);
    for (const Command &c : kCommands) {
        if (std::strcmp(argv[1], c.name) != 0) continue;
        cli::Args args;
        // Args holds copies of every argument after the command name. The command parses them
        // itself and can report leftovers as unknown options.
        for (int i = 2; i < argc; ++i) args.items.emplace_back(argv[i]);
        // Checked before the command runs, so "qnt export-all --help" prints help even when
        // required options such as --out are absent. Because of short-circuiting, -h is looked at
        // only when --help is not present.
        if (args.Flag("--help") || args.Flag("-h")) {
            std::printf("usage: %s\n\n%s\n", c.usage, c.help);
            return 0;
        }
        return c.run(args);
    }
    // An unknown command ends the same way as a missing one: the full usage on standard error and
    // exit status 2.
    std::fprintf(stderr, "qnt: unknown command '%s'\n", argv[1]);
    Usage(stderr);
    return 2;
}
