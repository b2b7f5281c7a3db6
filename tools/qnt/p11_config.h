// p11_config.h - card types whose devices are PKCS#11 tokens.
//
// A card type of the home's card configuration is a PKCS#11 one when its
// "Card lib" is qntp11.dll or its "CSP lib" is qntp11csp.dll. Its section
// names the token besides the usual keys:
//
//   [<type hex>]
//   PKCS11 Module=<absolute path, or a module name registered with p11-kit>
//   Token Label=<the token's label>        (either or both)
//   Token Serial=<the token's serial number>
//
// The tool uses this to choose the module of a device (reader R, port P):
// the qntp11 media driver for a reader that a PKCS#11 card type lists, or
// that no card type lists while a PKCS#11 card type lists no reader at
// all; our own device modules otherwise.
#ifndef QNT_TOOL_P11_CONFIG_H
#define QNT_TOOL_P11_CONFIG_H

#include <string>

#include "qnt.h"

namespace cli {

constexpr const char *kP11CardLib = "qntp11.dll";
constexpr const char *kP11CspLib = "qntp11csp.dll";

// IsP11CardType tells whether |d| is served by the PKCS#11 modules.
bool IsP11CardType(const ICCardDescription &d);

// P11CardTypeOfReader returns the PKCS#11 card type that devices of
// |reader| belong to, or 0 when they are our own devices.
int P11CardTypeOfReader(long reader);

// P11TokenKeys names the token of a card type.
struct P11TokenKeys {
    std::string module, label, serial;
};

// WriteP11TokenKeys writes the token keys of card type |type| into the
// configuration file |configFile|; an empty label or serial removes its
// key, so that a type registered again names only the new token.
bool WriteP11TokenKeys(const std::string &configFile, long type, const P11TokenKeys &keys);

}  // namespace cli

#endif
