// p11_config.cpp - reading the p11 card type sections.
#include "p11_config.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>

#include "platform/home.h"
#include "platform/ini.h"

namespace qnt::p11 {
namespace {

// These are the two library names that mark a card type section as a p11 one. SameName compares
// them without regard to case, so "QNTP11.DLL" matches as well.
constexpr char kMediaLibName[] = "qntp11.dll";
constexpr char kCspLibName[] = "qntp11csp.dll";
// Card type ids are bytes; readers per type at most this many.
constexpr int kMaxCardType = 255;
// This caps how many "Reader<d> ID" keys ReadSection reads, whatever "Total supported reader"
// claims.
constexpr int kMaxReaders = 64;

// Each call reads the file again. P11Sections, PublicFilePassword and NewKeyAlgorithm therefore
// each see the file as it is at that moment.
IniDocument LoadConfig() {
    IniDocument doc;
    IniLoad(HomePath(kConfigIniName), &doc);  // unreadable reads as empty
    return doc;
}

// A missing key gives false, so an absent "Card lib" never matches.
bool SameName(const std::optional<std::string> &value, const char *name) {
    return value && strcasecmp(value->c_str(), name) == 0;
}

// Section names are upper-case hex with no leading zeros: type 10 gives "A" and type 255 gives
// "FF".
std::string Hex(int value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%X", value);
    return buf;
}

// ReadSection fills |out| from section |type| when it is a p11 section.
bool ReadSection(const IniDocument &doc, int type, TokenChoice *out) {
    const std::string section = Hex(type);
    if (!SameName(doc.Find(section, "Card lib"), kMediaLibName) &&
        !SameName(doc.Find(section, "CSP lib"), kCspLibName))
        return false;
    out->type = type;
    out->module = doc.Find(section, "PKCS11 Module").value_or("");
    const char *env = std::getenv("QNT_P11_MODULE");
    if (env != nullptr && *env != '\0') out->module = env;
    out->label = doc.Find(section, "Token Label").value_or("");
    out->serial = doc.Find(section, "Token Serial").value_or("");
    const int count = doc.GetInt(section, "Total supported reader", 0);
    // d runs from 1 to the smaller of count and 64. A zero or negative count reads no IDs, and
    // missing or empty IDs are skipped rather than stored.
    for (int d = 1; d <= count && d <= kMaxReaders; ++d) {
        auto id = doc.Find(section, "Reader" + std::to_string(d) + " ID");
        // IDs are parsed as hex, so "1A" gives 26. Text that strtol cannot parse gives 0.
        if (id && !id->empty()) out->readers.push_back(static_cast<int>(std::strtol(id->c_str(), nullptr, 16)));
    }
    return true;
}

}  // namespace

std::vector<TokenChoice> P11Sections() {
    const IniDocument doc = LoadConfig();
    std::vector<TokenChoice> out;
    // All 256 type ids are tried in rising order. Ties in ChooseSection therefore go to the lowest
    // card type.
    for (int type = 0; type <= kMaxCardType; ++type) {
        TokenChoice choice;
        if (ReadSection(doc, type, &choice)) out.push_back(choice);
    }
    return out;
}

bool ChooseSection(std::uint16_t reader, TokenChoice *out) {
    const std::vector<TokenChoice> sections = P11Sections();
    for (const TokenChoice &s : sections) {
        for (int r : s.readers) {
            if (r == reader) {
                *out = s;
                return true;
            }
        }
    }
    for (const TokenChoice &s : sections) {
        if (s.readers.empty()) {
            *out = s;
            return true;
        }
    }
    return false;
}

std::string PublicFilePassword() {
    return LoadConfig().Find(kCertMgrSection, "DevicePublicPassword").value_or("vemla");
}

std::string NewKeyAlgorithm() {
    return LoadConfig().Find(kCertMgrSection, "NewKeyAlgorithm").value_or("RSA-1024");
}

}  // namespace qnt::p11
