// p11_config.cpp - card types whose devices are PKCS#11 tokens (contracts
// in p11_config.h).
#include "p11_config.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/ini.h"

namespace cli {
namespace {

// Sizes the identifier buffer passed to QNT_PKI_GetICCardList and caps the count it reports.
constexpr int kMaxCardTypes = 1000;  // "ICCardNums" has at most three digits

// Compares a fixed-width field that may lack a terminating NUL. strnlen bounds the length, and
// that length must equal the name's, so "qntp11.dll.old" does not match while "QNTP11.DLL" does,
// case being ignored.
bool SameName(const char *field, std::size_t width, const char *name) {
    return std::string(field, strnlen(field, width)).size() == std::strlen(name) &&
           strncasecmp(field, name, width) == 0;
}

bool ListsReader(const ICCardDescription &d, long reader) {
    // The loop stops at readerCount or QNT_CARD_MAX_READERS, whichever is smaller, so an oversized
    // count never reads past readerIds.
    for (int i = 0; i < d.readerCount && i < QNT_CARD_MAX_READERS; ++i)
        if (d.readerIds[i] == reader) return true;
    return false;
}

// The call's result is ignored. Because count starts at 0, a call that leaves it untouched yields
// an empty list. The names buffer is filled but not used.
std::vector<int> CardTypes() {
    std::vector<unsigned char> ids(kMaxCardTypes);
    std::vector<char> names(static_cast<std::size_t>(kMaxCardTypes) * QNT_CARD_NAME_SLOT);
    int count = 0;
    QNT_PKI_GetICCardList(0, &count, ids.data(), names.data());
    return std::vector<int>(ids.begin(), ids.begin() + std::min(count, kMaxCardTypes));
}

}  // namespace

bool IsP11CardType(const ICCardDescription &d) {
    return SameName(d.cardLib, sizeof d.cardLib, kP11CardLib) || SameName(d.cspLib, sizeof d.cspLib, kP11CspLib);
}

// A PKCS#11 type listing the reader wins whatever its position. Failing that, a reader listed by
// any other type gives 0. Otherwise the first PKCS#11 type with no readers is returned. Example:
// type 3 (not PKCS#11, lists reader 5) and type 7 (PKCS#11, no readers): reader 5 gives 0, reader
// 9 gives 7.
int P11CardTypeOfReader(long reader) {
    int readerless = 0;
    bool listedElsewhere = false;
    for (int type : CardTypes()) {
        ICCardDescription d;
        // Zeroed so that a failed description leaves empty library names and readerCount 0, which
        // IsP11CardType rejects.
        std::memset(&d, 0, sizeof d);
        QNT_PKI_GetICCardDescription(type, &d);
        const bool p11 = IsP11CardType(d);
        if (ListsReader(d, reader)) {
            if (p11) return type;
            listedElsewhere = true;
        } else if (p11 && d.readerCount == 0 && readerless == 0) {
            readerless = type;
        }
    }
    return listedElsewhere ? 0 : readerless;
}

bool WriteP11TokenKeys(const std::string &configFile, long type, const P11TokenKeys &keys) {
    char section[16];
    // The section name is the type in uppercase hexadecimal without leading zeros: type 26 gives
    // "1A".
    std::snprintf(section, sizeof section, "%lX", static_cast<unsigned long>(type));
    qnt::IniDocument doc;
    // Nothing is written when the file cannot be loaded or the module key cannot be set.
    if (!qnt::IniLoad(configFile, &doc) || !doc.Set(section, "PKCS11 Module", keys.module)) return false;
    const std::pair<const char *, const std::string *> kOptional[] = {{"Token Label", &keys.label},
                                                                      {"Token Serial", &keys.serial}};
    for (const auto &key : kOptional) {
        if (key.second->empty())
            doc.Erase(section, key.first);
        else if (!doc.Set(section, key.first, *key.second))
            return false;
    }
    return qnt::IniSave(configFile, doc);  // one atomic write with every key
}

}  // namespace cli
