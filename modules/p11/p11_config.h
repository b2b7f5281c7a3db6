// p11_config.h - which PKCS#11 module and token a device is.
//
// A card type section "[<type hex>]" of the home's SolvantaQNTConfig.ini
// whose "Card lib" is qntp11.dll or whose "CSP lib" is qntp11csp.dll names
// the module ("PKCS11 Module": an absolute path or a p11-kit module name)
// and the tokens it covers ("Token Label" and/or "Token Serial"; neither
// means every token of the module). A device at reader R belongs to the
// first such section that lists R among its "Reader<d> ID" values (hex),
// else to the first such section that lists no readers. The environment
// variable QNT_P11_MODULE, when set, replaces "PKCS11 Module" of every
// section (for tests that have no p11-kit configuration of their own).
#ifndef QNT_MODULES_P11_P11_CONFIG_H
#define QNT_MODULES_P11_P11_CONFIG_H

#include <cstdint>
#include <string>
#include <vector>

namespace qnt::p11 {

// TokenChoice is one p11 card type section.
struct TokenChoice {
    int type = -1;            // the card type id of the section
    std::string module;       // PKCS#11 module: path or p11-kit name
    std::string label;        // token label to match, empty: any
    std::string serial;       // token serial to match, empty: any
    std::vector<int> readers;  // readers the section lists
};

// P11Sections lists every p11 card type section, in card type order.
std::vector<TokenChoice> P11Sections();

// ChooseSection finds the section of the device at |reader|; false when
// there is none.
bool ChooseSection(std::uint16_t reader, TokenChoice *out);

// PublicFilePassword is DevicePublicPassword of [Solvanta CertMgr] ("vemla"
// when missing); empty turns password-free reading of public files off.
std::string PublicFilePassword();

// NewKeyAlgorithm is NewKeyAlgorithm of [Solvanta CertMgr] ("RSA-1024"
// when missing), the key kind of pairs made without a named algorithm.
std::string NewKeyAlgorithm();

}  // namespace qnt::p11

#endif
