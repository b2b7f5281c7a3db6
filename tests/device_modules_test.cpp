// device_modules_test.cpp - the key-device modules loaded as the library
// loads them (qntcard, qntcardex, qntcsp, qntcspex), on devices in a
// temporary home, with the openssl command line checking the device keys.
// What every key device does is a table over both kinds of device: folder
// devices in the home and PKCS#11 devices (qntp11, qntp11csp on a SoftHSM2
// token of the test's own).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "qnt/device.h"
#include "qnt/p11.h"
#include "platform/module.h"
#include "support/device_module.h"
#include "support/p11_token.h"

namespace {

using qnt::test::DeviceModule;

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// kPort and kReader pick the device each test makes; DevicePath builds its folder from them, so
// reader 2 and port 1 give home/devices/reader2-port1.
constexpr std::uint16_t kPort = 1;
constexpr std::uint16_t kReader = 2;
// Every device is created with this password, and for the PKCS#11 kind it is also the token's user
// PIN given to AddToken in SetUp.
const char *const kPassword = "11111111";

// B copies the characters of |s| byte for byte and adds no terminating zero, so B("m") is exactly
// one byte long.
Bytes B(const std::string &s) { return Bytes(s.begin(), s.end()); }

// A missing or unreadable file gives an empty vector, because the stream iterator then starts at
// end of input.
Bytes ReadAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The file is truncated first, so a shorter write replaces the whole file; write failures are not
// reported here, and tests catch them by reading back.
void WriteAll(const std::string &path, const Bytes &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Shell runs a shell command and gives its exit status and output.
int Shell(const std::string &cmd, std::string *out = nullptr) {
    // Appending " 2>&1" folds the command's error output into the captured text, so openssl's
    // messages show up in a failing assertion.
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) return -1;
    std::string text;
    char buf[1024];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    int st = pclose(p);
    if (out) *out = text;
    // A child ended by a signal gives -1, the same as a popen failure, so callers comparing the
    // status with 0 treat both as failure.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// GuardedReadEx reads file |file| of |slot| through MediaReadEx into a
// 2048-byte buffer followed by a guard area that must stay untouched; the
// length is the file's on success and 0 on failure.
int GuardedReadEx(const DeviceModule &m, std::uint16_t port, std::uint16_t reader, std::uint32_t slot,
                  int file, const std::string &pw, Bytes *out) {
    // The buffer holds QNT_DEVICE_FILE_MAX bytes plus 64 guard bytes preset to one fill value; the
    // module gets only the start pointer, so any byte it writes past the maximum shows up as a
    // changed guard byte.
    Bytes buf(QNT_DEVICE_FILE_MAX + 64, 0xA5);
    // len starts nonzero so that the failure check below proves the module cleared it rather than
    // leaving it untouched.
    std::uint32_t len = 12345;
    int rc = m.readEx(port, slot, pw.c_str(), file, &len, buf.data(), reader);
    // The guard area is checked whatever the module returned, so an overrun on a failing call is
    // caught too.
    for (std::size_t i = QNT_DEVICE_FILE_MAX; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xA5) << "overrun";
    if (rc == 0) {
        EXPECT_LE(len, static_cast<std::uint32_t>(QNT_DEVICE_FILE_MAX));
        // Only the reported length is kept; for example a len of 16 yields a 16-byte vector even
        // though the buffer is larger.
        out->assign(buf.begin(), buf.begin() + len);
    } else {
        EXPECT_EQ(len, 0u);
    }
    return rc;
}

// Each test gets a fresh temporary home through QNT_HOME with all four folder modules loaded;
// TearDown puts the previous QNT_HOME back and deletes the home.
class DeviceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "qnt-dev-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, which is why it is given the string's own buffer.
        ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
        dir_ = tmpl;
        home_ = dir_ + "/home";
        // The previous QNT_HOME is remembered so TearDown can restore it, or unset it if there was
        // none; the new value is set before any module is loaded or called.
        const char *old = std::getenv("QNT_HOME");
        hadHome_ = old != nullptr;
        if (old) oldHome_ = old;
        setenv("QNT_HOME", home_.c_str(), 1);
        ASSERT_TRUE(card_.Load("qntcard.dll")) << card_.module.error();
        ASSERT_TRUE(cardEx_.Load("qntcardex.dll")) << cardEx_.module.error();
        ASSERT_TRUE(csp_.Load("qntcsp.dll")) << csp_.module.error();
        ASSERT_TRUE(cspEx_.Load("qntcspex.dll")) << cspEx_.module.error();
    }
    void TearDown() override {
        if (hadHome_)
            setenv("QNT_HOME", oldHome_.c_str(), 1);
        else
            unsetenv("QNT_HOME");
        // remove_all deletes the device folders, their key pair files and the configuration
        // together.
        fs::remove_all(dir_);
    }

    // The defaults address the fixture's own device; passing reader 0 gives
    // home/devices/reader0-port1, the device the base generation uses.
    std::string DevicePath(std::uint16_t reader = kReader, std::uint16_t port = kPort) const {
        return home_ + "/devices/reader" + std::to_string(reader) + "-port" + std::to_string(port);
    }
    // The flag is passed to create as 1 or 0; key generation on a device made without it is
    // refused with QNT_DEVICE_E_NOT_ONCARD.
    void MakeDevice(bool oncard = false, std::uint16_t reader = kReader) {
        ASSERT_EQ(cardEx_.create(kPort, reader, kPassword, oncard ? 1 : 0), 0);
    }
    // WriteEx and ReadEx fix port and reader to kPort and kReader, so tests vary only slot, file
    // and password.
    int WriteEx(std::uint32_t slot, int file, const std::string &pw, const Bytes &data) {
        return cardEx_.writeEx(kPort, slot, pw.c_str(), file, static_cast<std::uint32_t>(data.size()), data.data(),
                               kReader);
    }
    int ReadEx(std::uint32_t slot, int file, const std::string &pw, Bytes *out) {
        return GuardedReadEx(cardEx_, kPort, kReader, slot, file, pw, out);
    }
    void SetPublicPassword(const std::string &value) {
        fs::create_directories(home_);
        std::ofstream(home_ + "/SolvantaQNTConfig.ini")
            << "[Solvanta CertMgr]\nICCardNums=0\nDevicePublicPassword=" << value << "\n";
    }

    std::string dir_, home_, oldHome_;
    bool hadHome_ = false;
    // Each module is loaded on its own, and each keeps its own contexts, which is why a context is
    // closed through the module that opened it.
    DeviceModule card_, cardEx_, csp_, cspEx_;
};

// What each module exports decides the generation the library drives it
// with (MediaReadEx, MediaRead, CSP_InitEx, CSP_Init in that order).
TEST_F(DeviceTest, EachModuleExportsItsGeneration) {
    // Each row lists the entry points a module must resolve; the read and write flags also stand
    // for the changePassword and init calls of the same generation.
    const struct {
        const DeviceModule *m;
        const char *name;
        bool read, readEx, write, writeEx, cspInit, cspInitEx, keys;
    } kCases[] = {
        {&card_, "qntcard", true, false, true, false, false, false, false},
        {&cardEx_, "qntcardex", false, true, false, true, false, false, false},
        {&csp_, "qntcsp", true, false, false, false, true, false, true},
        {&cspEx_, "qntcspex", true, true, false, false, true, true, true},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.m->read != nullptr, c.read);
        EXPECT_EQ(c.m->readEx != nullptr, c.readEx);
        EXPECT_EQ(c.m->write != nullptr, c.write);
        // changePassword and init must resolve exactly when the base write does, so a module
        // offers either all three base writing calls or none of them.
        EXPECT_EQ(c.m->changePassword != nullptr, c.write);
        EXPECT_EQ(c.m->init != nullptr, c.write);
        EXPECT_EQ(c.m->writeEx != nullptr, c.writeEx);
        EXPECT_EQ(c.m->changePasswordEx != nullptr, c.writeEx);
        EXPECT_EQ(c.m->initEx != nullptr, c.writeEx);
        EXPECT_EQ(c.m->cspInit != nullptr && c.m->cspEnd != nullptr, c.cspInit);
        EXPECT_EQ(c.m->cspInitEx != nullptr && c.m->cspEndEx != nullptr, c.cspInitEx);
        EXPECT_EQ(c.m->open != nullptr && c.m->sign != nullptr && c.m->decrypt != nullptr, c.keys);
        // The device management calls (create, setOption, describe, remove) must resolve in all
        // four modules, whatever their generation.
        EXPECT_TRUE(c.m->create && c.m->setOption && c.m->describe && c.m->remove);
        EXPECT_EQ(c.m->module.RawSymbol("_ZN3qnt7HomeDirEv"), nullptr) << "internal symbol exported";
    }
}

// Folder devices keep their folder and files private and the password
// nowhere.
TEST_F(DeviceTest, FolderFilesArePrivateAndHoldNoPassword) {
    // A device made without the oncard flag is enough here, since only files are written.
    MakeDevice();
    // Slot 1 and slot 2 each get file 1; the permission checks below also cover the configuration
    // and a file 2 that the device holds on its own.
    for (std::uint32_t slot : {1u, 2u}) ASSERT_EQ(WriteEx(slot, 1, kPassword, B("private")), 0);
    struct stat st;
    ASSERT_EQ(stat(DevicePath().c_str(), &st), 0);
    // Masking with 0777 drops the file type bits, so 0700 means the folder is open to its owner
    // only.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const char *f : {"/device.conf", "/slot1/1", "/slot2/2"}) {
        ASSERT_EQ(stat((DevicePath() + f).c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
    Bytes conf = ReadAll(DevicePath() + "/device.conf");
    // The configuration is searched as raw text for the password string itself.
    EXPECT_EQ(std::string(conf.begin(), conf.end()).find(kPassword), std::string::npos);
}

// Device files put into the folder some other way.
TEST_F(DeviceTest, PlantedOrDamagedFilesAreRefused) {
    MakeDevice();
    Bytes got;
    // Longer than the caller's 2048 bytes.
    WriteAll(DevicePath() + "/slot1/3", Bytes(QNT_DEVICE_FILE_MAX + 1, 7));
    EXPECT_EQ(ReadEx(1, 3, kPassword, &got), QNT_DEVICE_E_TOO_LARGE);
    // A damaged configuration is an I/O failure, not a password problem.
    // So is one that asks for more password hashing than the modules ever
    // write (a planted file would make every open slow).
    for (const char *conf : {"slot1.iterations=12\n", "slot1.iterations=1000001\n",
                             "slot1.iterations=10000000\n"}) {
        SCOPED_TRACE(conf);
        WriteAll(DevicePath() + "/device.conf", B(conf));
        // The right password is given, so the I/O error comes from the configuration alone and not
        // from a password check.
        EXPECT_EQ(ReadEx(1, 0, kPassword, &got), QNT_DEVICE_E_IO);
    }
}

TEST_F(DeviceTest, FailOptionMakesEveryCallFail) {
    // The device is made with the oncard flag because the context opened later must be able to
    // generate a key.
    MakeDevice(true);
    // This device on reader 0 gives the base generation's calls a device to fail on.
    ASSERT_EQ(card_.create(kPort, 0, kPassword, 0), 0);  // reader 0 for the base generation
    const struct {
        const char *mode;
        int want;
    } kModes[] = {{"version", QNT_DEVICE_E_VERSION}, {"other", QNT_DEVICE_E_FAILURE}};
    for (const auto &m : kModes) {
        SCOPED_TRACE(m.mode);
        // The fail option is set on both devices, since the Ex calls use reader kReader and the
        // base calls use reader 0.
        ASSERT_EQ(cardEx_.setOption(kPort, kReader, "fail", m.mode), 0);
        ASSERT_EQ(cardEx_.setOption(kPort, 0, "fail", m.mode), 0);
        Bytes buf(QNT_DEVICE_FILE_MAX);
        std::uint32_t len = 0, ctx = 0;
        // Every media call of both generations must return the mode's code, even though the
        // password and the arguments are valid.
        EXPECT_EQ(cardEx_.readEx(kPort, 1, kPassword, 2, &len, buf.data(), kReader), m.want);
        EXPECT_EQ(cardEx_.writeEx(kPort, 1, kPassword, 0, 1, buf.data(), kReader), m.want);
        EXPECT_EQ(cardEx_.changePasswordEx(kPort, 1, kPassword, "new", kReader), m.want);
        EXPECT_EQ(cardEx_.initEx(kPort, 1, kReader, 0, kPassword, 1), m.want);
        EXPECT_EQ(card_.read(kPort, kPassword, 2, 0, &len, buf.data(), 0), m.want);
        EXPECT_EQ(card_.write(kPort, kPassword, 0, 0, 1, buf.data(), 0), m.want);
        EXPECT_EQ(card_.changePassword(kPort, kPassword, "new", 0), m.want);
        EXPECT_EQ(card_.init(kPort, 0, 0, kPassword, 1), m.want);
        EXPECT_EQ(cspEx_.cspInitEx(&ctx, kPort, kReader, 1, 0, kPassword), m.want);
        // A failed init must leave the context handle at zero.
        EXPECT_EQ(ctx, 0u);
        EXPECT_EQ(cspEx_.cspInit(&ctx, kPort, kPassword), m.want);
        EXPECT_EQ(cspEx_.open(kPort, kReader, 1, kPassword, &ctx), m.want);
    }
    // A context opened before the failure is switched on fails too.
    ASSERT_EQ(cardEx_.setOption(kPort, kReader, "fail", "none"), 0);
    std::uint32_t ctx = 0;
    ASSERT_EQ(cspEx_.open(kPort, kReader, 1, kPassword, &ctx), 0);
    ASSERT_EQ(cardEx_.setOption(kPort, kReader, "fail", "version"), 0);
    unsigned char pub[600];
    std::uint32_t pubLen = sizeof pub;
    // The failure is checked when the context is used, not only when it is opened, so an existing
    // context sees it at once.
    EXPECT_EQ(cspEx_.generate(ctx, 1024, pub, &pubLen), QNT_DEVICE_E_VERSION);
    EXPECT_EQ(cspEx_.close(&ctx), 0);
    // An unknown value for a known option and an unknown option name are both refused with
    // QNT_DEVICE_E_ARGUMENT.
    EXPECT_EQ(cardEx_.setOption(kPort, kReader, "fail", "sometimes"), QNT_DEVICE_E_ARGUMENT);
    EXPECT_EQ(cardEx_.setOption(kPort, kReader, "colour", "1"), QNT_DEVICE_E_ARGUMENT);
}

// File 2 of each slot is 16 bytes long, and bit 0x80 of byte 13 mirrors the device's
// export_forbidden option.
TEST_F(DeviceTest, ExportForbiddenIsByte13OfFile2) {
    MakeDevice();
    Bytes info;
    ASSERT_EQ(ReadEx(1, 2, kPassword, &info), 0);
    ASSERT_GE(info.size(), 16u);
    // On a fresh device the bit is clear.
    EXPECT_EQ(info[13] & 0x80, 0);
    ASSERT_EQ(cardEx_.setOption(kPort, kReader, "export_forbidden", "1"), 0);
    // The option belongs to the device, so both slots report the bit.
    for (std::uint32_t slot : {1u, 2u}) {
        ASSERT_EQ(ReadEx(slot, 2, kPassword, &info), 0);
        EXPECT_EQ(info[13] & 0x80, 0x80) << slot;
    }
    // The device keeps the bit whatever a writer puts there; other bits and
    // short writes are kept and padded.
    Bytes written(14, 0);
    // A 14-byte write with byte 13 set to 0x05 tests both the padding and how the stored bits
    // merge with the option.
    written[13] = 0x05;
    ASSERT_EQ(WriteEx(1, 2, kPassword, written), 0);
    ASSERT_EQ(ReadEx(1, 2, kPassword, &info), 0);
    // The short write comes back padded to the full 16 bytes.
    ASSERT_EQ(info.size(), 16u);
    // The stored 0x05 is combined with the option bit: 0x05 | 0x80 = 0x85.
    EXPECT_EQ(info[13], 0x85);
    ASSERT_EQ(cardEx_.setOption(kPort, kReader, "export_forbidden", "0"), 0);
    ASSERT_EQ(ReadEx(1, 2, kPassword, &info), 0);
    // Once the option is off, the written value comes back unchanged, so the bit is added on read
    // and not stored.
    EXPECT_EQ(info[13], 0x05);
    // The file on the device says the same.
    EXPECT_EQ(ReadAll(DevicePath() + "/slot1/2")[13], 0x05);
}

TEST_F(DeviceTest, ChangePasswordPerSlotAndBase) {
    MakeDevice();
    Bytes got;
    // Slots keep separate passwords; changing slot 2's password leaves slot 1 on the old one.
    ASSERT_EQ(cardEx_.changePasswordEx(kPort, 2, kPassword, "slot2pw", kReader), 0);
    EXPECT_EQ(ReadEx(2, 2, kPassword, &got), QNT_DEVICE_E_PASSWORD);
    EXPECT_EQ(ReadEx(2, 2, "slot2pw", &got), 0);
    EXPECT_EQ(ReadEx(1, 2, kPassword, &got), 0);  // slot 1 unchanged
    EXPECT_EQ(cardEx_.changePasswordEx(kPort, 2, "wrong", "x", kReader), QNT_DEVICE_E_PASSWORD);
    // An empty new password is refused as an argument error, even though the current password is
    // correct.
    EXPECT_EQ(cardEx_.changePasswordEx(kPort, 2, "slot2pw", "", kReader), QNT_DEVICE_E_ARGUMENT);

    // A reader 0 device is needed before the base generation's changePassword has anything to act
    // on.
    ASSERT_EQ(card_.create(kPort, 0, kPassword, 0), 0);
    ASSERT_EQ(card_.changePassword(kPort, kPassword, "basepw", 0), 0);
    Bytes buf(QNT_DEVICE_FILE_MAX);
    std::uint32_t len = 0;
    // The base read still works but now needs the new base password; the old one is refused.
    EXPECT_EQ(card_.read(kPort, kPassword, 2, 0, &len, buf.data(), 0), QNT_DEVICE_E_PASSWORD);
    EXPECT_EQ(card_.read(kPort, "basepw", 2, 0, &len, buf.data(), 0), 0);
    EXPECT_EQ(cardEx_.readEx(kPort, 2, kPassword, 2, &len, buf.data(), 0), 0);  // base changed slot 1 only
}

TEST_F(DeviceTest, MediaInitPreparesASlot) {
    // The device is made with the oncard flag so a key pair can be generated in slot 1 further
    // down.
    MakeDevice(true);
    Bytes got;
    // Slot 3 has no password until it is prepared.
    EXPECT_EQ(ReadEx(3, 1, "pw3", &got), QNT_DEVICE_E_NO_SLOT_PASSWORD);
    // Preparing slot 3 sets its password to "pw3" and gives it a 16-byte file 2.
    ASSERT_EQ(cardEx_.initEx(kPort, 3, kReader, 0, "pw3", 1), 0);
    EXPECT_EQ(ReadEx(3, 2, "pw3", &got), 0);
    EXPECT_EQ(got.size(), 16u);
    // Once a slot has a password, preparing it again needs that same password.
    EXPECT_EQ(cardEx_.initEx(kPort, 3, kReader, 0, "other", 1), QNT_DEVICE_E_PASSWORD);
    EXPECT_EQ(cardEx_.initEx(kPort, 1, kReader, 0, "wrong", 1), QNT_DEVICE_E_PASSWORD);

    // Preparing a slot removes its key pair.
    std::uint32_t ctx = 0;
    ASSERT_EQ(cspEx_.open(kPort, kReader, 1, kPassword, &ctx), 0);
    unsigned char pub[600];
    std::uint32_t pubLen = sizeof pub;
    ASSERT_EQ(cspEx_.generate(ctx, 1024, pub, &pubLen), 0);
    // Preparing slot 1 again with its right password wipes the pair, and the context opened before
    // this point then finds no key.
    ASSERT_EQ(cardEx_.initEx(kPort, 1, kReader, 0, kPassword, 1), 0);
    pubLen = sizeof pub;
    EXPECT_EQ(cspEx_.publicKey(ctx, pub, &pubLen), QNT_DEVICE_E_NO_KEY);
    EXPECT_EQ(cspEx_.close(&ctx), 0);

    // The base MediaInit addresses slot 1 of reader 0.
    EXPECT_EQ(card_.init(kPort, 0, 0, kPassword, 1), QNT_DEVICE_E_NO_DEVICE);
    ASSERT_EQ(card_.create(kPort, 0, kPassword, 0), 0);
    EXPECT_EQ(card_.init(kPort, 0, 0, kPassword, 1), 0);
    EXPECT_EQ(card_.init(kPort, 0, 0, "wrong", 1), QNT_DEVICE_E_PASSWORD);
}

TEST_F(DeviceTest, CspContexts) {
    MakeDevice();
    // Reader 0 gets its own password, "basepw", different from kPassword, so the checks below can
    // tell which device was asked.
    ASSERT_EQ(cardEx_.create(kPort, 0, "basepw", 0), 0);
    std::uint32_t a = 0, b = 0;
    ASSERT_EQ(cspEx_.cspInitEx(&a, kPort, kReader, 2, 0, kPassword), 0);
    ASSERT_EQ(csp_.cspInit(&b, 0, "basepw"), 0);  // port 0 means port 1, reader 0, slot 1
    EXPECT_NE(a, 0u);
    EXPECT_NE(b, 0u);
    // Ending a context zeroes the caller's handle.
    EXPECT_EQ(cspEx_.cspEndEx(&a), 0);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(csp_.cspEnd(&b), 0);
    EXPECT_EQ(b, 0u);

    // The base generation checks the password of reader 0's device (the
    // Ex generation's checks are in the table over every kind of device).
    std::uint32_t bad = 77;
    EXPECT_EQ(cspEx_.cspInit(&bad, kPort, "wrong"), QNT_DEVICE_E_PASSWORD);
    EXPECT_EQ(bad, 0u);
    // kPassword is refused as well: it belongs to the kReader device, while the base init checks
    // only reader 0's password, "basepw".
    EXPECT_EQ(cspEx_.cspInit(&bad, kPort, kPassword), QNT_DEVICE_E_PASSWORD);
}

// RsaModulus returns the modulus bytes of an RSAPublicKey DER.
Bytes RsaModulus(const Bytes &der) {
    const unsigned char *p = der.data();
    // d2i_PublicKey with EVP_PKEY_RSA parses a PKCS#1 RSAPublicKey and moves p past the bytes it
    // used.
    EVP_PKEY *key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
    // Input that does not parse gives an empty result.
    if (key == nullptr) return {};
    BIGNUM *n = nullptr;
    Bytes out;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1) {
        // BN_num_bytes counts no leading zero bytes, so a 1024-bit modulus gives 128 bytes.
        out.resize(static_cast<std::size_t>(BN_num_bytes(n)));
        BN_bn2bin(n, out.data());
    }
    BN_free(n);
    EVP_PKEY_free(key);
    return out;
}

bool Contains(const Bytes &hay, const Bytes &needle) {
    // An empty needle counts as not found; std::search alone would report a match at the start.
    return !needle.empty() && std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// The key pair file of a folder device holds no plain key, follows the
// slot password and is sealed to its slot.
TEST_F(DeviceTest, KeyPairFileIsSealedUnderTheSlotPassword) {
    // The device is made with the oncard flag so the CSP can generate a pair in slot 1.
    MakeDevice(true);
    std::uint32_t ctx = 0;
    ASSERT_EQ(cspEx_.open(kPort, kReader, 1, kPassword, &ctx), 0);
    Bytes pub(600);
    std::uint32_t pubLen = static_cast<std::uint32_t>(pub.size());
    // pubLen goes in as the buffer size and comes back as the length of the DER public key.
    ASSERT_EQ(cspEx_.generate(ctx, 1024, pub.data(), &pubLen), 0);
    pub.resize(pubLen);
    const std::string pubDer = dir_ + "/pub.der", pubPem = dir_ + "/pub.pem", secret = dir_ + "/secret",
                      wrapped = dir_ + "/wrapped";
    WriteAll(pubDer, pub);
    std::string out;
    // The device's PKCS#1 DER key is turned into a PEM public key that pkeyutl can read.
    ASSERT_EQ(Shell("openssl rsa -RSAPublicKey_in -inform DER -in " + pubDer + " -pubout -out " + pubPem, &out), 0)
        << out;
    const Bytes key = B("0123456789abcdef0123456789abcdef");
    WriteAll(secret, key);
    // pkeyutl encrypts the 32-byte secret under the device's public key with its default RSA
    // padding; the result is decrypted by the device further down.
    ASSERT_EQ(Shell("openssl pkeyutl -encrypt -pubin -inkey " + pubPem + " -in " + secret + " -out " + wrapped, &out),
              0)
        << out;
    const Bytes block = ReadAll(wrapped);

    // No DER at its start, no modulus anywhere, and openssl cannot read it.
    const std::string kpPath = DevicePath() + "/slot1/keypair";
    Bytes kp = ReadAll(kpPath);
    ASSERT_GT(kp.size(), 100u);
    // A plain DER key of this size would start with a SEQUENCE tag and a two-byte length; the size
    // check above makes reading kp[1] valid.
    EXPECT_FALSE(kp[0] == 0x30 && kp[1] == 0x82);
    EXPECT_FALSE(Contains(kp, RsaModulus(pub)));
    // openssl pkey must fail to read the file as a DER key, so the exit status is nonzero.
    EXPECT_NE(Shell("openssl pkey -inform DER -in " + kpPath + " -noout"), 0);

    // The key survives a password change and opens with the new password.
    ASSERT_EQ(cardEx_.changePasswordEx(kPort, 1, kPassword, "newpass", kReader), 0);
    std::uint32_t ctx2 = 0;
    // After the change, the old password no longer opens the slot.
    EXPECT_EQ(cspEx_.open(kPort, kReader, 1, kPassword, &ctx2), QNT_DEVICE_E_PASSWORD);
    ASSERT_EQ(cspEx_.open(kPort, kReader, 1, "newpass", &ctx2), 0);
    Bytes plain(512);
    std::uint32_t plainLen = static_cast<std::uint32_t>(plain.size());
    // A block wrapped before the password change still unwraps under the new password, so the pair
    // itself was kept.
    ASSERT_EQ(cspEx_.decrypt(ctx2, block.data(), static_cast<std::uint32_t>(block.size()), plain.data(), &plainLen),
              0);
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + plainLen), key);
    // The context opened with the old password can no longer use the key.
    const Bytes message = B("m");
    std::uint32_t sLen = 512;
    Bytes s(512);
    // ctx was opened with the old password before the change; signing with it now fails as a
    // crypto error, not as a handle error.
    EXPECT_EQ(cspEx_.sign(ctx, "SHA256", message.data(), 1, s.data(), &sLen), QNT_DEVICE_E_CRYPTO);

    // Copied into slot 2, which has the same password, it does not open.
    ASSERT_EQ(cardEx_.changePasswordEx(kPort, 2, kPassword, "newpass", kReader), 0);
    fs::copy_file(kpPath, DevicePath() + "/slot2/keypair");
    std::uint32_t ctx3 = 0;
    // The open succeeds because slot 2's password matches; the copied pair only fails when it is
    // used to sign.
    ASSERT_EQ(csp_.open(kPort, kReader, 2, "newpass", &ctx3), 0);
    EXPECT_EQ(csp_.sign(ctx3, "SHA256", message.data(), 1, s.data(), &sLen), QNT_DEVICE_E_CRYPTO);
    EXPECT_EQ(cspEx_.close(&ctx), 0);
    EXPECT_EQ(cspEx_.close(&ctx2), 0);
    EXPECT_EQ(csp_.close(&ctx3), 0);  // each module has its own contexts
}

TEST_F(DeviceTest, KeyCallsNeedAnOnCardDeviceAndAnOpenContext) {
    // The device is made without the oncard flag, so key generation must be refused.
    MakeDevice(false);
    std::uint32_t ctx = 0;
    ASSERT_EQ(csp_.open(kPort, kReader, 1, kPassword, &ctx), 0);
    unsigned char pub[600];
    std::uint32_t pubLen = sizeof pub;
    EXPECT_EQ(csp_.generate(ctx, 1024, pub, &pubLen), QNT_DEVICE_E_NOT_ONCARD);
    // The option is switched on while the context is open; the calls after it no longer report
    // QNT_DEVICE_E_NOT_ONCARD.
    ASSERT_EQ(csp_.setOption(kPort, kReader, "oncard", "1"), 0);
    // No pair has been generated yet, so there is no public key to return.
    EXPECT_EQ(csp_.publicKey(ctx, pub, &pubLen), QNT_DEVICE_E_NO_KEY);
    // A 512-bit size is refused, while 1024 and 0 are accepted in other tests.
    EXPECT_EQ(csp_.generate(ctx, 512, pub, &pubLen), QNT_DEVICE_E_ARGUMENT);
    // The handle value is kept so it can be reused after close has zeroed ctx.
    std::uint32_t closed = ctx;
    ASSERT_EQ(csp_.close(&ctx), 0);
    // Calls on a closed handle report QNT_DEVICE_E_HANDLE rather than acting on some other
    // context.
    EXPECT_EQ(csp_.generate(closed, 1024, pub, &pubLen), QNT_DEVICE_E_HANDLE);
    EXPECT_EQ(csp_.sign(closed, "SHA256", pub, 1, pub, &pubLen), QNT_DEVICE_E_HANDLE);
}

TEST_F(DeviceTest, DescribeShowsNoSecretsAndRemoveDeletes) {
    MakeDevice(true);
    // 300 bytes in slot 2's file 0 make describe list file0:300 for that slot.
    ASSERT_EQ(WriteEx(2, 0, kPassword, Bytes(300, 1)), 0);
    char text[1024];
    ASSERT_EQ(cardEx_.describe(kPort, kReader, text, sizeof text), 0);
    const std::string d = text;
    // describe writes "key=value" lines; each expected line, with its newline, must appear
    // somewhere in the text.
    for (const char *want : {"reader=2\n", "port=1\n", "oncard=1\n", "fail=none\n", "export_forbidden=0\n",
                             "slot1=password:set file2:16\n", "slot2=password:set file0:300 file2:16\n"})
        EXPECT_NE(d.find(want), std::string::npos) << want << " in\n" << d;
    // Slot 3 was never prepared, so describe leaves it out entirely.
    EXPECT_EQ(d.find("slot3"), std::string::npos);
    EXPECT_EQ(d.find(kPassword), std::string::npos);
    EXPECT_EQ(d.find("verifier"), std::string::npos);
    char tiny[8];
    // An 8-byte buffer gives QNT_DEVICE_E_BUFFER, yet still holds the first 7 characters and a
    // terminating zero.
    EXPECT_EQ(cardEx_.describe(kPort, kReader, tiny, sizeof tiny), QNT_DEVICE_E_BUFFER);
    EXPECT_EQ(std::string(tiny), "reader=");

    // Remove deletes the device folder; a second remove, or a describe afterwards, reports
    // QNT_DEVICE_E_NO_DEVICE.
    ASSERT_EQ(cardEx_.remove(kPort, kReader), 0);
    EXPECT_FALSE(fs::exists(DevicePath()));
    EXPECT_EQ(cardEx_.describe(kPort, kReader, text, sizeof text), QNT_DEVICE_E_NO_DEVICE);
    EXPECT_EQ(cardEx_.remove(kPort, kReader), QNT_DEVICE_E_NO_DEVICE);
}

// ---- every kind of key device ------------------------------------------

// DeviceKind is one kind of key device and the modules that drive it.
struct DeviceKind {
    // The module file names for each role; for the PKCS#11 kind the same module serves both
    // generations of a role.
    const char *name;
    const char *media;      // Ex media driver
    const char *mediaBase;  // base media driver
    const char *csp;        // Ex CSP
    const char *cspBase;    // base CSP
    bool p11;
};

// PrintTo lets GoogleTest print a parameter by its name.
void PrintTo(const DeviceKind &kind, std::ostream *os) { *os << kind.name; }

const DeviceKind kKinds[] = {
    {"Folder", "qntcardex.dll", "qntcard.dll", "qntcspex.dll", "qntcsp.dll", false},
    {"Pkcs11", "qntp11.dll", "qntp11.dll", "qntp11csp.dll", "qntp11csp.dll", true},
};

// A reader no device and no card type answers for.
constexpr std::uint16_t kNoDeviceReader = 9;
// The token label ties the SoftHSM2 token made in SetUp to the card type that WriteHome writes.
const char *const kTokenLabel = "qnt-devices";

// Parameterized over kKinds, so each test here runs once on a folder device and once on a PKCS#11
// device.
class DeviceKindTest : public ::testing::TestWithParam<DeviceKind> {
  protected:
    void SetUp() override {
        const DeviceKind &kind = GetParam();
        if (kind.p11) {
            // A SoftHSM2 token of its own whose user PIN is the device password.
            tokens_ = std::make_unique<qnt::test::SoftHsmTokens>();
            // GTEST_SKIP leaves SetUp before dir_ is set, and TearDown returns early on that empty
            // dir_.
            if (tokens_->missing()) GTEST_SKIP() << tokens_->error();
            // SoftHSM2 being absent is a skip, but any other setup error fails the test.
            ASSERT_TRUE(tokens_->error().empty()) << tokens_->error();
            ASSERT_TRUE(tokens_->AddToken(kTokenLabel, kPassword));
        }
        std::string tmpl = (fs::temp_directory_path() / "qnt-kind-XXXXXX").string();
        ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
        dir_ = tmpl;
        home_ = dir_ + "/home";
        const char *old = std::getenv("QNT_HOME");
        hadHome_ = old != nullptr;
        if (old) oldHome_ = old;
        setenv("QNT_HOME", home_.c_str(), 1);
        // The configuration is written before the modules are loaded; for the PKCS#11 kind it
        // carries the card type.
        ASSERT_TRUE(WriteHome(""));
        ASSERT_TRUE(media_.Load(kind.media)) << media_.module.error();
        ASSERT_TRUE(mediaBase_.Load(kind.mediaBase)) << mediaBase_.module.error();
        ASSERT_TRUE(csp_.Load(kind.csp)) << csp_.module.error();
        ASSERT_TRUE(cspBase_.Load(kind.cspBase)) << cspBase_.module.error();
    }
    void TearDown() override {
        // An empty dir_ means SetUp stopped before changing QNT_HOME, so there is nothing to
        // restore or delete.
        if (dir_.empty()) return;
        if (hadHome_)
            setenv("QNT_HOME", oldHome_.c_str(), 1);
        else
            unsetenv("QNT_HOME");
        fs::remove_all(dir_);
    }

    // WriteHome writes the home's configuration with [Solvanta CertMgr]
    // lines |extra|; a PKCS#11 device's card type covers readers kReader
    // and 0.
    bool WriteHome(const std::string &extra) {
        // For the PKCS#11 kind the whole configuration comes from WriteP11Home, with |extra|
        // appended to it.
        if (GetParam().p11) {
            qnt::test::P11CardType type;
            type.label = kTokenLabel;
            // Reader kNoDeviceReader is not listed, so calls on it find neither a folder nor a
            // token.
            type.readers = {kReader, 0};
            return qnt::test::WriteP11Home(home_, {type}, extra);
        }
        fs::create_directories(home_);
        std::ofstream out(home_ + "/SolvantaQNTConfig.ini");
        out << "[Solvanta CertMgr]\nICCardNums=0\n" << extra;
        // The stream's state reports whether the header and |extra| were written without error.
        return static_cast<bool>(out);
    }
    // Devices are always made with the oncard flag here, so the key tests work on the folder kind
    // too.
    void MakeDevice() { ASSERT_EQ(media_.create(kPort, kReader, kPassword, 1), 0); }
    int WriteEx(std::uint32_t slot, int file, const std::string &pw, const Bytes &data) {
        return media_.writeEx(kPort, slot, pw.c_str(), file, static_cast<std::uint32_t>(data.size()), data.data(),
                              kReader);
    }
    // The reader parameter lets a test address kNoDeviceReader.
    int ReadEx(std::uint32_t slot, int file, const std::string &pw, Bytes *out, std::uint16_t reader = kReader) {
        return GuardedReadEx(media_, kPort, reader, slot, file, pw, out);
    }
    // PublicPem turns a public key from the device into a PEM file.
    std::string PublicPem(const Bytes &der, bool rsa) {
        const std::string derPath = dir_ + "/pub.der", pem = dir_ + "/pub.pem";
        WriteAll(derPath, der);
        std::string out;
        // RSA keys arrive as PKCS#1 RSAPublicKey DER; other keys are read as a DER public key by
        // openssl pkey -pubin.
        const std::string in = rsa ? "openssl rsa -RSAPublicKey_in" : "openssl pkey -pubin";
        EXPECT_EQ(Shell(in + " -inform DER -in " + derPath + " -pubout -out " + pem, &out), 0) << out;
        return pem;
    }
    // Verifies checks a signature over |message| with openssl dgst.
    void Verifies(const std::string &pem, const char *digestFlag, const Bytes &message, const Bytes &sig) {
        const std::string data = dir_ + "/data", sigPath = dir_ + "/sig";
        WriteAll(data, message);
        WriteAll(sigPath, sig);
        std::string out;
        // openssl dgst -verify exits 0 only when the signature verifies, and its output is shown
        // if it does not.
        EXPECT_EQ(Shell(std::string("openssl dgst ") + digestFlag + " -verify " + pem + " -signature " + sigPath +
                            " " + data,
                        &out),
                  0)
            << out;
    }

    std::unique_ptr<qnt::test::SoftHsmTokens> tokens_;  // set for PKCS#11 devices
    std::string dir_, home_, oldHome_;
    bool hadHome_ = false;
    DeviceModule media_, mediaBase_, csp_, cspBase_;
};

// Each slot and file gets its own content, such as "slot2-file3" for slot 2, file 3, so a mixed-up
// slot or file shows up as a mismatch.
TEST_P(DeviceKindTest, FilesRoundTripPerSlotInBothGenerations) {
    MakeDevice();
    const std::string kPw = kPassword;
    for (std::uint32_t slot : {1u, 2u}) {
        for (int file : {0, 1, 3}) {
            Bytes data = B("slot" + std::to_string(slot) + "-file" + std::to_string(file));
            ASSERT_EQ(WriteEx(slot, file, kPw, data), 0) << slot << "/" << file;
        }
    }
    for (std::uint32_t slot : {1u, 2u}) {
        for (int file : {0, 1, 3}) {
            Bytes got;
            ASSERT_EQ(ReadEx(slot, file, kPw, &got), 0);
            EXPECT_EQ(got, B("slot" + std::to_string(slot) + "-file" + std::to_string(file)));
        }
    }
    // The base generation means slot 1, in the driver and in the CSP.
    Bytes buf(QNT_DEVICE_FILE_MAX);
    std::uint32_t len = 0;
    // The base read of file 1 must return slot 1's content, "slot1-file1".
    ASSERT_EQ(mediaBase_.read(kPort, kPassword, 1, 0, &len, buf.data(), kReader), 0);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + len), B("slot1-file1"));
    // The base CSP also exports read, and its file 0 is slot 1's file 0.
    ASSERT_EQ(cspBase_.read(kPort, kPassword, 0, 0, &len, buf.data(), kReader), 0);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + len), B("slot1-file0"));
    const Bytes replaced = B("written by the base driver");
    // A base write of file 1 lands in slot 1 only; slot 2's file 1 keeps its content.
    ASSERT_EQ(mediaBase_.write(kPort, kPassword, 1, 0, static_cast<std::uint32_t>(replaced.size()),
                               replaced.data(), kReader),
              0);
    Bytes got;
    ASSERT_EQ(ReadEx(1, 1, kPw, &got), 0);
    EXPECT_EQ(got, replaced);
    ASSERT_EQ(ReadEx(2, 1, kPw, &got), 0);
    EXPECT_EQ(got, B("slot2-file1"));
    // An empty file and a file of exactly 2048 bytes are both fine.
    Bytes full(QNT_DEVICE_FILE_MAX, 0x42);
    // Exactly QNT_DEVICE_FILE_MAX bytes are accepted, while one byte more gives
    // QNT_DEVICE_E_TOO_LARGE.
    ASSERT_EQ(WriteEx(2, 3, kPw, full), 0);
    ASSERT_EQ(ReadEx(2, 3, kPw, &got), 0);
    EXPECT_EQ(got, full);
    // A zero length with no data is accepted as an empty file, unlike a length of 5 with no data.
    ASSERT_EQ(media_.writeEx(kPort, 2, kPassword, 0, 0, nullptr, kReader), 0);
    ASSERT_EQ(ReadEx(2, 0, kPw, &got), 0);
    EXPECT_TRUE(got.empty());
}

TEST_P(DeviceKindTest, PasswordsGuardEachKindOfFile) {
    MakeDevice();
    const std::string kPw = kPassword;
    // Files 0, 1 and 3 are written; file 2 already exists on a new device.
    for (int file : {0, 1, 3}) ASSERT_EQ(WriteEx(1, file, kPw, B("data")), 0);
    Bytes got;
    // A wrong password is refused on every file, for reads and writes.
    for (int file = 0; file < QNT_DEVICE_FILE_COUNT; ++file) {
        SCOPED_TRACE(file);
        EXPECT_EQ(ReadEx(1, file, "wrong", &got), QNT_DEVICE_E_PASSWORD);
        EXPECT_EQ(WriteEx(1, file, "wrong", B("x")), QNT_DEVICE_E_PASSWORD);
    }
    // The public-file password opens the certificate and the chain only.
    const struct {
        int file;
        int want;
    } kVemla[] = {{0, 0}, {1, QNT_DEVICE_E_PASSWORD}, {2, QNT_DEVICE_E_PASSWORD}, {3, 0}};
    for (const auto &c : kVemla) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(ReadEx(1, c.file, "vemla", &got), c.want);
        EXPECT_EQ(WriteEx(1, c.file, "vemla", B("public")), c.want);
    }
    ASSERT_EQ(ReadEx(1, 1, kPw, &got), 0);
    EXPECT_EQ(got, B("data"));  // the refused write changed nothing

    // The public password is a setting.
    ASSERT_TRUE(WriteHome("DevicePublicPassword=Pub-Secret\n"));
    EXPECT_EQ(ReadEx(1, 0, "vemla", &got), QNT_DEVICE_E_PASSWORD);
    EXPECT_EQ(ReadEx(1, 0, "Pub-Secret", &got), 0);
    EXPECT_EQ(ReadEx(1, 3, "Pub-Secret", &got), 0);
    EXPECT_EQ(ReadEx(1, 1, "Pub-Secret", &got), QNT_DEVICE_E_PASSWORD);
    // An empty setting turns password-free access off.
    ASSERT_TRUE(WriteHome("DevicePublicPassword=\n"));
    // With the setting empty, an empty password is refused and only the device password opens file
    // 0.
    EXPECT_EQ(ReadEx(1, 0, "", &got), QNT_DEVICE_E_PASSWORD);
    EXPECT_EQ(ReadEx(1, 0, kPw, &got), 0);
}

TEST_P(DeviceKindTest, FailuresAreNegativeAndNeverOverrun) {
    Bytes got;
    // The check runs before any device exists, on a reader that nothing answers for.
    EXPECT_EQ(ReadEx(1, 0, kPassword, &got, kNoDeviceReader), QNT_DEVICE_E_NO_DEVICE);
    MakeDevice();
    EXPECT_EQ(media_.create(kPort, kReader, kPassword, 0), QNT_DEVICE_E_EXISTS);
    // File 1 was never written, so reading it reports QNT_DEVICE_E_NO_FILE rather than an empty
    // file.
    EXPECT_EQ(ReadEx(1, 1, kPassword, &got), QNT_DEVICE_E_NO_FILE);

    const struct {
        std::uint32_t slot;
        int file;
    } kBadArgs[] = {{0, 0}, {QNT_DEVICE_SLOT_MAX + 1, 0}, {1, -1}, {1, QNT_DEVICE_FILE_COUNT}};
    for (const auto &c : kBadArgs) EXPECT_EQ(ReadEx(c.slot, c.file, kPassword, &got), QNT_DEVICE_E_ARGUMENT);
    std::uint32_t len = 0;
    // A null password is refused as an argument error.
    EXPECT_EQ(media_.readEx(kPort, 1, nullptr, 0, &len, got.data(), kReader), QNT_DEVICE_E_ARGUMENT);
    // A nonzero length with no data is refused, so a missing buffer is never read.
    EXPECT_EQ(media_.writeEx(kPort, 1, kPassword, 0, 5, nullptr, kReader), QNT_DEVICE_E_ARGUMENT);
    // Longer than the caller's 2048 bytes: refused.
    EXPECT_EQ(WriteEx(1, 0, kPassword, Bytes(QNT_DEVICE_FILE_MAX + 1, 1)), QNT_DEVICE_E_TOO_LARGE);
}

TEST_P(DeviceKindTest, ContextsOpenWithThePasswordOnly) {
    MakeDevice();
    // bad starts nonzero so the check below proves that a failed init clears it.
    std::uint32_t bad = 77;
    EXPECT_EQ(csp_.cspInitEx(&bad, kPort, kReader, 1, 0, "wrong"), QNT_DEVICE_E_PASSWORD);
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(csp_.cspEndEx(&bad), 0);  // callers end after every init
    // A reader with no device gives QNT_DEVICE_E_NO_DEVICE even when the password is right.
    EXPECT_EQ(csp_.cspInitEx(&bad, kPort, kNoDeviceReader, 1, 0, kPassword), QNT_DEVICE_E_NO_DEVICE);
    // A released context is gone for good.
    std::uint32_t c = 0;
    ASSERT_EQ(csp_.cspInitEx(&c, kPort, kReader, 2, 0, kPassword), 0);
    EXPECT_NE(c, 0u);
    // copy keeps the released handle's value after cspEndEx has zeroed c.
    std::uint32_t copy = c;
    ASSERT_EQ(csp_.cspEndEx(&c), 0);
    EXPECT_EQ(c, 0u);
    // Ending the same context again through its old value reports QNT_DEVICE_E_HANDLE.
    EXPECT_EQ(csp_.cspEndEx(&copy), QNT_DEVICE_E_HANDLE);
    unsigned char pub[600];
    std::uint32_t pubLen = sizeof pub;
    EXPECT_EQ(csp_.generate(copy, 1024, pub, &pubLen), QNT_DEVICE_E_HANDLE);
}

TEST_P(DeviceKindTest, RsaKeyPairWorksWithOpenssl) {
    MakeDevice();
    std::uint32_t ctx = 0;
    ASSERT_EQ(csp_.open(kPort, kReader, 1, kPassword, &ctx), 0);
    Bytes pub(600);
    // A 10-byte buffer is far too small for any public key.
    std::uint32_t pubLen = 10;
    EXPECT_EQ(csp_.generate(ctx, 1024, pub.data(), &pubLen), QNT_DEVICE_E_BUFFER);
    // On QNT_DEVICE_E_BUFFER, pubLen stays 10 and does not report the size that is needed.
    EXPECT_EQ(pubLen, 10u);
    pubLen = static_cast<std::uint32_t>(pub.size());
    EXPECT_EQ(csp_.publicKey(ctx, pub.data(), &pubLen), QNT_DEVICE_E_NO_KEY);  // nothing was kept
    pubLen = static_cast<std::uint32_t>(pub.size());
    ASSERT_EQ(csp_.generate(ctx, 0, pub.data(), &pubLen), 0);  // 0: the default size
    pub.resize(pubLen);
    Bytes again(600);
    std::uint32_t againLen = static_cast<std::uint32_t>(again.size());
    ASSERT_EQ(csp_.publicKey(ctx, again.data(), &againLen), 0);
    again.resize(againLen);
    EXPECT_EQ(again, pub);
    const std::string pem = PublicPem(pub, true);
    std::string out;
    ASSERT_EQ(Shell("openssl pkey -pubin -in " + pem + " -noout -text", &out), 0);
    // The text must say "1024 bit", which shows that a size of 0 gave a 1024-bit key.
    EXPECT_NE(out.find("1024 bit"), std::string::npos) << out;

    // Signatures verify with openssl dgst, for more than one digest.
    const Bytes message = B("the quick brown fox signs on the device");
    for (const char *digest : {"SHA256", "SHA1"}) {
        SCOPED_TRACE(digest);
        Bytes s(512);
        std::uint32_t sLen = static_cast<std::uint32_t>(s.size());
        ASSERT_EQ(csp_.sign(ctx, digest, message.data(), static_cast<std::uint32_t>(message.size()), s.data(),
                            &sLen),
                  0);
        // A 1024-bit RSA signature is 1024 / 8 = 128 bytes.
        EXPECT_EQ(sLen, 128u);
        s.resize(sLen);
        // digest[3] is '2' for "SHA256" and '1' for "SHA1", which picks the matching openssl flag.
        Verifies(pem, digest[3] == '2' ? "-sha256" : "-sha1", message, s);
    }
    Bytes small(64);
    std::uint32_t smallLen = static_cast<std::uint32_t>(small.size());
    // 64 bytes are fewer than the 128 a signature needs, so the call reports QNT_DEVICE_E_BUFFER.
    EXPECT_EQ(csp_.sign(ctx, "SHA256", message.data(), 1, small.data(), &smallLen), QNT_DEVICE_E_BUFFER);
    // A digest name the module does not know is refused as an argument error.
    EXPECT_EQ(csp_.sign(ctx, "NO-SUCH-DIGEST", message.data(), 1, small.data(), &smallLen),
              QNT_DEVICE_E_ARGUMENT);

    // What openssl wraps to the public key, the device unwraps.
    const Bytes key = B("0123456789abcdef0123456789abcdef");
    const std::string secret = dir_ + "/secret", wrapped = dir_ + "/wrapped";
    WriteAll(secret, key);
    ASSERT_EQ(Shell("openssl pkeyutl -encrypt -pubin -inkey " + pem + " -in " + secret + " -out " + wrapped, &out), 0)
        << out;
    Bytes block = ReadAll(wrapped);
    // 256 bytes easily hold the 32-byte secret.
    Bytes plain(256);
    std::uint32_t plainLen = static_cast<std::uint32_t>(plain.size());
    ASSERT_EQ(csp_.decrypt(ctx, block.data(), static_cast<std::uint32_t>(block.size()), plain.data(), &plainLen), 0);
    plain.resize(plainLen);
    EXPECT_EQ(plain, key);
    // 8 bytes cannot hold the 32-byte secret, so the call reports QNT_DEVICE_E_BUFFER.
    plainLen = 8;
    EXPECT_EQ(csp_.decrypt(ctx, block.data(), static_cast<std::uint32_t>(block.size()), plain.data(), &plainLen),
              QNT_DEVICE_E_BUFFER);
    EXPECT_EQ(csp_.close(&ctx), 0);
}

TEST_P(DeviceKindTest, EcKeyPairSignsForOpenssl) {
    // Only a CSP that exports generateEx can make EC pairs; for the others the test is skipped.
    if (csp_.generateEx == nullptr) GTEST_SKIP() << GetParam().csp << " makes RSA pairs only";
    MakeDevice();
    std::uint32_t ctx = 0;
    ASSERT_EQ(csp_.open(kPort, kReader, 1, kPassword, &ctx), 0);
    Bytes pub(600);
    std::uint32_t pubLen = static_cast<std::uint32_t>(pub.size());
    // An unknown curve name is refused as an argument error.
    EXPECT_EQ(csp_.generateEx(ctx, "EC-P999", pub.data(), &pubLen), QNT_DEVICE_E_ARGUMENT);
    ASSERT_EQ(csp_.generateEx(ctx, "EC-P256", pub.data(), &pubLen), 0);
    pub.resize(pubLen);
    // An EC public key is not PKCS#1, so it is read with openssl pkey -pubin.
    const std::string pem = PublicPem(pub, false);
    std::string out;
    ASSERT_EQ(Shell("openssl pkey -pubin -in " + pem + " -noout -text", &out), 0);
    EXPECT_NE(out.find("P-256"), std::string::npos) << out;
    const Bytes message = B("an EC signature made by the device");
    // ECDSA signatures vary in length, so the buffer is cut to sLen before it is verified.
    Bytes s(256);
    std::uint32_t sLen = static_cast<std::uint32_t>(s.size());
    ASSERT_EQ(csp_.sign(ctx, "SHA256", message.data(), static_cast<std::uint32_t>(message.size()), s.data(), &sLen),
              0);
    s.resize(sLen);
    Verifies(pem, "-sha256", message, s);
    // EC keys sign only.
    Bytes plain(256);
    std::uint32_t plainLen = static_cast<std::uint32_t>(plain.size());
    // Decrypt with an EC key fails as a crypto error, whatever the input block.
    EXPECT_EQ(csp_.decrypt(ctx, s.data(), sLen, plain.data(), &plainLen), QNT_DEVICE_E_CRYPTO);
    EXPECT_EQ(csp_.close(&ctx), 0);
}

// The name generator uses each kind's name, so test names end in /Folder or /Pkcs11.
INSTANTIATE_TEST_SUITE_P(Kinds, DeviceKindTest, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<DeviceKind> &info) { return info.param.name; });

}  // namespace
