// p11_device_test.cpp - the PKCS#11 device modules (qntp11, qntp11csp)
// loaded as the library loads them, on SoftHSM2 tokens of their own (a
// fresh token folder per test), with the openssl command line checking
// what the token's keys make.
#include <gtest/gtest.h>
#include <dlfcn.h>


#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/module.h"
#include "qnt/device.h"
#include "qnt/p11.h"
#include "qnt/token.h"
#include "support/device_module.h"
#include "support/p11_token.h"
#include "support/test_ca.h"

namespace {

using qnt::test::DeviceModule;

using Bytes = std::vector<unsigned char>;
using qnt::test::P11CardType;

// These are the port and reader numbers the tests address the device by. WriteP11Home maps readers
// to tokens; a card type with no readers listed covers the readers the others do not claim.
constexpr std::uint16_t kPort = 1;
constexpr std::uint16_t kReader = 3;
const char *const kPin = "pin-1234";
const char *const kLabel = "qnt-a";

// The string's bytes, without any terminating zero.
Bytes B(const std::string &s) { return Bytes(s.begin(), s.end()); }

// WriteAll truncates any old content. A failure to open leaves the file as it was, unreported.
void WriteAll(const std::string &path, const Bytes &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

// ReadAll gives an empty vector when the file cannot be opened.
Bytes ReadAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Openssl runs an openssl command line and gives its exit status; the
// output goes to |out|.
int Openssl(const std::string &args, std::string *out) {
    int status = -1;
    *out = qnt::test::RunCommand("openssl " + args + " 2>&1", &status);
    return status;
}

class P11DeviceTest : public ::testing::Test {
  protected:
    // The order matters. The test is skipped when SoftHSM2 is unavailable. QNT_HOME is pointed at
    // the scratch home before the token and the home config exist and before either module is
    // loaded. The default home has one card type matching the token by its label.
    void SetUp() override {
        if (tokens_.missing()) GTEST_SKIP() << tokens_.error();
        ASSERT_TRUE(tokens_.error().empty()) << tokens_.error();
        home_ = scratch_.path() + "/home";
        // The old QNT_HOME is remembered so TearDown can put it back or remove it.
        const char *old = std::getenv("QNT_HOME");
        hadHome_ = old != nullptr;
        if (old != nullptr) oldHome_ = old;
        setenv("QNT_HOME", home_.c_str(), 1);
        ASSERT_TRUE(tokens_.AddToken(kLabel, kPin));
        P11CardType type;
        type.label = kLabel;
        ASSERT_TRUE(qnt::test::WriteP11Home(home_, {type}));
        ASSERT_TRUE(card_.Load("qntp11.dll")) << card_.module.error();
        ASSERT_TRUE(csp_.Load("qntp11csp.dll")) << csp_.module.error();
    }
    void TearDown() override {
        // A skipped test never touched QNT_HOME, so there is nothing to restore.
        if (tokens_.missing()) return;
        if (hadHome_) setenv("QNT_HOME", oldHome_.c_str(), 1);
        else unsetenv("QNT_HOME");
    }

    // This makes the device on kPort and the given reader with the token PIN, and expects 0.
    void MakeDevice(std::uint16_t reader = kReader) { ASSERT_EQ(card_.create(kPort, reader, kPin, 1), 0); }
    // Arguments are reordered into the module's order: port, slot, password, file, size, data,
    // reader.
    int WriteEx(std::uint32_t slot, int file, const std::string &pw, const Bytes &data,
                std::uint16_t reader = kReader, std::uint16_t port = kPort) {
        return card_.writeEx(port, slot, pw.c_str(), file, static_cast<std::uint32_t>(data.size()), data.data(),
                             reader);
    }
    // ReadEx reads into a 2048-byte buffer followed by a guard area that
    // must stay untouched.
    int ReadEx(std::uint32_t slot, int file, const std::string &pw, Bytes *out, std::uint16_t reader = kReader,
               std::uint16_t port = kPort, const DeviceModule *m = nullptr) {
        // The buffer is QNT_DEVICE_FILE_MAX bytes plus a 64-byte guard of 0xA5. len starts at
        // 12345, so a module that does not set it is caught. On failure len must come back 0; on
        // success it must not exceed the file maximum. The read goes to card_ unless m names
        // another module.
        Bytes buf(QNT_DEVICE_FILE_MAX + 64, 0xA5);
        std::uint32_t len = 12345;
        int rc = (m ? m : &card_)->readEx(port, slot, pw.c_str(), file, &len, buf.data(), reader);
        for (std::size_t i = QNT_DEVICE_FILE_MAX; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xA5) << "overrun";
        if (rc == 0) {
            EXPECT_LE(len, static_cast<std::uint32_t>(QNT_DEVICE_FILE_MAX));
            out->assign(buf.begin(), buf.begin() + len);
        } else {
            EXPECT_EQ(len, 0u);
        }
        return rc;
    }
    // A successful call returns the module's text, and any failure returns "rc=<code>", so tests
    // can compare an error as a string.
    std::string Describe(std::uint16_t reader = kReader, std::uint16_t port = kPort) {
        char text[2048];
        int rc = card_.describe(port, reader, text, sizeof text);
        return rc == 0 ? std::string(text) : "rc=" + std::to_string(rc);
    }

    // tokens_ owns the SoftHSM2 token folder. scratch_ holds the home and every file the openssl
    // commands read or write.
    qnt::test::SoftHsmTokens tokens_;
    qnt::test::ScratchDir scratch_;
    std::string home_, oldHome_;
    bool hadHome_ = false;
    DeviceModule card_, csp_;
};

// The card module has the write family and no CSP calls. The CSP module has the CSP and key calls
// and no write family. Both read, create, describe, remove and list tokens. A null entry means the
// module does not export that symbol.
TEST_F(P11DeviceTest, ModulesExportTheirGeneration) {
    const struct {
        const DeviceModule *m;
        const char *name;
        bool write, csp;
    } kCases[] = {{&card_, "qntp11", true, false}, {&csp_, "qntp11csp", false, true}};
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.m->read && c.m->readEx);
        EXPECT_EQ(c.m->write && c.m->writeEx && c.m->changePassword && c.m->changePasswordEx && c.m->initEx,
                  c.write);
        EXPECT_EQ(c.m->cspInitEx && c.m->cspEndEx && c.m->cspInit && c.m->cspEnd, c.csp);
        EXPECT_EQ(c.m->open && c.m->generate && c.m->generateEx && c.m->publicKey && c.m->sign && c.m->decrypt,
                  c.csp);
        EXPECT_TRUE(c.m->create && c.m->describe && c.m->remove && c.m->listTokens);
        // An internal symbol looked up by its raw name must not be visible from outside the
        // module.
        EXPECT_EQ(c.m->module.RawSymbol("_ZN3qnt7HomeDirEv"), nullptr) << "internal symbol exported";
    }
}

TEST_F(P11DeviceTest, ListTokensAndAdministration) {
    char text[4096];
    ASSERT_EQ(card_.listTokens(text, sizeof text), 0);
    // The list is key=value lines. Each wanted line is searched for anywhere in it, so order is
    // not checked.
    const std::string list = text;
    for (const std::string &want : {std::string("module=") + qnt::test::kSoftHsmModule + "\n",
                                   std::string("label=") + kLabel + "\n", "serial=" + tokens_.Serial(kLabel) + "\n",
                                   std::string("manufacturer=SoftHSM project\n"), std::string("model=SoftHSM v2\n")})
        EXPECT_NE(list.find(want), std::string::npos) << want << " in\n" << list;
    // A 10-byte buffer gives QNT_DEVICE_E_BUFFER yet still holds the first 9 characters and a
    // terminator.
    char tiny[10];
    EXPECT_EQ(csp_.listTokens(tiny, sizeof tiny), QNT_DEVICE_E_BUFFER);
    EXPECT_EQ(std::string(tiny), "module=/u");

    // A wrong PIN stops creation. Creating again through the CSP module gives QNT_DEVICE_E_EXISTS,
    // so both modules see the same device on the token.
    EXPECT_EQ(card_.create(kPort, kReader, "wrong-pin", 1), QNT_DEVICE_E_PASSWORD);
    MakeDevice();
    EXPECT_EQ(csp_.create(kPort, kReader, kPin, 1), QNT_DEVICE_E_EXISTS);
    // 300 bytes in slot 2 file 0 show in the description as slot2=file0:300. The PIN itself must
    // never appear there.
    ASSERT_EQ(WriteEx(2, 0, kPin, Bytes(300, 1)), 0);
    std::string d = Describe();
    for (const char *want :
         {"reader=3\n", "port=1\n", "label=qnt-a\n", "created=1\n", "oncard=1\n", "slot2=file0:300\n"})
        EXPECT_NE(d.find(want), std::string::npos) << want << " in\n" << d;
    EXPECT_EQ(d.find(kPin), std::string::npos);
    // The device information file was made for slots 1 and 2, private.
    Bytes info;
    // Creation also wrote file 2 of slot 1, 16 bytes with the export-forbidden flag set. The
    // public password may not read file 2.
    ASSERT_EQ(ReadEx(1, 2, kPin, &info), 0);
    ASSERT_EQ(info.size(), 16u);
    EXPECT_EQ(info[QNT_DEVICE_INFO_FLAGS_OFFSET] & QNT_DEVICE_INFO_EXPORT_FORBIDDEN,
              QNT_DEVICE_INFO_EXPORT_FORBIDDEN);
    EXPECT_EQ(ReadEx(2, 2, "vemla", &info), QNT_DEVICE_E_PASSWORD);

    // After removal the description says created=0 and lists no slot files. A second removal finds
    // no device.
    ASSERT_EQ(card_.remove(kPort, kReader), 0);
    d = Describe();
    EXPECT_NE(d.find("created=0\n"), std::string::npos) << d;
    EXPECT_EQ(d.find("slot2="), std::string::npos) << d;
    EXPECT_EQ(card_.remove(kPort, kReader), QNT_DEVICE_E_NO_DEVICE);
    MakeDevice();  // a removed device can be made again
    // A port past the last matching token is no device.
    EXPECT_EQ(Describe(kReader, 2), "rc=" + std::to_string(QNT_DEVICE_E_NO_DEVICE));
}

TEST_F(P11DeviceTest, FilesRoundTripWithinTheSizeRule) {
    MakeDevice();
    const std::string pin = kPin;
    for (std::uint32_t slot : {1u, 2u})
        for (int file = 0; file < QNT_DEVICE_FILE_COUNT; ++file)
            ASSERT_EQ(WriteEx(slot, file, pin, B("s" + std::to_string(slot) + "f" + std::to_string(file))), 0);
    for (std::uint32_t slot : {1u, 2u}) {
        for (int file = 0; file < QNT_DEVICE_FILE_COUNT; ++file) {
            Bytes got;
            ASSERT_EQ(ReadEx(slot, file, pin, &got), 0);
            EXPECT_EQ(got, B("s" + std::to_string(slot) + "f" + std::to_string(file)));
        }
    }
    // The base generation means slot 1; the CSP reads too.
    Bytes buf(QNT_DEVICE_FILE_MAX);
    std::uint32_t len = 0;
    // The base read names no slot and reads slot 1: file 1 gives s1f1.
    ASSERT_EQ(card_.read(kPort, kPin, 1, 0, &len, buf.data(), kReader), 0);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + len), B("s1f1"));
    const Bytes replaced = B("written by the base driver");
    ASSERT_EQ(card_.write(kPort, kPin, 1, 0, static_cast<std::uint32_t>(replaced.size()), replaced.data(), kReader),
              0);
    Bytes got;
    // What the base write stored in slot 1 file 1 reads back through the CSP module, while slot 2
    // file 1 keeps its own content.
    ASSERT_EQ(ReadEx(1, 1, pin, &got, kReader, kPort, &csp_), 0);
    EXPECT_EQ(got, replaced);
    ASSERT_EQ(ReadEx(2, 1, pin, &got), 0);
    EXPECT_EQ(got, B("s2f1"));

    // Empty and exactly 2048 bytes are fine; 2049 is refused.
    const Bytes full(QNT_DEVICE_FILE_MAX, 0x42);
    ASSERT_EQ(WriteEx(2, 3, pin, full), 0);
    ASSERT_EQ(ReadEx(2, 3, pin, &got), 0);
    EXPECT_EQ(got, full);
    EXPECT_EQ(WriteEx(2, 3, pin, Bytes(QNT_DEVICE_FILE_MAX + 1, 1)), QNT_DEVICE_E_TOO_LARGE);
    // A null pointer with size 0 writes an empty file. With size 5 the same null is refused.
    ASSERT_EQ(card_.writeEx(kPort, 2, kPin, 0, 0, nullptr, kReader), 0);
    ASSERT_EQ(ReadEx(2, 0, pin, &got), 0);
    EXPECT_TRUE(got.empty());
    // Slot 3 passes the argument check but holds no file, unlike the slot and file numbers out of
    // range below.
    EXPECT_EQ(ReadEx(3, 1, pin, &got), QNT_DEVICE_E_NO_FILE);

    const struct {
        std::uint32_t slot;
        int file;
    } kBadArgs[] = {{0, 0}, {QNT_DEVICE_SLOT_MAX + 1, 0}, {1, -1}, {1, QNT_DEVICE_FILE_COUNT}};
    for (const auto &c : kBadArgs) EXPECT_EQ(ReadEx(c.slot, c.file, pin, &got), QNT_DEVICE_E_ARGUMENT);
    EXPECT_EQ(card_.writeEx(kPort, 1, kPin, 0, 5, nullptr, kReader), QNT_DEVICE_E_ARGUMENT);
}

// With the wrong PIN every file refuses both reading and writing. The public password vemla
// reaches files 0 and 3 only, with no login. A write refused through it leaves the file's content
// as it was.
TEST_F(P11DeviceTest, PublicPasswordReadsPublicFilesWithoutLogin) {
    MakeDevice();
    for (int file = 0; file < QNT_DEVICE_FILE_COUNT; ++file) ASSERT_EQ(WriteEx(1, file, kPin, B("data")), 0);
    Bytes got;
    for (int file = 0; file < QNT_DEVICE_FILE_COUNT; ++file) {
        SCOPED_TRACE(file);
        EXPECT_EQ(ReadEx(1, file, "wrong-pin", &got), QNT_DEVICE_E_PASSWORD);
        EXPECT_EQ(WriteEx(1, file, "wrong-pin", B("x")), QNT_DEVICE_E_PASSWORD);
    }
    const struct {
        int file;
        int want;
    } kVemla[] = {{0, 0}, {1, QNT_DEVICE_E_PASSWORD}, {2, QNT_DEVICE_E_PASSWORD}, {3, 0}};
    for (const auto &c : kVemla) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(ReadEx(1, c.file, "vemla", &got), c.want);
        if (c.want == 0) {
            EXPECT_EQ(got, B("data"));
        }
        EXPECT_EQ(WriteEx(1, c.file, "vemla", B("public")), c.want);
    }
    ASSERT_EQ(ReadEx(1, 1, kPin, &got), 0);
    EXPECT_EQ(got, B("data"));  // the refused write changed nothing
    ASSERT_EQ(ReadEx(1, 3, kPin, &got), 0);
    EXPECT_EQ(got, B("public"));

    // The public password is a setting; empty turns it off.
    P11CardType type;
    type.label = kLabel;
    ASSERT_TRUE(qnt::test::WriteP11Home(home_, {type}, "DevicePublicPassword=Pub-Secret\n"));
    EXPECT_EQ(ReadEx(1, 0, "vemla", &got), QNT_DEVICE_E_PASSWORD);
    EXPECT_EQ(ReadEx(1, 0, "Pub-Secret", &got), 0);
    ASSERT_TRUE(qnt::test::WriteP11Home(home_, {type}, "DevicePublicPassword=\n"));
    EXPECT_EQ(ReadEx(1, 0, "", &got), QNT_DEVICE_E_PASSWORD);
    EXPECT_EQ(ReadEx(1, 0, kPin, &got), 0);
}

// Slots share the token's single user PIN. A wrong old PIN gives QNT_DEVICE_E_PASSWORD and an
// empty new PIN gives QNT_DEVICE_E_ARGUMENT. The base changePassword then sets the original PIN
// back.
TEST_F(P11DeviceTest, PinChangeIsTheTokensPin) {
    MakeDevice();
    ASSERT_EQ(WriteEx(1, 1, kPin, B("private")), 0);
    Bytes got;
    EXPECT_EQ(card_.changePasswordEx(kPort, 2, "wrong-pin", "new-pin-5678", kReader), QNT_DEVICE_E_PASSWORD);
    EXPECT_EQ(card_.changePasswordEx(kPort, 2, kPin, "", kReader), QNT_DEVICE_E_ARGUMENT);
    ASSERT_EQ(card_.changePasswordEx(kPort, 2, kPin, "new-pin-5678", kReader), 0);
    // One PIN for every slot: slot 1 follows the change made through slot 2.
    EXPECT_EQ(ReadEx(1, 1, kPin, &got), QNT_DEVICE_E_PASSWORD);
    ASSERT_EQ(ReadEx(1, 1, "new-pin-5678", &got), 0);
    EXPECT_EQ(got, B("private"));
    ASSERT_EQ(card_.changePassword(kPort, "new-pin-5678", kPin, kReader), 0);
    EXPECT_EQ(ReadEx(1, 1, kPin, &got), 0);
    std::uint32_t ctx = 0;
    // A refused CSP open leaves the context at 0. A successful one gives a non-zero context, which
    // cspEnd resets to 0.
    EXPECT_EQ(csp_.cspInitEx(&ctx, kPort, kReader, 1, 0, "new-pin-5678"), QNT_DEVICE_E_PASSWORD);
    EXPECT_EQ(ctx, 0u);
    // The base CSP opens slot 1 of reader 0; port 0 is port 1.
    EXPECT_EQ(csp_.cspInit(&ctx, 0, "new-pin-5678"), QNT_DEVICE_E_PASSWORD);
    ASSERT_EQ(csp_.cspInit(&ctx, 0, kPin), 0);
    EXPECT_NE(ctx, 0u);
    EXPECT_EQ(csp_.cspEnd(&ctx), 0);
    EXPECT_EQ(ctx, 0u);
}

// A token that locks its user PIN after wrong tries answers the locked PIN
// as a wrong password, the right PIN included.
TEST_F(P11DeviceTest, LockedPinIsAWrongPassword) {
    MakeDevice();
    Bytes got;
    // Twenty wrong tries; each must still be reported as a wrong password, not as some other
    // error.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(ReadEx(1, 1, "wrong-pin", &got), QNT_DEVICE_E_PASSWORD);
    // If the right PIN still works the token does not lock, and the test has nothing to check.
    if (ReadEx(1, 2, kPin, &got) == 0) GTEST_SKIP() << "this token does not lock its PIN";
    EXPECT_EQ(ReadEx(1, 2, kPin, &got), QNT_DEVICE_E_PASSWORD);
}

// The key kinds made on the token, with what openssl sees in their
// public keys.
struct KeyCase {
    // algorithm is the name passed to generateEx. rsa decides how PublicPem reads the key DER and
    // whether decryption is expected to work.
    const char *algorithm;
    const char *opensslText;  // in `openssl pkey -text` of the public key
    bool rsa;
};

// PrintTo lets gtest show a parameter by its algorithm name.
void PrintTo(const KeyCase &c, std::ostream *os) { *os << c.algorithm; }

class P11KeyTest : public P11DeviceTest, public ::testing::WithParamInterface<KeyCase> {
  protected:
    // PublicPem writes the public key DER as a PEM file openssl reads.
    std::string PublicPem(const Bytes &der, bool rsa) {
        const std::string derPath = scratch_.Write("pub.der", der);
        const std::string pem = scratch_.path() + "/pub.pem";
        std::string out;
        const std::string in = rsa ? "rsa -RSAPublicKey_in" : "pkey -pubin";
        EXPECT_EQ(Openssl(in + " -inform DER -in " + derPath + " -pubout -out " + pem, &out), 0) << out;
        return pem;
    }
};

TEST_P(P11KeyTest, OnTokenPairSignsAndDecrypts) {
    const KeyCase &c = GetParam();
    MakeDevice();
    std::uint32_t ctx = 0;
    ASSERT_EQ(csp_.cspInitEx(&ctx, kPort, kReader, 1, 0, kPin), 0);
    Bytes pub(2048);
    std::uint32_t pubLen = 10;
    // A 10-byte buffer makes generation fail with QNT_DEVICE_E_BUFFER, leaves pubLen at 10 and
    // keeps no pair, as the QNT_DEVICE_E_NO_KEY below shows.
    EXPECT_EQ(csp_.generateEx(ctx, c.algorithm, pub.data(), &pubLen), QNT_DEVICE_E_BUFFER);
    EXPECT_EQ(pubLen, 10u);
    EXPECT_EQ(csp_.publicKey(ctx, pub.data(), &pubLen), QNT_DEVICE_E_NO_KEY);  // nothing kept
    pubLen = static_cast<std::uint32_t>(pub.size());
    ASSERT_EQ(csp_.generateEx(ctx, c.algorithm, pub.data(), &pubLen), 0);
    pub.resize(pubLen);
    Bytes again(2048);
    std::uint32_t againLen = static_cast<std::uint32_t>(again.size());
    // publicKey must give back exactly the bytes generateEx returned, and the description must
    // name the pair's algorithm.
    ASSERT_EQ(csp_.publicKey(ctx, again.data(), &againLen), 0);
    again.resize(againLen);
    EXPECT_EQ(again, pub);
    const std::string pem = PublicPem(pub, c.rsa);
    std::string out;
    ASSERT_EQ(Openssl("pkey -pubin -in " + pem + " -noout -text", &out), 0) << out;
    EXPECT_NE(out.find(c.opensslText), std::string::npos) << out;
    EXPECT_NE(Describe().find(std::string("keypair:") + c.algorithm), std::string::npos) << Describe();

    // Signatures verify with openssl dgst.
    const Bytes message = B("the quick brown fox signs on the token");
    const std::string data = scratch_.Write("data", message);
    for (const char *digest : {"SHA256", "SHA384"}) {
        SCOPED_TRACE(digest);
        Bytes sig(1024);
        std::uint32_t sigLen = static_cast<std::uint32_t>(sig.size());
        ASSERT_EQ(csp_.sign(ctx, digest, message.data(), static_cast<std::uint32_t>(message.size()), sig.data(),
                            &sigLen),
                  0);
        sig.resize(sigLen);
        const std::string sigPath = scratch_.Write("sig", sig);
        // The fourth character tells SHA256 from SHA384 and picks the matching openssl dgst flag.
        const std::string flag = std::string(" -") + (digest[3] == '2' ? "sha256" : "sha384");
        ASSERT_EQ(Openssl("dgst" + flag + " -verify " + pem + " -signature " + sigPath + " " + data, &out), 0)
            << out;
        EXPECT_NE(out.find("Verified OK"), std::string::npos);
    }
    Bytes small(8);
    std::uint32_t smallLen = static_cast<std::uint32_t>(small.size());
    // An 8-byte signature buffer is too small for either key kind. An unknown digest name is
    // refused as an argument error.
    EXPECT_EQ(csp_.sign(ctx, "SHA256", message.data(), 1, small.data(), &smallLen), QNT_DEVICE_E_BUFFER);
    EXPECT_EQ(csp_.sign(ctx, "NO-SUCH-DIGEST", message.data(), 1, small.data(), &smallLen),
              QNT_DEVICE_E_ARGUMENT);

    // What openssl wraps to an RSA public key, the token unwraps; EC keys
    // do not decrypt.
    const Bytes key = B("0123456789abcdef0123456789abcdef");
    const std::string secret = scratch_.Write("secret", key), wrapped = scratch_.path() + "/wrapped";
    if (c.rsa) {
        ASSERT_EQ(Openssl("pkeyutl -encrypt -pubin -inkey " + pem + " -in " + secret + " -out " + wrapped, &out), 0)
            << out;
    } else {
        WriteAll(wrapped, Bytes(64, 1));
    }
    const Bytes block = ReadAll(wrapped);
    Bytes plain(512);
    std::uint32_t plainLen = static_cast<std::uint32_t>(plain.size());
    const int rc =
        csp_.decrypt(ctx, block.data(), static_cast<std::uint32_t>(block.size()), plain.data(), &plainLen);
    if (c.rsa) {
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(Bytes(plain.begin(), plain.begin() + plainLen), key);
    } else {
        EXPECT_EQ(rc, QNT_DEVICE_E_CRYPTO);
    }

    // A new pair replaces the old one; preparing the slot removes it.
    pubLen = static_cast<std::uint32_t>(again.size());
    ASSERT_EQ(csp_.generateEx(ctx, c.algorithm, again.data(), &pubLen), 0);
    EXPECT_NE(Bytes(again.begin(), again.begin() + pubLen), pub);
    ASSERT_EQ(card_.initEx(kPort, 1, kReader, 0, kPin, 1), 0);
    pubLen = static_cast<std::uint32_t>(again.size());
    EXPECT_EQ(csp_.publicKey(ctx, again.data(), &pubLen), QNT_DEVICE_E_NO_KEY);
    EXPECT_EQ(csp_.cspEndEx(&ctx), 0);
    EXPECT_EQ(csp_.sign(1234, "SHA256", message.data(), 1, small.data(), &smallLen), QNT_DEVICE_E_HANDLE);
}

// Test names come from the rsa flag: Rsa2048 or EcP256.
INSTANTIATE_TEST_SUITE_P(Kinds, P11KeyTest,
                         ::testing::Values(KeyCase{"RSA-2048", "2048 bit", true},
                                           KeyCase{"EC-P256", "NIST CURVE: P-256", false}),
                         [](const ::testing::TestParamInfo<KeyCase> &info) {
                             return std::string(info.param.rsa ? "Rsa2048" : "EcP256");
                         });

// The private key stays on the token: sensitive, never extractable, and
// what other programs see of the slot is the certificate, not the key.
TEST_F(P11DeviceTest, PrivateKeyStaysOnTheToken) {
    MakeDevice();
    std::uint32_t ctx = 0;
    ASSERT_EQ(csp_.open(kPort, kReader, 1, kPin, &ctx), 0);
    Bytes pub(2048);
    std::uint32_t pubLen = static_cast<std::uint32_t>(pub.size());
    // The older open and generate calls take a key size: 512 is refused, and an unknown kind is
    // refused by generateEx on the same context.
    ASSERT_EQ(csp_.generate(ctx, 0, pub.data(), &pubLen), 0);  // 0: the default RSA size
    EXPECT_EQ(csp_.generate(ctx, 512, pub.data(), &pubLen), QNT_DEVICE_E_ARGUMENT);
    EXPECT_EQ(csp_.generateEx(ctx, "DSA-1024", pub.data(), &pubLen), QNT_DEVICE_E_ARGUMENT);
    EXPECT_EQ(csp_.close(&ctx), 0);
    const std::string pkcs11 = "pkcs11-tool --module " + std::string(qnt::test::kSoftHsmModule) +
                               " --token-label " + kLabel + " --login --pin " + kPin + " --list-objects 2>&1";
    // The check for pkcs11-tool comes after generation, so the module calls are tested even when
    // only the listing is skipped.
    if (qnt::test::RunCommand("command -v pkcs11-tool").empty()) GTEST_SKIP() << "pkcs11-tool missing";
    const std::string objects = qnt::test::RunCommand(pkcs11);
    EXPECT_NE(objects.find("qnt slot1 key"), std::string::npos) << objects;
    EXPECT_NE(objects.find("Access:     sensitive, always sensitive, never extractable"), std::string::npos)
        << objects;
}
// FinalizeToken finalises the SoftHSM2 module loaded in this process, as
// another user of the module might: the modules must initialise it again.
void FinalizeToken() {
    // RTLD_NOLOAD gives a handle only if SoftHSM2 is already loaded in this process. The handle's
    // reference is dropped again by dlclose.
    void *lib = dlopen(qnt::test::kSoftHsmModule, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr) << "the module is not loaded";
    using Finalize = unsigned long (*)(void *);
    auto finalize = reinterpret_cast<Finalize>(dlsym(lib, "C_Finalize"));
    ASSERT_NE(finalize, nullptr);
    // C_Finalize takes a null reserved pointer, and 0 is CKR_OK.
    EXPECT_EQ(finalize(nullptr), 0ul);
    dlclose(lib);
}

// A context opened before each finalisation still reads and signs afterwards, so the modules
// initialise the token module again when needed.
TEST_F(P11DeviceTest, TokenGoneBetweenCallsIsNoDevice) {
    MakeDevice();
    ASSERT_EQ(WriteEx(1, 1, kPin, B("before")), 0);
    std::uint32_t ctx = 0;
    ASSERT_EQ(csp_.cspInitEx(&ctx, kPort, kReader, 1, 0, kPin), 0);
    Bytes pub(2048);
    std::uint32_t pubLen = static_cast<std::uint32_t>(pub.size());
    ASSERT_EQ(csp_.generateEx(ctx, "EC-P256", pub.data(), &pubLen), 0);

    // Someone finalised the module: the next calls initialise it again.
    FinalizeToken();
    Bytes got;
    ASSERT_EQ(ReadEx(1, 1, kPin, &got), 0);
    EXPECT_EQ(got, B("before"));
    Bytes sig(256);
    std::uint32_t sigLen = static_cast<std::uint32_t>(sig.size());
    FinalizeToken();
    EXPECT_EQ(csp_.sign(ctx, "SHA256", got.data(), static_cast<std::uint32_t>(got.size()), sig.data(), &sigLen), 0);

    // The token taken away: every call says there is no device.
    ASSERT_TRUE(tokens_.DeleteToken(kLabel));
    const std::string noDevice = "rc=" + std::to_string(QNT_DEVICE_E_NO_DEVICE);
    for (bool finalised : {false, true}) {
        SCOPED_TRACE(finalised ? "module finalised too" : "token deleted");
        if (finalised) FinalizeToken();
        EXPECT_EQ(ReadEx(1, 1, kPin, &got), QNT_DEVICE_E_NO_DEVICE);
        EXPECT_EQ(WriteEx(1, 0, kPin, B("x")), QNT_DEVICE_E_NO_DEVICE);
        sigLen = static_cast<std::uint32_t>(sig.size());
        EXPECT_EQ(csp_.sign(ctx, "SHA256", got.data(), 1, sig.data(), &sigLen), QNT_DEVICE_E_NO_DEVICE);
        pubLen = static_cast<std::uint32_t>(pub.size());
        EXPECT_EQ(csp_.publicKey(ctx, pub.data(), &pubLen), QNT_DEVICE_E_NO_DEVICE);
        EXPECT_EQ(card_.changePasswordEx(kPort, 1, kPin, "other-pin", kReader), QNT_DEVICE_E_NO_DEVICE);
        EXPECT_EQ(Describe(), noDevice);
    }
    EXPECT_EQ(csp_.cspEndEx(&ctx), 0);
}

// Two tokens at once: by reader (one card type per token label) and by
// port (one card type covering both, in slot id order).
TEST_F(P11DeviceTest, TwoTokensAtOnce) {
    const char *const kLabelB = "qnt-b";
    const char *const kPinB = "pin-b-5678";
    ASSERT_TRUE(tokens_.AddToken(kLabelB, kPinB));
    P11CardType a, b, both;
    // Card types 1 and 2 each take one token by label and one reader. Type 3 names no label and no
    // readers, so both tokens match it.
    a.type = 1, a.label = kLabel, a.readers = {3};
    b.type = 2, b.label = kLabelB, b.readers = {0x14};
    both.type = 3;  // no readers: every other reader
    ASSERT_TRUE(qnt::test::WriteP11Home(home_, {a, b, both}));
    ASSERT_EQ(card_.create(kPort, 3, kPin, 1), 0);
    ASSERT_EQ(card_.create(kPort, 0x14, kPinB, 1), 0);
    ASSERT_EQ(WriteEx(1, 1, kPin, B("on a"), 3), 0);
    ASSERT_EQ(WriteEx(1, 1, kPinB, B("on b"), 0x14), 0);
    Bytes got;
    ASSERT_EQ(ReadEx(1, 1, kPin, &got, 3), 0);
    EXPECT_EQ(got, B("on a"));
    ASSERT_EQ(ReadEx(1, 1, kPinB, &got, 0x14), 0);
    EXPECT_EQ(got, B("on b"));
    // Token b refuses token a's PIN even though both tokens hold the same slot and file.
    EXPECT_EQ(ReadEx(1, 1, kPin, &got, 0x14), QNT_DEVICE_E_PASSWORD);  // each token its own PIN

    // Contexts on both tokens at the same time, each signing with its own key.
    std::uint32_t ctxA = 0, ctxB = 0;
    ASSERT_EQ(csp_.cspInitEx(&ctxA, kPort, 3, 1, 0, kPin), 0);
    ASSERT_EQ(csp_.cspInitEx(&ctxB, kPort, 0x14, 1, 0, kPinB), 0);
    Bytes pubA(2048), pubB(2048);
    std::uint32_t lenA = 2048, lenB = 2048;
    ASSERT_EQ(csp_.generateEx(ctxA, "RSA-1024", pubA.data(), &lenA), 0);
    ASSERT_EQ(csp_.generateEx(ctxB, "RSA-1024", pubB.data(), &lenB), 0);
    pubA.resize(lenA);
    pubB.resize(lenB);
    // Two RSA-1024 pairs made on two tokens at once must differ, and context A's public key must
    // stay the one it generated.
    EXPECT_NE(pubA, pubB);
    std::uint32_t again = 2048;
    Bytes pub(2048);
    ASSERT_EQ(csp_.publicKey(ctxA, pub.data(), &again), 0);
    EXPECT_EQ(Bytes(pub.begin(), pub.begin() + again), pubA);
    // Both at once from two threads, reading and signing in turn.
    auto work = [&](std::uint32_t ctx, std::uint16_t reader, const char *pin, const Bytes &want, int *failures) {
        for (int i = 0; i < 10; ++i) {
            Bytes buf(QNT_DEVICE_FILE_MAX);
            std::uint32_t len = 0;
            Bytes sig(256);
            std::uint32_t sigLen = static_cast<std::uint32_t>(sig.size());
            if (card_.readEx(kPort, 1, pin, 1, &len, buf.data(), reader) != 0 ||
                Bytes(buf.begin(), buf.begin() + len) != want ||
                csp_.sign(ctx, "SHA256", want.data(), static_cast<std::uint32_t>(want.size()), sig.data(),
                          &sigLen) != 0)
                ++*failures;
        }
    };
    int failuresA = 0, failuresB = 0;
    // std::thread copies the arguments, including the expected bytes, into each thread.
    std::thread threadA(work, ctxA, 3, kPin, B("on a"), &failuresA);
    std::thread threadB(work, ctxB, 0x14, kPinB, B("on b"), &failuresB);
    threadA.join();
    threadB.join();
    EXPECT_EQ(failuresA, 0);
    EXPECT_EQ(failuresB, 0);
    EXPECT_EQ(csp_.cspEndEx(&ctxA), 0);
    EXPECT_EQ(csp_.cspEndEx(&ctxB), 0);

    // By port: reader 7 belongs to the card type without readers; ports 1
    // and 2 are the two tokens, port 3 none.
    const std::string port1 = Describe(7, 1), port2 = Describe(7, 2);
    const bool aFirst = port1.find("label=qnt-a\n") != std::string::npos;
    EXPECT_NE((aFirst ? port2 : port1).find("label=qnt-b\n"), std::string::npos) << port1 << port2;
    EXPECT_NE((aFirst ? port1 : port2).find("label=qnt-a\n"), std::string::npos) << port1 << port2;
    EXPECT_EQ(Describe(7, 3), "rc=" + std::to_string(QNT_DEVICE_E_NO_DEVICE));
    ASSERT_EQ(ReadEx(1, 1, kPinB, &got, 7, aFirst ? 2 : 1), 0);
    EXPECT_EQ(got, B("on b"));
}

// The module by its p11-kit name and the token by its serial number.
TEST_F(P11DeviceTest, ModuleByP11KitNameAndTokenBySerial) {
    // p11-kit must know softhsm2, or the module name cannot be resolved.
    if (qnt::test::RunCommand("p11-kit list-modules 2>/dev/null").find("softhsm2:") == std::string::npos)
        GTEST_SKIP() << "p11-kit does not know softhsm2";
    P11CardType type;
    type.module = "softhsm2";
    type.serial = tokens_.Serial(kLabel);
    ASSERT_FALSE(type.serial.empty());
    ASSERT_TRUE(qnt::test::WriteP11Home(home_, {type}));
    MakeDevice();
    ASSERT_EQ(WriteEx(1, 3, kPin, B("chain")), 0);
    Bytes got;
    ASSERT_EQ(ReadEx(1, 3, "vemla", &got), 0);
    EXPECT_EQ(got, B("chain"));
    char text[4096];
    ASSERT_EQ(card_.listTokens(text, sizeof text), 0);
    // The token list names the module as written in the card type, followed by its slot line.
    EXPECT_NE(std::string(text).find("module=softhsm2\nslot="), std::string::npos) << text;
    // An unknown serial, an unknown module and an empty module all leave no device.
    type.serial = "no-such-serial";
    ASSERT_TRUE(qnt::test::WriteP11Home(home_, {type}));
    EXPECT_EQ(ReadEx(1, 3, "vemla", &got), QNT_DEVICE_E_NO_DEVICE);
    type.serial.clear();
    for (const char *module : {"no-such-module", ""}) {
        SCOPED_TRACE(module);
        type.module = module;
        ASSERT_TRUE(qnt::test::WriteP11Home(home_, {type}));
        EXPECT_EQ(ReadEx(1, 3, "vemla", &got), QNT_DEVICE_E_NO_DEVICE);
    }
    // QNT_P11_MODULE stands in for every card type's module.
    setenv("QNT_P11_MODULE", qnt::test::kSoftHsmModule, 1);
    EXPECT_EQ(ReadEx(1, 3, "vemla", &got), 0);
    unsetenv("QNT_P11_MODULE");
    type.module = "no-such-module";
    ASSERT_TRUE(qnt::test::WriteP11Home(home_, {type}));
    // A module that cannot load still lets the listing succeed, with an error line for that card
    // type.
    ASSERT_EQ(card_.listTokens(text, sizeof text), 0);
    EXPECT_NE(std::string(text).find("module=no-such-module\nerror=cannot load\n"), std::string::npos) << text;
}
// Another user of the module in this process is logged in to the token:
// the token would take any PIN then, the modules still check it.
TEST_F(P11DeviceTest, WrongPinIsRefusedWhileSomeoneElseIsLoggedIn) {
    MakeDevice();
    // The write also makes sure SoftHSM2 is loaded, which the RTLD_NOLOAD open below needs.
    ASSERT_EQ(WriteEx(1, 1, kPin, B("private")), 0);  // the module is initialised now
    void *lib = dlopen(qnt::test::kSoftHsmModule, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr);
    auto slots = reinterpret_cast<CK_C_GetSlotList>(dlsym(lib, "C_GetSlotList"));
    auto open = reinterpret_cast<CK_C_OpenSession>(dlsym(lib, "C_OpenSession"));
    auto close = reinterpret_cast<CK_C_CloseSession>(dlsym(lib, "C_CloseSession"));
    auto login = reinterpret_cast<CK_C_Login>(dlsym(lib, "C_Login"));
    ASSERT_TRUE(slots && open && close && login);
    // Only slots with a token present are listed, up to 8. A session is opened on each in turn
    // until one takes the user login with the real PIN.
    CK_SLOT_ID list[8];
    CK_ULONG count = 8;
    ASSERT_EQ(slots(CK_TRUE, list, &count), CKR_OK);
    // The PIN is copied into a std::string because C_Login takes a non-const pointer.
    std::string pin = kPin;
    CK_SESSION_HANDLE session = 0;
    for (CK_ULONG i = 0; i < count && session == 0; ++i) {
        CK_SESSION_HANDLE s = 0;
        if (open(list[i], CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) continue;
        if (login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), pin.size()) == CKR_OK) session = s;
        else close(s);
    }
    ASSERT_NE(session, 0ul) << "no session logged in to the token";
    Bytes got;
    // Under PKCS#11 the user login belongs to the whole application, so the token would accept any
    // session now. Both modules must still refuse the wrong PIN.
    EXPECT_EQ(ReadEx(1, 1, "wrong-pin", &got), QNT_DEVICE_E_PASSWORD);
    std::uint32_t ctx = 0;
    EXPECT_EQ(csp_.cspInitEx(&ctx, kPort, kReader, 1, 0, "wrong-pin"), QNT_DEVICE_E_PASSWORD);
    ASSERT_EQ(ReadEx(1, 1, kPin, &got), 0);
    EXPECT_EQ(got, B("private"));
    close(session);
    dlclose(lib);
}
// Without a named key kind the token makes the home's NewKeyAlgorithm.
TEST_F(P11DeviceTest, NewKeyAlgorithmSettingChoosesTheKind) {
    MakeDevice();
    std::uint32_t ctx = 0;
    // The context is on slot 2, so the description shows the pair as slot2=keypair:<kind>.
    ASSERT_EQ(csp_.open(kPort, kReader, 2, kPin, &ctx), 0);
    P11CardType type;
    type.label = kLabel;
    const struct {
        const char *setting;  // null: no setting
        int want;
        const char *kind;
    } kCases[] = {{nullptr, 0, "RSA-1024"}, {"EC-P384", 0, "EC-P384"}, {"RSA-512", QNT_DEVICE_E_ARGUMENT, ""}};
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.setting ? c.setting : "(none)");
        const std::string extra = c.setting ? std::string("NewKeyAlgorithm=") + c.setting + "\n" : "";
        ASSERT_TRUE(qnt::test::WriteP11Home(home_, {type}, extra));
        Bytes pub(2048);
        std::uint32_t pubLen = static_cast<std::uint32_t>(pub.size());
        ASSERT_EQ(csp_.generateEx(ctx, "", pub.data(), &pubLen), c.want);
        if (c.want == 0) {
            EXPECT_NE(Describe().find(std::string("slot2=keypair:") + c.kind + "\n"), std::string::npos)
                << Describe();
        }
    }
    EXPECT_EQ(csp_.close(&ctx), 0);
}
// File 0 is also an X.509 certificate object that other programs find on
// the token; bytes that are no certificate leave none.
TEST_F(P11DeviceTest, CertificateFileIsACertificateObjectToo) {
    if (qnt::test::RunCommand("command -v pkcs11-tool").empty()) GTEST_SKIP() << "pkcs11-tool missing";
    MakeDevice();
    const std::string key = scratch_.path() + "/key.pem", cert = scratch_.path() + "/cert.der";
    std::string out;
    // openssl makes a throwaway self-signed certificate, DER-encoded, to store in slot 2 file 0.
    ASSERT_EQ(Openssl("req -x509 -newkey rsa:1024 -nodes -keyout " + key + " -subj /CN=qnt-p11-test -days 2 "
                      "-outform DER -out " + cert,
                      &out),
              0)
        << out;
    ASSERT_EQ(WriteEx(2, 0, "vemla", ReadAll(cert)), 0);  // the public password, no login
    // The listing uses no login, so only public objects show.
    const std::string list = "pkcs11-tool --module " + std::string(qnt::test::kSoftHsmModule) + " --token-label " +
                             kLabel + " --list-objects --type cert 2>&1";
    std::string objects = qnt::test::RunCommand(list);
    // The object carries a label naming the slot, the certificate's subject, and the slot number
    // 02 as its ID.
    EXPECT_NE(objects.find("label:      qnt slot2 certificate"), std::string::npos) << objects;
    EXPECT_NE(objects.find("CN=qnt-p11-test"), std::string::npos) << objects;
    EXPECT_NE(objects.find("ID:         02"), std::string::npos) << objects;
    // Bytes that are not a certificate remove the object, yet the file keeps them and reads back
    // through the public password.
    ASSERT_EQ(WriteEx(2, 0, kPin, B("not a certificate")), 0);
    objects = qnt::test::RunCommand(list);
    EXPECT_EQ(objects.find("qnt slot2 certificate"), std::string::npos) << objects;
    Bytes got;
    ASSERT_EQ(ReadEx(2, 0, "vemla", &got), 0);
    EXPECT_EQ(got, B("not a certificate"));
}
}  // namespace
