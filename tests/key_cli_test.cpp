// key_cli_test.cpp - `qnt key protect` and `qnt key check` end to end: the
// built tool protects keys that the openssl command line made, in every
// form openssl writes them, and the library's own exports open the result.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "qnt.h"
#include "support/test_ca.h"

namespace {

using qnt::test::RunCommand;
using qnt::test::ScratchDir;
using qnt::test::ShellQuote;

struct Result {
    int status = -1;
    std::string out, err;
};

class KeyCliTest : public ::testing::Test {
  protected:
    // One scratch folder with the keys for the whole program: openssl makes
    // an RSA-1024 key in the four forms, RSA keys of 2048, 3072 and 4096
    // bits, EC keys on P-256 (also as SEC 1 DER), P-384 and P-521, an
    // Ed25519 key and an encrypted PEM; pkcs8.der is the reference PKCS#8
    // DER of the 1024-bit key.
    static void SetUpTestSuite() {
        // Installs the built modules before anything else in the suite runs, and before the
        // environment is set up below.
        qnt::test::UseBuiltModules();
        // One folder for the whole suite, deleted in TearDownTestSuite. Files written by one test
        // stay visible to later tests, so each test uses its own output names.
        dir_ = new ScratchDir();
        // set -e stops the script at the first failing openssl call, so a nonzero status means
        // some key is missing. encrypted.pem is pkcs8.pem under the password outer-pw.
        const std::string cmds =
            "set -e; cd " + ShellQuote(dir_->path()) +
            "; openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out pkcs8.pem 2>/dev/null"
            "; openssl rsa -in pkcs8.pem -traditional -out pkcs1.pem 2>/dev/null"
            "; openssl pkcs8 -topk8 -nocrypt -in pkcs8.pem -outform DER -out pkcs8.der"
            "; openssl rsa -in pkcs8.pem -traditional -outform DER -out pkcs1.der 2>/dev/null"
            "; openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa2048.pem 2>/dev/null"
            "; openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072 -out rsa3072.pem 2>/dev/null"
            "; openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:4096 -out rsa4096.pem 2>/dev/null"
            "; openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem 2>/dev/null"
            "; openssl ec -in ec.pem -outform DER -out ec.sec1.der 2>/dev/null"
            "; openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out ec384.pem 2>/dev/null"
            "; openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-521 -out ec521.pem 2>/dev/null"
            "; openssl genpkey -algorithm ED25519 -out ed25519.pem 2>/dev/null"
            "; openssl pkcs8 -topk8 -in pkcs8.pem -passout pass:outer-pw -out encrypted.pem"
            "; echo 'not a key' > junk.txt";
        int status = -1;
        RunCommand(cmds, &status);
        // An ASSERT inside this static function only returns from it. The status check still makes
        // the suite fail when openssl is absent or too old for these options.
        ASSERT_EQ(status, 0) << "openssl could not make the test keys";
        // The in-process library calls in Opened come after this. A nonzero result fails the suite
        // here.
        ASSERT_EQ(QNT_InitEnvironment(), 0);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    // P gives the absolute path of a file in the scratch folder, for example P("x") is dir + "/x".
    static std::string P(const std::string &name) { return dir_->path() + "/" + name; }

    // Tool runs `qnt key ARGS`, with |stdinText| on standard input when given.
    static Result Tool(const std::string &args, const std::string &stdinText = "") {
        // status starts at -1, so a command that never ran cannot look like success.
        Result r;
        // Standard error goes to a file that each run truncates. r.err therefore holds only this
        // run's messages.
        const std::string errFile = P("stderr.txt");
        // Leak detection is turned off in the tool process, so a leak report cannot land in
        // standard error. Several tests expect standard error to be empty.
        std::string cmd = "ASAN_OPTIONS=detect_leaks=0 " + std::string(QNT_BINARY_DIR) + "/bin/qnt key " + args +
                          " 2>" + ShellQuote(errFile);
        // printf feeds the text as one line followed by a newline. This is how --password-file -
        // gets its password.
        if (!stdinText.empty()) cmd = "printf '%s\\n' " + ShellQuote(stdinText) + " | " + cmd;
        // The tool's standard output comes back as the string, and its exit status goes into
        // r.status.
        r.out = RunCommand(cmd, &r.status);
        std::vector<unsigned char> err = dir_->Read("stderr.txt");
        r.err.assign(err.begin(), err.end());
        return r;
    }

    // Opened is the plain key behind a protected file, opened in process
    // with the library's exports exactly as its loaders do (password cut to
    // 8 characters, digest algorithm 5, QNT_DecryptData); empty on failure.
    static std::vector<unsigned char> Opened(const std::string &file, bool text, const std::string &password) {
        // A missing file reads as empty. That later yields an empty result, the same as a failed
        // decrypt.
        std::vector<unsigned char> stored = dir_->Read(file), prot;
        if (text) {
            std::string line(stored.begin(), stored.end());
            while (!line.empty() && line.back() == '\n') line.pop_back();
            // Base64 turns each 4 characters into at most 3 bytes; the extra 3 is slack. For
            // example, 44 characters give a buffer of 36, and the decoded size is at most 33.
            prot.resize(3 * (line.size() / 4) + 3);
            unsigned int n = 0;
            // Any decode failure gives an empty result, which no test reference equals.
            if (QNT_PEMDecode(line.data(), static_cast<unsigned int>(line.size()), prot.data(), &n) != 0) return {};
            prot.resize(n);
        } else {
            prot = stored;
        }
        // Passwords shorter than 8 characters are kept whole. "abcdefgh-and-more" becomes
        // "abcdefgh", and "" stays "".
        const std::string cut = password.substr(0, 8);
        unsigned char digest[QNT_DIGEST_MAX];
        unsigned int digestLength = 0;
        // The digest of the cut password is the decryption key handed to QNT_DecryptData.
        if (QNT_Digest(reinterpret_cast<const unsigned char *>(cut.c_str()),
                       static_cast<unsigned int>(cut.size()), 5, digest, &digestLength) != 0)
            return {};
        // The plain buffer is sized to the protected data. This assumes decryption never yields
        // more bytes than it reads.
        std::vector<unsigned char> plain(prot.size());
        unsigned int plainLength = 0;
        // An empty input is refused before the library sees it, so data() of an empty vector is
        // never passed on.
        if (prot.empty() ||
            QNT_DecryptData(prot.data(), static_cast<unsigned int>(prot.size()), plain.data(), &plainLength, digest) != 0)
            return {};
        plain.resize(plainLength);
        return plain;
    }

    // Shared by every test and by the static helpers; it stays valid only between suite setup and
    // teardown.
    static ScratchDir *dir_;
};

ScratchDir *KeyCliTest::dir_ = nullptr;

bool Has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

TEST_F(KeyCliTest, EveryInputFormGivesThePkcs8DerOpenSslWrites) {
    const std::vector<unsigned char> reference = dir_->Read("pkcs8.der");
    ASSERT_GT(reference.size(), 3u);
    // The bytes 30 82 02 mean a DER sequence of 512 to 767 bytes. That is the size class of a
    // 1024-bit RSA PKCS#8 key.
    ASSERT_EQ(reference[2], 0x02);  // RSA-1024: 30 82 02
    struct Case {
        const char *in, *inform, *form;
    } cases[] = {
        {"pkcs8.pem", "", "text"},          {"pkcs1.pem", "--inform PEM", "binary"},
        {"pkcs8.der", "--inform DER", "text"}, {"pkcs1.der", "", "binary"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        // For example, pkcs1.der in binary form is written to pkcs1.der.binary.
        const std::string name = std::string(c.in) + "." + c.form, out = P(name);
        Result r = Tool("protect --in " + P(c.in) + " " + c.inform + " --form " + c.form + " --out " + out +
                        " --password s3cretpw");
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "");  // no warning for an RSA-1024 key
        // Whatever the input encoding, PKCS#1 or PKCS#8, PEM or DER, the protected content must be
        // byte for byte the PKCS#8 DER that openssl wrote.
        EXPECT_EQ(Opened(name, c.form == std::string("text"), "s3cretpw"), reference);
        // check gets no --form here, so it has to recognise text and binary files by itself.
        r = Tool("check --in " + out + " --password s3cretpw");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "password opens the key (RSA 1024 bits)\n");
    }
    // The text form is one line of base64 and nothing else.
    std::vector<unsigned char> text = dir_->Read("pkcs8.pem.text");
    std::string line(text.begin(), text.end());
    ASSERT_FALSE(line.empty());
    // The first newline is also the last character, so the file holds exactly one line.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_EQ(line.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=\n"),
              std::string::npos);
    // Standard input works for the key as well.
    Result r = Tool("protect --out " + P("stdin.text") + " --password pw < " + P("pkcs1.der"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Opened("stdin.text", true, "pw"), reference);
}

TEST_F(KeyCliTest, OnlyTheFirstEightCharactersCount) {
    const std::string out = P("eight.bin");
    // --password-file - reads the password from standard input. Tool supplies it there.
    Result r = Tool("protect --in " + P("pkcs8.pem") + " --form binary --out " + out + " --password-file -",
                    "abcdefgh-and-more");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "only the first 8 characters")) << r.err;
    // The file opens with the first 8 characters alone, which shows the longer password was cut
    // before use.
    EXPECT_EQ(Opened("eight.bin", false, "abcdefgh"), dir_->Read("pkcs8.der"));

    struct Case {
        const char *password;
        int status;
    } cases[] = {
        {"abcdefgh", 0}, {"abcdefgh-and-more", 0}, {"abcdefghX", 0},  // same first 8
        {"abcdefg", 1},  {"abcdefgX", 1},          {"", 1},
    };
    for (const Case &c : cases) {
        // ShellQuote keeps the empty password as a real, empty argument rather than dropping it.
        Result check = Tool("check --in " + out + " --form binary --password " + ShellQuote(c.password) + " --json");
        EXPECT_EQ(check.status, c.status) << "'" << c.password << "' " << check.err;
        if (c.status == 0)
            EXPECT_EQ(check.out, "{\"opens\":true,\"keyKind\":\"RSA-1024\",\"keyType\":\"RSA\",\"keyBits\":1024}\n");
        else
            EXPECT_TRUE(Has(check.err, "the password does not open the key")) << check.err;
    }
}

// Every kind the library loads is protected without a warning, in each
// form whose size holds it; a key too large for a form is refused with
// the reason and nothing is written.
TEST_F(KeyCliTest, EveryKindIsProtectedWithoutAWarningWhereItFits) {
    struct Case {
        const char *in, *kind, *type;
        int bits;
        // The forms that hold each key. For example, RSA-3072 fits only binary, and RSA-4096 fits
        // neither form.
        bool text, binary;  // the forms that hold the key
    } cases[] = {
        {"rsa2048.pem", "RSA-2048", "RSA", 2048, true, true},
        {"rsa3072.pem", "RSA-3072", "RSA", 3072, false, true},
        {"ec.pem", "EC-P256", "EC", 256, true, true},
        {"ec.sec1.der", "EC-P256", "EC", 256, true, true},
        {"ec384.pem", "EC-P384", "EC", 384, true, true},
        {"rsa4096.pem", "RSA-4096", "RSA", 4096, false, false},
    };
    for (const Case &c : cases) {
        for (const char *form : {"text", "binary"}) {
            SCOPED_TRACE(std::string(c.in) + " " + form);
            const bool fits = std::string(form) == "text" ? c.text : c.binary;
            const std::string name = std::string(c.in) + ".kind." + form;
            Result r = Tool("protect --in " + P(c.in) + " --form " + form + " --out " + P(name) +
                            " --password pw --json");
            // A refusal must exit with 1, name the key kind and the size reason, and leave no
            // output file.
            if (!fits) {
                EXPECT_EQ(r.status, 1) << r.out;
                EXPECT_TRUE(Has(r.err, c.kind)) << r.err;
                EXPECT_TRUE(Has(r.err, "too large") || Has(r.err, "holds at most")) << r.err;
                EXPECT_TRUE(dir_->Read(name).empty());
                continue;
            }
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            // Only the tail of the JSON is matched, so fields before keyKind can change freely.
            EXPECT_TRUE(Has(r.out, std::string("\"keyKind\":\"") + c.kind + "\",\"keyType\":\"" + c.type +
                                       "\",\"keyBits\":" + std::to_string(c.bits) + "}"))
                << r.out;
            EXPECT_FALSE(Opened(name, std::string(form) == "text", "pw").empty());
            r = Tool("check --in " + P(name) + " --password pw");
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.out, std::string("password opens the key (") + c.type + " " + std::to_string(c.bits) +
                                 " bits)\n");
        }
    }
}

TEST_F(KeyCliTest, EncryptedInputNeedsItsPassword) {
    Result r = Tool("protect --in " + P("encrypted.pem") + " --out " + P("enc.text") + " --password pw");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Has(r.err, "--key-password")) << r.err;
    // A size of zero means the refused run wrote nothing.
    EXPECT_FALSE(dir_->Read("enc.text").size());
    r = Tool("protect --in " + P("encrypted.pem") + " --key-password wrong --out " + P("enc.text") + " --password pw");
    EXPECT_EQ(r.status, 1);
    // outer-pw is the password setup gave encrypted.pem, so this run must succeed.
    r = Tool("protect --in " + P("encrypted.pem") + " --key-password outer-pw --out " + P("enc.text") +
             " --password pw");
    ASSERT_EQ(r.status, 0) << r.err;
    // encrypted.pem was made from pkcs8.pem, so the decrypted key is the same reference DER.
    EXPECT_EQ(Opened("enc.text", true, "pw"), dir_->Read("pkcs8.der"));
}

TEST_F(KeyCliTest, RefusesWhatIsNotAUsableKey) {
    // Damaged protected key: one flipped byte in the middle.
    ASSERT_EQ(Tool("protect --in " + P("pkcs8.pem") + " --form binary --out " + P("damaged.bin") + " --password pw")
                  .status,
              0);
    std::vector<unsigned char> bytes = dir_->Read("damaged.bin");
    // Flipping the low bit of the middle byte damages the protected data without changing its
    // length.
    bytes[bytes.size() / 2] ^= 0x01;
    dir_->Write("damaged.bin", bytes);
    struct Case {
        std::string args;
        int status;
        const char *message;
    } cases[] = {
        {"protect --in " + P("ed25519.pem") + " --out " + P("x") + " --password pw", 1, "neither RSA nor EC"},
        {"protect --in " + P("ec521.pem") + " --out " + P("x") + " --password pw", 1, "neither RSA nor EC"},
        {"protect --in " + P("junk.txt") + " --out " + P("x") + " --password pw", 1, "cannot read"},
        {"protect --in " + P("pkcs8.pem") + " --out " + P("nodir/x") + " --password pw", 1, "cannot write"},
        {"check --in " + P("damaged.bin") + " --password pw", 1, "does not open"},
        {"check --in " + P("junk.txt") + " --form text --password pw", 1, "not one line of base64"},
        {"check --in " + P("missing") + " --password pw", 1, "cannot read"},
        {"protect --in " + P("pkcs8.pem") + " --password pw", 2, "--out"},
        {"protect --in " + P("pkcs8.pem") + " --out " + P("x"), 2, "password"},
        {"protect --in " + P("pkcs8.pem") + " --out " + P("x") + " --password pw --form pem", 2, "--form"},
        {"protect --in " + P("pkcs8.pem") + " --out " + P("x") + " --password pw --inform XML", 2, "--inform"},
        {"protect --out " + P("x") + " --password-file -", 2, "standard input"},
        {"check --password pw", 2, "--in"},
        {"check --in " + P("damaged.bin") + " --password pw --bogus", 2, "--bogus"},
        {"frobnicate", 2, "unknown subcommand"},
        {"", 2, "usage"},
    };
    for (const Case &c : cases) {
        Result r = Tool(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
        EXPECT_TRUE(Has(r.err, c.message)) << c.args << "\n" << r.err;
    }
    // Every protect case aims at x. An empty read means no refusal left a file, not even a partial
    // one.
    EXPECT_TRUE(dir_->Read("x").empty());  // nothing written by any refusal
    Result help = Tool("--help");
    EXPECT_EQ(help.status, 0);
    // rfind at position 0 returns 0 only when the output starts with the usage line.
    EXPECT_EQ(help.out.rfind("usage: qnt key", 0), 0u) << help.out;
}

}  // namespace
