// cli.h - shared helpers of the qnt command-line tool: argument lists,
// output in text or JSON, and the home folder it works on.
//
// The tool reaches the library and its database only through the public
// headers (qnt.h, qnt/...) and the exports of libqnt.so; besides them it
// compiles in a few sources of the library's bottom layer (module loading,
// self-wiping secrets) and includes their headers from platform/.
#ifndef QNT_TOOL_CLI_H
#define QNT_TOOL_CLI_H

#include <string>
#include <vector>

namespace cli {

// Args is the argument list of one command, without the command name.
struct Args {
    std::vector<std::string> items;

    bool Flag(const char *name);                                // removes --name if present
    bool Option(const char *name, std::string *value);          // removes --name VALUE / --name=VALUE
    std::vector<std::string> Positional() const { return items; }
    bool HasUnknownOption(std::string *which) const;
};

// Json builds one JSON document; values are escaped byte-exact (bytes
// >= 0x80 are passed through, so UTF-8 stays readable).
std::string JsonString(const std::string &s);

// Home resolution shared by every command: --home DIR, else QNT_HOME, else
// ~/.qnt. ApplyHome points the library and unixODBC at that home.
std::string ResolveHome(const std::string &option);
void ApplyHome(const std::string &home);

// Message returns the UTF-8 text of a result code.
std::string Message(int code);
// UserReadsChinese tells whether the user's locale (LC_ALL, else
// LC_MESSAGES, else LANG) is a Chinese one.
bool UserReadsChinese();
// Describe returns the plain description of a result code in the user's
// language: what happened and what to do about it.
std::string Describe(int code);
// Fail prints "qnt: <what>: <description> (0x...)" to stderr and returns 1.
int Fail(const std::string &what, int code);

// Commands. Each returns the process exit status.
int CmdInit(Args &args);
int CmdDemo(Args &args);
int CmdList(Args &args);
int CmdShow(Args &args);
int CmdError(Args &args);
int CmdDoctor(Args &args);     // doctor_cmd.cpp: what is wrong with a home and how to fix it
const char *DoctorHelp();      // help text of `qnt doctor`
// help_cmd.cpp: `qnt --version` and the manual page made from the --help texts.
int PrintVersion();
struct HelpEntry {
    const char *name, *usage, *help;
};
// WriteManPage writes the roff manual page of qnt to |path| (standard
// output when null): the usage line and help text of every command.
int WriteManPage(const std::vector<HelpEntry> &entries, const char *path);
int CmdCards(Args &args);
int CmdReaders(Args &args);
int CmdAddCard(Args &args);
int CmdDevice(Args &args);     // device_cmd.cpp
const char *DeviceHelp();      // help text of `qnt device`
int CmdKey(Args &args);        // key_cmd.cpp
const char *KeyHelp();         // help text of `qnt key`
int CmdCrl(Args &args);        // crl_cmd.cpp: revocation check and its cache
const char *CrlHelp();         // help text of `qnt crl`
int CmdChain(Args &args);      // chain_cmd.cpp: a certificate's issuer chain
const char *ChainHelp();       // help text of `qnt chain`
int CmdPasswd(Args &args);     // passwd_cmd.cpp: a key's password
const char *PasswdHelp();      // help text of `qnt passwd`
int CmdExport(Args &args);     // passwd_cmd.cpp: a certificate or protected key to a file
const char *ExportHelp();      // help text of `qnt export`
int CmdP12(Args &args);        // p12_cmd.cpp: certificates and keys to and from PKCS#12 files
const char *P12Help();         // help text of `qnt p12`
int CmdReq(Args &args);        // req_cmd.cpp: a key pair and its certificate request
const char *ReqHelp();         // help text of `qnt req`
int CmdRoots(Args &args);      // store_cmd.cpp: the root, self and else stores
int CmdSelfs(Args &args);
int CmdElses(Args &args);
int CmdAddRoot(Args &args);
int CmdAddElse(Args &args);
int CmdDeleteRoot(Args &args);
int CmdDeleteElse(Args &args);
int CmdDeleteSelf(Args &args);
int CmdInstall(Args &args);    // cmd_install.cpp: user certificates with their keys
int CmdDelete(Args &args);
int CmdFile(Args &args);       // file_cmd.cpp: one certificate to and from an enciphered file
const char *FileHelp();        // help text of `qnt file`
int CmdExportAll(Args &args);  // list_cmd.cpp: the certificate table to a list file
int CmdImportAll(Args &args);  // list_cmd.cpp: a list file into the certificate table
const char *ListHelp();        // help text of `qnt export-all` and `qnt import-all`
// PrintStoreByKind lists store "root", "self" or "else" with its count.
int PrintStoreByKind(const std::string &kind, bool json);

// Helpers used by more than one command.
int ApplySchema(std::string *error);
int PrintUserCertificates(bool json, bool withDetails);
std::string CertSummary(const std::string &pem);  // subject, issuer, validity from PEM text
int PrintCards(int filter, bool json);
int PrintReaders(bool json);

}  // namespace cli

#endif
