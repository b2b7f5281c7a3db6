// key_devices_test.cpp - key media selection and the device libraries:
// port name tables, StoreMedium decoding against a real card
// configuration, driver generations of the real device modules, the media
// and CSP calls of both generations on devices in a temporary home, the
// result mapping and the public-file password setting.
//
// testdriver / testdriver_initonly (modules/testdriver) stand in for CSP
// libraries that offer only the Ex password check.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frame/session.h"
#include "qnt/device.h"
#include "keys/devices.h"
#include "platform/home.h"
#include "qnt.h"
#include "support/db_fixture.h"
#include "support/test_ca.h"

namespace {

using Bytes = std::vector<unsigned char>;
using qnt::DeviceLibrary;
using qnt::DriverResult;
using qnt::DriverRule;
using qnt::MediaGeneration;

constexpr std::uint16_t kPort = 1;
constexpr std::uint16_t kReader = 2;
const char *const kPassword = "11111111";

Bytes B(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Loads |name| and fails the test when it does not load.
void MustLoad(DeviceLibrary *lib, const char *name) {
    ASSERT_EQ(lib->Load(name).code(), 0) << name << ": " << lib->module().error();
}

// Code is what a driver call came to: the driver's own result when it
// ran, else the library's reason for not calling it.
int Code(const DriverResult &result) {
    return result.called() ? result.driver() : result.Map(DriverRule::kExact).code();
}

// ReadFile reads |file| of |slot| through |lib|; Code of the call goes to
// |*rc| and the bytes are returned.
Bytes ReadFile(const DeviceLibrary &lib, std::uint16_t reader, std::uint32_t slot,
               const char *password, std::int32_t file, int *rc) {
    Bytes buffer(qnt::kDeviceReadBuffer);
    std::uint32_t length = 0;
    *rc = Code(lib.Read(kPort, slot, password, file, buffer.data(), &length, reader));
    buffer.resize(*rc == 0 ? length : 0);
    return buffer;
}

int WriteFile(const DeviceLibrary &lib, std::uint16_t reader, std::uint32_t slot,
              const char *password, std::int32_t file, const Bytes &bytes) {
    return Code(lib.Write(kPort, slot, password, file, bytes.data(),
                          static_cast<std::uint32_t>(bytes.size()), reader));
}

// A temporary home; devices are made in it through the modules' own
// administration call.
class KeyDevices : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { qnt::test::UseBuiltModules(); }
    void SetUp() override { qnt::ResetDeviceSelection(); }
    void TearDown() override { qnt::ResetDeviceSelection(); }

    void CreateDevice(std::uint16_t reader, const char *password, int oncard = 0) {
        qnt::Module admin;
        ASSERT_TRUE(admin.Load("qntcard.dll")) << admin.error();
        auto create = admin.Symbol<QntDevice_Create_fn>("QntDevice_Create");
        ASSERT_NE(create, nullptr);
        ASSERT_EQ(create(kPort, reader, password, oncard), 0);
    }

    // Configures card type |id| with its libraries and "Algorithm".
    static void AddCardType(int id, const char *cardLib, const char *cspLib, int algorithm,
                            int saveCert) {
        ICCardDescription d;
        std::memset(&d, 0, sizeof d);
        std::strncpy(d.cardLib, cardLib, sizeof d.cardLib - 1);
        std::strncpy(d.cspLib, cspLib, sizeof d.cspLib - 1);
        d.algorithm = static_cast<unsigned char>(algorithm);
        d.saveCertEnabled = static_cast<unsigned char>(saveCert);
        const unsigned char readers[] = {kReader};
        char readerNames[QNT_CARD_NAME_SLOT] = "Reader";
        ASSERT_NE(QNT_PKI_AddICCard(id, "Card", &d, 1, readers, readerNames), 0);
    }

    qnt_test::TempHome home_;
};

TEST(PortNames, AddingAndLoadingTablesCompareExactly) {
    struct Case {
        const char *name;
        std::uint16_t adding;
        std::uint16_t loading;
    };
    const Case cases[] = {
        {"com1", 1, 1}, {"COM1", 0, 1}, {"com2", 2, 2}, {"COM2", 0, 2}, {"usb1", 1, 0},
        {"usb3", 3, 0}, {"usb5", 5, 0}, {"usb6", 0, 0}, {"USB3", 0, 0}, {"Com1", 0, 0},
        {"com1 ", 0, 0}, {"com", 0, 0},  {"", 0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(qnt::PortNumberOf(c.name, qnt::PortTable::kAdding), c.adding) << c.name;
        EXPECT_EQ(qnt::PortNumberOf(c.name, qnt::PortTable::kLoading), c.loading) << c.name;
    }
    EXPECT_EQ(qnt::PortNumberOf(nullptr, qnt::PortTable::kLoading), 0);
}

TEST_F(KeyDevices, SelectionDecodesTheMediumAgainstTheCardConfiguration) {
    AddCardType(2, "qntcardex.dll", "qntcspex.dll", 1, 1);
    AddCardType(3, "qntcard.dll", "", 0, 0);

    // Medium 3 (device type 2), reader 2, slot offset 1.
    char cardLib[16], cspLib[16];
    std::uint32_t reader = 99;
    qnt::SelectKeyDevice(0x010203, 2, cardLib, cspLib, &reader);
    const qnt::DeviceSelection &dev = qnt::Device();
    EXPECT_STREQ(cardLib, "qntcardex.dll");
    EXPECT_STREQ(cspLib, "qntcspex.dll");
    EXPECT_EQ(reader, 2u);
    EXPECT_EQ(dev.reader, 2u);
    EXPECT_EQ(dev.keySlot, 2u);
    EXPECT_EQ(dev.port, 2);
    EXPECT_EQ(dev.algorithm, 1u);
    EXPECT_EQ(dev.saveCertEnabled, 1u);
    EXPECT_EQ(dev.onCardDevice, 2u);

    // Type 3 does not compute with its key: no on-card device, and the
    // flags of the previous selection are replaced.
    qnt::SelectKeyDevice(static_cast<std::uint32_t>(QNT_PKI_GetDeviceParam(3, 1)), 1, cardLib,
                         cspLib, nullptr);
    EXPECT_STREQ(cardLib, "qntcard.dll");
    EXPECT_STREQ(cspLib, "");
    EXPECT_EQ(dev.reader, 1u);
    EXPECT_EQ(dev.keySlot, 1u);
    EXPECT_EQ(dev.algorithm, 0u);
    EXPECT_EQ(dev.saveCertEnabled, 0u);
    EXPECT_EQ(dev.onCardDevice, 0u);

    // An unknown type and a medium without a device give empty names.
    for (std::uint32_t code : {0x0009u, 0x0000u, 0x0001u}) {
        std::strcpy(cardLib, "stale");
        std::strcpy(cspLib, "stale");
        qnt::SelectKeyDevice(code, 1, cardLib, cspLib, &reader);
        EXPECT_STREQ(cardLib, "") << code;
        EXPECT_STREQ(cspLib, "") << code;
        EXPECT_EQ(dev.onCardDevice, 0u) << code;
    }
    // Every output is optional.
    qnt::SelectKeyDevice(0x010203, 1, nullptr, nullptr, nullptr);
    EXPECT_EQ(dev.onCardDevice, 2u);
}

TEST_F(KeyDevices, SelectedLibrariesReachTheSelectedDevice) {
    AddCardType(2, "qntcardex.dll", "qntcspex.dll", 1, 1);
    CreateDevice(kReader, kPassword, 1);
    char cardLib[16], cspLib[16];
    qnt::SelectKeyDevice(0x010203, kPort, cardLib, cspLib, nullptr);
    const qnt::DeviceSelection &dev = qnt::Device();

    DeviceLibrary csp;
    MustLoad(&csp, cspLib);
    EXPECT_EQ(csp.CheckPassword(dev.port, static_cast<std::uint16_t>(dev.reader), dev.keySlot,
                                kPassword)
                  .code(),
              0);
    DeviceLibrary card;
    MustLoad(&card, cardLib);
    int rc = 0;
    ReadFile(card, static_cast<std::uint16_t>(dev.reader), dev.keySlot, kPassword,
             qnt::kDeviceFileInfo, &rc);
    EXPECT_EQ(rc, 0);
}

TEST_F(KeyDevices, GenerationOfEachLibrary) {
    struct Case {
        const char *name;
        MediaGeneration generation;
    };
    const Case cases[] = {
        {"qntcard.dll", MediaGeneration::kBase},
        {"qntcardex.dll", MediaGeneration::kEx},
        {"qntcsp.dll", MediaGeneration::kBase},
        {"qntcspex.dll", MediaGeneration::kEx},      // MediaReadEx and MediaRead
        {"testdriver_initonly.dll", MediaGeneration::kEx},  // CSP_InitEx alone
    };
    for (const Case &c : cases) {
        DeviceLibrary lib;
        MustLoad(&lib, c.name);
        EXPECT_EQ(lib.generation(), c.generation) << c.name;
    }

    DeviceLibrary none;
    EXPECT_EQ(none.Load("testmod.dll").code(), QNT_E_UNSUPPORTED_DEVICE);
    EXPECT_FALSE(none.module().loaded());
    EXPECT_EQ(none.generation(), MediaGeneration::kNone);
    DeviceLibrary missing;
    EXPECT_EQ(missing.Load("nosuchdriver.dll").code(), QNT_E_LIBRARY_LOAD);
    EXPECT_EQ(missing.Load("").code(), QNT_E_LIBRARY_LOAD);
}

TEST_F(KeyDevices, MissingEntryPointsAreLibraryLoadFailures) {
    CreateDevice(kReader, kPassword);
    DeviceLibrary initOnly;
    MustLoad(&initOnly, "testdriver_initonly.dll");
    int rc = 0;
    ReadFile(initOnly, kReader, 1, kPassword, qnt::kDeviceFileInfo, &rc);
    EXPECT_EQ(rc, QNT_E_LIBRARY_LOAD);
    EXPECT_EQ(WriteFile(initOnly, kReader, 1, kPassword, 0, B("x")), QNT_E_LIBRARY_LOAD);
    EXPECT_EQ(Code(initOnly.Init(kPort, 1, kPassword)), QNT_E_LIBRARY_LOAD);
    EXPECT_EQ(Code(initOnly.ChangePassword(kPort, 1, kPassword, "x", kReader)), QNT_E_LIBRARY_LOAD);
    EXPECT_EQ(Code(initOnly.ReadBase(kPort, kPassword, qnt::kDeviceFileInfo, nullptr, nullptr,
                                     kReader)),
              QNT_E_PARAM);
    // CSP_EndEx is missing, so the check is not even tried.
    EXPECT_EQ(initOnly.CheckPassword(kPort, kReader, 1, kPassword).code(), QNT_E_LIBRARY_LOAD);

    // The CSP library lacks the write calls; the media driver lacks the CSP.
    DeviceLibrary csp;
    MustLoad(&csp, "qntcspex.dll");
    EXPECT_EQ(WriteFile(csp, kReader, 1, kPassword, 0, B("x")), QNT_E_LIBRARY_LOAD);
    DeviceLibrary card;
    MustLoad(&card, "qntcard.dll");
    EXPECT_EQ(card.CheckPassword(kPort, kReader, 1, kPassword).code(), QNT_E_LIBRARY_LOAD);
    // The base read wants MediaRead whatever the generation.
    Bytes buffer(qnt::kDeviceReadBuffer);
    std::uint32_t length = 0;
    EXPECT_EQ(Code(initOnly.ReadBase(kPort, kPassword, qnt::kDeviceFileInfo, buffer.data(),
                                     &length, kReader)),
              QNT_E_LIBRARY_LOAD);
    // A library that is not loaded has no entry points.
    DeviceLibrary empty;
    EXPECT_EQ(Code(empty.Init(kPort, 1, kPassword)), QNT_E_LIBRARY_LOAD);
}

TEST_F(KeyDevices, BaseGenerationAlwaysMeansSlotOne) {
    CreateDevice(kReader, kPassword);
    DeviceLibrary base, ex;
    MustLoad(&base, "qntcard.dll");
    MustLoad(&ex, "qntcardex.dll");

    // Asked for slot 2, the base driver writes slot 1.
    ASSERT_EQ(WriteFile(base, kReader, 2, kPassword, qnt::kDeviceFileKey, B("base key")), 0);
    int rc = 0;
    EXPECT_EQ(ReadFile(ex, kReader, 1, kPassword, qnt::kDeviceFileKey, &rc), B("base key"));
    EXPECT_EQ(rc, 0);
    ReadFile(ex, kReader, 2, kPassword, qnt::kDeviceFileKey, &rc);
    EXPECT_EQ(rc, QNT_DEVICE_E_NO_FILE);
    EXPECT_EQ(ReadFile(base, kReader, 2, kPassword, qnt::kDeviceFileKey, &rc), B("base key"));

    // The CSP library exports MediaReadEx and MediaRead and is driven
    // with the Ex call: slot 2 is read, not slot 1.
    ASSERT_EQ(WriteFile(ex, kReader, 2, kPassword, qnt::kDeviceFileKey, B("slot two")), 0);
    DeviceLibrary cspEx;
    MustLoad(&cspEx, "qntcspex.dll");
    EXPECT_EQ(ReadFile(cspEx, kReader, 2, kPassword, qnt::kDeviceFileKey, &rc), B("slot two"));
    EXPECT_EQ(rc, 0);

    // A failed read leaves the caller's length alone.
    Bytes buffer(qnt::kDeviceReadBuffer);
    std::uint32_t length = 77;
    EXPECT_EQ(Code(ex.Read(kPort, 1, "wrong", qnt::kDeviceFileKey, buffer.data(), &length,
                           kReader)),
              QNT_DEVICE_E_PASSWORD);
    EXPECT_EQ(length, 77u);

    // The base read of a library of the Ex generation reads slot 1.
    length = 0;
    ASSERT_EQ(Code(cspEx.ReadBase(kPort, kPassword, qnt::kDeviceFileKey, buffer.data(), &length,
                                  kReader)),
              0);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + length), B("base key"));
}

TEST_F(KeyDevices, PasswordChangesInBothGenerations) {
    CreateDevice(kReader, kPassword);
    DeviceLibrary base, ex;
    MustLoad(&base, "qntcard.dll");
    MustLoad(&ex, "qntcardex.dll");
    int rc = 0;

    // Base: slot 1 changes, slot 2 keeps the old password.
    EXPECT_EQ(Code(base.ChangePassword(kPort, 2, "wrong", "base-new", kReader)),
              QNT_DEVICE_E_PASSWORD);
    ASSERT_EQ(Code(base.ChangePassword(kPort, 2, kPassword, "base-new", kReader)), 0);
    ReadFile(ex, kReader, 1, kPassword, qnt::kDeviceFileInfo, &rc);
    EXPECT_EQ(qnt::MapDriverResult(rc, DriverRule::kExact).code(), QNT_E_BAD_KEY);
    ReadFile(ex, kReader, 1, "base-new", qnt::kDeviceFileInfo, &rc);
    EXPECT_EQ(rc, 0);
    ReadFile(ex, kReader, 2, kPassword, qnt::kDeviceFileInfo, &rc);
    EXPECT_EQ(rc, 0);

    // Ex: the slot asked for changes.
    ASSERT_EQ(Code(ex.ChangePassword(kPort, 2, kPassword, "ex-new", kReader)), 0);
    ReadFile(ex, kReader, 2, "ex-new", qnt::kDeviceFileInfo, &rc);
    EXPECT_EQ(rc, 0);
    ReadFile(ex, kReader, 1, "base-new", qnt::kDeviceFileInfo, &rc);
    EXPECT_EQ(rc, 0);
}

TEST_F(KeyDevices, InitPreparesTheSlotUnderThePassword) {
    // The preparation calls pass reader 0.
    CreateDevice(0, kPassword);
    DeviceLibrary base, ex;
    MustLoad(&base, "qntcard.dll");
    MustLoad(&ex, "qntcardex.dll");
    int rc = 0;

    ReadFile(ex, 0, 3, "slot3", qnt::kDeviceFileInfo, &rc);
    EXPECT_EQ(rc, QNT_DEVICE_E_NO_SLOT_PASSWORD);
    ASSERT_EQ(Code(ex.Init(kPort, 3, "slot3")), 0);
    Bytes info = ReadFile(ex, 0, 3, "slot3", qnt::kDeviceFileInfo, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_GT(info.size(), static_cast<std::size_t>(QNT_DEVICE_INFO_FLAGS_OFFSET));

    // Slot 1 has a password already: the base call must give the same.
    EXPECT_EQ(Code(base.Init(kPort, 3, "wrong")), QNT_DEVICE_E_PASSWORD);
    EXPECT_EQ(Code(base.Init(kPort, 3, kPassword)), 0);
}

TEST_F(KeyDevices, PasswordCheckThroughBothCspGenerations) {
    CreateDevice(kReader, kPassword, 1);
    CreateDevice(0, "base-pin", 1);

    DeviceLibrary ex;
    MustLoad(&ex, "qntcspex.dll");
    EXPECT_EQ(ex.CheckPassword(kPort, kReader, 2, kPassword).code(), 0);
    EXPECT_EQ(ex.CheckPassword(kPort, kReader, 2, "wrong").code(), QNT_E_BAD_KEY);
    EXPECT_EQ(ex.CheckPassword(kPort, 7, 2, kPassword).code(), QNT_E_BAD_KEY);  // no device there

    // The base check opens slot 1 of reader 0 at the default port.
    DeviceLibrary base;
    MustLoad(&base, "qntcsp.dll");
    EXPECT_EQ(base.CheckPassword(9, kReader, 2, "base-pin").code(), 0);
    EXPECT_EQ(base.CheckPassword(kPort, 0, 1, kPassword).code(), QNT_E_BAD_KEY);
}

TEST_F(KeyDevices, PasswordCheckAlwaysEndsTheContext) {
    DeviceLibrary lib;
    MustLoad(&lib, "testdriver.dll");
    ASSERT_EQ(lib.generation(), MediaGeneration::kEx);
    auto open = lib.module().Symbol<int (*)()>("TestDriver_OpenContexts");
    auto ends = lib.module().Symbol<int (*)()>("TestDriver_EndCalls");
    auto address = lib.module().Symbol<std::uint32_t (*)()>("TestDriver_LastAddress");
    ASSERT_TRUE(open && ends && address);

    EXPECT_EQ(lib.CheckPassword(3, 4, 2, "good").code(), 0);
    EXPECT_EQ(ends(), 1);
    EXPECT_EQ(address(), (3u << 16) | (4u << 8) | 2u);
    EXPECT_EQ(lib.CheckPassword(3, 4, 2, "bad").code(), QNT_E_BAD_KEY);
    EXPECT_EQ(ends(), 2);
    EXPECT_EQ(open(), 0);
}

TEST(DriverResults, MapToLibraryResults) {
    struct Case {
        int driver;
        DriverRule rule;
        int expected;
    };
    const Case cases[] = {
        {0, DriverRule::kExact, 0},
        {0, DriverRule::kOlderLoading, 0},
        {5, DriverRule::kLoading, 0},
        {5, DriverRule::kOlderLoading, 0},
        {5, DriverRule::kExact, QNT_E_MEDIUM_IO},
        {QNT_DEVICE_E_VERSION, DriverRule::kLoading, QNT_E_DRIVER_VERSION},
        {QNT_DEVICE_E_VERSION, DriverRule::kExact, QNT_E_DRIVER_VERSION},
        {QNT_DEVICE_E_PASSWORD, DriverRule::kLoading, QNT_E_BAD_KEY},
        {QNT_DEVICE_E_PASSWORD, DriverRule::kExact, QNT_E_BAD_KEY},
        {-20, DriverRule::kOlderLoading, QNT_E_DRIVER_VERSION},
        {-20, DriverRule::kLoading, QNT_E_MEDIUM_IO},
        {-20, DriverRule::kExact, QNT_E_MEDIUM_IO},
        {QNT_DEVICE_E_NO_DEVICE, DriverRule::kOlderLoading, QNT_E_MEDIUM_IO},
        {QNT_DEVICE_E_TOO_LARGE, DriverRule::kLoading, QNT_E_MEDIUM_IO},
        {QNT_DEVICE_E_FAILURE, DriverRule::kLoading, QNT_E_MEDIUM_IO},
        {static_cast<int>(0x80020001u), DriverRule::kLoading, QNT_E_MEDIUM_IO},
    };
    for (const Case &c : cases)
        EXPECT_EQ(qnt::MapDriverResult(c.driver, c.rule).code(), c.expected)
            << c.driver << " rule=" << static_cast<int>(c.rule);

    // A call the library did not make reads as its reason, whatever the rule.
    const DriverResult notCalled = DriverResult::NotCalled(qnt::kStatusLibrary);
    EXPECT_FALSE(notCalled.called());
    EXPECT_EQ(notCalled.Map(DriverRule::kLoading).code(), QNT_E_LIBRARY_LOAD);
    EXPECT_EQ(DriverResult::Returned(5).Map(DriverRule::kLoading).code(), 0);
}

TEST_F(KeyDevices, PublicPasswordIsASettingTheDevicesShare) {
    EXPECT_EQ(qnt::DevicePublicPassword(), "vemla");
    home_.WriteFile(qnt::kConfigIniName, "[Solvanta CertMgr]\nDevicePublicPassword=open door\n");
    EXPECT_EQ(qnt::DevicePublicPassword(), "open door");

    // The device opens its public files, and only those, with it.
    CreateDevice(kReader, kPassword);
    DeviceLibrary ex;
    MustLoad(&ex, "qntcardex.dll");
    ASSERT_EQ(WriteFile(ex, kReader, 1, kPassword, qnt::kDeviceFileCertificate, B("cert")), 0);
    const std::string pub = qnt::DevicePublicPassword();
    int rc = 0;
    EXPECT_EQ(ReadFile(ex, kReader, 1, pub.c_str(), qnt::kDeviceFileCertificate, &rc), B("cert"));
    ReadFile(ex, kReader, 1, pub.c_str(), qnt::kDeviceFileKey, &rc);
    EXPECT_EQ(rc, QNT_DEVICE_E_PASSWORD);
    ReadFile(ex, kReader, 1, "vemla", qnt::kDeviceFileCertificate, &rc);
    EXPECT_EQ(rc, QNT_DEVICE_E_PASSWORD);

    home_.WriteFile(qnt::kConfigIniName, "[Solvanta CertMgr]\nDevicePublicPassword=\n");
    EXPECT_EQ(qnt::DevicePublicPassword(), "");
}

}  // namespace
