// Result code messages, version and the codec's error log.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>

#include "asn1/errlog.h"
#include "qnt.h"

namespace {

// Message returns the GBK text for a code. Its buffer is eight bytes larger than
// QNT_ERROR_MESSAGE_SIZE and is pre-filled with 'Z', so two things show up as failures: a text
// that outgrows the documented size, and any write past the terminator.
std::string Message(int code) {
    char buf[QNT_ERROR_MESSAGE_SIZE + 8];
    std::memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(QNT_Get_Error_Message(code, buf), 0);
    // Nothing past the terminator is touched.
    std::size_t n = std::strlen(buf);
    // n + 1 counts the terminator, so a text of QNT_ERROR_MESSAGE_SIZE - 1 bytes is the longest
    // that passes.
    EXPECT_LE(n + 1, static_cast<std::size_t>(QNT_ERROR_MESSAGE_SIZE));
    // The guard keeps the probe inside buf when the text fills all but the last byte of it.
    if (n + 1 < sizeof buf) {
        EXPECT_EQ(buf[n + 1], 'Z');
    }
    return buf;
}

// 256 bytes is ample for any UTF-8 text in the table, so a non-zero return here means the export
// refused, not that the text was truncated.
std::string Utf8(int code) {
    char buf[256];
    EXPECT_EQ(QNT_Get_Error_Message_UTF8(code, buf, sizeof buf), 0);
    return buf;
}

}  // namespace

// Codes are written as unsigned literals and cast to int, because the export takes an int and most
// codes exceed INT_MAX.
TEST(Messages, GbkBytesOfKnownCodes) {
    const struct { unsigned code; const char *gbk; } kCases[] = {
        {0x00000000u, "\xB3\xC9\xB9\xA6\xCD\xEA\xB3\xC9\xB2\xD9\xD7\xF7\x20"},
        {0x82030001u, "\xCA\xFD\xBE\xDD\xBF\xE2\xB2\xD9\xD7\xF7\xB3\xF6\xCF\xD6\xB4\xED\xCE\xF3\x20"},
        {0x82030005u, "IC\xBF\xA8\xBB\xF2\xD6\xA4\xCA\xE9\xCE\xC4\xBC\xFE\xB6\xC1\xD0\xB4\xB4\xED\xCE\xF3\x20"},
        {0x82030014u, "\xCA\xFD\xBE\xDD\xBF\xE2\xB2\xE9\xD1\xAF\xD2\xD1\xB5\xBD\xBD\xE1\xCE\xB2\x20"},
        {0x82040007u, "\xCE\xDE\xD0\xA7\xB5\xC4\xC8\xEB\xBF\xDA\xB2\xCE\xCA\xFD\x20"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(Message(static_cast<int>(c.code)), c.gbk);
    }
}

// Every entry of the code table: the export gives its GBK text (or the
// unknown-error text when it has none), the UTF-8 twin matches, and no
// text outgrows the documented buffer.
TEST(Messages, EveryTableEntryRoundTrips) {
    const std::string unknownGbk = "\xCE\xB4\xD6\xAA\xB5\xC4\xC4\xDA\xB2\xBF\xB4\xED\xCE\xF3\x20";
    struct Entry { int code; const char *gbk; const char *utf8; };
// Each row of QNT_RESULT_CODES becomes one Entry initializer; of its seven arguments only value,
// gbk and utf8 are kept here.
#define QNT_TEST_ENTRY(name, value, gbk, utf8, note, en, zh) {static_cast<int>(value), gbk, utf8},
    const Entry kTable[] = {QNT_RESULT_CODES(QNT_TEST_ENTRY)};
#undef QNT_TEST_ENTRY
    int withText = 0;
    for (const Entry &e : kTable) {
        SCOPED_TRACE(e.code);
        // A row with a null gbk has no message of its own, so the export falls back to the
        // unknown-error text.
        if (e.gbk == nullptr) {
            EXPECT_EQ(Message(e.code), unknownGbk);
            continue;
        }
        ++withText;
        EXPECT_EQ(Message(e.code), e.gbk);
        EXPECT_EQ(Utf8(e.code), e.utf8);
        // Every table text ends in a space, as the five known samples above do.
        EXPECT_EQ(Message(e.code).back(), ' ');
    }
    // This counts only rows with text; adding or removing a text row means changing this number.
    EXPECT_EQ(withText, 21);
}

TEST(Messages, TableConstantsAreDistinct) {
#define QNT_TEST_VALUE(name, value, gbk, utf8, note, en, zh) static_cast<int>(value),
    const int kValues[] = {QNT_RESULT_CODES(QNT_TEST_VALUE)};
#undef QNT_TEST_VALUE
    // Pairwise comparison over every row, so two rows sharing a value fail, whatever their names.
    for (std::size_t i = 0; i < std::size(kValues); ++i)
        for (std::size_t j = i + 1; j < std::size(kValues); ++j) EXPECT_NE(kValues[i], kValues[j]);
    // Pins one constant to its literal value, independent of the table.
    EXPECT_EQ(QNT_E_LIBRARY_LOAD, static_cast<int>(0x82030016u));
}

TEST(Messages, LongestTextFillsSixtyTwoBytes) {
    // This text plus its terminator is 62 bytes, which pins the longest message against the buffer
    // check in Message.
    EXPECT_EQ(Message(QNT_E_KEY_PARAMS).size() + 1, 62u);
}

TEST(Messages, CodesWithoutTextGiveUnknownError) {
    const std::string unknown = "\xCE\xB4\xD6\xAA\xB5\xC4\xC4\xDA\xB2\xBF\xB4\xED\xCE\xF3\x20";
    // Mixes codes inside the table's ranges that have no text with a small positive code and
    // all-ones, which is -1 after the cast.
    for (unsigned code : {0x8203000Cu, 0x8203000Au, 0x82040001u, 0x8204000Cu, 5u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(Message(static_cast<int>(code)), unknown);
    }
}

TEST(Messages, Utf8TwinMatchesGbkAndChecksSize) {
    EXPECT_EQ(Utf8(0), u8"成功完成操作 ");
    EXPECT_EQ(Utf8(QNT_E_END_OF_LIST), u8"数据库查询已到结尾 ");
    // 0x8203000C has no text, so the UTF-8 export also gives the unknown-error text.
    EXPECT_EQ(Utf8(0x8203000C), u8"未知的内部错误 ");
    // An 8-byte area is too small for the first text; the call must fail with QNT_E_PARAM and
    // leave "keep" as it was.
    char small[8] = "keep";
    EXPECT_EQ(QNT_Get_Error_Message_UTF8(0, small, sizeof small), QNT_E_PARAM);
    EXPECT_STREQ(small, "keep");
}

std::string Description(int code, int language) {
    char buf[QNT_ERROR_DESCRIPTION_SIZE];
    // Streaming code into the expectation names the failing code in the test output.
    EXPECT_EQ(QNT_Get_Error_Description(code, language, buf, sizeof buf), 0) << code;
    return buf;
}

// Every code of the table explains itself: a non-empty English description
// and a Chinese one wherever a Chinese message exists, each the one the
// export gives, each fitting the documented buffer.
TEST(Descriptions, EveryTableCodeHasOne) {
    struct Entry { const char *name; int code; const char *gbk; const char *en; const char *zh; };
// #name stringizes the constant's name so that SCOPED_TRACE reports which row failed.
#define QNT_TEST_DESCRIPTION(name, value, gbk, utf8, note, en, zh) \
    {#name, static_cast<int>(value), gbk, en, zh},
    const Entry kTable[] = {QNT_RESULT_CODES(QNT_TEST_DESCRIPTION)};
#undef QNT_TEST_DESCRIPTION
    for (const Entry &e : kTable) {
        SCOPED_TRACE(e.name);
        ASSERT_NE(e.en, nullptr);
        EXPECT_GT(std::strlen(e.en), 20u);
        EXPECT_LT(std::strlen(e.en) + 1, static_cast<std::size_t>(QNT_ERROR_DESCRIPTION_SIZE));
        EXPECT_EQ(Description(e.code, QNT_LANG_ENGLISH), e.en);
        // A row with a GBK message must have a Chinese description; a row without one may still
        // have it, which the next check covers.
        if (e.gbk != nullptr) {
            ASSERT_NE(e.zh, nullptr);
            EXPECT_GT(std::strlen(e.zh), 0u);
        }
        if (e.zh != nullptr) {
            EXPECT_LT(std::strlen(e.zh) + 1, static_cast<std::size_t>(QNT_ERROR_DESCRIPTION_SIZE));
            EXPECT_EQ(Description(e.code, QNT_LANG_CHINESE), e.zh);
        }
    }
}

// Codes outside the table are described by their kind, never left empty.
TEST(Descriptions, CodesOutsideTheTableSayWhatKindTheyAre) {
    // Each word is a fragment the English description must contain; -2 is cast through unsigned
    // like the other codes.
    const struct { unsigned code; const char *word; } kCases[] = {
        {0x80020003u, "wrong device password"},
        {0x80090002u, "HTTP client"},
        {static_cast<unsigned>(-2), "modules"},
        {0x8203000Cu, "Not a code this library returns"},
        {5u, "Not a code this library returns"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.code);
        const int code = static_cast<int>(c.code);
        EXPECT_NE(Description(code, QNT_LANG_ENGLISH).find(c.word), std::string::npos);
        // For the Chinese description, only the fact that it is not empty is checked.
        EXPECT_FALSE(Description(code, QNT_LANG_CHINESE).empty());
    }
}

TEST(Descriptions, BadArgumentsLeaveTheBufferAlone) {
    // Eight bytes cannot hold this description, so the call is refused.
    char small[8] = "keep";
    EXPECT_EQ(QNT_Get_Error_Description(QNT_E_DATABASE, QNT_LANG_ENGLISH, small, sizeof small),
              QNT_E_PARAM);
    EXPECT_STREQ(small, "keep");
    char buf[QNT_ERROR_DESCRIPTION_SIZE] = "keep";
    // Language value 2 is refused even though the buffer is full size.
    EXPECT_EQ(QNT_Get_Error_Description(0, 2, buf, sizeof buf), QNT_E_PARAM);
    EXPECT_STREQ(buf, "keep");
    // A null buffer is refused even with a positive size.
    EXPECT_EQ(QNT_Get_Error_Description(0, QNT_LANG_ENGLISH, nullptr, 100), QNT_E_PARAM);
}

TEST(Messages, NullBuffersAreRefused) {
    EXPECT_EQ(QNT_Get_Error_Message(0, nullptr), QNT_E_PARAM);
    EXPECT_EQ(QNT_Get_Error_Message_UTF8(0, nullptr, 100), QNT_E_PARAM);
    char v[4];
    // v is only four bytes, but the null first argument must make the call fail before anything is
    // written.
    EXPECT_EQ(QNT_GetVersion(nullptr, v), QNT_E_PARAM);
}

TEST(Version, GivesFixedTexts) {
    char a[QNT_VERSION_SIZE], b[QNT_VERSION_SIZE];
    EXPECT_EQ(QNT_GetVersion(a, b), 0);
    EXPECT_STREQ(a, "2.2");
    EXPECT_STREQ(b, "8.4");
}

// The log is shared state, so each test resets it first. When full at sixteen entries, later
// writes are dropped and the earliest are kept, which is why entry 15 holds the sixteenth write.
TEST(ErrLog, KeepsFirstSixteenAndResets) {
    qnt::ErrLogReset();
    for (int i = 1; i <= 17; ++i) qnt::ErrLogWrite(100 + i, i, "m");
    EXPECT_EQ(qnt::ErrLogCount(), 16);
    EXPECT_STREQ(qnt::ErrLogEntry(0), "func_no = 101 err_no = 1 err_msg = m\n");
    EXPECT_STREQ(qnt::ErrLogEntry(15), "func_no = 116 err_no = 16 err_msg = m\n");
    qnt::ErrLogReset();
    qnt::ErrLogWrite(7, 2, "memory");
    EXPECT_EQ(qnt::ErrLogCount(), 1);
    EXPECT_STREQ(qnt::ErrLogEntry(0), "func_no = 7 err_no = 2 err_msg = memory\n");
}

TEST(ErrLog, DumpAppendsAtStringEnd) {
    qnt::ErrLogReset();
    qnt::ErrLogWrite(1, 1, "a");
    qnt::ErrLogWrite(2, 2, "b");
    // The string is sized ErrLogDumpSize + 4 and zero-filled. Dump appends after the existing "X:"
    // text, writing the entries in the order they were logged.
    std::string out(qnt::ErrLogDumpSize + 4, '\0');
    std::strcpy(&out[0], "X:");
    qnt::ErrLogDump(&out[0]);
    EXPECT_STREQ(out.c_str(), "X:func_no = 1 err_no = 1 err_msg = a\nfunc_no = 2 err_no = 2 err_msg = b\n");
}
