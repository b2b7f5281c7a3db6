// The registry store: round trips, file modes and refused names.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/home.h"
#include "platform/registry.h"

namespace {

namespace fs = std::filesystem;
using qnt::RegStatus;

// Every test stores under the key the CSP uses.
constexpr const char *kKey = qnt::kCspRegistryKey;

class RegistryTest : public ::testing::Test {
  protected:
    // Each test gets its own temporary base, and QNT_HOME points inside it, so TearDown removes
    // everything the store made by deleting base_.
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "qnt-reg-XXXXXX").string();
        ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
        home_ = tmpl + "/home";  // not there yet: the store makes it
        setenv("QNT_HOME", home_.c_str(), 1);
        base_ = tmpl;
    }
    void TearDown() override {
        unsetenv("QNT_HOME");
        fs::remove_all(base_);
    }
    // Uses the two-call pattern: a null buffer only asks for the size, then a buffer of exactly
    // that size is filled; both calls must return |want| and agree on the size.
    std::string Read(const std::string &name, RegStatus want = RegStatus::kOk) {
        std::size_t size = 0;
        EXPECT_EQ(qnt::RegistryGetValue(kKey, name, nullptr, &size), want);
        std::string out(size, '\0');
        std::size_t cap = size;
        EXPECT_EQ(qnt::RegistryGetValue(kKey, name, out.data(), &cap), want);
        EXPECT_EQ(cap, size);
        return out;
    }
    // lstat reports a symbolic link as itself, not its target; masking with 07777 keeps the
    // permission, setuid, setgid and sticky bits and drops the file type.
    static mode_t Mode(const std::string &path) {
        struct stat st;
        EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }

    std::string base_;
    std::string home_;
};

TEST_F(RegistryTest, RoundTrip) {
    // The explicit length 26 keeps the five bytes after the embedded zero, on top of 21 characters
    // of text, so values round-trip as binary and are not cut at a NUL.
    const std::string value("1 3 1 pass SCard.dll \x30\x82\x00\x01\xff", 26);
    ASSERT_EQ(qnt::RegistrySetValue(kKey, "VK_abc", value.data(), value.size()), RegStatus::kOk);
    EXPECT_EQ(Read("VK_abc"), value);

    // Too small a buffer: nothing copied, the size needed reported.
    std::string small(5, '#');
    std::size_t size = small.size();
    // kMoreData reports the needed size, 26, and leaves every byte of the buffer as it was.
    EXPECT_EQ(qnt::RegistryGetValue(kKey, "VK_abc", small.data(), &size), RegStatus::kMoreData);
    EXPECT_EQ(size, value.size());
    EXPECT_EQ(small, "#####");

    // Replaced by a shorter value, then an empty one.
    ASSERT_EQ(qnt::RegistrySetValue(kKey, "VK_abc", "xy", 2), RegStatus::kOk);
    EXPECT_EQ(Read("VK_abc"), "xy");
    // A null pointer with length zero stores an empty value, which still exists and reads back as
    // zero bytes.
    ASSERT_EQ(qnt::RegistrySetValue(kKey, "VK_abc", nullptr, 0), RegStatus::kOk);
    EXPECT_EQ(Read("VK_abc"), "");

    EXPECT_EQ(qnt::RegistryDeleteValue(kKey, "VK_abc"), RegStatus::kOk);
    // The second delete finds nothing and says so instead of succeeding again.
    EXPECT_EQ(qnt::RegistryDeleteValue(kKey, "VK_abc"), RegStatus::kValueMissing);
    size = 10;
    // A lookup of a missing value sets the size to zero even though 10 came in.
    EXPECT_EQ(qnt::RegistryGetValue(kKey, "VK_abc", small.data(), &size), RegStatus::kValueMissing);
    EXPECT_EQ(size, 0u);
    // A key that was never written reports kKeyMissing, which is kept apart from a missing value
    // under an existing key.
    EXPECT_EQ(qnt::RegistryGetValue("SOFTWARE\\Other", "VK_abc", small.data(), &size), RegStatus::kKeyMissing);
    EXPECT_EQ(qnt::RegistryDeleteValue("SOFTWARE\\Other", "VK_abc"), RegStatus::kKeyMissing);

    // One byte over kRegistryMaxValueSize is refused with kTooLarge.
    std::string big(qnt::kRegistryMaxValueSize + 1, 'b');
    EXPECT_EQ(qnt::RegistrySetValue(kKey, "VK_big", big.data(), big.size()), RegStatus::kTooLarge);
}

TEST_F(RegistryTest, FoldersAndFilesAreOwnerOnly) {
    // With umask 0 nothing narrows the default modes, so 0700 and 0600 below can only come from
    // modes the store sets itself.
    mode_t oldMask = umask(0);  // the store must not depend on the caller's umask
    RegStatus rc = qnt::RegistrySetValue(kKey, "VK_m", "k", 1);
    umask(oldMask);
    ASSERT_EQ(rc, RegStatus::kOk);
    const std::string root = home_ + "/registry";
    // RegistryPath turns each backslash-separated part of the key into a folder under
    // home/registry and puts the value name last.
    EXPECT_EQ(qnt::RegistryPath(kKey, "VK_m"), root + "/SOFTWARE/KARDO/Solvanta CSP/VK_m");
    // Every folder the store had to create, home_ included, is owner-only.
    for (const std::string &dir : {home_, root, root + "/SOFTWARE", root + "/SOFTWARE/KARDO",
                                   root + "/SOFTWARE/KARDO/Solvanta CSP"})
        EXPECT_EQ(Mode(dir), 0700u) << dir;
    EXPECT_EQ(Mode(root + "/SOFTWARE/KARDO/Solvanta CSP/VK_m"), 0600u);
    // Only the value is left in the key's folder: no temporary files.
    std::vector<std::string> names;
    // The key's folder must hold exactly one entry, the value's file.
    for (const auto &e : fs::directory_iterator(root + "/SOFTWARE/KARDO/Solvanta CSP"))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"VK_m"});
}

TEST_F(RegistryTest, RefusesNamesThatCouldEscape) {
    // Refused value names: empty, dot-only, holding a slash, backslash or NUL, starting with a
    // dot, or 256 characters long; each call must return kBadName.
    const std::string kBadValues[] = {
        "", ".", "..", "../escape", "a/b", "a\\b", "/abs", ".hidden", std::string("a\0b", 3),
        std::string(256, 'n'),
    };
    for (const std::string &name : kBadValues) {
        SCOPED_TRACE(name);
        std::size_t size = 4;
        char buf[4];
        EXPECT_EQ(qnt::RegistrySetValue(kKey, name, "x", 1), RegStatus::kBadName);
        EXPECT_EQ(qnt::RegistryGetValue(kKey, name, buf, &size), RegStatus::kBadName);
        EXPECT_EQ(qnt::RegistryDeleteValue(kKey, name), RegStatus::kBadName);
        // RegistryPath is checked only for non-empty names; for a refused one it gives an empty
        // string.
        if (!name.empty()) {
            EXPECT_EQ(qnt::RegistryPath(kKey, name), "");
        }
    }
    // Refused keys: empty, an empty or dot-only part, a part starting with a dot, a leading or
    // trailing backslash, or a forward slash.
    const std::string kBadKeys[] = {
        "", "SOFTWARE\\..\\x", "SOFTWARE\\\\x", "a/b", "\\SOFTWARE", "SOFTWARE\\", "..", "SOFTWARE\\.x",
    };
    for (const std::string &key : kBadKeys) {
        SCOPED_TRACE(key);
        std::size_t size = 4;
        char buf[4];
        EXPECT_EQ(qnt::RegistrySetValue(key, "VK_x", "x", 1), RegStatus::kBadName);
        EXPECT_EQ(qnt::RegistryGetValue(key, "VK_x", buf, &size), RegStatus::kBadName);
        EXPECT_EQ(qnt::RegistryDeleteValue(key, "VK_x"), RegStatus::kBadName);
        EXPECT_EQ(qnt::RegistryPath(key, "VK_x"), "");
    }
    // Nothing was created anywhere.
    EXPECT_FALSE(fs::exists(home_));
    EXPECT_EQ(std::distance(fs::directory_iterator(base_), fs::directory_iterator()), 0);
}

}  // namespace
