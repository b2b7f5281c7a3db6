// tagged_test.cpp - the tagged text of the exchange files and the
// encipherment of a whole file: the writer's exact bytes and its refusal
// of values that would read back differently; the reader's tag search,
// value cutting and size limits; round trips through the real engine,
// the 8-character password rule, a wrong password, a damaged file, and a
// file that cannot be written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "exchange/file_cipher.h"
#include "exchange/tagged.h"
#include "frame/session.h"
#include "platform/secure.h"
#include "qnt.h"
#include "support/test_ca.h"

namespace {

using qnt::LocatedField;
using qnt::SecretString;
using qnt::TagField;

// Copies the SecretString's bytes into a std::string, so they can be compared and printed.
std::string Plain(const SecretString &text) { return std::string(text.data(), text.size()); }

TEST(TagWriter, WritesTagsAndValuesWithNothingBetween) {
    SecretString out;
    // The closing text given here is what the writer then refuses inside values.
    qnt::TagWriter writer(&out, "-----END-----");
    writer.Text("-----BEGIN-----");
    EXPECT_TRUE(writer.Field("UID", "id-1"));
    EXPECT_TRUE(writer.Field("UN", ""));
    EXPECT_TRUE(writer.Field("EMAIL", "a|b~c@x"));
    writer.Text("-----END-----");
    // Each field is its tag "|~NAME~|" followed at once by its value; an empty value leaves only
    // the tag, and '|' and '~' inside a value are written unchanged.
    EXPECT_EQ(Plain(out), "-----BEGIN-----|~UID~|id-1|~UN~||~EMAIL~|a|b~c@x-----END-----");
}

// A value is refused only when it contains a complete tag with a capital-letter name, or the
// closing text; "||~A~|" is refused because "|~A~|" lies inside it.
TEST(TagWriter, RefusesValuesThatReadAsTagsOrTheClosingText) {
    const struct {
        const char *value;
        bool ok;
    } cases[] = {
        {"plain", true},
        {"|~", true},
        {"|~~|", true},             // no name between
        {"|~lower~|", true},        // names are capitals
        {"x|~UID~|y", false},
        {"|~ANYNAME~|", false},
        {"||~A~|", false},
        {"-----END-----", false},
        {"a-----END-----b", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        SecretString out;
        qnt::TagWriter writer(&out, "-----END-----");
        EXPECT_EQ(writer.Field("UN", c.value), c.ok);
        // A refused value leaves nothing behind.
        EXPECT_EQ(out.empty(), !c.ok);
    }
}

// Each size includes a terminating byte, so a value may be one byte shorter: UID allows 7
// characters, UN 3 and CERT 15.
constexpr TagField kFields[] = {{"UID", 8}, {"UN", 4}, {"CERT", 16}};

// Split finds and cuts kFields in |text| from |from|, the last value
// running to |end| (npos: the end of the text).
int Split(std::string_view text, std::size_t from, std::size_t end,
          std::vector<std::string> *values) {
    LocatedField located[3];
    std::string_view cut[3];
    qnt::Status st = qnt::FindFields(text, from, kFields, 3, located);
    // CutValues runs only when every tag was found, and npos is turned into the text's length
    // before it is passed on.
    if (st.ok()) st = qnt::CutValues(text, kFields, located, 3,
                                     end == std::string_view::npos ? text.size() : end, cut);
    // values is filled only on success, so each failing case expects it to stay empty.
    if (st.ok()) values->assign(cut, cut + 3);
    return st.code();
}

// In "last value ends early", CERT's value starts at 23 (7+1+6+1+8), so an end of 24 keeps just
// "c"; a from of 1 passes the first "|~UID~|" at 0, so the second set of tags is the one found.
TEST(TagReader, FindsFieldsInOrderAndHoldsValuesToTheirSizes) {
    const std::size_t npos = std::string_view::npos;
    const struct {
        const char *what;
        const char *text;
        std::size_t from;
        std::size_t end;
        int rc;
        std::vector<std::string> values;
    } cases[] = {
        {"three fields", "|~UID~|a|~UN~|bc|~CERT~|xyz", 0, npos, 0, {"a", "bc", "xyz"}},
        {"empty values", "|~UID~||~UN~||~CERT~|", 0, npos, 0, {"", "", ""}},
        {"leading text skipped", "HEAD|~UID~|a|~UN~|b|~CERT~|c", 0, npos, 0, {"a", "b", "c"}},
        {"largest values", "|~UID~|1234567|~UN~|abc|~CERT~|123456789012345", 0, npos, 0,
         {"1234567", "abc", "123456789012345"}},
        {"last value ends early", "|~UID~|a|~UN~|b|~CERT~|cTAIL", 0, 24, 0, {"a", "b", "c"}},
        {"search starts at from", "|~UID~|a|~UN~|b|~CERT~|c|~UID~|d|~UN~|e|~CERT~|f", 1, npos,
         0, {"d", "e", "f"}},
        {"missing tag", "|~UID~|a|~CERT~|c", 0, npos, QNT_E_FORMAT, {}},
        {"tags out of order", "|~UN~|b|~UID~|a|~CERT~|c", 0, npos, QNT_E_FORMAT, {}},
        {"value one too long", "|~UID~|12345678|~UN~|b|~CERT~|c", 0, npos, QNT_E_FORMAT, {}},
        {"short value too long", "|~UID~|a|~UN~|abcd|~CERT~|c", 0, npos, QNT_E_FORMAT, {}},
        {"end before last value", "|~UID~|a|~UN~|b|~CERT~|c", 0, 3, QNT_E_FORMAT, {}},
        {"end past the text", "|~UID~|a|~UN~|b|~CERT~|c", 0, 99, QNT_E_FORMAT, {}},
        {"from past the text", "|~UID~|a|~UN~|b|~CERT~|c", 99, npos, QNT_E_FORMAT, {}},
        {"empty text", "", 0, npos, QNT_E_FORMAT, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> values;
        EXPECT_EQ(Split(c.text, c.from, c.end, &values), c.rc);
        EXPECT_EQ(values, c.values);
    }
}

TEST(TagReader, CopyValueRefusesWhatDoesNotFitAndLeavesTheBufferAlone) {
    char out[4] = {'x', 'x', 'x', 'x'};
    // "abcd" plus its terminator needs 5 bytes and out holds 4, so the copy is refused before
    // anything is written.
    EXPECT_EQ(qnt::CopyValue("abcd", out, sizeof out).code(), QNT_E_FORMAT);
    EXPECT_EQ(std::string(out, 4), "xxxx");
    EXPECT_EQ(qnt::CopyValue("abc", out, sizeof out).code(), 0);
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(qnt::CopyValue("", out, sizeof out).code(), 0);
    EXPECT_STREQ(out, "");
    // A zero-sized buffer cannot even hold the terminator of an empty value.
    EXPECT_EQ(qnt::CopyValue("", out, 0).code(), QNT_E_FORMAT);
}

class FileCipher : public ::testing::Test {
  protected:
    // Done once for the suite, so the engine's modules are found even when the binary is run by
    // hand.
    static void SetUpTestSuite() { qnt::test::UseBuiltModules(); }
    void SetUp() override { ASSERT_EQ(QNT_InitEnvironment(), 0); }
    // Clearing the environment and the device selection after each test keeps one test's state
    // from reaching the next.
    void TearDown() override {
        QNT_ClearEnvironment();
        qnt::ResetDeviceSelection();
    }

    // Decipher reads |path| under |password| (a copy: the call cuts it).
    int Decipher(const std::string &path, std::string password, std::string *plain) {
        SecretString text;
        // The called function needs a writable char pointer, so it gets the string's own buffer.
        const int rc = qnt::DecipherFile(path, &password[0], &text).code();
        *plain = Plain(text);
        return rc;
    }

    qnt::test::ScratchDir dir_;
};

TEST_F(FileCipher, RoundTripsHideTheTextAndCutThePassword) {
    // An empty text, one byte, a header line and 70000 bytes, so both the smallest and a large
    // file are covered.
    const std::string texts[] = {"", "x", "-----KARDO Certificate List 2.0-----",
                                 std::string(70000, 'q')};
    for (const std::string &text : texts) {
        SCOPED_TRACE(text.size());
        const std::string path = dir_.path() + "/list.bin";
        // Twelve characters, so the check below can see that everything after the eighth is
        // removed.
        char password[] = "abcdefgh1234";
        ASSERT_EQ(qnt::EncipherToFile(text, password, path).code(), 0);
        // The caller's password is cut in place.
        EXPECT_STREQ(password, "abcdefgh");
        const std::vector<unsigned char> file = dir_.Read("list.bin");
        // The file is larger than the text even for an empty text.
        EXPECT_GT(file.size(), text.size());
        // A text of a byte or two turns up in random cipher bytes by chance.
        if (text.size() >= 8) {
            EXPECT_EQ(std::string(file.begin(), file.end()).find(text), std::string::npos);
        }
        std::string plain;
        // Only the first 8 characters count, whatever follows them.
        for (const char *pw : {"abcdefgh", "abcdefghXYZ", "abcdefgh1234"}) {
            EXPECT_EQ(Decipher(path, pw, &plain), 0) << pw;
            EXPECT_EQ(plain, text);
        }
    }
}

TEST_F(FileCipher, WrongPasswordDamagedOrMissingFileIsRefused) {
    const std::string path = dir_.path() + "/list.bin";
    char password[] = "secret12";
    ASSERT_EQ(qnt::EncipherToFile("some plain text", password, path).code(), 0);
    std::vector<unsigned char> file = dir_.Read("list.bin");
    std::vector<unsigned char> damaged = file;
    // Flips the lowest bit of the middle byte.
    damaged[damaged.size() / 2] ^= 0x01;
    // Keeps only the first half of the file.
    const std::vector<unsigned char> cut(file.begin(), file.begin() + file.size() / 2);
    const struct {
        const char *what;
        std::vector<unsigned char> bytes;
        const char *password;
        int rc;
    } cases[] = {
        {"wrong password", file, "secret13", QNT_E_BAD_KEY},
        {"empty password", file, "", QNT_E_BAD_KEY},
        {"one bit changed", damaged, "secret12", QNT_E_BAD_KEY},
        {"cut short", cut, "secret12", QNT_E_BAD_KEY},
        {"empty file", {}, "secret12", QNT_E_BAD_KEY},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string p = dir_.Write("case.bin", c.bytes);
        std::string plain = "untouched";
        EXPECT_EQ(Decipher(p, c.password, &plain), c.rc);
        // plain starts as "untouched", so this checks that a refusal empties it.
        EXPECT_EQ(plain, "");
    }
    std::string plain;
    // A missing file, or a folder given as the path, gives QNT_E_CERT_FILE_IO and not
    // QNT_E_BAD_KEY.
    EXPECT_EQ(Decipher(dir_.path() + "/missing.bin", "secret12", &plain), QNT_E_CERT_FILE_IO);
    EXPECT_EQ(Decipher(dir_.path(), "secret12", &plain), QNT_E_CERT_FILE_IO);
}

TEST_F(FileCipher, FileThatCannotBeWrittenIsReported) {
    char password[] = "secret12";
    const std::string taken = dir_.path() + "/taken";
    ASSERT_EQ(::mkdir(taken.c_str(), 0700), 0);
    // The folder is not empty, so it cannot be replaced by a file of the same name.
    dir_.Write("taken/inner", std::string("x"));
    // An empty path, a path whose parent folders do not exist, and an existing folder.
    const std::string paths[] = {"", dir_.path() + "/no/such/dir/f.bin", taken};
    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        EXPECT_EQ(qnt::EncipherToFile("new", password, path).code(), QNT_E_CERT_FILE_IO);
    }
    // The folder in the way is left as it was.
    EXPECT_EQ(dir_.Read("taken/inner"), std::vector<unsigned char>{'x'});
}

}  // namespace
