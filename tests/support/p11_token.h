// p11_token.h - SoftHSM2 tokens for the PKCS#11 device module tests: a
// SoftHSM2 configuration and token folder of their own (SOFTHSM2_CONF set
// to it), tokens made and deleted by label, and the card type sections of
// the home's configuration that put the qntp11 modules on them.
#ifndef QNT_TESTS_SUPPORT_P11_TOKEN_H
#define QNT_TESTS_SUPPORT_P11_TOKEN_H

#include <string>
#include <vector>

#include "support/softhsm.h"
#include "support/test_ca.h"

namespace qnt::test {

class SoftHsmTokens {
  public:
    // Writes the configuration into a scratch folder and points
    // SOFTHSM2_CONF at it (the previous value comes back on destruction).
    SoftHsmTokens();
    ~SoftHsmTokens();
    SoftHsmTokens(const SoftHsmTokens &) = delete;
    SoftHsmTokens &operator=(const SoftHsmTokens &) = delete;

    // missing: SoftHSM2 is not installed (tests skip); error: why the
    // configuration could not be made.
    bool missing() const { return missing_; }
    const std::string &error() const { return error_; }
    const std::string &dir() const { return scratch_.path(); }

    // AddToken initialises a fresh token labelled |label| with user PIN
    // |pin|; false when softhsm2-util fails.
    bool AddToken(const std::string &label, const std::string &pin);
    // DeleteToken deletes the token labelled |label| from the token folder.
    bool DeleteToken(const std::string &label);
    // Serial is the serial number of the token labelled |label|.
    std::string Serial(const std::string &label) const;

  private:
    ScratchDir scratch_;
    std::string error_;
    std::string oldConf_;
    bool hadConf_ = false;
    bool missing_ = false;
};

// P11CardType is the text of one card type section for the qntp11 modules:
// [<type hex>] with Card lib qntp11.dll, CSP lib qntp11csp.dll, Algorithm 1,
// the module, the token label / serial when not empty and the readers.
struct P11CardType {
    int type = 1;
    std::string module = kSoftHsmModule;
    std::string label;
    std::string serial;
    std::vector<int> readers;
    std::string Section() const;
};

// WriteP11Home writes <home>/SolvantaQNTConfig.ini with the card types and
// [Solvanta CertMgr] lines |extra| (each "key=value\n").
bool WriteP11Home(const std::string &home, const std::vector<P11CardType> &types,
                  const std::string &extra = "");

}  // namespace qnt::test

#endif
