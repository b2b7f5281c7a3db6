/*
 * Sets up a SoftHSM2 environment of its own for the tests and writes the home configuration file
 * that names PKCS#11 card types. SoftHsmTokens records SOFTHSM2_CONF, writes a configuration into
 * its scratch folder, and restores or unsets the variable on destruction. AddToken, DeleteToken
 * and Serial run softhsm2-util against that configuration. P11CardType::Section renders one card
 * type as ini text, and WriteP11Home writes the global section followed by every card type
 * section.
 */
#include "support/p11_token.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qnt::test {

SoftHsmTokens::SoftHsmTokens() {
    // When SoftHSM2 is absent, nothing is recorded, and the destructor leaves the environment
    // alone.
    if (!SoftHsmInstalled()) {
        missing_ = true;
        error_ = "softhsm2 missing";
        return;
    }
    // The previous value is captured before WriteSoftHsmConfig, so the destructor can put it back,
    // or unset the variable if there was none.
    const char *old = std::getenv("SOFTHSM2_CONF");
    hadConf_ = old != nullptr;
    if (old != nullptr) oldConf_ = old;
    if (!WriteSoftHsmConfig(scratch_.path())) error_ = "cannot write the SoftHSM2 configuration";
}

SoftHsmTokens::~SoftHsmTokens() {
    if (missing_) return;
    if (hadConf_) setenv("SOFTHSM2_CONF", oldConf_.c_str(), 1);
    else unsetenv("SOFTHSM2_CONF");
}

bool SoftHsmTokens::AddToken(const std::string &label, const std::string &pin) {
    return InitSoftHsmToken(label, pin);
}

bool SoftHsmTokens::DeleteToken(const std::string &label) {
    int status = -1;
    // The label is shell-quoted and the tool's output discarded. Success means exit status 0.
    RunCommand("softhsm2-util --delete-token --token " + ShellQuote(label) + " >/dev/null 2>&1", &status);
    return status == 0;
}

// The serial returned is the last one seen before the matching Label line. For example, "Serial
// number: 1a2b" followed by "Label: t1" gives "1a2b" for "t1". No match gives "".
std::string SoftHsmTokens::Serial(const std::string &label) const {
    // --show-slots prints each token's serial number a few lines before
    // its label.
    std::istringstream in(RunCommand("softhsm2-util --show-slots 2>/dev/null"));
    std::string line, serial;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key = line.substr(0, colon), value = line.substr(colon + 1);
        key.erase(0, key.find_first_not_of(' '));
        value.erase(0, value.find_first_not_of(' '));
        value.erase(value.find_last_not_of(' ') + 1);
        if (key == "Serial number") serial = value;
        if (key == "Label" && value == label) return serial;
    }
    return "";
}

std::string P11CardType::Section() const {
    char hex[16];
    // The type is written as uppercase hex, so type 26 gives the section header "[1A]".
    std::snprintf(hex, sizeof hex, "%X", type);
    std::string s = std::string("[") + hex + "]\nCard lib=qntp11.dll\nCSP lib=qntp11csp.dll\n" +
                    "SaveCertEnabled=1\nAlgorithm=1\nPKCS11 Module=" + module + "\n";
    if (!label.empty()) s += "Token Label=" + label + "\n";
    if (!serial.empty()) s += "Token Serial=" + serial + "\n";
    // The reader count comes first, then one ID line per reader, numbered from 1, with each ID in
    // hex.
    s += "Total supported reader=" + std::to_string(readers.size()) + "\n";
    for (std::size_t i = 0; i < readers.size(); ++i) {
        std::snprintf(hex, sizeof hex, "%X", readers[i]);
        s += "Reader" + std::to_string(i + 1) + " ID=" + hex + "\n";
    }
    return s;
}

bool WriteP11Home(const std::string &home, const std::vector<P11CardType> &types, const std::string &extra) {
    mkdir(home.c_str(), 0700);
    std::ofstream out(home + "/SolvantaQNTConfig.ini", std::ios::trunc);
    int highest = 0;
    // ICCardNums is the highest type number, not the number of sections. An empty list gives 0.
    for (const P11CardType &t : types) highest = std::max(highest, t.type);
    out << "[Solvanta CertMgr]\nICCardNums=" << highest << "\n" << extra;
    for (const P11CardType &t : types) out << t.Section();
    // mkdir's result is ignored, so an existing folder works. The result is true only when the
    // stream saw no failure.
    return static_cast<bool>(out);
}

}  // namespace qnt::test
