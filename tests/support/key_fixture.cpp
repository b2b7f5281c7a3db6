// key_fixture.cpp - shared set-up for the key tests (see key_fixture.h).
#include "support/key_fixture.h"

#include <cstring>

#include "frame/engine.h"
#include "frame/session.h"
#include "qnt/device.h"
#include "keys/protect.h"
#include "qnt.h"
#include "support/test_ca.h"

namespace qnt::test {

using Bytes = std::vector<unsigned char>;

// Sizes the output as the plain key plus QNT_CIPHER_OVERHEAD, then trims it to the length Protect
// reports; a failing Protect is recorded without ending the test, so the caller still gets a
// vector back.
Bytes Protected(const std::string &name, const std::string &password) {
    Bytes plain = GetTestCa().KeyDer(name);
    std::string pw = password;
    Bytes out(plain.size() + QNT_CIPHER_OVERHEAD);
    std::uint32_t outLength = 0;
    EXPECT_EQ(qnt::Protect(plain.data(), static_cast<std::uint32_t>(plain.size()), pw.data(),
                           out.data(), static_cast<std::uint32_t>(out.size()), &outLength)
                  .code(),
              0);
    out.resize(outLength);
    return out;
}

std::string B64(const Bytes &bytes) {
    // Base64 of n bytes takes 4*((n+2)/3) characters (5 bytes give 8) plus one spare byte here, 9;
    // the text is then cut to the length PemEncode reports.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    std::uint32_t length = 0;
    EXPECT_EQ(qnt::PemEncode(bytes.data(), static_cast<std::uint32_t>(bytes.size()), text.data(),
                             static_cast<std::uint32_t>(text.size()), &length)
                  .code(),
              0);
    text.resize(length);
    return text;
}

Bytes Loaded() {
    // Copies the |length| bytes at |der|, so the result stays valid after the key state is wiped.
    const qnt::LoadedKey &k = qnt::LoadedPrivateKey();
    return Bytes(k.der, k.der + k.length);
}

void ResetKeyState() {
    qnt::WipeKeyState();
    qnt::ResetDeviceSelection();
}

std::uint32_t MediumCode(int card, int reader, int slotOffset) {
    // The card type is stored plus one in the low byte, the reader in the next byte, the slot
    // offset from bit 16: card 2, reader 1, offset 0 gives 0x103.
    return static_cast<std::uint32_t>(slotOffset * 0x10000 + reader * 256 + card + 1);
}

void RegisterCard(int card, const char *cardLib, const char *cspLib, int algorithm) {
    ICCardDescription d{};
    // strcpy needs |cardLib| and |cspLib| to fit the description's fields.
    std::strcpy(d.cardLib, cardLib);
    std::strcpy(d.cspLib, cspLib);
    d.saveCertEnabled = 1;
    d.algorithm = static_cast<unsigned char>(algorithm);
    // A nonzero return counts as success here; the ASSERT ends only this helper, so callers check
    // HasFatalFailure.
    ASSERT_NE(QNT_PKI_AddICCard(card, "Test card", &d, 0, nullptr, nullptr), 0);
}

void CreateDevice(std::uint16_t port, std::uint16_t reader, bool oncard) {
    DeviceModule admin("qntcardex.dll");
    auto create = admin.Fn<QntDevice_Create_fn>("QntDevice_Create");
    ASSERT_NE(create, nullptr);
    ASSERT_EQ(create(port, reader, kKeyPassword, oncard ? 1 : 0), 0);
}

void WriteDeviceFile(bool ex, std::uint16_t port, std::uint16_t reader, std::uint32_t slot,
                     std::int32_t file, const Bytes &bytes) {
    const auto length = static_cast<std::uint32_t>(bytes.size());
    if (ex) {
        DeviceModule driver("qntcardex.dll");
        auto write = driver.Fn<MediaWriteEx_fn>("MediaWriteEx");
        ASSERT_NE(write, nullptr);
        ASSERT_EQ(write(port, slot, kKeyPassword, file, length, bytes.data(), reader), 0);
    } else {
        // MediaWrite takes no slot, so only slot 1 is accepted on this path.
        ASSERT_EQ(slot, 1u);
        DeviceModule driver("qntcard.dll");
        auto write = driver.Fn<MediaWrite_fn>("MediaWrite");
        ASSERT_NE(write, nullptr);
        ASSERT_EQ(write(port, kKeyPassword, file, 0, length, bytes.data(), reader), 0);
    }
}

Bytes GenerateDeviceKey(std::uint16_t port, std::uint16_t reader) {
    DeviceModule csp("qntcspex.dll");
    auto open = csp.Fn<QntDevice_Open_fn>("QntDevice_Open");
    auto generate = csp.Fn<QntDevice_GenerateKeyPair_fn>("QntDevice_GenerateKeyPair");
    auto close = csp.Fn<QntDevice_Close_fn>("QntDevice_Close");
    // Fn has already recorded which symbol is missing; an empty key tells the caller nothing was
    // generated.
    if (open == nullptr || generate == nullptr || close == nullptr) return {};
    std::uint32_t handle = 0;
    EXPECT_EQ(open(port, reader, 1, kKeyPassword, &handle), 0);
    Bytes pub(2048);
    auto pubLength = static_cast<std::uint32_t>(pub.size());
    // |pubLength| goes in as the buffer's capacity and comes back as the key's length.
    EXPECT_EQ(generate(handle, 1024, pub.data(), &pubLength), 0);
    close(&handle);
    pub.resize(pubLength);
    return pub;
}

void KeyDbTest::SetUpTestSuite() {
    UseBuiltModules();
    ASSERT_TRUE(GetTestCa().ok());
}

void KeyDbTest::SetUp() {
    DbTest::SetUp();
    // A skipped or failed database set-up leaves the engine environment unopened.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(QNT_InitEnvironment(), 0);
    ResetKeyState();
}

void KeyDbTest::TearDown() {
    // Wipes the key state while the environment is still open, then clears it, undoing SetUp in
    // reverse order.
    ResetKeyState();
    QNT_ClearEnvironment();
    DbTest::TearDown();
}

}  // namespace qnt::test
