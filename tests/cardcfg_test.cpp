// The IC card and reader configuration exports on a temporary home.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/home.h"
#include "qnt.h"

namespace {

namespace fs = std::filesystem;

// Width of one name slot in the list buffers; entry i's name starts at byte i * kSlot of the names
// buffer.
constexpr int kSlot = QNT_CARD_NAME_SLOT;

// Result of one list call: the function's return value, which is the highest number the
// configuration counts, and the (id, name) pairs it filled, in buffer order.
struct Listed {
    int highest = 0;
    std::vector<std::pair<int, std::string>> entries;
};

class CardCfgTest : public ::testing::Test {
  protected:
    // Makes a fresh directory for each test and sets QNT_HOME before taking the ini path, so
    // HomePath resolves inside the temporary home.
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "qnt-card-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place in the string's buffer; a null result stops the
        // test before any library call runs.
        ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
        home_ = tmpl;
        setenv("QNT_HOME", home_.c_str(), 1);
        ini_ = qnt::HomePath(qnt::kConfigIniName);
    }
    // Undoes both steps of SetUp, so each test starts with no configuration file.
    void TearDown() override {
        unsetenv("QNT_HOME");
        fs::remove_all(home_);
    }
    // Replaces the whole file; binary mode keeps each "\n" a single byte, so Contents() can be
    // compared with literal text.
    void Put(const std::string &text) const { std::ofstream(ini_, std::ios::binary) << text; }
    std::string Contents() const {
        std::ifstream in(ini_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // Lists with guard bytes after the caller's room for 255 entries.
    static Listed Cards(int filter) { return List([&](int *n, unsigned char *ids, char *names) {
                                          return QNT_PKI_GetICCardList(filter, n, ids, names);
                                      }); }
    static Listed Readers() { return List(QNT_PKI_GetCardReaderList); }

    // Runs one list export against buffers with room for 256 entries. It fills ids with 0xEE and
    // names with 0x7F as guards, and starts count at -1 so a call that never sets it fails the
    // EXPECT_GE check.
    template <typename F>
    static Listed List(F call) {
        std::vector<unsigned char> ids(256, 0xEE);
        std::vector<char> names(256 * kSlot, '\x7F');
        int count = -1;
        Listed out;
        out.highest = call(&count, ids.data(), names.data());
        EXPECT_GE(count, 0);
        // Every reported slot must hold a terminator within kSlot bytes; otherwise building the
        // std::string would run into the next slot.
        for (int i = 0; i < count; ++i) {
            const char *slot = &names[i * kSlot];
            EXPECT_NE(std::memchr(slot, '\0', kSlot), nullptr) << "name slot not terminated";
            out.entries.emplace_back(ids[i], slot);
        }
        // The first unreported id byte and name slot must still hold their guard values, showing
        // that exactly count entries were written.
        EXPECT_EQ(ids[count], 0xEE);
        EXPECT_EQ(names[count * kSlot], '\x7F');
        return out;
    }

    // Gives the export a buffer 8 bytes longer than the record, prefilled with 0xAA, and fails if
    // any trailing byte changed. When asked, the return value goes to cspLibLength; the tests
    // below check it against the length of the CSP lib name.
    static ICCardDescription Describe(int card, int *cspLibLength = nullptr) {
        unsigned char raw[sizeof(ICCardDescription) + 8];
        std::memset(raw, 0xAA, sizeof raw);
        int n = QNT_PKI_GetICCardDescription(card, reinterpret_cast<ICCardDescription *>(raw));
        for (std::size_t i = sizeof(ICCardDescription); i < sizeof raw; ++i)
            EXPECT_EQ(raw[i], 0xAA) << "wrote past the record";
        if (cspLibLength) *cspLibLength = n;
        ICCardDescription d;
        // Copies out of the raw byte array into a real ICCardDescription, so callers get a
        // properly aligned object.
        std::memcpy(&d, raw, sizeof d);
        return d;
    }

    std::string home_;
    std::string ini_;
};

using Entries = std::vector<std::pair<int, std::string>>;

// Keys are read as hex. Entry 2 has flag 0, entry 3 has no comma and entry 6 has none in its first
// 63 characters, so all three are left out. Entry 5's flag is the '1' of "10", and its name is cut
// to "X".
TEST_F(CardCfgTest, ListReadsWithTheOriginalBufferSizes) {
    // "ICCardNums" is read from 4 characters: 1000 counts as 100, so card
    // 100 (key 64) is listed and card 101 (key 65) is not.
    Put("[Solvanta CertMgr]\nICCardNums=1000\n"
        "[ICCard Info]\n"
        "1=Plain ,1\n"
        "2=Placeholder ,0\n"
        "3=NoComma\n"
        "4=Foo,1,0\n"           // configured: "1" right after the first comma; cut at the last
        "5=X,10\n"
        "6=" + std::string(70, 'L') + " ,1\n"  // cut to 63 characters, then at the last comma: none
        "64=Hundred ,1\n"
        "65=Beyond ,1\n");
    Listed got = Cards(0);
    // The return value is the clamped count 100, not the number of listed entries.
    EXPECT_EQ(got.highest, 100);
    EXPECT_EQ(got.entries, (Entries{{1, "Plain "}, {4, "Foo,1"}, {5, "X"}, {100, "Hundred "}}));
}

// Filter 1 keeps cards 1 and 3, whose SaveCertEnabled is nonzero or absent, and filter 2 keeps
// cards 2 and 3. The other values, 7 and -1, list everything, like 0.
TEST_F(CardCfgTest, Filters) {
    Put("[Solvanta CertMgr]\nICCardNums=4\n"
        "[ICCard Info]\n1=Soft ,1\n2=OnCard ,1\n3=Default ,1\n4=Neither ,1\n"
        "[1]\nSaveCertEnabled=1\nAlgorithm=0\n"
        "[2]\nSaveCertEnabled=0\nAlgorithm=1\n"
        "[3]\nAlgorithm=2\n"  // SaveCertEnabled missing: enabled for the filter
        "[4]\nSaveCertEnabled=0\n");
    const struct {
        int filter;
        std::vector<int> ids;
    } kCases[] = {{0, {1, 2, 3, 4}}, {1, {1, 3}}, {2, {2, 3}}, {7, {1, 2, 3, 4}}, {-1, {1, 2, 3, 4}}};
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.filter);
        std::vector<int> ids;
        for (const auto &e : Cards(c.filter).entries) ids.push_back(e.first);
        EXPECT_EQ(ids, c.ids);
    }
    // ... while the description gives the missing flag as 0.
    EXPECT_EQ(Describe(3).saveCertEnabled, 0);
    EXPECT_EQ(Describe(3).algorithm, 2);
}

// Names come from hex keys 1 to CardReaderNums. The missing key 2 still takes a slot with an empty
// name, and key A (reader 10) is past the count, so it is not listed.
TEST_F(CardCfgTest, ReaderListCountsMissingNames) {
    Put("[Solvanta CertMgr]\nCardReaderNums=3\n[CardReader Info]\n1=COM reader\n3=USB reader\nA=ten\n");
    Listed got = Readers();
    EXPECT_EQ(got.highest, 3);
    EXPECT_EQ(got.entries, (Entries{{1, "COM reader"}, {2, ""}, {3, "USB reader"}}));
}

// With no ini in the temporary home, both lists are empty with highest 0, and the description is
// all zero bytes with a zero length.
TEST_F(CardCfgTest, MissingFileGivesDefaults) {
    EXPECT_EQ(Cards(0).highest, 0);
    EXPECT_TRUE(Cards(0).entries.empty());
    EXPECT_TRUE(Readers().entries.empty());
    int len = -1;
    ICCardDescription d = Describe(1, &len);
    ICCardDescription zero;
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(std::memcmp(&d, &zero, sizeof d), 0);
    EXPECT_EQ(len, 0);
}

// The section name is hex, so [1F] is card 0x1F. The count 40 is clamped to QNT_CARD_MAX_READERS
// and SaveCertEnabled 300 to 255; the returned 7 is the length of "csp.dll".
TEST_F(CardCfgTest, DescriptionClampsReaderCount) {
    std::string section = "[1F]\nCard lib=" + std::string(20, 'c') + "\nSaveCertEnabled=300\n"
                          "Total supported reader=40\nAlgorithm=1\nCSP lib=csp.dll\n";
    // Reader 2 gets "1A", reader 3 gets "0x1A" and all others get "A". Indexes 1 and 2 show how a
    // plain and a prefixed hex value are read, and index 15 shows that readers past the third are
    // still filled.
    for (int d = 1; d <= 20; ++d) section += "Reader" + std::to_string(d) + " ID=" + (d == 2 ? "1A" : d == 3 ? "0x1A" : "A") + "\n";
    Put(section);
    int len = 0;
    ICCardDescription d = Describe(0x1F, &len);
    EXPECT_EQ(std::string(d.cardLib), std::string(15, 'c'));  // 16-character read
    EXPECT_EQ(d.saveCertEnabled, 255);
    EXPECT_EQ(d.readerCount, QNT_CARD_MAX_READERS);
    EXPECT_EQ(d.readerIds[0], 0x0A);
    EXPECT_EQ(d.readerIds[1], 0x1A);
    EXPECT_EQ(d.readerIds[2], 0x01);  // 4-character read: "0x1"
    EXPECT_EQ(d.readerIds[15], 0x0A);
    EXPECT_EQ(d.algorithm, 1);
    EXPECT_EQ(len, 7);
}

ICCardDescription SampleDescription() {
    ICCardDescription d;
    std::memset(&d, 0, sizeof d);
    std::strcpy(d.cardLib, "SCard.dll");
    d.saveCertEnabled = 1;
    d.readerCount = 3;
    d.readerIds[0] = 1;
    d.readerIds[1] = 2;
    d.readerIds[2] = 0x1F;
    d.algorithm = 2;
    std::strcpy(d.cspDescription, "Sample CSP, on-card keys");
    std::strcpy(d.cspLib, "SCsp.dll");
    return d;
}

// Adds card 3 with two readers and reads everything back: the description byte for byte, 8 as the
// length of "SCsp.dll", the list name with its trailing space, and reader IDs written as hex, so
// 0x1F becomes "1F".
TEST_F(CardCfgTest, AddThenDescribeRoundTrips) {
    ICCardDescription d = SampleDescription();
    const unsigned char readerIds[] = {1, 2};
    char readerNames[2 * kSlot] = {};
    std::strcpy(readerNames, "COM1 reader");
    std::memset(readerNames + kSlot, 'r', kSlot);  // fills the slot: cut to 63
    // A nonzero return means the add was accepted; the refused cases further down return 0.
    ASSERT_NE(QNT_PKI_AddICCard(3, "Sample Card", &d, 2, readerIds, readerNames), 0);

    int len = 0;
    ICCardDescription back = Describe(3, &len);
    EXPECT_EQ(std::memcmp(&back, &d, sizeof d), 0);
    EXPECT_EQ(len, 8);
    EXPECT_EQ(Cards(0).entries, (Entries{{3, "Sample Card "}}));
    EXPECT_EQ(Cards(0).highest, 3);
    EXPECT_EQ(Readers().entries, (Entries{{1, "COM1 reader"}, {2, std::string(63, 'r')}}));
    EXPECT_NE(Contents().find("[3]\nCard lib=SCard.dll\nSaveCertEnabled=1\nTotal supported reader=3\n"
                              "Reader1 ID=1\nReader2 ID=2\nReader3 ID=1F\nAlgorithm=2\n"),
              std::string::npos);

    // Adding it again changes nothing but the values.
    const std::string before = Contents();
    // A second identical add must leave the file byte for byte as it was: no duplicate keys,
    // sections or placeholders.
    ASSERT_NE(QNT_PKI_AddICCard(3, "Sample Card", &d, 2, readerIds, readerNames), 0);
    EXPECT_EQ(Contents(), before);
}

// Readers numbered above their count (1 and 3) must all be listed again.
TEST_F(CardCfgTest, AddRaisesReaderNumsToTheHighestReader) {
    ICCardDescription d = SampleDescription();
    const unsigned char readerIds[] = {1, 3};
    char readerNames[2 * kSlot] = {};
    std::strcpy(readerNames, "COM1");
    std::strcpy(readerNames + kSlot, "USB");
    // Reader 3 raises CardReaderNums to 3 although only two names are given, so reader 2 is listed
    // with an empty name.
    ASSERT_NE(QNT_PKI_AddICCard(2, "Two", &d, 2, readerIds, readerNames), 0);
    Listed readers = Readers();
    EXPECT_EQ(readers.highest, 3);
    EXPECT_EQ(readers.entries, (Entries{{1, "COM1"}, {2, ""}, {3, "USB"}}));
}

// The file has a count of 2 but already holds an entry for card 4. Adding card 5 rewrites
// ICCardNums to 5, keeps the leading comment line and CardReaderNums, and appends only the missing
// card 3 before card 5.
TEST_F(CardCfgTest, AddWritesPlaceholdersUpToTheNewCard) {
    Put("; site configuration\n[Solvanta CertMgr]\nICCardNums=2\nCardReaderNums=4\n"
        "[ICCard Info]\n1=One ,1\n2=Two ,1\n4=Hidden ,1\n");
    ICCardDescription d = SampleDescription();
    ASSERT_NE(QNT_PKI_AddICCard(5, "Five", &d, 0, nullptr, nullptr), 0);
    const std::string text = Contents();
    // rfind at position 0 checks that the whole file starts with this text.
    EXPECT_EQ(text.rfind("; site configuration\n[Solvanta CertMgr]\nICCardNums=5\nCardReaderNums=4\n", 0), 0u);
    // 3 gets a placeholder; the existing entry for 4 is kept, not overwritten.
    EXPECT_NE(text.find("[ICCard Info]\n1=One ,1\n2=Two ,1\n4=Hidden ,1\n3= ,0\n5=Five ,1\n"), std::string::npos);
    Entries want{{1, "One "}, {2, "Two "}, {4, "Hidden "}, {5, "Five "}};
    EXPECT_EQ(Cards(0).entries, want);
}

// With no file, card 3 needs "N= ,0" placeholders for cards 1 and 2; lists skip them because their
// flag is 0.
TEST_F(CardCfgTest, AddToEmptyFileWritesAllPlaceholders) {
    ICCardDescription d = SampleDescription();
    ASSERT_NE(QNT_PKI_AddICCard(3, "Three", &d, 0, nullptr, nullptr), 0);
    const std::string text = Contents();
    EXPECT_NE(text.find("[ICCard Info]\n1= ,0\n2= ,0\n3=Three ,1\n"), std::string::npos);
    EXPECT_NE(text.find("ICCardNums=3\n"), std::string::npos);
    EXPECT_EQ(text.find("CardReaderNums"), std::string::npos);  // 0 readers: left alone
}

// 60 characters plus the " ,1" suffix make 63, the length a list line is read at, so the flag
// survives and the listed name is 60 characters plus the space.
TEST_F(CardCfgTest, LongCardNameIsCutToFitTheList) {
    ICCardDescription d = SampleDescription();
    std::string name(100, 'n');
    ASSERT_NE(QNT_PKI_AddICCard(1, name.c_str(), &d, 0, nullptr, nullptr), 0);
    EXPECT_EQ(Cards(0).entries, (Entries{{1, std::string(60, 'n') + " "}}));
}

// Each bad input must return 0 and leave the one-line file unchanged. The cases are null or
// unterminated inputs, reader counts of 17 or -1 in either place, card numbers 0 and 256, and line
// breaks that would add lines or sections.
TEST_F(CardCfgTest, RefusedAddsWriteNothing) {
    const std::string original = "[Solvanta CertMgr]\nICCardNums=1\n";
    Put(original);
    const unsigned char ids[17] = {1};
    char names[17 * kSlot] = {};
    ICCardDescription good = SampleDescription();
    ICCardDescription tooMany = good;
    tooMany.readerCount = 17;
    ICCardDescription longLib = good;
    std::memset(longLib.cardLib, 'x', sizeof longLib.cardLib);  // no terminator: would read back cut
    ICCardDescription newline = good;
    std::strcpy(newline.cspDescription, "two\nlines");

    const struct {
        const char *what;
        int card;
        const char *name;
        const ICCardDescription *d;
        int readers;
        const unsigned char *ids;
        const char *names;
    } kCases[] = {
        {"null name", 2, nullptr, &good, 0, ids, names},
        {"null description", 2, "N", nullptr, 0, ids, names},
        {"17 readers", 2, "N", &good, 17, ids, names},
        {"negative readers", 2, "N", &good, -1, ids, names},
        {"null reader ids", 2, "N", &good, 1, nullptr, names},
        {"null reader names", 2, "N", &good, 1, ids, nullptr},
        {"description reader count 17", 2, "N", &tooMany, 0, ids, names},
        {"card 0", 0, "N", &good, 0, ids, names},
        {"card 256", 256, "N", &good, 0, ids, names},
        {"unterminated library name", 2, "N", &longLib, 0, ids, names},
        {"line break in description", 2, "N", &newline, 0, ids, names},
        {"line break in name", 2, "N\n[x]", &good, 0, ids, names},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(QNT_PKI_AddICCard(c.card, c.name, c.d, c.readers, c.ids, c.names), 0);
        EXPECT_EQ(Contents(), original);
    }
}

// Each null output pointer returns QNT_E_PARAM; the test never reads the other buffers, since only
// the argument check is exercised.
TEST_F(CardCfgTest, NullOutputsAreRefused) {
    int count = 0;
    unsigned char ids[4];
    char names[4 * kSlot];
    EXPECT_EQ(QNT_PKI_GetICCardList(0, nullptr, ids, names), QNT_E_PARAM);
    EXPECT_EQ(QNT_PKI_GetICCardList(0, &count, nullptr, names), QNT_E_PARAM);
    EXPECT_EQ(QNT_PKI_GetICCardList(0, &count, ids, nullptr), QNT_E_PARAM);
    EXPECT_EQ(QNT_PKI_GetCardReaderList(nullptr, ids, names), QNT_E_PARAM);
    EXPECT_EQ(QNT_PKI_GetCardReaderList(&count, nullptr, names), QNT_E_PARAM);
    EXPECT_EQ(QNT_PKI_GetCardReaderList(&count, ids, nullptr), QNT_E_PARAM);
    EXPECT_EQ(QNT_PKI_GetICCardDescription(1, nullptr), QNT_E_PARAM);
}

// Plain TEST, as it needs no home. Every case fits reader * 256 + card + 1: card 1 with reader 3
// gives 768 + 2 = 770, and card 254 with reader 255 gives 65280 + 255 = 65535.
TEST(CardCfg, DeviceParam) {
    const struct {
        short card, reader;
        int want;
    } kCases[] = {{1, 0, 2}, {1, 3, 770}, {0, 0, 1}, {2, 2, 515}, {254, 255, 65535}};
    for (const auto &c : kCases) EXPECT_EQ(QNT_PKI_GetDeviceParam(c.card, c.reader), c.want);
}

}  // namespace
