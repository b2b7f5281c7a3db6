// The engine session protocol: environment set-up and tear-down, the
// one-operation device binding (re-bind / release), which engine
// function each operation calls with which key, and the failure paths.
//
// The real engine cannot bind to a key device yet, so this program loads
// the recording engine (modules/testengine) under the engine's name: a
// temporary folder holding ra_dedav.so -> testengine.so is put first on
// QNT_MODULE_PATH before anything loads the engine, which then stays
// loaded for the whole process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/x509.h>

#include "frame/engine.h"
#include "frame/session.h"
#include "qnt.h"
#include "support/test_ca.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Points the engine name at the recording engine for this process.
class RecordingEngineDir : public ::testing::Environment {
  public:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "qnt-testengine-XXXXXX").string();
        ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
        dir_ = tmpl;
        fs::create_symlink(QNT_BINARY_DIR "/lib/qnt/testengine.so", dir_ / "ra_dedav.so");
        setenv("QNT_MODULE_PATH", dir_.c_str(), 1);
    }
    void TearDown() override { fs::remove_all(dir_); }

  private:
    fs::path dir_;
};
::testing::Environment *const g_engine_dir =
    ::testing::AddGlobalTestEnvironment(new RecordingEngineDir);

// ---- the recording engine's control functions ----

Lines EngineLog() {
    auto log = qnt::EngineFunction<int (*)(char *, std::uint32_t)>("TestEngine_Log");
    if (log == nullptr) return {"(no recording engine)"};
    std::string text(static_cast<std::size_t>(log(nullptr, 0)) + 1, '\0');
    log(&text[0], static_cast<std::uint32_t>(text.size()));
    Lines lines;
    std::istringstream in(text.c_str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void ResetEngineLog() {
    if (auto reset = qnt::EngineFunction<void (*)()>("TestEngine_Reset")) reset();
}

void FailEngineFunction(const char *name) {
    if (auto fail = qnt::EngineFunction<void (*)(const char *)>("TestEngine_Fail")) fail(name);
}

int OpenContexts() {
    auto open = qnt::EngineFunction<int (*)()>("TestEngine_OpenContexts");
    return open != nullptr ? open() : -1;
}

std::string Ctx(CryptCtx ctx) { return "ctx=" + std::to_string(ctx); }

std::string KeylessInit(CryptCtx opened) {
    return "Crypt_InitEnvironmentEx -> " + Ctx(opened) +
           " device=0 password= port=0 reader=0 slot=0 flag=1";
}

// A PEM text that decodes (three zero bytes): the recording engine does
// not look at certificate bytes.
const std::string kPem = "AAAA";
const unsigned char kLoadedKey[] = {0x01, 0x02, 0x03};

// The first test of the program: nothing is loaded yet.
TEST(EngineNotLoaded, ClearIsHarmlessAndOperationsReportTheMissingEngine) {
    if (qnt::EngineModule().loaded()) GTEST_SKIP() << "engine loaded by an earlier test";
    EXPECT_EQ(QNT_ClearEnvironment(), 0);
    EXPECT_FALSE(qnt::EngineModule().loaded());

    unsigned char out[QNT_SIGNATURE_MAX];
    unsigned int len = 0;
    unsigned short len16 = 0;
    const unsigned char data[] = "data";
    unsigned char key[QNT_SYMMETRIC_KEY_SIZE] = {};
    EXPECT_EQ(QNT_SignData(data, 4, 3, out, &len), QNT_E_LIBRARY_LOAD);
    EXPECT_EQ(QNT_Digest(data, 4, 3, out, &len), QNT_E_LIBRARY_LOAD);
    EXPECT_EQ(QNT_GenRandomBytes(out, 8), QNT_E_LIBRARY_LOAD);
    EXPECT_EQ(QNT_EncryptData(data, 4, out, &len, key), QNT_E_LIBRARY_LOAD);
    EXPECT_EQ(QNT_Envelope(1, data, 4, out, &len, kPem.c_str(), 4), QNT_E_LIBRARY_LOAD);
    EXPECT_EQ(QNT_GetCertDetail(kPem.c_str(), 4, 5, out, &len16), QNT_E_LIBRARY_LOAD);
    EXPECT_EQ(len, 0u);
    // The detail reader names a missing PEM converter with its own result.
    char value[QNT_CERT_ITEM_SIZE];
    EXPECT_EQ(QNT_GetCertDetails(kPem.c_str(), 4, 2, value, &len16), 2);
}

class EngineSession : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(QNT_InitEnvironment(), 0);
        ASSERT_NE(qnt::EngineFunction<void (*)()>("TestEngine_Reset"), nullptr)
            << "the recording engine is not the one loaded";
        ResetEngineLog();
        ASSERT_TRUE(qnt::SetLoadedPrivateKey(kLoadedKey, sizeof kLoadedKey));
        qnt::SetCardPassword("1234");
        keyless_ = qnt::EngineContext();
    }
    void TearDown() override {
        ResetEngineLog();
        QNT_ClearEnvironment();
        qnt::WipeKeyState();
        qnt::ResetDeviceSelection();
    }

    // A device medium selected for the next operation.
    static void SelectDevice() {
        qnt::DeviceSelection &d = qnt::Device();
        d.onCardDevice = 3;
        d.port = 2;
        d.reader = 5;
        d.keySlot = 4;
    }
    // The log line of the device binding that opens context |opened|.
    static std::string DeviceInit(CryptCtx opened) {
        return "Crypt_InitEnvironmentEx -> " + Ctx(opened) +
               " device=3 password=1234 port=2 reader=5 slot=4 flag=1";
    }

    CryptCtx keyless_ = 0;
};

TEST_F(EngineSession, SecondInitClosesThePreviousContextAndResetsTheSelection) {
    SelectDevice();
    qnt::Device().saveCertEnabled = 1;
    ASSERT_EQ(QNT_InitEnvironment(), 0);
    EXPECT_EQ(EngineLog(), (Lines{"Crypt_ClearEnvironment " + Ctx(keyless_), KeylessInit(keyless_ + 1)}));
    EXPECT_EQ(qnt::EngineContext(), keyless_ + 1);
    EXPECT_EQ(OpenContexts(), 1);
    const qnt::DeviceSelection &d = qnt::Device();
    EXPECT_EQ(d.onCardDevice, 0u);
    EXPECT_EQ(d.port, 1);
    EXPECT_EQ(d.reader, 0u);
    EXPECT_EQ(d.keySlot, 1u);
    EXPECT_EQ(d.saveCertEnabled, 0u);
}

TEST_F(EngineSession, OnCardKeySignsOnceThenTheLoadedKeySigns) {
    SelectDevice();
    unsigned char sig[QNT_SIGNATURE_MAX];
    unsigned int len = 0;
    const unsigned char data[] = "data";
    ASSERT_EQ(QNT_SignData(data, 4, 3, sig, &len), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(sig), len), "card-sig");
    ASSERT_EQ(QNT_SignData(data, 4, 3, sig, &len), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(sig), len), "key-sig");

    const CryptCtx bound = keyless_ + 1, fresh = keyless_ + 2;
    EXPECT_EQ(EngineLog(),
              (Lines{DeviceInit(bound), "Crypt_ClearEnvironment " + Ctx(keyless_),
                     "Crypt_Gen_Signature " + Ctx(bound) +
                         " device=3 alg=3 key=keypair.db1 password=1234",
                     "Crypt_ClearEnvironment " + Ctx(bound), KeylessInit(fresh),
                     "Crypt_Gen_Signature_By_Prikey " + Ctx(fresh) + " device=0 alg=3 key=010203"}));
    EXPECT_EQ(qnt::Device().onCardDevice, 0u);
    EXPECT_EQ(OpenContexts(), 1);
}

// Every operation that uses the user's key, with the engine call it makes
// with a device key and with the loaded key.
struct KeyedOperation {
    const char *name;
    std::function<int()> call;
    std::string cardCall;  // the engine call's log line after "ctx=N device=3"
    std::string keyCall;   // the same after "ctx=N device=0"
};

std::vector<KeyedOperation> KeyedOperations() {
    static unsigned char out[4096];
    static unsigned int len;
    static char cipher[32];
    static const unsigned char env[] = "ENVELOPE";
    static const unsigned char sessionKey[] = {0x4B, 0x31};
    return {
        {"sign", [] { return QNT_SignData(env, 8, 3, out, &len); },
         "Crypt_Gen_Signature alg=3 key=keypair.db1 password=1234",
         "Crypt_Gen_Signature_By_Prikey alg=3 key=010203"},
        {"envelope open", [] { return QNT_Envelope(2, env, 8, out, &len, "", 0); },
         "Crypt_Dec_Data key=keypair.db1 password=1234", "Crypt_Dec_Data_By_Prikey key=010203"},
        {"session key", [] { return QNT_GetSessionKeyFromEnv(env, 8, out, &len, cipher, 32, 4); },
         "Crypt_GetSessionKeyFromEnv cap=4 key=keypair.db1 password=1234",
         "Crypt_GetSessionKeyFromEnv_By_Prikey cap=4 key=010203"},
        {"session decrypt", [] { return QNT_DecryptDataEx(env, 8, out, &len, sessionKey, 2, 32); },
         "Crypt_Dec_Data_S_Ex cap=32 key=4B31", "Crypt_Dec_Data_S_Ex cap=32 key=4B31"},
        {"random", [] { return QNT_GenRandomBytes(out, 16); }, "Crypt_Gen_RandomBytes len=16",
         "Crypt_Gen_RandomBytes len=16"},
    };
}

// "Name ctx=N device=D rest" from "Name rest".
std::string WithContext(const std::string &call, CryptCtx ctx, int device) {
    std::size_t space = call.find(' ');
    return call.substr(0, space) + " " + Ctx(ctx) + " device=" + std::to_string(device) +
           call.substr(space);
}

TEST_F(EngineSession, KeyedOperationsBindTheDeviceForOneCall) {
    for (const KeyedOperation &op : KeyedOperations()) {
        SCOPED_TRACE(op.name);
        const CryptCtx before = qnt::EngineContext();
        ResetEngineLog();
        SelectDevice();
        ASSERT_EQ(op.call(), 0);
        const CryptCtx bound = before + 1, fresh = before + 2;
        EXPECT_EQ(EngineLog(), (Lines{DeviceInit(bound), "Crypt_ClearEnvironment " + Ctx(before),
                                      WithContext(op.cardCall, bound, 3),
                                      "Crypt_ClearEnvironment " + Ctx(bound), KeylessInit(fresh)}));
        EXPECT_EQ(qnt::Device().onCardDevice, 0u);

        ResetEngineLog();
        ASSERT_EQ(op.call(), 0);
        EXPECT_EQ(EngineLog(), (Lines{WithContext(op.keyCall, fresh, 0)}));
        EXPECT_EQ(OpenContexts(), 1);
    }
}

TEST_F(EngineSession, FailedRebindReportsLibraryLoadAndKeepsTheSession) {
    for (const KeyedOperation &op : KeyedOperations()) {
        SCOPED_TRACE(op.name);
        ResetEngineLog();
        FailEngineFunction("Crypt_InitEnvironmentEx");
        SelectDevice();
        EXPECT_EQ(op.call(), QNT_E_LIBRARY_LOAD);
        EXPECT_EQ(EngineLog(), (Lines{DeviceInit(keyless_ + 1)}));  // nothing else ran
        EXPECT_EQ(qnt::EngineContext(), keyless_);
        EXPECT_EQ(OpenContexts(), 1);
    }
}

TEST_F(EngineSession, EngineFailuresStillReleaseTheDevice) {
    unsigned char out[64];
    unsigned int len = 12345;
    const unsigned char data[] = "data";
    const CryptCtx bound = keyless_ + 1, fresh = keyless_ + 2;
    const Lines released = {"Crypt_ClearEnvironment " + Ctx(bound), KeylessInit(fresh)};

    FailEngineFunction("Crypt_Gen_Signature");
    SelectDevice();
    EXPECT_EQ(QNT_SignData(data, 4, 3, out, &len), QNT_E_ENGINE);
    EXPECT_EQ(len, 12345u);  // lengths are delivered only on success
    Lines log = EngineLog();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(Lines(log.end() - 2, log.end()), released);
    EXPECT_EQ(qnt::Device().onCardDevice, 0u);

    // A bad envelope mode is refused after the binding and releases it.
    ResetEngineLog();
    SelectDevice();
    EXPECT_EQ(QNT_Envelope(3, data, 4, out, &len, kPem.c_str(), 4), QNT_E_ALGORITHM);
    EXPECT_EQ(EngineLog(), (Lines{DeviceInit(fresh + 1), "Crypt_ClearEnvironment " + Ctx(fresh),
                                  "Crypt_ClearEnvironment " + Ctx(fresh + 1),
                                  KeylessInit(fresh + 2)}));
    EXPECT_EQ(qnt::Device().onCardDevice, 0u);
    EXPECT_EQ(OpenContexts(), 1);
}

TEST_F(EngineSession, DigestDecodeAndItemFailuresReturnWithoutRelease) {
    unsigned char out[QNT_CERT_ITEM_SIZE];
    unsigned int len = 0;
    unsigned short len16 = 0;
    const unsigned char data[] = "data";
    SelectDevice();

    for (unsigned short alg : {0, 8}) {
        EXPECT_EQ(QNT_Digest(data, 4, alg, out, &len), QNT_E_ALGORITHM);
    }
    EXPECT_EQ(QNT_GetCertDetail(kPem.c_str(), 4, 22, out, &len16), -2);
    const std::string pem1023(1023, 'A');
    EXPECT_EQ(QNT_Envelope(1, data, 4, out, &len, pem1023.c_str(), 1023), QNT_E_FORMAT);
    EXPECT_EQ(QNT_Envelope(1, data, 4, out, &len, "AA*A", 4), QNT_E_FORMAT);
    EXPECT_EQ(EngineLog(), Lines{});  // the engine was not touched

    FailEngineFunction("Crypt_Gen_Hash");
    FailEngineFunction("Crypt_Get_Char_Info_FromCert");
    EXPECT_EQ(QNT_Digest(data, 4, 3, out, &len), QNT_E_ENGINE);
    auto record = std::make_unique<CertRecord>();
    std::memset(record.get(), 0xEE, sizeof *record);
    EXPECT_EQ(QNT_GetCertInfo(kPem.c_str(), 4, record.get()), QNT_E_FORMAT);
    const CertRecord zero{};
    EXPECT_EQ(std::memcmp(record.get(), &zero, sizeof zero), 0) << "the engine wrote fields before failing";
    EXPECT_EQ(QNT_GetCertDetail(kPem.c_str(), 4, 5, out, &len16), QNT_E_FORMAT);
    // The record is read by the library itself: the engine is not asked.
    EXPECT_EQ(EngineLog(), (Lines{"Crypt_Gen_Hash alg=3 len=4",
                                  "Crypt_Get_Char_Info_FromCert " + Ctx(keyless_) +
                                      " device=0 item=5"}));
    EXPECT_EQ(qnt::Device().onCardDevice, 3u);

    // The same operations release the binding when they succeed.
    ResetEngineLog();
    ASSERT_EQ(QNT_Digest(data, 4, 3, out, &len), 0);
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(EngineLog(), (Lines{"Crypt_Gen_Hash alg=3 len=4",
                                  "Crypt_ClearEnvironment " + Ctx(keyless_),
                                  KeylessInit(keyless_ + 1)}));
    EXPECT_EQ(qnt::Device().onCardDevice, 0u);
}

TEST_F(EngineSession, ItemReaderCopiesTheItemAndItsTerminator) {
    unsigned char out[QNT_CERT_ITEM_SIZE];
    std::memset(out, 0x7F, sizeof out);
    unsigned short len = 0;
    ASSERT_EQ(QNT_GetCertDetail(kPem.c_str(), 4, 17, out, &len), 0);
    EXPECT_EQ(len, 6);
    EXPECT_STREQ(reinterpret_cast<char *>(out), "item17");
    EXPECT_EQ(out[7], 0x7F);

    // Too small a buffer for an internal caller: refused, nothing written.
    unsigned char small[6];
    std::memset(small, 0x7F, sizeof small);
    std::uint16_t len16 = 0;
    const unsigned char der[] = {0, 0, 0};
    EXPECT_EQ(qnt::EngineCertItem(der, 3, 17, small, sizeof small, &len16).code(), QNT_E_FORMAT);
    EXPECT_EQ(small[0], 0x7F);
}

TEST_F(EngineSession, SessionKeyExportsKeepTheirArgumentOrder) {
    const unsigned char env[] = "ABCDEFGH";
    unsigned char key[16] = {};
    unsigned int keyLen = 0;
    char cipher[8];
    ASSERT_EQ(QNT_GetSessionKeyFromEnv(env, 8, key, &keyLen, cipher, sizeof cipher, 4), 0);
    EXPECT_EQ(keyLen, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(key), 4), "ABCD");
    EXPECT_STREQ(cipher, "TEST-CI");  // cut to the name's size

    unsigned char out[8];
    unsigned int outLen = 99;
    const unsigned char sessionKey[] = {0x4B, 0x31};
    ASSERT_EQ(QNT_DecryptDataEx(env, 8, out, &outLen, sessionKey, 2, 8), 0);
    EXPECT_EQ(outLen, 8u);
    EXPECT_EQ(std::memcmp(out, env, 8), 0);
    outLen = 99;
    EXPECT_EQ(QNT_DecryptDataEx(env, 8, out, &outLen, sessionKey, 2, 7), QNT_E_ENGINE);
    EXPECT_EQ(outLen, 99u);
}

TEST_F(EngineSession, OperationsAfterClearFailInTheEngine) {
    ASSERT_EQ(QNT_ClearEnvironment(), 0);
    EXPECT_EQ(OpenContexts(), 0);
    unsigned char out[QNT_CERT_ITEM_SIZE];
    unsigned int len = 0;
    unsigned short len16 = 0;
    const unsigned char data[] = "data";
    EXPECT_EQ(QNT_SignData(data, 4, 3, out, &len), QNT_E_ENGINE);
    EXPECT_EQ(QNT_GenRandomBytes(out, 4), QNT_E_ENGINE);
    EXPECT_EQ(QNT_GetCertDetail(kPem.c_str(), 4, 5, out, &len16), QNT_E_FORMAT);
    EXPECT_EQ(QNT_VerifySignData(data, 4, 3, data, 4, kPem.c_str(), 4), QNT_E_FORMAT);
    EXPECT_EQ(QNT_ClearEnvironment(), QNT_E_ENV_CLEAR);  // nothing left to close
}

TEST_F(EngineSession, FailedReleaseIsNotPassedOnAndKeepsTheBinding) {
    FailEngineFunction("Crypt_ClearEnvironment");
    SelectDevice();
    unsigned char out[16];
    EXPECT_EQ(QNT_GenRandomBytes(out, sizeof out), 0);
    EXPECT_EQ(out[0], 0x5A);
    EXPECT_EQ(qnt::Device().onCardDevice, 3u);
    EXPECT_EQ(qnt::EngineRelease().code(), QNT_E_ENV_INIT);

    // The keyless context could not be closed by the re-bind either.
    EXPECT_EQ(OpenContexts(), 2);
    ResetEngineLog();
    auto clear = qnt::EngineFunction<Crypt_ClearEnvironment_fn>("Crypt_ClearEnvironment");
    CryptCtx leftover = keyless_;
    ASSERT_EQ(clear(&leftover), 0);
}

// QNT_GetCertDetails hands the text to PEM2DER_data_format in lines of 64
// characters ending in CR LF, the remainder last without a line end.
TEST_F(EngineSession, PemToDerRecutsTheTextForTheEngine) {
    const std::string a64(64, 'A'), b64(64, 'B');
    const struct {
        std::string text;
        std::string sent;  // as logged: CR LF escaped
    } kCases[] = {
        {"QUJD", "QUJD"},
        {a64, a64 + "\\r\\n"},
        {a64 + b64 + "CC", a64 + "\\r\\n" + b64 + "\\r\\nCC"},
    };
    char value[QNT_CERT_ITEM_SIZE];
    unsigned short len = 0;
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.text.size());
        ResetEngineLog();
        ASSERT_EQ(QNT_GetCertDetails(c.text.c_str(), static_cast<unsigned short>(c.text.size()),
                                     5, value, &len),
                  0);
        EXPECT_STREQ(value, "item5");
        Lines log = EngineLog();
        ASSERT_FALSE(log.empty());
        std::size_t crlf = 2 * (c.text.size() / 64);
        EXPECT_EQ(log[0], "PEM2DER_data_format text=" + c.sent +
                              " len=" + std::to_string(c.text.size() + crlf) + " terminated=1");
    }
}

TEST_F(EngineSession, CertDetailsRefusesTextsThatCouldOverflowTheDerBuffer) {
    char value[QNT_CERT_ITEM_SIZE];
    unsigned short len = 0;
    // 2732 characters ending in "=" decode to at most 2048 bytes: accepted.
    std::string fits(2731, 'A');
    fits += '=';
    EXPECT_EQ(QNT_GetCertDetails(fits.c_str(), 2732, 5, value, &len), 0);
    // 2736 characters could give 2052 bytes: refused before the engine.
    std::string over(2736, 'A');
    ResetEngineLog();
    EXPECT_EQ(QNT_GetCertDetails(over.c_str(), 2736, 5, value, &len), 1);
    EXPECT_EQ(EngineLog(), Lines{});
}

TEST_F(EngineSession, CertDetailsDropsAPendingBindingAndReportsDecodeFailures) {
    // A real certificate: the record is read by the library itself from
    // the DER the engine's text conversion gives.
    const std::string pem = qnt::test::GetTestCa().B64("user-sign");
    const std::vector<unsigned char> der = qnt::test::GetTestCa().Der("user-sign");
    const unsigned char *p = der.data();
    X509 *x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(x, nullptr);
    EVP_PKEY *key = X509_get0_pubkey(x);
    const std::string bits = std::to_string(EVP_PKEY_get_bits(key));
    BIGNUM *serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
    char *hex = BN_bn2hex(serial);
    // The serial item is upper-case hexadecimal without leading zeros.
    std::string serialText = hex;
    serialText.erase(0, serialText.find_first_not_of('0'));
    OPENSSL_free(hex);
    BN_free(serial);
    X509_free(x);
    const unsigned short pemLen = static_cast<unsigned short>(pem.size());

    SelectDevice();
    char value[QNT_CERT_ITEM_SIZE];
    unsigned short len = 99;
    ASSERT_EQ(QNT_GetCertDetails(pem.c_str(), pemLen, 22, value, &len), 0);
    EXPECT_EQ(value, bits);
    EXPECT_EQ(len, bits.size());
    ASSERT_EQ(QNT_GetCertDetails(pem.c_str(), pemLen, 2, value, &len), 0);
    EXPECT_EQ(value, serialText);
    for (const std::string &line : EngineLog()) EXPECT_EQ(line.find("device=3"), std::string::npos) << line;
    EXPECT_EQ(qnt::Device().onCardDevice, 0u);

    // A text that is no certificate.
    len = 99;
    EXPECT_EQ(QNT_GetCertDetails(kPem.c_str(), 4, 2, value, &len), QNT_E_FORMAT);
    EXPECT_STREQ(value, "0");
    EXPECT_EQ(len, 0);

    // A text the engine does not convert is the reader's own result 1;
    // nothing else reaches the engine.
    ResetEngineLog();
    FailEngineFunction("PEM2DER_data_format");
    len = 99;
    EXPECT_EQ(QNT_GetCertDetails(kPem.c_str(), 4, 5, value, &len), 1);
    EXPECT_EQ(len, 99);
    EXPECT_EQ(EngineLog(), (Lines{"PEM2DER_data_format text=AAAA len=4 terminated=1"}));
}

}  // namespace
