// input.h - the one way the tool reads a file it is handed: a password
// file, a certificate, a key, the bytes for a device file.
//
// Every input has a size fitted to what it holds, and the reader never
// takes more than that (plus one byte, to tell "too large"). A path must
// name a regular file: a FIFO, a character device such as /dev/zero or a
// folder is refused at once, without blocking and without reading, so a
// mistyped path cannot hang the tool or fill its memory. "-" reads
// standard input where the command offers it.
#ifndef QNT_TOOL_INPUT_H
#define QNT_TOOL_INPUT_H

#include <cstddef>
#include <string>

#include "platform/secure.h"

namespace cli {

// InputKind says what an input is, how large it may be and how it may be
// given.
struct InputKind {
    const char *what;   // named in messages: "password file", "certificate"
    std::size_t cap;    // most bytes it may hold
    bool takesStdin;    // "-" means standard input
    bool firstLine;     // only the first line counts: standard input is read
                        // up to its first line end, so a typed line suffices
};

// Passwords: the first line of a small file.
extern const InputKind kPasswordInput;
// Certificates, PEM or DER: the library keeps at most 3071 characters of
// base64 (about 2.3 KB of DER); room is left for PEM armour and text.
extern const InputKind kCertificateInput;
extern const InputKind kCertificateStdinInput;  // the same, "-" allowed
// Private keys, plain (PEM or DER) or protected (text or binary).
extern const InputKind kKeyInput;
// The bytes of one device file (QNT_DEVICE_FILE_MAX).
extern const InputKind kDeviceFileInput;
// The home's own small files (odbc.ini).
extern const InputKind kHomeFileInput;

enum class InputResult {
    kOk,
    kCannotOpen,   // missing or not readable
    kNotRegular,   // a FIFO, device, socket or folder
    kTooLarge,     // more than the kind's cap
    kReadError,
};

// ReadInput reads |path| (standard input for "-" when |kind| takes it)
// into |*out|, which is emptied first and left empty on failure; its
// memory is wiped when it goes, as it may hold a password or a key. On
// failure |*why| says what happened, naming the path.
InputResult ReadInput(const std::string &path, const InputKind &kind, qnt::SecretBytes *out,
                      std::string *why);

// ReadPasswordFile reads the first line of |path| as ReadInput does with
// kPasswordInput, without its line end ("\n" or "\r\n").
InputResult ReadPasswordFile(const std::string &path, qnt::SecretString *password, std::string *why);

struct Args;

// Where TakePasswordOption found a password.
enum class PasswordSource {
    kNone,    // neither option was given
    kOption,  // typed on the command line
    kFile,    // the first line of a file
    kStdin,   // the first line of standard input ("-")
};

// TakePasswordOption removes "|option|-file FILE" (read by
// ReadPasswordFile, so "-" is standard input) or else "|option| PW" from
// |args| and puts the password into |*password|; |*source| says which was
// there. The file is taken when both are given (|option| then stays in
// |args|), which keeps a password off the process list. False when the
// file cannot be read, with the reason, naming the path, in |*why|.
bool TakePasswordOption(Args &args, const std::string &option, qnt::SecretString *password,
                        PasswordSource *source, std::string *why);

}  // namespace cli

#endif
