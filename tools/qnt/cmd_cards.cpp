// cmd_cards.cpp - `qnt cards`, `qnt readers`, `qnt add-card`: the IC card
// and reader configuration of the home.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "qnt.h"

namespace cli {
namespace {

// The configuration counts are read from at most three digits.
constexpr int kMaxEntries = 1000;

// Reads a fixed-size slot that may lack a terminator: strnlen stops at n, so a full slot gives all
// n characters.
std::string Field(const char *p, std::size_t n) { return std::string(p, strnlen(p, n)); }

// Uses base 0 and rejects empty text, trailing characters, overflow and values outside lo..hi.
// Example: "0x10" gives 16, while "08" fails because the 8 is left over after the octal 0.
bool ParseByte(const std::string &s, int lo, int hi, int *out) {
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(s.c_str(), &end, 0);
    if (end == s.c_str() || *end || errno || v < lo || v > hi) return false;
    *out = static_cast<int>(v);
    return true;
}

// One configured card type or reader, taken from the library's parallel id and name buffers.
struct Listed {
    int id;
    std::string name;
};

// count is clamped to kMaxEntries, the capacity of the buffers the callers pass. Ids are single
// bytes, and names sit at a stride of QNT_CARD_NAME_SLOT.
std::vector<Listed> Collect(int count, const unsigned char *ids, const std::vector<char> &names) {
    std::vector<Listed> out;
    for (int i = 0; i < count && i < kMaxEntries; ++i)
        out.push_back({ids[i], Field(&names[i * QNT_CARD_NAME_SLOT], QNT_CARD_NAME_SLOT)});
    return out;
}

}  // namespace

int PrintCards(int filter, bool json) {
    std::vector<unsigned char> ids(kMaxEntries);
    std::vector<char> names(kMaxEntries * QNT_CARD_NAME_SLOT);
    int count = 0;
    // The result is the highest configured identifier; a negative value is an error code handed to
    // Fail.
    int highest = QNT_PKI_GetICCardList(filter, &count, ids.data(), names.data());
    if (highest < 0) return Fail("cannot read the card configuration", highest);
    auto cards = Collect(count, ids.data(), names);
    if (json) std::printf("[");
    if (!json && cards.empty()) std::printf("No card types configured (highest identifier %d).\n", highest);
    for (std::size_t i = 0; i < cards.size(); ++i) {
        // Zeroed so each field starts out empty and terminated; the result of the description call
        // is not checked.
        ICCardDescription d;
        std::memset(&d, 0, sizeof d);
        QNT_PKI_GetICCardDescription(cards[i].id, &d);
        std::string readers;
        // readerCount is capped at QNT_CARD_MAX_READERS so the loop never indexes readerIds past
        // that count.
        for (int r = 0; r < d.readerCount && r < QNT_CARD_MAX_READERS; ++r)
            readers += (r ? "," : "") + std::to_string(d.readerIds[r]);
        if (json) {
            // Every object after the first is preceded by a comma, and each starts on its own
            // line.
            std::printf("%s\n {\"id\":%d,\"name\":%s,\"cardLib\":%s,\"saveCertEnabled\":%d,\"algorithm\":%d,"
                        "\"cspDescription\":%s,\"cspLib\":%s,\"readers\":[%s]}",
                        i ? "," : "", cards[i].id, JsonString(cards[i].name).c_str(),
                        JsonString(Field(d.cardLib, sizeof d.cardLib)).c_str(), d.saveCertEnabled, d.algorithm,
                        JsonString(Field(d.cspDescription, sizeof d.cspDescription)).c_str(),
                        JsonString(Field(d.cspLib, sizeof d.cspLib)).c_str(), readers.c_str());
        } else {
            std::printf("card %d  %s\n    driver %s, CSP %s (%s), stores certificates: %s, algorithm %d, readers: %s\n",
                        cards[i].id, cards[i].name.c_str(), Field(d.cardLib, sizeof d.cardLib).c_str(),
                        Field(d.cspLib, sizeof d.cspLib).c_str(),
                        Field(d.cspDescription, sizeof d.cspDescription).c_str(),
                        d.saveCertEnabled ? "yes" : "no", d.algorithm, readers.empty() ? "-" : readers.c_str());
        }
    }
    // The closing bracket goes on a new line only when something was printed, so an empty list
    // prints [].
    if (json) std::printf("%s]\n", cards.empty() ? "" : "\n");
    return 0;
}

int PrintReaders(bool json) {
    std::vector<unsigned char> ids(kMaxEntries);
    std::vector<char> names(kMaxEntries * QNT_CARD_NAME_SLOT);
    int count = 0;
    int highest = QNT_PKI_GetCardReaderList(&count, ids.data(), names.data());
    if (highest < 0) return Fail("cannot read the reader configuration", highest);
    auto readers = Collect(count, ids.data(), names);
    if (json) {
        std::printf("[");
        for (std::size_t i = 0; i < readers.size(); ++i)
            std::printf("%s{\"id\":%d,\"name\":%s}", i ? "," : "", readers[i].id, JsonString(readers[i].name).c_str());
        std::printf("]\n");
        return 0;
    }
    if (readers.empty()) std::printf("No card readers configured.\n");
    for (const Listed &r : readers)
        std::printf("reader %d  %s (StoreMedium with card 1: %d)\n", r.id, r.name.empty() ? "(no name)" : r.name.c_str(),
                    QNT_PKI_GetDeviceParam(1, static_cast<short>(r.id)));
    return 0;
}

int CmdCards(Args &args) {
    std::string home, filterText, bad;
    args.Option("--home", &home);
    int filter = 0;
    // --filter is optional; when given it must be 0, 1 or 2.
    if (args.Option("--filter", &filterText) && !ParseByte(filterText, 0, 2, &filter)) {
        std::fprintf(stderr, "qnt: --filter takes 0, 1 or 2\n");
        return 2;
    }
    bool json = args.Flag("--json");
    if (args.HasUnknownOption(&bad) || !args.Positional().empty()) {
        std::fprintf(stderr, "usage: qnt cards [--filter N] [--home DIR] [--json]\n");
        return 2;
    }
    // The home is applied only after the arguments pass, so a usage error leaves the environment
    // untouched.
    ApplyHome(ResolveHome(home));
    return PrintCards(filter, json);
}

int CmdReaders(Args &args) {
    std::string home, bad;
    args.Option("--home", &home);
    bool json = args.Flag("--json");
    if (args.HasUnknownOption(&bad) || !args.Positional().empty()) {
        std::fprintf(stderr, "usage: qnt readers [--home DIR] [--json]\n");
        return 2;
    }
    ApplyHome(ResolveHome(home));
    return PrintReaders(json);
}

int CmdAddCard(Args &args) {
    // Defaults used when the options are absent: algorithm 0, and certificates stored (1).
    std::string home, lib, cspLib, cspDesc, algoText = "0", saveText = "1", readerArg, bad;
    args.Option("--home", &home);
    bool haveLib = args.Option("--lib", &lib);
    args.Option("--csp-lib", &cspLib);
    args.Option("--csp-desc", &cspDesc);
    args.Option("--algorithm", &algoText);
    args.Option("--save-cert", &saveText);
    std::vector<int> readerIds;
    std::vector<std::string> readerNames;
    // Option consumes one occurrence per call, so this loop gathers every --reader. The ID ends at
    // the first colon and the rest is the name; "3:Desk:A" gives 3 and "Desk:A".
    while (args.Option("--reader", &readerArg)) {
        std::size_t colon = readerArg.find(':');
        int rid = 0;
        if (colon == std::string::npos || !ParseByte(readerArg.substr(0, colon), 1, 255, &rid)) {
            std::fprintf(stderr, "qnt: --reader takes ID:NAME with ID 1-255\n");
            return 2;
        }
        readerIds.push_back(rid);
        readerNames.push_back(readerArg.substr(colon + 1));
    }
    auto pos = args.Positional();
    int cardId = 0, algorithm = 0, save = 0;
    // Requires exactly ID and NAME as positionals, plus --lib.
    if (args.HasUnknownOption(&bad) || pos.size() != 2 || !haveLib || !ParseByte(pos[0], 1, 255, &cardId) ||
        !ParseByte(algoText, 0, 255, &algorithm) || !ParseByte(saveText, 0, 1, &save)) {
        std::fprintf(stderr, "usage: qnt add-card ID NAME --lib FILE [--csp-lib FILE] [--csp-desc TEXT]\n"
                             "       [--algorithm N] [--save-cert 0|1] [--reader ID:NAME]... [--home DIR]\n");
        return 2;
    }
    if (readerIds.size() > QNT_CARD_MAX_READERS) {
        std::fprintf(stderr, "qnt: at most %d readers per card type\n", QNT_CARD_MAX_READERS);
        return 2;
    }
    // These bounds guard the memcpy calls below, which copy the text without a terminator into the
    // zeroed structure.
    if (lib.size() >= 16 || cspLib.size() >= 16 || cspDesc.size() >= 64 || pos[1].size() >= 60) {
        std::fprintf(stderr, "qnt: library names take at most 15 characters, the CSP description 63, the name 59\n");
        return 2;
    }
    ICCardDescription d;
    std::memset(&d, 0, sizeof d);
    std::memcpy(d.cardLib, lib.data(), lib.size());
    std::memcpy(d.cspLib, cspLib.data(), cspLib.size());
    std::memcpy(d.cspDescription, cspDesc.data(), cspDesc.size());
    d.saveCertEnabled = static_cast<unsigned char>(save);
    d.algorithm = static_cast<unsigned char>(algorithm);
    d.readerCount = static_cast<unsigned char>(readerIds.size());
    // One extra slot keeps both buffers non-empty even when no --reader was given.
    std::vector<unsigned char> ids(readerIds.size() + 1);
    std::vector<char> names((readerIds.size() + 1) * QNT_CARD_NAME_SLOT, '\0');
    for (std::size_t i = 0; i < readerIds.size(); ++i) {
        d.readerIds[i] = static_cast<unsigned char>(readerIds[i]);
        ids[i] = d.readerIds[i];
        // Copies at most SLOT-1 bytes, so the zero-filled last byte of each slot always ends the
        // name; longer names are cut.
        std::strncpy(&names[i * QNT_CARD_NAME_SLOT], readerNames[i].c_str(), QNT_CARD_NAME_SLOT - 1);
    }
    ApplyHome(ResolveHome(home));
    // Reader ids go both inside d and in the separate ids and names buffers. A false result means
    // the configuration was not written.
    if (!QNT_PKI_AddICCard(cardId, pos[1].c_str(), &d, static_cast<int>(readerIds.size()), ids.data(),
                           names.data())) {
        std::fprintf(stderr, "qnt: could not write the card configuration\n");
        return 1;
    }
    std::printf("card type %d \"%s\" written\n", cardId, pos[1].c_str());
    return 0;
}

}  // namespace cli
