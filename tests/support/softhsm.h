// softhsm.h - a SoftHSM2 token for the PKCS#11 tests: a configuration
// and token folder of its own, one initialised token, and RSA key pairs
// under the labels the EDI operations search for.
#ifndef QNT_TESTS_SUPPORT_SOFTHSM_H
#define QNT_TESTS_SUPPORT_SOFTHSM_H

#include <string>

#include "support/test_ca.h"

namespace qnt::test {

// The SoftHSM2 module and its initialisation tool.
constexpr const char *kSoftHsmModule = "/usr/lib/softhsm/libsofthsm2.so";

// SoftHsmInstalled: the SoftHSM2 module and softhsm2-util are there.
bool SoftHsmInstalled();
// WriteSoftHsmConfig writes softhsm2.conf into |dir| with the token folder
// |dir|/tokens (made here) and points SOFTHSM2_CONF at it.
bool WriteSoftHsmConfig(const std::string &dir);
// InitSoftHsmToken initialises a free slot's token labelled |label| with
// user PIN |pin| (and a fixed SO PIN).
bool InitSoftHsmToken(const std::string &label, const std::string &pin);

// SoftHsmToken sets SOFTHSM2_CONF to a configuration in a scratch folder,
// initialises a token there with user PIN |pin| and puts 1024-bit RSA
// pairs on it, made by the token itself: the first pair's keys labelled
// with their terminating zero byte (19 bytes), the second pair's without
// (18 bytes). The keys are not private objects, so a session that has not
// logged in finds and uses them.
class SoftHsmToken {
  public:
    explicit SoftHsmToken(const std::string &pin);
    // Why the token could not be made; empty when it is ready. A missing
    // SoftHSM2 says so ("softhsm2 missing"), for the tests to skip.
    const std::string &error() const { return error_; }
    bool missing() const { return missing_; }
    const std::string &dir() const { return scratch_.path(); }

  private:
    bool MakePairs(const std::string &pin);

    ScratchDir scratch_;
    std::string error_;
    bool missing_ = false;
};

// TokenModuleDir makes folder |dir|/modules with a link |linkName| (a
// token library file name such as "pci_pkcs11.so") to |target|, and sets
// QNT_MODULE_PATH to it followed by the build's module folder. Returns
// the folder.
std::string TokenModuleDir(const std::string &dir, const std::string &linkName,
                           const std::string &target);

}  // namespace qnt::test

#endif
