// cardcfg.cpp - the IC card and reader configuration (contracts in
// cardcfg.h).
//
// Which card types (IC cards, USB keys) and card readers exist, and which
// libraries drive them, lives in "SolvantaQNTConfig.ini" in the home:
//
//   [Solvanta CertMgr]  ICCardNums=<highest card id>  CardReaderNums=<highest reader id>
//   [ICCard Info]       <card id %X>=<name> ,1   (" ,0" for a placeholder)
//   [CardReader Info]   <reader id %X>=<reader name>
//   [<card id %X>]      Card lib, SaveCertEnabled, Total supported reader,
//                       Reader<d> ID (hex), Algorithm, CSP Description, CSP lib
//
// The reading rules keep the buffer sizes of the original Windows reads
// (4 characters for the counts, so "1000" reads as 100; 64 for names; 16
// for library names), because callers and existing files depend on them.
// Each operation loads the file once and works on the parsed document;
// AddCardType applies all its changes to the document and writes the file
// once, atomically, so a refused or failed add leaves it untouched.
#include "keys/cardcfg.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "platform/file.h"
#include "platform/home.h"
#include "platform/ini.h"
#include "qnt.h"

namespace {

constexpr const char *kCardInfoSection = "ICCard Info";
constexpr const char *kReaderInfoSection = "CardReader Info";
constexpr const char *kCardNumsKey = "ICCardNums";
constexpr const char *kReaderNumsKey = "CardReaderNums";
constexpr const char *kCardLibKey = "Card lib";
constexpr const char *kSaveCertKey = "SaveCertEnabled";
constexpr const char *kReaderCountKey = "Total supported reader";
constexpr const char *kAlgorithmKey = "Algorithm";
constexpr const char *kCspDescriptionKey = "CSP Description";
constexpr const char *kCspLibKey = "CSP lib";

// Read sizes of the original configuration reads, terminator included.
constexpr std::size_t kCountTextSize = 4;
constexpr std::size_t kNameSize = QNT_CARD_NAME_SLOT;
constexpr std::size_t kLibSize = sizeof(ICCardDescription::cardLib);
constexpr std::size_t kCspDescriptionSize = sizeof(ICCardDescription::cspDescription);
constexpr std::size_t kReaderIdTextSize = 4;

// Identifiers travel as bytes in the lists and the description.
constexpr int kMaxId = 255;
// A configured card's value is "<name> ,1"; the name must leave room for
// the suffix in a name read.
constexpr std::size_t kCardSuffixLength = 3;
constexpr std::size_t kMaxCardNameLength = kNameSize - 1 - kCardSuffixLength;

static_assert(sizeof(ICCardDescription) == 115, "ICCardDescription is exchanged byte for byte");

std::string Hex(unsigned value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%X", value);
    return buf;
}

std::string Decimal(int value) { return std::to_string(value); }

std::string ReaderIdKey(int d) { return "Reader" + std::to_string(d) + " ID"; }

qnt::IniDocument LoadConfig() {
    qnt::IniDocument doc;
    qnt::IniLoad(qnt::HomePath(qnt::kConfigIniName), &doc);  // unreadable reads as empty
    return doc;
}

// Leading decimal digits, as a count read from a short text.
int LeadingDecimal(const std::string &text) {
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Leading hexadecimal digits after an optional "0x".
int LeadingHex(std::string text) {
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.erase(0, 2);
    int value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else break;
        value = value * 16 + digit;
    }
    return value;
}

// A count from a 4-character read: at most three digits.
int ReadCount(const qnt::IniDocument &doc, const char *key) {
    return LeadingDecimal(doc.GetString(qnt::kCertMgrSection, key, "0", kCountTextSize));
}

unsigned char ClampByte(int value) { return static_cast<unsigned char>(std::clamp(value, 0, 255)); }

// CopySlot writes |text| and zero fill into a 64-byte name slot.
void CopySlot(char *slot, const std::string &text) {
    std::size_t n = std::min(text.size(), kNameSize - 1);
    std::memset(slot, 0, kNameSize);
    std::memcpy(slot, text.data(), n);
}

// A configured card: a comma, and "1" right after the first comma.
bool IsConfigured(const std::string &value) {
    std::size_t comma = value.find(',');
    return comma != std::string::npos && comma + 1 < value.size() && value[comma + 1] == '1';
}

bool PassesFilter(const qnt::IniDocument &doc, const std::string &section, int filter) {
    if (filter == 2) return doc.GetInt(section, kAlgorithmKey, 0) != 0;
    if (filter == 1) return doc.GetInt(section, kSaveCertKey, 1) != 0;
    return true;
}

// Text of a fixed field that may fill it without a terminator.
std::string Field(const char *p, std::size_t width) { return std::string(p, strnlen(p, width)); }

// A description text is accepted only when it reads back whole, i.e. it
// leaves room for its terminator.
bool FitsField(const char *p, std::size_t width) { return strnlen(p, width) < width; }

bool ValidDescription(const ICCardDescription &d) {
    return d.readerCount <= QNT_CARD_MAX_READERS && FitsField(d.cardLib, sizeof d.cardLib) &&
           FitsField(d.cspDescription, sizeof d.cspDescription) && FitsField(d.cspLib, sizeof d.cspLib);
}

bool WriteCardSection(qnt::IniDocument *doc, int cardId, const ICCardDescription &d) {
    const std::string section = Hex(static_cast<unsigned>(cardId));
    bool ok = doc->Set(section, kCardLibKey, Field(d.cardLib, sizeof d.cardLib)) &&
              doc->Set(section, kSaveCertKey, Decimal(d.saveCertEnabled)) &&
              doc->Set(section, kReaderCountKey, Decimal(d.readerCount));
    for (int i = 0; ok && i < d.readerCount; ++i) ok = doc->Set(section, ReaderIdKey(i + 1), Hex(d.readerIds[i]));
    return ok && doc->Set(section, kAlgorithmKey, Decimal(d.algorithm)) &&
           doc->Set(section, kCspDescriptionKey, Field(d.cspDescription, sizeof d.cspDescription)) &&
           doc->Set(section, kCspLibKey, Field(d.cspLib, sizeof d.cspLib));
}

// WriteReaders names each reader and raises "CardReaderNums", the highest
// reader identifier, so that every reader written is listed again. (Raising
// it only to the reader count would hide readers numbered above the count,
// such as readers 1 and 3; for readers numbered from 1 both agree.)
bool WriteReaders(qnt::IniDocument *doc, int count, const unsigned char *ids, const char *names) {
    int highest = count;
    for (int j = 0; j < count; ++j) {
        // A name that fills its slot is cut so that it reads back whole.
        std::string name = Field(names + static_cast<std::size_t>(j) * kNameSize, kNameSize - 1);
        if (!doc->Set(kReaderInfoSection, Hex(ids[j]), name)) return false;
        highest = std::max(highest, static_cast<int>(ids[j]));
    }
    if (doc->GetInt(qnt::kCertMgrSection, kReaderNumsKey, 0) < highest)
        return doc->Set(qnt::kCertMgrSection, kReaderNumsKey, Decimal(highest));
    return true;
}

// Raises "ICCardNums" to |cardId|, with " ,0" placeholders for the card
// identifiers in between that have no entry yet.
bool RaiseCardCount(qnt::IniDocument *doc, int cardId) {
    int old = doc->GetInt(qnt::kCertMgrSection, kCardNumsKey, 0);
    if (old >= cardId) return true;
    for (int i = std::max(old, 0) + 1; i < cardId; ++i) {
        const std::string key = Hex(static_cast<unsigned>(i));
        if (!doc->Find(kCardInfoSection, key) && !doc->Set(kCardInfoSection, key, " ,0")) return false;
    }
    return doc->Set(qnt::kCertMgrSection, kCardNumsKey, Decimal(cardId));
}

}  // namespace

namespace qnt {

int ListCardTypes(int filter, int *count, unsigned char *ids, char *names) {
    *count = 0;
    const IniDocument doc = LoadConfig();
    const int highest = ReadCount(doc, kCardNumsKey);
    for (int i = 1; i <= std::min(highest, kMaxId); ++i) {
        const std::string id = Hex(static_cast<unsigned>(i));
        const std::string value = doc.GetString(kCardInfoSection, id, "", kNameSize);
        if (!IsConfigured(value) || !PassesFilter(doc, id, filter)) continue;
        ids[*count] = static_cast<unsigned char>(i);
        CopySlot(names + static_cast<std::size_t>(*count) * kNameSize, value.substr(0, value.rfind(',')));
        ++*count;
    }
    return highest;
}

int ListCardReaders(int *count, unsigned char *ids, char *names) {
    *count = 0;
    const IniDocument doc = LoadConfig();
    const int highest = ReadCount(doc, kReaderNumsKey);
    for (int i = 1; i <= std::min(highest, kMaxId); ++i) {
        ids[*count] = static_cast<unsigned char>(i);
        CopySlot(names + static_cast<std::size_t>(*count) * kNameSize,
                 doc.GetString(kReaderInfoSection, Hex(static_cast<unsigned>(i)), "", kNameSize));
        ++*count;
    }
    return highest;
}

int ReadCardDescription(int cardId, ICCardDescription *description) {
    ICCardDescription d;
    std::memset(&d, 0, sizeof d);
    const IniDocument doc = LoadConfig();
    const std::string section = Hex(static_cast<unsigned>(cardId));
    const std::string cardLib = doc.GetString(section, kCardLibKey, "", kLibSize);
    std::memcpy(d.cardLib, cardLib.data(), cardLib.size());
    d.saveCertEnabled = ClampByte(doc.GetInt(section, kSaveCertKey, 0));
    d.readerCount = ClampByte(std::min(doc.GetInt(section, kReaderCountKey, 0), QNT_CARD_MAX_READERS));
    for (int i = 0; i < d.readerCount; ++i)
        d.readerIds[i] = ClampByte(LeadingHex(doc.GetString(section, ReaderIdKey(i + 1), "0", kReaderIdTextSize)));
    d.algorithm = ClampByte(doc.GetInt(section, kAlgorithmKey, 0));
    const std::string cspDescription = doc.GetString(section, kCspDescriptionKey, "", kCspDescriptionSize);
    std::memcpy(d.cspDescription, cspDescription.data(), cspDescription.size());
    const std::string cspLib = doc.GetString(section, kCspLibKey, "", kLibSize);
    std::memcpy(d.cspLib, cspLib.data(), cspLib.size());
    std::memcpy(description, &d, sizeof d);
    return static_cast<int>(cspLib.size());
}

bool AddCardType(int cardId, const char *cardName, const ICCardDescription &description,
                 int readerCount, const unsigned char *readerIds, const char *readerNames) {
    if (cardId < 1 || cardId > kMaxId || readerCount < 0 || readerCount > QNT_CARD_MAX_READERS) return false;
    if (readerCount > 0 && (readerIds == nullptr || readerNames == nullptr)) return false;
    if (!ValidDescription(description)) return false;

    // The export reads any non-zero answer as success, so running out of
    // memory must read as a failed add too, not escape as an exception.
    try {
        if (!EnsureDir(HomeDir(), 0700)) return false;
        const std::string file = HomePath(kConfigIniName);
        IniDocument doc;
        if (!IniLoad(file, &doc)) return false;  // never overwrite a file we could not read
        std::string name(cardName, strnlen(cardName, kMaxCardNameLength));
        bool ok = WriteCardSection(&doc, cardId, description) &&
                  WriteReaders(&doc, readerCount, readerIds, readerNames) && RaiseCardCount(&doc, cardId) &&
                  doc.Set(kCardInfoSection, Hex(static_cast<unsigned>(cardId)), name + " ,1");
        return ok && IniSave(file, doc);
    } catch (const std::bad_alloc &) {
        return false;
    }
}

}  // namespace qnt
