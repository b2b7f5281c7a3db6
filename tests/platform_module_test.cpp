// Run-time library loading: the name rule, the search order and symbols.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/module.h"

namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// QNT_BINARY_DIR is a string-literal macro, so it and the suffix join into one literal at compile
// time, naming the build's module folder.
const std::string kModuleDir = QNT_BINARY_DIR "/lib/qnt";

class ModuleTest : public ::testing::Test {
  protected:
    // Every test starts with the build's module folder as the configured search path, overwriting
    // any value the environment had.
    void SetUp() override { setenv("QNT_MODULE_PATH", kModuleDir.c_str(), 1); }
    // Undoes SetUp and, when TempDir made a folder, deletes it with everything copied into it.
    void TearDown() override {
        unsetenv("QNT_MODULE_PATH");
        if (!tmp_.empty()) fs::remove_all(tmp_);
    }
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs the writable buffer of tmpl; tmp_
    // keeps only the last folder made, and each test here makes at most one.
    std::string TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "qnt-mod-XXXXXX").string();
        EXPECT_NE(mkdtemp(&tmpl[0]), nullptr);
        tmp_ = tmpl;
        return tmp_;
    }
    std::string tmp_;
};

// Candidates are listed in the order tried: the last component as given, then lib<stem>.so and
// <stem>.so with a trailing .dll in any case dropped, then the same pair lower-cased when that
// changes the stem; kardoldap is already lower case, so it gets three names, and a name with no
// last component gets none.
TEST(ModuleNames, MapsWindowsNamesToSharedObjects) {
    const struct {
        const char *name;
        Names want;
    } kCases[] = {
        {"RA_Dedav.dll", {"RA_Dedav.dll", "libRA_Dedav.so", "RA_Dedav.so", "libra_dedav.so", "ra_dedav.so"}},
        {"kardoldap.dll", {"kardoldap.dll", "libkardoldap.so", "kardoldap.so"}},
        {"TESTMOD.DLL", {"TESTMOD.DLL", "libTESTMOD.so", "TESTMOD.so", "libtestmod.so", "testmod.so"}},
        {"libpemp12.dll", {"libpemp12.dll", "liblibpemp12.so", "libpemp12.so"}},
        {"scard", {"scard", "libscard.so", "scard.so"}},
        {".dll", {".dll", "lib.dll.so", ".dll.so"}},  // nothing before the suffix: not a suffix
        // Folders in the name never count: only the last component is used.
        {"C:\\WINNT\\system32\\SCard.dll", {"SCard.dll", "libSCard.so", "SCard.so", "libscard.so", "scard.so"}},
        {"../../../tmp/evil.dll", {"evil.dll", "libevil.so", "evil.so"}},
        {"", {}},
        {"..", {}},
        {"dir/..", {}},
        {"dir\\", {}},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qnt::ModuleFileNames(c.name), c.want);
    }
}

// The relative entry and the empty one between the colons are dropped and the trailing slash is
// kept, so exactly the two absolute folders come first.
TEST_F(ModuleTest, SearchDirsInOrder) {
    setenv("QNT_MODULE_PATH", "relative/dir:/first::/second/", 1);
    Names dirs = qnt::ModuleSearchDirs();
    ASSERT_GE(dirs.size(), 3u);
    EXPECT_EQ(dirs[0], "/first");
    EXPECT_EQ(dirs[1], "/second/");
    // Then "qnt" beside the object holding the library, then the install dir.
    EXPECT_EQ(fs::path(dirs[dirs.size() - 2]).filename(), "qnt");
    EXPECT_EQ(dirs.back().front(), '/');
}

TEST_F(ModuleTest, LoadsByWindowsNameAndResolvesSymbols) {
    // All four spellings reach the same testmod.so: upper case through the lower-cased candidates,
    // the bare name through the added .so, the Windows path through its last component.
    for (const char *name : {"testmod.dll", "TESTMOD.DLL", "testmod", "C:\\Program Files\\testmod.dll"}) {
        SCOPED_TRACE(name);
        qnt::Module m;
        ASSERT_TRUE(m.Load(name)) << m.error();
        EXPECT_EQ(m.path(), kModuleDir + "/testmod.so");
        auto answer = m.Symbol<int (*)()>("testmod_answer");
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(answer(), 42);
        // A symbol the module does not export gives a null pointer, not a failure of the module.
        EXPECT_EQ(m.Symbol<int (*)()>("MediaReadEx"), nullptr);
    }
}

// For TestMod.dll, libtestmod.so is only the fourth candidate, yet it wins over kModuleDir's
// testmod.so because the temporary folder is searched first: folder order outranks name order.
TEST_F(ModuleTest, FirstFolderAndFirstNameWin) {
    std::string dir = TempDir();
    fs::copy_file(kModuleDir + "/testmod.so", dir + "/libtestmod.so");
    setenv("QNT_MODULE_PATH", (dir + ":" + kModuleDir).c_str(), 1);
    qnt::Module m;
    ASSERT_TRUE(m.Load("TestMod.dll")) << m.error();
    EXPECT_EQ(m.path(), dir + "/libtestmod.so");

    // A file that is not a loadable library is passed over.
    std::ofstream(dir + "/TestMod.dll") << "not an ELF object";
    // TestMod.dll is now the first candidate in the first folder, but it fails to load, so the
    // search goes on; Load also succeeds on a module that is already loaded.
    ASSERT_TRUE(m.Load("TestMod.dll")) << m.error();
    EXPECT_EQ(m.path(), dir + "/libtestmod.so");

    // Moving keeps the library loaded.
    qnt::Module other(std::move(m));
    // The moved-from module is no longer loaded, while the new one still resolves symbols.
    EXPECT_FALSE(m.loaded());
    ASSERT_TRUE(other.loaded());
    EXPECT_EQ(other.Symbol<int (*)()>("testmod_answer")(), 42);
}

TEST_F(ModuleTest, FailuresLoadNothing) {
    qnt::Module m;
    EXPECT_FALSE(m.Load("nosuchlib.dll"));
    EXPECT_FALSE(m.loaded());
    EXPECT_FALSE(m.error().empty());
    EXPECT_EQ(m.Symbol<int (*)()>("testmod_answer"), nullptr);
    EXPECT_FALSE(m.Load(""));
    // Neither the empty name nor "/" has a last component, so neither yields a candidate to try.
    EXPECT_FALSE(m.Load("/"));
    // Relative paths are refused by LoadPath; absolute ones are taken as given.
    EXPECT_FALSE(m.LoadPath("lib/qnt/testmod.so"));
    ASSERT_TRUE(m.LoadPath(kModuleDir + "/testmod.so")) << m.error();
    // After LoadPath succeeds, Symbol resolves from that library.
    EXPECT_NE(m.Symbol<int (*)()>("testmod_answer"), nullptr);
    m.Close();
    EXPECT_FALSE(m.loaded());
    // Pins the value of kModuleLoadFailure as an int, so the code callers see cannot drift.
    EXPECT_EQ(qnt::kModuleLoadFailure, static_cast<int>(0x82030016u));
}

}  // namespace
