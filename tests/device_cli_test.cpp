// device_cli_test.cpp - `qnt device` end to end: the built tool drives the
// device modules in a fresh home and registers card types in its card
// configuration.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

struct Result {
    int status = -1;
    std::string out;
};

class DeviceCliTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "qnt-devcli-XXXXXX").string();
        ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
        dir_ = tmpl;
        home_ = dir_ + "/home";
        setenv("QNT_HOME", home_.c_str(), 1);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Tool runs `qnt ARGS` (stdout and stderr together), with |stdinText|
    // and a line end on its standard input when given.
    static Result Tool(const std::string &args, const std::string &stdinText = "") {
        Result r;
        std::string cmd = "ASAN_OPTIONS=detect_leaks=0 " + std::string(QNT_BINARY_DIR) + "/bin/qnt " + args + " 2>&1";
        if (!stdinText.empty()) cmd = "printf '%s\\n' '" + stdinText + "' | " + cmd;
        FILE *p = popen(cmd.c_str(), "r");
        if (p == nullptr) return r;
        char buf[4096];
        std::size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
        int st = pclose(p);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return r;
    }
    static Result Run(const std::string &args, const std::string &stdinText = "") {
        return Tool("device " + args, stdinText);
    }
    std::string dir_, home_;
};

bool Has(const Result &r, const std::string &text) { return r.out.find(text) != std::string::npos; }

TEST_F(DeviceCliTest, CreateRegisterWriteReadRemove) {
    Result r = Run("create --reader 2 --port 1 --password 1234 --oncard --type 3 --name 'Test key' --json");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "{\"reader\":2,\"port\":1,\"oncard\":true,\"cardType\":3,\"storeMedium\":516}\n");
    r = Run("create --reader 0 --port 2 --password 5678 --type 4 --name Old --generation 1");
    ASSERT_EQ(r.status, 0) << r.out;
    Result cards = Tool("cards --json");
    EXPECT_TRUE(Has(cards, "{\"id\":3,\"name\":\"Test key \",\"cardLib\":\"qntcardex.dll\",\"saveCertEnabled\":1,"
                           "\"algorithm\":1,\"cspDescription\":\"qnt key device CSP\",\"cspLib\":\"qntcspex.dll\","
                           "\"readers\":[2]}"))
        << cards.out;
    EXPECT_TRUE(Has(cards, "\"cardLib\":\"qntcard.dll\",\"saveCertEnabled\":1,\"algorithm\":0,"
                           "\"cspDescription\":\"qnt key device CSP\",\"cspLib\":\"qntcsp.dll\",\"readers\":[]"))
        << cards.out;
    EXPECT_EQ(Run("create --reader 2 --port 1 --password x").status, 1);  // exists

    // A file goes in through the driver and comes back byte for byte.
    const std::string in = dir_ + "/in.bin", out = dir_ + "/out.bin";
    std::string payload("key\0bytes\xff", 10);
    std::ofstream(in, std::ios::binary) << payload;
    r = Run("write --reader 2 --port 1 --slot 2 --file 1 --password 1234 " + in);
    ASSERT_EQ(r.status, 0) << r.out;
    r = Run("read --reader 2 --port 1 --slot 2 --file 1 --password 1234 --out " + out);
    ASSERT_EQ(r.status, 0) << r.out;
    std::ifstream back(out, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(back), {}), payload);
    r = Run("read --reader 2 --port 1 --slot 2 --file 1 --password-file - --json", "1234");
    EXPECT_EQ(r.out, "{\"slot\":2,\"file\":1,\"length\":10,\"hex\":\"6b6579006279746573ff\"}\n");
    r = Run("read --reader 2 --port 1 --slot 2 --file 1 --password nope");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Has(r, "wrong password (0x80020003)")) << r.out;
    r = Run("read --reader 2 --port 1 --slot 2 --file 3 --password vemla");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Has(r, "(-2)")) << r.out;

    r = Run("info --reader 2 --port 1 --json");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Has(r, "\"oncard\":\"1\"")) << r.out;
    EXPECT_TRUE(Has(r, "\"slot2\":\"password:set file1:10 file2:16\"")) << r.out;

    // Options reach every driver call.
    ASSERT_EQ(Run("set --reader 2 --port 1 --export-forbidden 1").status, 0);
    r = Run("read --reader 2 --port 1 --slot 1 --file 2 --password 1234 --json");
    EXPECT_TRUE(Has(r, "\"hex\":\"514e5444010100010002010000800000\"")) << r.out;
    ASSERT_EQ(Run("set --reader 2 --port 1 --fail version").status, 0);
    r = Run("read --reader 2 --port 1 --slot 1 --file 2 --password 1234");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Has(r, "0x80020000")) << r.out;
    EXPECT_EQ(Run("set --reader 2 --port 1 --fail sometimes").status, 1);

    r = Run("list --json");
    EXPECT_EQ(r.out, "[{\"reader\":0,\"port\":2,\"oncard\":false,\"fail\":\"none\",\"status\":0},"
                     "{\"reader\":2,\"port\":1,\"oncard\":true,\"fail\":\"version\",\"status\":0}]\n");
    ASSERT_EQ(Run("remove --reader 2 --port 1").status, 0);
    EXPECT_FALSE(fs::exists(home_ + "/devices/reader2-port1"));
    EXPECT_EQ(Run("remove --reader 2 --port 1").status, 1);
    EXPECT_TRUE(Has(Run("list"), "reader 0 port 2"));
}

TEST_F(DeviceCliTest, HelpAndBadUsage) {
    Result r = Run("--help");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage: qnt device", 0), 0u) << r.out;
    const char *kBad[] = {
        "",
        "frobnicate",
        "create --port 1 --password x",              // no reader
        "create --reader 1 --port 1",                // no password
        "create --reader 1 --port 1 --password x --type 3",  // type without name
        "read --reader 1 --port 1 --slot 6 --file 0 --password x",
        "read --reader 1 --port 1 --slot 1 --file 4 --password x",
        "write --reader 1 --port 1 --slot 1 --file 0 --password x",  // no FILE
        "info --reader 1 --port 70000",
        "set --reader 1 --port 1",                   // nothing to set
        "list --bogus",
    };
    for (const char *args : kBad) EXPECT_EQ(Run(args).status, 2) << args;
    EXPECT_FALSE(fs::exists(home_ + "/devices/reader1-port1"));
}

}  // namespace
