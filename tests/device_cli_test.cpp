// device_cli_test.cpp - `qnt device` end to end: the built tool drives the
// device modules in a fresh home and registers card types in its card
// configuration; on SoftHSM2 tokens it lists PKCS#11 tokens and sets them
// up as devices of the PKCS#11 modules.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/p11_token.h"

namespace {

namespace fs = std::filesystem;

// status stays -1 when popen fails or the tool does not exit normally. out holds stdout and stderr
// merged.
struct Result {
    int status = -1;
    std::string out;
};

// Every test gets a new temporary directory, with QNT_HOME pointing at its home subdirectory. Each
// tool run inherits that variable, and TearDown deletes the whole directory.
class DeviceCliTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "qnt-devcli-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX inside tmpl's own buffer, so tmpl holds the created path
        // afterwards.
        ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
        dir_ = tmpl;
        home_ = dir_ + "/home";
        // The last argument, 1, overwrites any QNT_HOME left by a previous test.
        setenv("QNT_HOME", home_.c_str(), 1);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Tool runs `qnt ARGS` (stdout and stderr together), with |stdinText|
    // and a line end on its standard input when given.
    static Result Tool(const std::string &args, const std::string &stdinText = "") {
        Result r;
        // Leak detection is turned off for the child so sanitizer leak reports do not add to the
        // output or change the exit status. 2>&1 merges stderr into the captured text.
        std::string cmd = "ASAN_OPTIONS=detect_leaks=0 " + std::string(QNT_BINARY_DIR) + "/bin/qnt " + args + " 2>&1";
        // printf '%s\n' feeds the text plus one line end to the tool's standard input through a
        // pipe.
        if (!stdinText.empty()) cmd = "printf '%s\\n' '" + stdinText + "' | " + cmd;
        FILE *p = popen(cmd.c_str(), "r");
        if (p == nullptr) return r;
        char buf[4096];
        std::size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
        int st = pclose(p);
        // A child ended by a signal reports -1, the same as a failed start.
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return r;
    }
    static Result Run(const std::string &args, const std::string &stdinText = "") {
        return Tool("device " + args, stdinText);
    }
    std::string dir_, home_;
};

bool Has(const Result &r, const std::string &text) { return r.out.find(text) != std::string::npos; }

// Exit status 0 means success, 1 a failed operation and 2 bad usage, as checked across these
// tests.
TEST_F(DeviceCliTest, CreateRegisterWriteReadRemove) {
    Result r = Run("create --reader 2 --port 1 --password 1234 --oncard --type 3 --name 'Test key' --json");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "{\"reader\":2,\"port\":1,\"oncard\":true,\"cardType\":3,\"storeMedium\":516}\n");
    r = Run("create --reader 0 --port 2 --password 5678 --type 4 --name Old --generation 1");
    ASSERT_EQ(r.status, 0) << r.out;
    // The first create, without --generation, registers type 3 with qntcardex.dll, algorithm 1 and
    // reader 2. The --generation 1 type is expected with qntcard.dll, algorithm 0 and an empty
    // reader list.
    Result cards = Tool("cards --json");
    EXPECT_TRUE(Has(cards, "{\"id\":3,\"name\":\"Test key \",\"cardLib\":\"qntcardex.dll\",\"saveCertEnabled\":1,"
                           "\"algorithm\":1,\"cspDescription\":\"qnt key device CSP\",\"cspLib\":\"qntcspex.dll\","
                           "\"readers\":[2]}"))
        << cards.out;
    EXPECT_TRUE(Has(cards, "\"cardLib\":\"qntcard.dll\",\"saveCertEnabled\":1,\"algorithm\":0,"
                           "\"cspDescription\":\"qnt key device CSP\",\"cspLib\":\"qntcsp.dll\",\"readers\":[]"))
        << cards.out;
    // Creating again on the same reader and port fails with 1 instead of overwriting.
    EXPECT_EQ(Run("create --reader 2 --port 1 --password x").status, 1);  // exists

    // A file goes in through the driver and comes back byte for byte.
    const std::string in = dir_ + "/in.bin", out = dir_ + "/out.bin";
    // The explicit length 10 keeps the embedded NUL and the 0xff byte in the payload.
    std::string payload("key\0bytes\xff", 10);
    std::ofstream(in, std::ios::binary) << payload;
    r = Run("write --reader 2 --port 1 --slot 2 --file 1 --password 1234 " + in);
    ASSERT_EQ(r.status, 0) << r.out;
    r = Run("read --reader 2 --port 1 --slot 2 --file 1 --password 1234 --out " + out);
    ASSERT_EQ(r.status, 0) << r.out;
    std::ifstream back(out, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(back), {}), payload);
    // --password-file - reads the password from stdin. The read succeeds although Tool appends a
    // line end, so the line end is not taken as part of the password.
    r = Run("read --reader 2 --port 1 --slot 2 --file 1 --password-file - --json", "1234");
    EXPECT_EQ(r.out, "{\"slot\":2,\"file\":1,\"length\":10,\"hex\":\"6b6579006279746573ff\"}\n");
    r = Run("read --reader 2 --port 1 --slot 2 --file 1 --password nope");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Has(r, "wrong password (0x80020003)")) << r.out;
    // File 3 of slot 2 was never written on this device, and the read reports (-2).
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
    // --fail version makes later reads fail with code 0x80020000. An unknown mode like "sometimes"
    // is refused with exit 1, not the usage code 2.
    ASSERT_EQ(Run("set --reader 2 --port 1 --fail version").status, 0);
    r = Run("read --reader 2 --port 1 --slot 1 --file 2 --password 1234");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Has(r, "0x80020000")) << r.out;
    EXPECT_EQ(Run("set --reader 2 --port 1 --fail sometimes").status, 1);

    // Reader 0 is listed first although reader 2 was created first. Its fail mode shows "version"
    // from the earlier set.
    r = Run("list --json");
    EXPECT_EQ(r.out, "[{\"reader\":0,\"port\":2,\"oncard\":false,\"fail\":\"none\",\"status\":0},"
                     "{\"reader\":2,\"port\":1,\"oncard\":true,\"fail\":\"version\",\"status\":0}]\n");
    // Removing deletes home/devices/reader2-port1, and removing again fails with 1.
    ASSERT_EQ(Run("remove --reader 2 --port 1").status, 0);
    EXPECT_FALSE(fs::exists(home_ + "/devices/reader2-port1"));
    EXPECT_EQ(Run("remove --reader 2 --port 1").status, 1);
    EXPECT_TRUE(Has(Run("list"), "reader 0 port 2"));
}

// None of these usage errors may create a device, which is checked afterwards for reader 1 port 1.
TEST_F(DeviceCliTest, HelpAndBadUsage) {
    Result r = Run("--help");
    EXPECT_EQ(r.status, 0);
    // rfind with position 0 only matches at the start, so this checks that the output begins with
    // the usage line.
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
        "tokens --reader 1",
        "tokens --module lib/relative.so",
        "p11-init --type 7 --name T --module softhsm2 --reader 1 --pin 1234",  // no token named
        "p11-init --type 7 --name T --module lib/x.so --token-label a --reader 1 --pin 1234",
        "p11-init --type 7 --name T --module softhsm2 --token-label a --pin 1234",   // no reader
        "p11-init --type 7 --name T --module softhsm2 --token-label a --reader 1",   // no PIN
        "p11-init --type 7 --module softhsm2 --token-label a --reader 1 --pin 1234", // no name
        "p11-init --type 255 --name T --module softhsm2 --token-label a --reader 1 --pin 1234",
        "p11-init --name T --module softhsm2 --token-serial 1 --reader 1 --pin 1234",  // no type
        "p11-init --type 7 --name T --module softhsm2 --token-label "
        "123456789012345678901234567890123 --reader 1 --pin 1234",  // label of 33 characters
    };
    for (const char *args : kBad) EXPECT_EQ(Run(args).status, 2) << args;
    EXPECT_FALSE(fs::exists(home_ + "/devices/reader1-port1"));
}

// Count is how often |text| occurs in the output.
int Count(const Result &r, const std::string &text) {
    // The search restarts one character after each match, so overlapping occurrences are counted
    // too.
    int n = 0;
    for (std::size_t at = r.out.find(text); at != std::string::npos; at = r.out.find(text, at + 1)) ++n;
    return n;
}

// The test needs SoftHSM2 and is skipped without it. Both tokens get the same user PIN, 12345678.
TEST_F(DeviceCliTest, PkcsElevenTokensListedSetUpAndUsed) {
    qnt::test::SoftHsmTokens tokens;
    if (tokens.missing()) GTEST_SKIP() << "SoftHSM2 is not installed (scripts/deps.sh)";
    ASSERT_TRUE(tokens.error().empty()) << tokens.error();
    ASSERT_TRUE(tokens.AddToken("cli-a", "12345678"));
    ASSERT_TRUE(tokens.AddToken("cli-b", "12345678"));
    const std::string serialB = tokens.Serial("cli-b");
    ASSERT_FALSE(serialB.empty());

    // The module given by path is p11-kit's softhsm2: listed once, by its
    // p11-kit name, with both tokens.
    Result r = Run(std::string("tokens --module ") + qnt::test::kSoftHsmModule + " --json");
    ASSERT_EQ(r.status, 0) << r.out;
    // A count of exactly one shows the module given by path was not listed a second time under
    // another name.
    EXPECT_EQ(Count(r, "\"label\":\"cli-a\""), 1) << r.out;
    EXPECT_EQ(Count(r, "\"serial\":\"" + serialB + "\""), 1) << r.out;
    EXPECT_TRUE(Has(r, "\"name\":\"softhsm2\"")) << r.out;
    EXPECT_TRUE(Has(r, "\"model\":\"SoftHSM v2\",\"flags\":[\"rng\",\"login-required\","
                       "\"user-pin-initialized\",\"token-initialized\"")) << r.out;
    // Without --module, tokens lists every module in text form, one token per line with label and
    // serial.
    r = Run("tokens");
    EXPECT_TRUE(Has(r, "module softhsm2: ")) << r.out;
    EXPECT_TRUE(Has(r, "label \"cli-b\" serial \"" + serialB + "\"")) << r.out;
    r = Run("tokens --module no-such-module");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Has(r, "no PKCS#11 module named no-such-module")) << r.out;

    // A wrong PIN: the card type is written, the token refuses.
    r = Run("p11-init --type 7 --name 'Token A' --module softhsm2 --token-label cli-a --reader 3 "
            "--pin 87654321");
    // Per the comment above, the wrong PIN fails only after the card type is written, so the next
    // p11-init for type 7 runs on an existing card type.
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Has(r, "wrong password (0x80020003)")) << r.out;
    // Token a by label (p11-kit name), token b by serial (path).
    r = Run("p11-init --type 7 --name 'Token A' --module softhsm2 --token-label cli-a --reader 3 "
            "--pin-file - --oncard --json",
            "12345678");
    ASSERT_EQ(r.status, 0) << r.out;
    // With no --port given, port 1 is reported. tokenSerial is empty because token A was chosen by
    // label.
    EXPECT_EQ(r.out, "{\"reader\":3,\"port\":1,\"oncard\":true,\"cardType\":7,\"storeMedium\":776,"
                     "\"module\":\"softhsm2\",\"tokenLabel\":\"cli-a\",\"tokenSerial\":\"\"}\n");
    r = Run("p11-init --type 8 --name 'Token B' --module " + std::string(qnt::test::kSoftHsmModule) +
            " --token-serial " + serialB + " --reader 4 --pin 12345678");
    ASSERT_EQ(r.status, 0) << r.out;
    // The text form prints StoreMedium in decimal and hex (1033 is 0x409).
    EXPECT_TRUE(Has(r, "card type 8 \"Token B\" registered: StoreMedium 1033 (0x409)")) << r.out;

    Result cards = Tool("cards --json");
    EXPECT_TRUE(Has(cards, "\"cardLib\":\"qntp11.dll\",\"saveCertEnabled\":1,\"algorithm\":1,"
                           "\"cspDescription\":\"PKCS#11 token\",\"cspLib\":\"qntp11csp.dll\","
                           "\"readers\":[3]"))
        << cards.out;
    // The configuration file in the home directory records module and label for token A, and the
    // serial for token B.
    std::ifstream ini(home_ + "/SolvantaQNTConfig.ini");
    const std::string config(std::istreambuf_iterator<char>(ini), {});
    EXPECT_NE(config.find("PKCS11 Module=softhsm2\nToken Label=cli-a\n"), std::string::npos) << config;
    EXPECT_NE(config.find("Token Serial=" + serialB + "\n"), std::string::npos) << config;

    // Each reader reaches its own token through the PKCS#11 driver.
    r = Run("info --reader 3 --port 1 --json");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Has(r, "\"label\":\"cli-a\"")) << r.out;
    r = Run("info --reader 4 --port 1");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Has(r, "serial=" + serialB + "\n")) << r.out;
    EXPECT_EQ(Run("info --reader 4 --port 2").status, 1);  // one token has that serial

    const std::string in = dir_ + "/in.bin";
    std::ofstream(in, std::ios::binary) << std::string("on\0token", 8);
    ASSERT_EQ(Run("write --reader 3 --port 1 --slot 1 --file 1 --password 12345678 " + in).status, 0);
    // Slot 1 file 3 is written with password vemla rather than the token PIN. It is read back with
    // that password and only disappears on remove.
    ASSERT_EQ(Run("write --reader 3 --port 1 --slot 1 --file 3 --password vemla " + in).status, 0);
    r = Run("read --reader 3 --port 1 --slot 1 --file 1 --password 12345678 --json");
    EXPECT_EQ(r.out, "{\"slot\":1,\"file\":1,\"length\":8,\"hex\":\"6f6e00746f6b656e\"}\n");
    // Reader 4 reaches token B, where nothing was written, so the same read gives (-2).
    r = Run("read --reader 4 --port 1 --slot 1 --file 1 --password 12345678");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Has(r, "(-2)")) << r.out;  // token b has no such file
    r = Run("read --reader 3 --port 1 --slot 1 --file 1 --password 87654321");
    EXPECT_TRUE(Has(r, "wrong password (0x80020003)")) << r.out;

    // Our own devices keep their driver on a reader no PKCS#11 type lists,
    // also beside a PKCS#11 type without readers, which takes every reader
    // no type lists.
    ASSERT_EQ(Run("create --reader 2 --port 1 --password 1234 --type 3 --name Own").status, 0);
    ASSERT_TRUE(tokens.AddToken("cli-c", "12345678"));
    r = Run("p11-init --type 9 --name Any --module softhsm2 --token-label cli-c --reader 0 --pin 12345678");
    ASSERT_EQ(r.status, 0) << r.out;
    // Reader 2 still resolves to the device directory under home, unlisted reader 5 reaches cli-c,
    // and reader 3 stays on cli-a.
    EXPECT_TRUE(Has(Run("info --reader 2 --port 1"), "path=" + home_ + "/devices/reader2-port1"));
    EXPECT_TRUE(Has(Run("info --reader 5 --port 1"), "label=cli-c\n"));
    EXPECT_TRUE(Has(Run("info --reader 3 --port 1"), "label=cli-a\n"));

    // Removing takes the public objects away (it has no PIN); the token stays.
    EXPECT_EQ(Run("read --reader 3 --port 1 --slot 1 --file 3 --password vemla").out,
              std::string("on\0token", 8));
    ASSERT_EQ(Run("remove --reader 3 --port 1").status, 0);
    r = Run("read --reader 3 --port 1 --slot 1 --file 3 --password vemla");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Has(r, "(-2)")) << r.out;
    // After remove, info on reader 3 still succeeds and shows created=0, and token cli-a is still
    // listed.
    EXPECT_TRUE(Has(Run("info --reader 3 --port 1"), "created=0")) << r.out;
    EXPECT_TRUE(Has(Run("tokens"), "label \"cli-a\""));
}

}  // namespace
