// INI files: Windows reading rules, in-place writes, atomic replacement and
// hostile input.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ini.h"

namespace {

namespace fs = std::filesystem;

class IniTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "qnt-ini-XXXXXX").string();
        ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
        dir_ = tmpl;
        file_ = dir_ + "/test.ini";
    }
    void TearDown() override {
        chmod(dir_.c_str(), 0700);
        fs::remove_all(dir_);
    }

    void Put(const std::string &bytes) const {
        std::ofstream(file_, std::ios::binary) << bytes;
    }
    std::string Contents() const {
        std::ifstream in(file_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::vector<std::string> Entries() const {
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
        return names;
    }
    std::string Get(const char *section, const char *key, const char *def = "", std::size_t size = 256) const {
        std::vector<char> buf(size + 1, 'Z');
        std::size_t n = qnt::IniGetString(file_.c_str(), section, key, def, buf.data(), size);
        std::string out(buf.data());
        EXPECT_EQ(n, out.size());
        EXPECT_EQ(buf[size], 'Z') << "wrote past the buffer";
        return out;
    }
    int Write(const char *section, const char *key, const char *value) const {
        return qnt::IniWriteString(file_.c_str(), section, key, value);
    }

    std::string dir_;
    std::string file_;
};

const char kSample[] =
    "; a comment\n"
    "orphan=before any section\n"
    "[Main]\n"
    "Name =  Hello World  \n"
    "Quoted = \"  spaced  \"\n"
    "Single='x'\n"
    "Lone=\"abc\n"
    "Empty=\n"
    "Num=12abc\n"
    "Neg=-5\n"
    "Big=99999999999\n"
    "Plus=+7\n"
    "Dup=first\n"
    "Dup=second\n"
    "NoEquals\n"
    ";Commented=1\n"
    "[main]\n"
    "Other=in the second section of the name\n"
    "[ Spaced ]\n"
    "k=v\n";

TEST_F(IniTest, ReadsLikeWindows) {
    Put(kSample);
    const struct {
        const char *section, *key, *def;
        std::size_t size;
        const char *want;
    } kCases[] = {
        {"main", "name", "", 256, "Hello World"},       // names fold case, values trimmed
        {"MAIN", "NAME", "", 6, "Hello"},               // cut to size - 1
        {"Main", "Name", "", 1, ""},
        {"Main", "Quoted", "", 256, "  spaced  "},      // quote pair removed, inside kept
        {"Main", "Single", "", 256, "x"},
        {"Main", "Lone", "", 256, "\"abc"},             // no pair, quote kept
        {"Main", "Empty", "dflt", 256, ""},             // present but empty: not the default
        {"Main", "Missing", "dflt  ", 256, "dflt"},     // default loses trailing blanks
        {"Main", "Missing", nullptr, 256, ""},
        {"Main", "Missing", "default", 4, "def"},       // default cut too
        {"Main", "Dup", "", 256, "first"},              // first key wins
        {"Main", "NoEquals", "d", 256, "d"},
        {"Main", ";Commented", "d", 256, "d"},
        {"Main", "Other", "d", 256, "d"},               // only the first [main] counts
        {"Spaced", "k", "", 256, "v"},
        {"", "orphan", "d", 256, "d"},
        {"Nowhere", "k", "d", 256, "d"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(std::string(c.section) + "/" + c.key);
        EXPECT_EQ(Get(c.section, c.key, c.def, c.size), c.want);
    }
    // Listing forms are not offered: empty result.
    EXPECT_EQ(Get(nullptr, "k", "d"), "");
    EXPECT_EQ(Get("Main", nullptr, "d"), "");
    char one = 'Z';
    EXPECT_EQ(qnt::IniGetString(file_.c_str(), "Main", "Name", "", &one, 0), 0u);
    EXPECT_EQ(one, 'Z');
}

TEST_F(IniTest, ReadsIntegersLikeWindows) {
    Put(kSample);
    const struct {
        const char *key;
        int def, want;
    } kCases[] = {
        {"Num", 9, 12}, {"Neg", 9, 0},  {"Big", 9, INT_MAX}, {"Plus", 9, 7},
        {"Name", 9, 0}, {"Empty", 9, 9}, {"Missing", 9, 9},   {"Quoted", 9, 0},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(qnt::IniGetInt(file_.c_str(), "Main", c.key, c.def), c.want);
    }
    EXPECT_EQ(qnt::IniGetInt((dir_ + "/none.ini").c_str(), "Main", "Num", -3), -3);
}

TEST_F(IniTest, WritesInPlaceKeepingEverythingElse) {
    Put("; head\r\n[One]\r\nA = 1 ; not a comment\r\n\r\n; tail of One\r\n[Two]\r\nb=2\r\n");
    EXPECT_NE(Write("one", "a", "10"), 0);  // replaced, original key spelling kept
    EXPECT_NE(Write("One", "B", "new"), 0);  // added after the section's last key
    EXPECT_NE(Write("Three", "c", " 3 "), 0);  // new section at the end
    EXPECT_EQ(Contents(),
              "; head\r\n[One]\r\nA=10\r\nB=new\r\n\r\n; tail of One\r\n[Two]\r\nb=2\r\n"
              "\r\n[Three]\r\nc= 3 \r\n");
    EXPECT_EQ(Get("Three", "c"), "3");

    EXPECT_NE(Write("One", "B", nullptr), 0);  // delete a key
    EXPECT_NE(Write("Two", nullptr, nullptr), 0);  // delete a section, up to the next header
    EXPECT_NE(Write("One", "Missing", nullptr), 0);
    EXPECT_EQ(Contents(), "; head\r\n[One]\r\nA=10\r\n\r\n; tail of One\r\n[Three]\r\nc= 3 \r\n");
}

TEST_F(IniTest, CreatesFileAndEndsLastLine) {
    EXPECT_NE(Write("S", "k", "v"), 0);
    EXPECT_EQ(Contents(), "[S]\nk=v\n");
    struct stat st;
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    Put("[S]\nk=v");  // no line end at the end of the file
    EXPECT_NE(Write("S", "j", "w"), 0);
    EXPECT_EQ(Contents(), "[S]\nk=v\nj=w\n");

    // An existing file keeps its mode.
    ASSERT_EQ(chmod(file_.c_str(), 0640), 0);
    EXPECT_NE(Write("S", "k", "changed"), 0);
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(IniTest, RefusesNamesAndValuesThatWouldNotReadBack) {
    Put("[S]\nk=v\n");
    const struct {
        const char *section, *key, *value;
    } kCases[] = {
        {"S", "k", "two\nlines"}, {"S", "k", "cr\r"}, {"S", "a=b", "v"}, {"S", "", "v"},
        {"S", "  ", "v"},         {"S", "[x", "v"},   {"S", ";x", "v"},  {"a]b", "k", "v"},
        {"a\nb", "k", "v"},       {nullptr, "k", "v"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        EXPECT_EQ(Write(c.section, c.key, c.value), 0);
    }
    EXPECT_EQ(Contents(), "[S]\nk=v\n");
}

TEST_F(IniTest, FailedWriteLeavesOldFile) {
    Put("[S]\nk=old\n");
    // The folder does not exist.
    EXPECT_EQ(qnt::IniWriteString((dir_ + "/no/such.ini").c_str(), "S", "k", "v"), 0);

    // A write larger than the process may write fails half-way through the
    // temporary file; this works for root as well.
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int rc = Write("S", "k", std::string(500, 'x').c_str());
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(Contents(), "[S]\nk=old\n");
    EXPECT_EQ(Entries(), std::vector<std::string>{"test.ini"}) << "temporary file left behind";

    // A read-only folder: the temporary file cannot be made.
    if (geteuid() != 0) {
        ASSERT_EQ(chmod(dir_.c_str(), 0500), 0);
        EXPECT_EQ(Write("S", "k", "new"), 0);
        chmod(dir_.c_str(), 0700);
        EXPECT_EQ(Contents(), "[S]\nk=old\n");
    }
}

TEST_F(IniTest, WritesThroughSymbolicLink) {
    std::string real = dir_ + "/real.ini";
    std::ofstream(real) << "[S]\nk=1\n";
    ASSERT_EQ(symlink(real.c_str(), file_.c_str()), 0);
    EXPECT_NE(Write("S", "k", "2"), 0);
    struct stat st;
    ASSERT_EQ(lstat(file_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(qnt::IniGetInt(real.c_str(), "S", "k", 0), 2);
}

TEST_F(IniTest, HostileInput) {
    std::string longValue(200000, 'y');
    std::string bytes = "\xEF\xBB\xBF[Bom]\r\nk=after bom\r\n";
    bytes += "[Long]\nk=" + longValue + "\n";
    bytes += std::string("[Nul]\nk=be") + '\0' + "hind\n" + "x" + '\0' + "=hidden\n";
    bytes += "[Cr]\rk=v\n";  // a lone CR does not end a line
    bytes += "[Tail]\nk=no newline";
    Put(bytes);
    EXPECT_EQ(Get("Bom", "k"), "after bom");
    EXPECT_EQ(Get("Long", "k", "", 300000), longValue);
    EXPECT_EQ(Get("Long", "k", "", 10), "yyyyyyyyy");
    EXPECT_EQ(Get("Nul", "k"), "be");
    EXPECT_EQ(Get("Nul", "x", "d"), "d");
    EXPECT_EQ(Get("Cr", "k", "d"), "d");
    EXPECT_EQ(Get("Tail", "k"), "no newline");

    // A write changes one line and keeps every other byte, NULs included.
    EXPECT_NE(Write("Tail", "k", "1"), 0);
    std::string want = bytes.substr(0, bytes.size() - std::string("k=no newline").size()) + "k=1";
    EXPECT_EQ(Contents(), want);

    // A file over the size limit reads as empty and is never rewritten.
    std::string huge = "[S]\nk=v\n" + std::string(qnt::kIniMaxFileSize, ';');
    Put(huge);
    EXPECT_EQ(Get("S", "k", "d"), "d");
    EXPECT_EQ(Write("S", "k", "w"), 0);
    EXPECT_EQ(Contents().size(), huge.size());

    // A folder where the file should be.
    fs::remove(file_);
    fs::create_directory(file_);
    EXPECT_EQ(Get("S", "k", "d"), "d");
    EXPECT_EQ(Write("S", "k", "w"), 0);
}

TEST(IniDocument, SetReadsBackAfterReparse) {
    qnt::IniDocument doc = qnt::IniDocument::Parse("[a]\nx=1\n[b]\n[A]\ny=2\n");
    ASSERT_TRUE(doc.Set("A", "y", "3"));  // goes to the first [a], not the later [A]
    ASSERT_TRUE(doc.Set("b", "z", "'q'"));
    qnt::IniDocument again = qnt::IniDocument::Parse(doc.Serialize());
    EXPECT_EQ(again.Find("a", "y").value_or("-"), "3");
    EXPECT_EQ(again.Find("B", "Z").value_or("-"), "q");
    EXPECT_EQ(again.Serialize(), "[a]\nx=1\ny=3\n[b]\nz='q'\n[A]\ny=2\n");
}

}  // namespace
