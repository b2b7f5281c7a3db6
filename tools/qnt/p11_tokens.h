// p11_tokens.h - the PKCS#11 modules and tokens `qnt device tokens` shows.
//
// Modules come from p11-kit: every module registered in its configuration
// (the *.module files it reads), loaded and initialised through libp11-kit
// so that a module several programs share is initialised once. A module
// given by path is loaded through p11-kit as well. Tokens are read with
// C_GetSlotList (slots with a token present) and C_GetTokenInfo; nothing
// logs in and nothing is written.
#ifndef QNT_TOOL_P11_TOKENS_H
#define QNT_TOOL_P11_TOKENS_H

#include <string>
#include <vector>

namespace cli {

// P11Token is one token as C_GetTokenInfo describes it, blanks trimmed.
struct P11Token {
    unsigned long slot = 0;  // the PKCS#11 slot id
    std::string label, serial, manufacturer, model;
    std::vector<std::string> flags;  // "login-required", "token-initialized", ...
};

// P11ModuleTokens is one module with its tokens; |error| says why its
// tokens could not be read (the module is still listed).
struct P11ModuleTokens {
    std::string name;  // the p11-kit name; empty for a module given by path
    std::string path;  // the module file
    std::string error;
    std::vector<P11Token> tokens;
};

// ListP11Tokens fills |*out| with the modules registered with p11-kit and,
// when |extra| is not empty, the module it names (an absolute path, or
// the name of a registered module), each file listed once. False with
// |*error| when |extra| names no registered module or cannot be loaded.
bool ListP11Tokens(const std::string &extra, std::vector<P11ModuleTokens> *out, std::string *error);

// IsModule tells whether |given| (a path or a p11-kit name, as a card
// type or --module names it) is |module|; paths compare after links are
// resolved.
bool IsModule(const P11ModuleTokens &module, const std::string &given);

}  // namespace cli

#endif
