// device_cmd.cpp - `qnt device`: create, inspect and fill the key devices
// that the qntcard/qntcardex media drivers and the qntcsp/qntcspex CSP
// modules serve (devices are folders under <home>/devices), and the
// PKCS#11 tokens that the qntp11/qntp11csp modules serve as devices.
//
// The tool never links the modules: it loads qntcardex (qntp11 for a
// reader of a PKCS#11 card type, see p11_config.h) by the library's
// module rule (platform/module.h: QNT_MODULE_PATH, then qnt/ beside
// libqnt.so, then the installed module folder) and calls the module's own
// exports, as any administration program would.
#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cli.h"
#include "input.h"
#include "p11_config.h"
#include "p11_tokens.h"
#include "platform/module.h"
#include "platform/path.h"
#include "platform/secure.h"
#include "qnt.h"
#include "qnt/device.h"

namespace cli {
namespace {

// Driver module loaded by name through the module rule; the no-argument Load pairs it with
// kDeviceFunctions.
constexpr const char *kDriverModule = "qntcardex.dll";
// DeviceHelp reuses this text with its leading "usage: " blanked.
constexpr const char *kUsage =
    "usage: qnt device create --reader R --port P --password PW [--oncard]\n"
    "                         [--type N --name TEXT [--generation 1|2]] [--home DIR] [--json]\n"
    "       qnt device tokens [--module PATH|NAME] [--json]\n"
    "       qnt device p11-init --type N --name TEXT --module PATH|NAME\n"
    "                           (--token-label L | --token-serial S) --reader R [--port P]\n"
    "                           (--pin PIN | --pin-file FILE) [--oncard] [--home DIR] [--json]\n"
    "       qnt device list [--home DIR] [--json]\n"
    "       qnt device info --reader R --port P [--home DIR] [--json]\n"
    "       qnt device set --reader R --port P [--fail none|version|other]\n"
    "                      [--export-forbidden 0|1] [--oncard 0|1] [--home DIR]\n"
    "       qnt device write --reader R --port P --slot K --file N --password PW FILE [--home DIR]\n"
    "       qnt device read --reader R --port P --slot K --file N --password PW [--out FILE]\n"
    "                       [--home DIR] [--json]\n"
    "       qnt device remove --reader R --port P [--home DIR]\n"
    "(--password-file FILE, or - for standard input, instead of --password PW)\n";

// The functions the tool calls in our own device modules, and in the
// PKCS#11 media driver (which has no options to set).
const std::vector<const char *> kDeviceFunctions = {"MediaReadEx",        "MediaWriteEx",
                                                    "QntDevice_Create",   "QntDevice_SetOption",
                                                    "QntDevice_Describe", "QntDevice_Remove"};
// This list lacks QntDevice_SetOption, so set always loads the module named by kDriverModule.
const std::vector<const char *> kP11Functions = {"MediaReadEx", "MediaWriteEx", "QntDevice_Create",
                                                 "QntDevice_Describe", "QntDevice_Remove"};

// The tool carries its own copy of the module loader, whose step "qnt/
// beside the object holding this code" looks beside the program rather
// than beside libqnt.so. UseLibraryModuleFolder adds the library's module
// folder to QNT_MODULE_PATH for this process, after the caller's folders,
// so the tool loads the same modules the library would.
void UseLibraryModuleFolder() {
    // The flag is set before any early return, so the folder is added at most once per process and
    // a failed lookup is not retried on later loads.
    static bool added = false;
    if (added) return;
    added = true;
    Dl_info info{};
    // dladdr on the address of a library function names the shared object that holds it; realpath
    // resolves links so the folder is where that file really lies, and its allocated result is
    // freed after copying.
    if (dladdr(reinterpret_cast<void *>(&QNT_PKI_GetDeviceParam), &info) == 0 || info.dli_fname == nullptr)
        return;
    char *real = realpath(info.dli_fname, nullptr);
    if (real == nullptr) return;
    const std::string library = real;
    std::free(real);
    const std::string folder = qnt::DirectoryOf(library) + "qnt";
    const char *old = std::getenv("QNT_MODULE_PATH");
    // The library's folder goes after any folders already set, joined with ':'; with
    // QNT_MODULE_PATH unset or empty it stands alone, and setenv overwrites the old value.
    const std::string path = old != nullptr && *old != '\0' ? std::string(old) + ":" + folder : folder;
    setenv("QNT_MODULE_PATH", path.c_str(), 1);
}

// DeviceModule is the driver module. Load accepts only a module with every
// function the tool calls, so Get never gives null for those names
// afterwards; the module is released when the DeviceModule goes away.
// Without arguments it loads our own media driver; LoadForReader takes
// the PKCS#11 one for a reader of a PKCS#11 card type.
class DeviceModule {
  public:
    bool Load(std::string *error) { return Load(kDriverModule, kDeviceFunctions, error); }
    bool Load(const char *name, const std::vector<const char *> &functions, std::string *error);
    bool LoadForReader(long reader, std::string *error);
    template <typename T>
    T Get(const char *name) const {
        return module_.Symbol<T>(name);
    }

  private:
    // Owns the loaded object; Load closes it again when a required function is missing.
    qnt::Module module_;
};

// Load checks the functions in list order and stops at the first missing one, naming it with the
// module's resolved path and closing the module again.
bool DeviceModule::Load(const char *name, const std::vector<const char *> &functions, std::string *error) {
    UseLibraryModuleFolder();
    if (!module_.Load(name)) {
        *error = std::string("cannot load the device module ") + name + ": " + module_.error();
        return false;
    }
    for (const char *fn : functions) {
        if (module_.RawSymbol(fn) != nullptr) continue;
        *error = module_.path() + " is not the device module: it lacks " + fn;
        module_.Close();
        return false;
    }
    return true;
}

// LoadForReader reads the card configuration, so the home must be applied.
bool DeviceModule::LoadForReader(long reader, std::string *error) {
    // A reader with a PKCS#11 card type in the card configuration gets the PKCS#11 driver and its
    // shorter function list; every other reader gets the own driver.
    if (P11CardTypeOfReader(reader) != 0) return Load(kP11CardLib, kP11Functions, error);
    return Load(error);
}

// DeviceMessage maps the device result codes to text; any code not listed, including library
// codes, reads "device error".
std::string DeviceMessage(int code) {
    switch (code) {
        case 0: return "success";
        case QNT_DEVICE_E_VERSION: return "card reader driver version error";
        case QNT_DEVICE_E_PASSWORD: return "wrong password";
        case QNT_DEVICE_E_NO_DEVICE: return "no such device";
        case QNT_DEVICE_E_NO_FILE: return "no such file on the device";
        case QNT_DEVICE_E_IO: return "device file cannot be read or written";
        case QNT_DEVICE_E_TOO_LARGE: return "file longer than 2048 bytes";
        case QNT_DEVICE_E_ARGUMENT: return "invalid argument";
        case QNT_DEVICE_E_NO_SLOT_PASSWORD: return "the slot has no password yet";
        case QNT_DEVICE_E_NO_KEY: return "the slot holds no key pair";
        case QNT_DEVICE_E_CRYPTO: return "cryptographic operation failed";
        case QNT_DEVICE_E_BUFFER: return "output too large";
        case QNT_DEVICE_E_EXISTS: return "the device exists already";
        case QNT_DEVICE_E_NOT_ONCARD: return "the device does not compute with its own keys";
        case QNT_DEVICE_E_FAILURE: return "device failure";
        default: return "device error";
    }
}

// DeviceFail prints a device result: the two driver codes in hexadecimal,
// the module's small negative codes in decimal.
int DeviceFail(const std::string &what, int code) {
    // Codes from -1 to -999 print in decimal, everything else as eight hex digits: -5 prints "-5",
    // -1000 prints "0xFFFFFC18". Sixteen bytes hold either form.
    char number[16];
    if (code < 0 && code > -1000)
        std::snprintf(number, sizeof number, "%d", code);
    else
        std::snprintf(number, sizeof number, "0x%08X", static_cast<unsigned>(code));
    std::fprintf(stderr, "qnt: device %s: %s (%s)\n", what.c_str(), DeviceMessage(code).c_str(), number);
    return 1;
}

// An empty reason prints the usage alone; the exit status is 2, as for every usage error.
int UsageError(const std::string &why) {
    if (!why.empty()) std::fprintf(stderr, "qnt: device: %s\n", why.c_str());
    std::fputs(kUsage, stderr);
    return 2;
}

int ModuleFail(const std::string &error) {
    std::fprintf(stderr, "qnt: device: %s\n", error.c_str());
    return 1;
}

// ParseNumber takes base 10 only and rejects empty text, trailing characters, overflow and values
// outside lo to hi, leaving *out untouched on failure.
bool ParseNumber(const std::string &s, long lo, long hi, long *out) {
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(s.c_str(), &end, 10);
    if (s.empty() || *end != '\0' || errno != 0 || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// Common options of every subcommand.
struct Common {
    // -1 in reader or port means the option was not given, since parsed values run from 0 to
    // 0xFFFF.
    std::string home;
    bool json = false;
    long reader = -1, port = -1;
};

// TakeNumber reads --name N into |*out| when present; false on a bad value.
bool TakeNumber(Args &args, const char *name, long lo, long hi, long *out) {
    std::string text;
    // An absent option is not an error and leaves *out at the caller's default, which is how -1
    // marks absence.
    if (!args.Option(name, &text)) return true;
    return ParseNumber(text, lo, hi, out);
}

// TakeCommon removes --home, --json, --reader and --port.
bool TakeCommon(Args &args, Common *c) {
    args.Option("--home", &c->home);
    c->json = args.Flag("--json");
    return TakeNumber(args, "--reader", 0, 0xFFFF, &c->reader) && TakeNumber(args, "--port", 0, 0xFFFF, &c->port);
}

// TakeSecret: |option| VALUE, or |option|-file FILE (first line; "-"
// reads standard input), which keeps the secret off the process list.
// False when neither is given; a file that cannot be read is named on
// stderr.
bool TakeSecret(Args &args, const char *option, qnt::SecretString *password) {
    PasswordSource source = PasswordSource::kNone;
    std::string why;
    if (!TakePasswordOption(args, option, password, &source, &why)) {
        std::fprintf(stderr, "qnt: device: %s\n", why.c_str());
        return false;
    }
    return source != PasswordSource::kNone;
}

// TakePassword: --password PW or --password-file FILE.
bool TakePassword(Args &args, qnt::SecretString *password) {
    return TakeSecret(args, "--password", password);
}

bool NeedDevice(const Common &c) { return c.reader >= 0 && c.port >= 0; }

// Finish rejects leftovers and points the tool at the home.
bool Finish(Args &args, const Common &c, std::size_t positionals) {
    // Finish must run after every option is taken, since any option still in args counts as
    // unknown; the positional count must match exactly, and the home is applied only when both
    // checks pass.
    std::string bad;
    if (args.HasUnknownOption(&bad) || args.Positional().size() != positionals) return false;
    ApplyHome(ResolveHome(c.home));
    return true;
}

using Lines = std::vector<std::pair<std::string, std::string>>;

// SplitDescription reads key=value lines, splitting each at its first '=' so a value may hold
// more; lines without '=' are dropped and a last line without newline still counts:
// "oncard=1\nfail=none" gives (oncard, 1) and (fail, none).
Lines SplitDescription(const std::string &text) {
    Lines out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t eol = text.find('\n', start);
        std::string line = text.substr(start, eol == std::string::npos ? std::string::npos : eol - start);
        start = eol == std::string::npos ? text.size() : eol + 1;
        std::size_t eq = line.find('=');
        if (eq != std::string::npos) out.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
    return out;
}

// JsonObject writes every value as a JSON string and keeps repeated keys in order.
std::string JsonObject(const Lines &lines) {
    std::string out = "{";
    for (std::size_t i = 0; i < lines.size(); ++i)
        out += (i ? "," : "") + JsonString(lines[i].first) + ":" + JsonString(lines[i].second);
    return out + "}";
}

// Describe asks the module for its description in an 8192-byte buffer, port before reader; on a
// nonzero result *text is left as it was, and on success it takes the buffer up to its first NUL.
int Describe(const DeviceModule &m, const Common &c, std::string *text) {
    auto describe = m.Get<QntDevice_Describe_fn>("QntDevice_Describe");
    std::vector<char> buf(8192);
    int rc = describe(static_cast<std::uint16_t>(c.port), static_cast<std::uint16_t>(c.reader), buf.data(),
                      static_cast<std::uint32_t>(buf.size()));
    if (rc == 0) *text = buf.data();
    return rc;
}

// CardLibraries are the media driver, CSP library and CSP description a
// card type is registered with.
struct CardLibraries {
    std::string cardLib, cspLib, cspDesc;
};

// Generation 1 names the older qntcard/qntcsp pair; any other value, which ParseNumber limits to
// 2, names qntcardex/qntcspex.
CardLibraries OwnDeviceLibraries(long generation) {
    if (generation == 1) return {"qntcard.dll", "qntcsp.dll", "qnt key device CSP"};
    return {"qntcardex.dll", "qntcspex.dll", "qnt key device CSP"};
}

// RegisterCardType writes card type |type| for the new device's reader.
int RegisterCardType(long type, const std::string &name, const CardLibraries &libs, bool oncard, long reader) {
    // Every field starts zeroed, so fields not set below stay zero.
    ICCardDescription d;
    std::memset(&d, 0, sizeof d);
    const std::string &cardLib = libs.cardLib, &cspLib = libs.cspLib, &cspDesc = libs.cspDesc;
    std::memcpy(d.cardLib, cardLib.data(), cardLib.size());
    std::memcpy(d.cspLib, cspLib.data(), cspLib.size());
    std::memcpy(d.cspDescription, cspDesc.data(), cspDesc.size());
    d.saveCertEnabled = 1;
    // algorithm is 1 for a device that computes with its own keys, 0 otherwise.
    d.algorithm = oncard ? 1 : 0;

    // Keep the name of a reader that is configured already.
    std::vector<unsigned char> ids(1000);
    // Room for 1000 readers, each name in a fixed slot of QNT_CARD_NAME_SLOT bytes; the list
    // call's result is not checked, and when count stays 0 the default name below is kept.
    std::vector<char> names(1000 * QNT_CARD_NAME_SLOT);
    int count = 0;
    QNT_PKI_GetCardReaderList(&count, ids.data(), names.data());
    // Default name: reader 3 becomes "Key device reader 3".
    std::string readerName = "Key device reader " + std::to_string(reader);
    for (int i = 0; i < count && i < 1000; ++i) {
        const char *slot = &names[static_cast<std::size_t>(i) * QNT_CARD_NAME_SLOT];
        // Reader ids are bytes; strnlen bounds a name that fills its whole slot, and when a reader
        // appears twice the last entry's name wins.
        if (ids[i] == reader && slot[0] != '\0') readerName.assign(slot, strnlen(slot, QNT_CARD_NAME_SLOT));
    }
    // reader is narrowed to a byte; Create and P11Init reject readers above 255 before calling.
    unsigned char readerIds[1] = {static_cast<unsigned char>(reader)};
    std::vector<char> readerNames(QNT_CARD_NAME_SLOT, '\0');
    // strncpy copies at most one byte less than the slot, so the slot's last byte, zeroed by the
    // vector, stays a terminator.
    std::strncpy(readerNames.data(), readerName.c_str(), QNT_CARD_NAME_SLOT - 1);
    int readers = reader > 0 ? 1 : 0;  // reader 0 is the default reader, not a configured one
    d.readerCount = static_cast<unsigned char>(readers);
    d.readerIds[0] = readers ? readerIds[0] : 0;
    // The library's result is returned unchanged.
    return QNT_PKI_AddICCard(static_cast<int>(type), name.c_str(), &d, readers, readerIds, readerNames.data());
}

// Create has the module make the device first and registers a card type only afterwards and only
// with --type, then reads the StoreMedium code for that type and reader to print it; the
// encryption slot shown is that code plus 0x10000.
int Create(Args &args) {
    Common c;
    qnt::SecretString password;
    std::string name, genText = "2";
    long type = -1, generation = 2;
    bool oncard = args.Flag("--oncard");
    bool haveName = args.Option("--name", &name);
    args.Option("--generation", &genText);
    // --type stays -1 when absent and --generation defaults to "2"; every option is taken before
    // Finish looks for leftovers.
    if (!TakeCommon(args, &c) || !TakePassword(args, &password) || !TakeNumber(args, "--type", 1, 254, &type) ||
        !ParseNumber(genText, 1, 2, &generation) || !NeedDevice(c) || password.empty() || !Finish(args, c, 0))
        return UsageError("create needs --reader, --port and a password");
    // Name rules apply only when a card type is registered.
    if (type > 0 && (!haveName || name.empty() || name.size() > 59))
        return UsageError("--type needs --name TEXT (at most 59 characters)");
    if (type > 0 && c.reader > 255) return UsageError("a registered reader takes 0-255");
    DeviceModule m;
    std::string error;
    if (!m.Load(&error)) return ModuleFail(error);
    auto create = m.Get<QntDevice_Create_fn>("QntDevice_Create");
    // The module takes port before reader and the on-card flag as 1 or 0.
    int rc = create(static_cast<std::uint16_t>(c.port), static_cast<std::uint16_t>(c.reader), password.c_str(),
                    oncard ? 1 : 0);
    if (rc != 0) return DeviceFail("create", rc);
    int code = 0;
    if (type > 0) {
        if (!RegisterCardType(type, name, OwnDeviceLibraries(generation), oncard, c.reader)) {
            std::fprintf(stderr, "qnt: device create: could not write the card configuration\n");
            return 1;
        }
        code = QNT_PKI_GetDeviceParam(static_cast<short>(type), static_cast<short>(c.reader));
    }
    if (c.json) {
        std::printf("{\"reader\":%ld,\"port\":%ld,\"oncard\":%s", c.reader, c.port, oncard ? "true" : "false");
        if (type > 0) std::printf(",\"cardType\":%ld,\"storeMedium\":%d", type, code);
        std::printf("}\n");
    } else {
        std::printf("device reader %ld port %ld created%s\n", c.reader, c.port, oncard ? " (computes with its own keys)" : "");
        if (type > 0)
            std::printf("card type %ld \"%s\" registered: StoreMedium %d (0x%X), encryption slot %d (0x%X)\n", type,
                        name.c_str(), code, static_cast<unsigned>(code), code + 0x10000,
                        static_cast<unsigned>(code + 0x10000));
    }
    return 0;
}

// A --module value is an absolute path or a module name registered with
// p11-kit; a relative path would depend on the folder a program runs in.
bool ValidModuleOption(const std::string &module) {
    // "/opt/p11/x.so" and a bare name pass; "lib/x.so" and an empty value do not.
    return !module.empty() && (module[0] == '/' || module.find('/') == std::string::npos);
}

// P11Setup is what p11-init is given besides the device and the PIN.
struct P11Setup {
    // type stays -1 until --type is read; token holds the module, label and serial that identify
    // the token.
    long type = -1;
    std::string name;
    bool oncard = false;
    P11TokenKeys token;
};

// TakeP11Setup removes the card type and token options of p11-init.
bool TakeP11Setup(Args &args, P11Setup *s, std::string *why) {
    // TakeP11Setup removes all its options first, then checks them in order and keeps only the
    // first failure in *why; *why must arrive empty, since its emptiness is the result.
    s->oncard = args.Flag("--oncard");
    const bool haveName = args.Option("--name", &s->name);
    args.Option("--module", &s->token.module);
    args.Option("--token-label", &s->token.label);
    args.Option("--token-serial", &s->token.serial);
    const P11TokenKeys &t = s->token;
    // TakeNumber accepts an absent --type and leaves -1, so the s->type < 1 test is what demands
    // it.
    if (!TakeNumber(args, "--type", 1, 254, &s->type) || s->type < 1)
        *why = "p11-init needs --type N (1-254)";
    else if (!haveName || s->name.empty() || s->name.size() > 59)
        *why = "--type needs --name TEXT (at most 59 characters)";
    else if (!ValidModuleOption(t.module))
        *why = "--module takes an absolute path or a p11-kit module name";
    else if (t.label.empty() && t.serial.empty())
        *why = "p11-init needs --token-label or --token-serial";
    else if (t.label.size() > 32 || t.serial.size() > 16)
        *why = "a token label has at most 32 characters, a serial 16";
    return why->empty();
}

void PrintP11Init(const Common &c, const P11Setup &s, int code) {
    if (c.json) {
        std::printf("{\"reader\":%ld,\"port\":%ld,\"oncard\":%s,\"cardType\":%ld,\"storeMedium\":%d,\"module\":%s,"
                    "\"tokenLabel\":%s,\"tokenSerial\":%s}\n",
                    c.reader, c.port, s.oncard ? "true" : "false", s.type, code, JsonString(s.token.module).c_str(),
                    JsonString(s.token.label).c_str(), JsonString(s.token.serial).c_str());
        return;
    }
    std::printf("token of %s set up as reader %ld port %ld%s\n", s.token.module.c_str(), c.reader, c.port,
                s.oncard ? " (computes with its own keys)" : "");
    std::printf("card type %ld \"%s\" registered: StoreMedium %d (0x%X), encryption slot %d (0x%X)\n", s.type,
                s.name.c_str(), code, static_cast<unsigned>(code), code + 0x10000,
                static_cast<unsigned>(code + 0x10000));
}

// P11Init registers a card type for a PKCS#11 token and has the PKCS#11
// media driver make the qnt objects on it. The card type is written
// first: the driver finds the token through it.
int P11Init(Args &args) {
    // P11Init checks the setup options before --reader and the PIN, so a missing --type is
    // reported first. The token keys are written to the card configuration under the home only
    // after the card type, and the short-circuit skips them when registration fails.
    Common c;
    P11Setup s;
    qnt::SecretString pin;
    std::string why;
    if (!TakeP11Setup(args, &s, &why)) return UsageError(why);
    if (!TakeCommon(args, &c) || !TakeSecret(args, "--pin", &pin) || pin.empty() || c.reader < 0 ||
        !Finish(args, c, 0))
        return UsageError("p11-init needs --reader and a PIN");
    // --port is optional here and defaults to 1.
    if (c.port < 0) c.port = 1;
    if (c.reader > 255) return UsageError("a registered reader takes 0-255");
    const CardLibraries libs = {kP11CardLib, kP11CspLib, "PKCS#11 token"};
    if (!RegisterCardType(s.type, s.name, libs, s.oncard, c.reader) ||
        !WriteP11TokenKeys(ResolveHome(c.home) + "/SolvantaQNTConfig.ini", s.type, s.token)) {
        std::fprintf(stderr, "qnt: device p11-init: could not write the card configuration\n");
        return 1;
    }
    DeviceModule m;
    std::string error;
    if (!m.Load(kP11CardLib, kP11Functions, &error)) return ModuleFail(error);
    // The PIN goes to QntDevice_Create as the device password, which the help describes as the
    // password of every slot.
    int rc = m.Get<QntDevice_Create_fn>("QntDevice_Create")(static_cast<std::uint16_t>(c.port),
                                                            static_cast<std::uint16_t>(c.reader), pin.c_str(),
                                                            s.oncard ? 1 : 0);
    if (rc != 0) return DeviceFail("p11-init", rc);
    // The StoreMedium code printed is what the library gives for the new card type and reader.
    PrintP11Init(c, s, QNT_PKI_GetDeviceParam(static_cast<short>(s.type), static_cast<short>(c.reader)));
    return 0;
}

std::string JsonStrings(const std::vector<std::string> &items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + JsonString(items[i]);
    return out + "]";
}

// Joined uses commas without spaces and adds one only once out is non-empty, so an empty first
// item leaves no trace: ("", "a") gives "a".
std::string Joined(const std::vector<std::string> &items) {
    std::string out;
    for (const auto &item : items) out += (out.empty() ? "" : ",") + item;
    return out;
}

// An error key appears only for a module whose tokens could not be listed; the tokens array is
// always written, possibly empty.
void PrintTokensJson(const std::vector<P11ModuleTokens> &modules) {
    std::printf("[");
    for (std::size_t i = 0; i < modules.size(); ++i) {
        const P11ModuleTokens &m = modules[i];
        std::printf("%s{\"name\":%s,\"path\":%s,", i ? "," : "", JsonString(m.name).c_str(),
                    JsonString(m.path).c_str());
        if (!m.error.empty()) std::printf("\"error\":%s,", JsonString(m.error).c_str());
        std::printf("\"tokens\":[");
        for (std::size_t j = 0; j < m.tokens.size(); ++j) {
            const P11Token &t = m.tokens[j];
            std::printf("%s{\"slot\":%lu,\"label\":%s,\"serial\":%s,\"manufacturer\":%s,\"model\":%s,\"flags\":%s}",
                        j ? "," : "", t.slot, JsonString(t.label).c_str(), JsonString(t.serial).c_str(),
                        JsonString(t.manufacturer).c_str(), JsonString(t.model).c_str(), JsonStrings(t.flags).c_str());
        }
        std::printf("]}");
    }
    std::printf("]\n");
}

void PrintTokensText(const std::vector<P11ModuleTokens> &modules) {
    if (modules.empty()) std::printf("No PKCS#11 modules are registered with p11-kit.\n");
    for (const P11ModuleTokens &m : modules) {
        // The ": " separator is left out when a module has no name.
        std::printf("module %s%s%s\n", m.name.c_str(), m.name.empty() ? "" : ": ", m.path.c_str());
        if (!m.error.empty()) std::printf("  (%s)\n", m.error.c_str());
        else if (m.tokens.empty()) std::printf("  (no tokens)\n");
        for (const P11Token &t : m.tokens)
            std::printf("  slot %lu: label \"%s\" serial \"%s\" manufacturer \"%s\" model \"%s\" flags %s\n", t.slot,
                        t.label.c_str(), t.serial.c_str(), t.manufacturer.c_str(), t.model.c_str(),
                        Joined(t.flags).c_str());
    }
}

// Tokens lists the PKCS#11 modules p11-kit knows, and a --module given,
// with the tokens present in their slots.
int Tokens(Args &args) {
    Common c;
    std::string module;
    const bool haveModule = args.Option("--module", &module);
    // tokens takes --home and --json but no device, so a given --reader or --port is a usage
    // error.
    if (!TakeCommon(args, &c) || c.reader >= 0 || c.port >= 0 || !Finish(args, c, 0)) return UsageError("");
    // The module check runs only when --module was given, since an absent one leaves module empty.
    if (haveModule && !ValidModuleOption(module))
        return UsageError("--module takes an absolute path or a p11-kit module name");
    std::vector<P11ModuleTokens> modules;
    std::string error;
    if (!ListP11Tokens(module, &modules, &error)) return ModuleFail(error);
    if (c.json)
        PrintTokensJson(modules);
    else
        PrintTokensText(modules);
    return 0;
}

struct Listed {
    long reader, port;
};

// ListDevices finds devices by folder name reader<R>-port<P> under the home's devices folder,
// sorted by reader then port; a missing folder gives an empty list.
std::vector<Listed> ListDevices(const std::string &home) {
    std::vector<Listed> out;
    DIR *dir = opendir((home + "/devices").c_str());
    if (dir == nullptr) return out;
    while (const dirent *e = readdir(dir)) {
        unsigned reader = 0, port = 0;
        char tail = 0;
        // sscanf returns 2 only when nothing follows the port number, since a trailing character
        // would fill tail and give 3.
        if (std::sscanf(e->d_name, "reader%u-port%u%c", &reader, &port, &tail) != 2 || reader > 0xFFFF ||
            port > 0xFFFF)
            continue;
        // Rebuilding the name rejects forms sscanf still accepts, such as leading zeros or a sign:
        // "reader01-port2" is skipped, "reader1-port2" gives (1, 2).
        if (std::string(e->d_name) != "reader" + std::to_string(reader) + "-port" + std::to_string(port)) continue;
        out.push_back({static_cast<long>(reader), static_cast<long>(port)});
    }
    closedir(dir);
    std::sort(out.begin(), out.end(),
              [](const Listed &a, const Listed &b) { return std::make_pair(a.reader, a.port) < std::make_pair(b.reader, b.port); });
    return out;
}

// List loads the own driver once and describes every device with it, whatever its reader's card
// type; the module must load even when there are no devices.
int List(Args &args) {
    Common c;
    if (!TakeCommon(args, &c) || !Finish(args, c, 0)) return UsageError("");
    DeviceModule m;
    std::string error;
    if (!m.Load(&error)) return ModuleFail(error);
    const std::vector<Listed> devices = ListDevices(ResolveHome(c.home));
    if (c.json) std::printf("[");
    if (!c.json && devices.empty()) std::printf("No key devices in %s/devices.\n", ResolveHome(c.home).c_str());
    for (std::size_t i = 0; i < devices.size(); ++i) {
        Common one = c;
        one.reader = devices[i].reader;
        one.port = devices[i].port;
        std::string text;
        // A failed description leaves text empty, so every value prints as "?" and the status
        // carries the code.
        int rc = Describe(m, one, &text);
        Lines lines = SplitDescription(text);
        // value gives the first line with the key, or "?" when none has it.
        auto value = [&](const char *key) {
            for (const auto &l : lines)
                if (l.first == key) return l.second;
            return std::string("?");
        };
        if (c.json) {
            // oncard is true in JSON only when the device reports exactly "1".
            std::printf("%s{\"reader\":%ld,\"port\":%ld,\"oncard\":%s,\"fail\":%s,\"status\":%d}", i ? "," : "",
                        one.reader, one.port, value("oncard") == "1" ? "true" : "false",
                        JsonString(value("fail")).c_str(), rc);
        } else {
            std::printf("reader %ld port %ld  oncard=%s fail=%s%s\n", one.reader, one.port, value("oncard").c_str(),
                        value("fail").c_str(), rc ? ("  (" + DeviceMessage(rc) + ")").c_str() : "");
        }
    }
    if (c.json) std::printf("]\n");
    return 0;
}

// Info picks the driver by the reader's card type, so a PKCS#11 reader shows its token; the text
// form prints the description exactly as the module gave it.
int Info(Args &args) {
    Common c;
    if (!TakeCommon(args, &c) || !NeedDevice(c) || !Finish(args, c, 0))
        return UsageError("info needs --reader and --port");
    DeviceModule m;
    std::string error, text;
    if (!m.LoadForReader(c.reader, &error)) return ModuleFail(error);
    int rc = Describe(m, c, &text);
    if (rc != 0) return DeviceFail("info", rc);
    if (c.json)
        std::printf("%s\n", JsonObject(SplitDescription(text)).c_str());
    else
        std::fputs(text.c_str(), stdout);
    return 0;
}

// Set collects the options in a fixed order, fail, export_forbidden, oncard, whatever their order
// on the command line, and passes the values to the module unchecked. Each is applied and echoed
// in turn; the first failure stops the rest, with earlier ones already set.
int Set(Args &args) {
    Common c;
    Lines options;
    std::string value;
    for (const auto &opt : {std::make_pair("--fail", "fail"), std::make_pair("--export-forbidden", "export_forbidden"),
                            std::make_pair("--oncard", "oncard")}) {
        if (args.Option(opt.first, &value)) options.emplace_back(opt.second, value);
    }
    if (!TakeCommon(args, &c) || !NeedDevice(c) || options.empty() || !Finish(args, c, 0))
        return UsageError("set needs --reader, --port and at least one option");
    DeviceModule m;
    std::string error;
    if (!m.Load(&error)) return ModuleFail(error);
    auto set = m.Get<QntDevice_SetOption_fn>("QntDevice_SetOption");
    for (const auto &o : options) {
        int rc = set(static_cast<std::uint16_t>(c.port), static_cast<std::uint16_t>(c.reader), o.first.c_str(),
                     o.second.c_str());
        if (rc != 0) return DeviceFail("set " + o.first + "=" + o.second, rc);
        std::printf("%s=%s\n", o.first.c_str(), o.second.c_str());
    }
    return 0;
}

// FileArgs: --slot and --file of write and read.
bool TakeSlotFile(Args &args, long *slot, long *file) {
    // Both options are required: absent ones keep their -1 defaults and fail the final tests.
    // Slots run from 1 to QNT_DEVICE_SLOT_MAX, files from 0 to QNT_DEVICE_FILE_COUNT - 1.
    return TakeNumber(args, "--slot", 1, QNT_DEVICE_SLOT_MAX, slot) &&
           TakeNumber(args, "--file", 0, QNT_DEVICE_FILE_COUNT - 1, file) && *slot > 0 && *file >= 0;
}

// Write reads FILE, its one positional argument, before loading any module, so a missing or
// oversized file fails early; an oversized file is reported with the device's own too-large code
// so the message matches the driver's.
int Write(Args &args) {
    Common c;
    qnt::SecretString password;
    long slot = -1, file = -1;
    if (!TakeCommon(args, &c) || !TakeSlotFile(args, &slot, &file) || !TakePassword(args, &password) ||
        !NeedDevice(c) || !Finish(args, c, 1))
        return UsageError("write needs --reader, --port, --slot, --file, a password and FILE");
    static const unsigned char kNoBytes[1] = {0};  // an empty file still passes a buffer
    qnt::SecretBytes data;
    std::string why;
    const InputResult read = ReadInput(args.Positional()[0], kDeviceFileInput, &data, &why);
    if (read == InputResult::kTooLarge) return DeviceFail("write", QNT_DEVICE_E_TOO_LARGE);
    if (read != InputResult::kOk) {
        std::fprintf(stderr, "qnt: device write: %s\n", why.c_str());
        return 1;
    }
    DeviceModule m;
    std::string error;
    if (!m.LoadForReader(c.reader, &error)) return ModuleFail(error);
    auto writeEx = m.Get<MediaWriteEx_fn>("MediaWriteEx");
    // MediaWriteEx takes the reader last, unlike QntDevice_Create, and the length as 32 bits.
    int rc = writeEx(static_cast<std::uint16_t>(c.port), static_cast<std::uint32_t>(slot), password.c_str(),
                     static_cast<std::int32_t>(file), static_cast<std::uint32_t>(data.size()),
                     data.empty() ? kNoBytes : data.data(), static_cast<std::uint16_t>(c.reader));
    if (rc != 0) return DeviceFail("write", rc);
    std::printf("slot %ld file %ld: %zu bytes written\n", slot, file, data.size());
    return 0;
}

// Read fills a buffer of QNT_DEVICE_FILE_MAX bytes and the driver sets len. With --out the bytes
// go only to that file; otherwise JSON carries them as lowercase hex and the text form writes them
// raw to standard output.
int Read(Args &args) {
    Common c;
    qnt::SecretString password;
    std::string outPath;
    long slot = -1, file = -1;
    bool toFile = args.Option("--out", &outPath);
    if (!TakeCommon(args, &c) || !TakeSlotFile(args, &slot, &file) || !TakePassword(args, &password) ||
        !NeedDevice(c) || !Finish(args, c, 0))
        return UsageError("read needs --reader, --port, --slot, --file and a password");
    DeviceModule m;
    std::string error;
    if (!m.LoadForReader(c.reader, &error)) return ModuleFail(error);
    auto readEx = m.Get<MediaReadEx_fn>("MediaReadEx");
    std::vector<unsigned char> buf(QNT_DEVICE_FILE_MAX);
    std::uint32_t len = 0;
    int rc = readEx(static_cast<std::uint16_t>(c.port), static_cast<std::uint32_t>(slot), password.c_str(),
                    static_cast<std::int32_t>(file), &len, buf.data(), static_cast<std::uint16_t>(c.reader));
    if (rc != 0) return DeviceFail("read", rc);
    if (toFile) {
        FILE *f = std::fopen(outPath.c_str(), "wb");
        bool ok = f != nullptr && std::fwrite(buf.data(), 1, len, f) == len;
        // fclose is checked too, since buffered bytes may fail to reach the file only when it
        // closes; its result is folded into ok.
        if (f != nullptr) ok = std::fclose(f) == 0 && ok;
        if (!ok) {
            std::fprintf(stderr, "qnt: device read: cannot write %s\n", outPath.c_str());
            return 1;
        }
    }
    if (c.json) {
        std::string hex;
        char two[3];
        // No hex is built when the bytes went to a file.
        for (std::uint32_t i = 0; i < len && !toFile; ++i) {
            std::snprintf(two, sizeof two, "%02x", buf[i]);
            hex += two;
        }
        std::printf("{\"slot\":%ld,\"file\":%ld,\"length\":%u", slot, file, len);
        if (!toFile) std::printf(",\"hex\":\"%s\"", hex.c_str());
        std::printf("}\n");
    } else if (toFile) {
        std::printf("slot %ld file %ld: %u bytes written to %s\n", slot, file, len, outPath.c_str());
    } else if (len > 0 && std::fwrite(buf.data(), 1, len, stdout) != len) {
        return 1;
    }
    return 0;
}

int Remove(Args &args) {
    Common c;
    // Remove picks the driver by card type, so for a PKCS#11 reader the module deletes the qnt
    // objects on the token.
    if (!TakeCommon(args, &c) || !NeedDevice(c) || !Finish(args, c, 0))
        return UsageError("remove needs --reader and --port");
    DeviceModule m;
    std::string error;
    if (!m.LoadForReader(c.reader, &error)) return ModuleFail(error);
    int rc = m.Get<QntDevice_Remove_fn>("QntDevice_Remove")(static_cast<std::uint16_t>(c.port),
                                                             static_cast<std::uint16_t>(c.reader));
    if (rc != 0) return DeviceFail("remove", rc);
    std::printf("device reader %ld port %ld removed\n", c.reader, c.port);
    return 0;
}

}  // namespace

const char *DeviceHelp() {
    // The text is built once into a static string, so the returned pointer stays valid for the
    // rest of the process; replacing the first seven characters turns "usage: " into spaces so
    // every usage line lines up.
    static const std::string help = std::string(kUsage).replace(0, 7, "       ") +
        "\nKey devices (IC cards, USB keys) served by the qntcard, qntcardex, qntcsp and qntcspex\n"
           "modules live in <home>/devices/reader<R>-port<P>. Each has five key slots with four files\n"
           "(0 certificate, 1 protected key, 2 device information, 3 issuer chain) and, for devices\n"
           "that compute with their own keys (--oncard), a key pair per slot.\n"
           "  create   make a device; slots 1 and 2 get the password. With --type N, also register\n"
           "           card type N in the card configuration (--generation 2: qntcardex/qntcspex,\n"
           "           1: qntcard/qntcsp) for the device's reader.\n"
           "  tokens   list the PKCS#11 modules registered with p11-kit (and --module PATH|NAME)\n"
           "           with the tokens in their slots: slot id, label, serial, model, flags\n"
           "  p11-init register card type N for a PKCS#11 token (\"Card lib\" qntp11.dll, \"CSP lib\"\n"
           "           qntp11csp.dll, the module and the token's label or serial) and make the\n"
           "           qnt objects on it for reader R, port P (default 1); the PIN is the password\n"
           "           of every slot; --oncard: the token computes with its own key pairs\n"
           "  list     list the devices of the home\n"
           "  info     show a device: options, files and key pairs per slot (no secrets); a\n"
           "           reader of a PKCS#11 card type shows its token\n"
           "  set      set options: --fail none|version|other makes every driver call fail,\n"
           "           --export-forbidden sets byte 13 bit 0x80 of file 2, --oncard 0|1\n"
           "  write    replace a device file with the bytes of FILE (- for standard input)\n"
           "  read     print a device file, or write it to --out FILE; --json gives hex\n"
           "  remove   delete a device with everything on it (a token: the qnt objects)\n"
           "Files 0 and 3 also open with the public-file password (DevicePublicPassword in\n"
           "[Solvanta CertMgr] of SolvantaQNTConfig.ini, default \"vemla\").";
    return help.c_str();
}

// CmdDevice takes the first item as the subcommand before any option is parsed, so an option
// placed ahead of it, such as --json, is reported as an unknown subcommand; the rest of args goes
// to the handler.
int CmdDevice(Args &args) {
    if (args.items.empty()) return UsageError("");
    const std::string sub = args.items.front();
    args.items.erase(args.items.begin());
    const std::pair<const char *, int (*)(Args &)> kSubcommands[] = {
        {"create", Create}, {"tokens", Tokens}, {"p11-init", P11Init}, {"list", List},
        {"info", Info},     {"set", Set},       {"write", Write},        {"read", Read},
        {"remove", Remove},
    };
    for (const auto &s : kSubcommands)
        if (sub == s.first) return s.second(args);
    return UsageError("unknown subcommand '" + sub + "'");
}

}  // namespace cli
