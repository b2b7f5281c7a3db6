// key_fixture.h - shared set-up for the tests that work with users' keys
// over the real engine, the device modules and the certificate database:
// keys of the test authority protected as the library stores them, key
// devices (card types, device creation, files written with the media
// drivers' own calls, on-card key pairs) and a database fixture that
// opens the engine environment and wipes the key state around each test.
#ifndef QNT_TESTS_SUPPORT_KEY_FIXTURE_H
#define QNT_TESTS_SUPPORT_KEY_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/module.h"
#include "support/db_fixture.h"

namespace qnt::test {

// The password of the protected keys and of the devices the helpers make.
constexpr const char *kKeyPassword = "12345678";

// Protected is the test authority's key |name| protected under |password|
// as the library stores it.
std::vector<unsigned char> Protected(const std::string &name,
                                     const std::string &password = kKeyPassword);

// B64 is |bytes| as one line of base64, made by the library's encoder.
std::string B64(const std::vector<unsigned char> &bytes);

// Loaded is the private key the library holds loaded now.
std::vector<unsigned char> Loaded();

// ResetKeyState wipes the loaded key and card password and resets the
// device selection.
void ResetKeyState();

// ---- key devices ----------------------------------------------------------

// MediumCode is the StoreMedium code of card type |card| at |reader|
// (slot offset in bits 16-23).
std::uint32_t MediumCode(int card, int reader, int slotOffset = 0);

// RegisterCard writes card type |card| into the home's card configuration.
void RegisterCard(int card, const char *cardLib, const char *cspLib, int algorithm);

// DeviceModule is one device module loaded by the test itself, to create
// devices and put files and keys on them.
class DeviceModule {
  public:
    explicit DeviceModule(const char *name) { EXPECT_TRUE(module_.Load(name)) << name; }
    template <typename T>
    T Fn(const char *name) const {
        T fn = module_.Symbol<T>(name);
        EXPECT_NE(fn, nullptr) << name;
        return fn;
    }

  private:
    qnt::Module module_;
};

// CreateDevice makes a device at |port| and |reader| under kKeyPassword;
// |oncard| makes it an on-card device.
void CreateDevice(std::uint16_t port, std::uint16_t reader, bool oncard);

// WriteDeviceFile writes |bytes| into |file| of |slot| with the media
// driver's own write call: MediaWriteEx of qntcardex (|ex|), or MediaWrite
// of qntcard (slot 1 only).
void WriteDeviceFile(bool ex, std::uint16_t port, std::uint16_t reader, std::uint32_t slot,
                     std::int32_t file, const std::vector<unsigned char> &bytes);

// GenerateDeviceKey makes a key pair in slot 1 of an on-card device and
// returns its public key (RSAPublicKey DER).
std::vector<unsigned char> GenerateDeviceKey(std::uint16_t port, std::uint16_t reader);

// ---- the database fixture ---------------------------------------------------

// KeyDbTest is a DbTest with the built modules, the test authority, an
// open engine environment and a wiped key state around each test.
class KeyDbTest : public qnt_test::DbTest {
  protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;
};

}  // namespace qnt::test

#endif
