// container_registry_test.cpp - the registry value of a key container:
// write and read back, fields kept by -1 and null, removal, names refused,
// secrets sealed in the stored file, older clear values still read.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "store/container_registry.h"
#include "support/db_fixture.h"

namespace {

using qnt::ContainerValue;
using qnt_test::TempHome;

// StoredBytes returns the raw file behind the container's registry value (the key name is "VK_"
// plus the container), so a test can inspect what is on disk rather than what
// ContainerRegistryRead decodes; a missing file reads as an empty string.
std::string StoredBytes(const std::string &container) {
    std::ifstream in(qnt::RegistryPath(qnt::kCspRegistryKey, "VK_" + container), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// SampleKey starts with 0x30 0x82, like a DER sequence with a two-byte length, and fills the rest
// with i*13+1 cut to a byte; since 13 is odd, no byte value repeats within 256 bytes, so 16-byte
// runs can be searched for in the stored file. It needs size of at least 2.
std::vector<unsigned char> SampleKey(std::size_t size) {
    std::vector<unsigned char> key(size);
    key[0] = 0x30;
    key[1] = 0x82;
    for (std::size_t i = 2; i < size; ++i) key[i] = static_cast<unsigned char>(i * 13 + 1);
    return key;
}

class ContainerRegistryTest : public ::testing::Test {
  protected:
    TempHome home_;
};

TEST_F(ContainerRegistryTest, WriteReadKeepAndRemove) {
    // 609 bytes is about the DER size of an RSA-1024 key. The password holds blanks and quotes and
    // still comes back whole, while a library name with a blank is refused at the end of the
    // damaged-values test.
    const std::vector<unsigned char> key = SampleKey(609);
    ASSERT_EQ(qnt::ContainerRegistryWrite("c0ffee", 1, 17, 1, "pw 'with' blanks", "kardocsp.dll",
                                          key.data(), key.size()),
              qnt::kContainerValueWritten);
    ContainerValue v;
    ASSERT_EQ(qnt::ContainerRegistryRead("c0ffee", &v), qnt::kContainerValueRead);
    EXPECT_EQ(v.field1, 1);
    EXPECT_EQ(v.field2, 17);
    EXPECT_EQ(v.field3, 1);
    EXPECT_EQ(v.password, "pw 'with' blanks");
    EXPECT_EQ(v.library, "kardocsp.dll");
    EXPECT_EQ(v.key, key);

    // -1 and null keep a field; given fields replace theirs.
    ASSERT_EQ(qnt::ContainerRegistryWrite("c0ffee", 0, -1, -1, nullptr, nullptr, nullptr, 0),
              qnt::kContainerValueWritten);
    // The write gave field1 as 0 and everything else as -1 or null, so only field1 changes and
    // every other field keeps what the first write stored.
    ContainerValue kept;
    ASSERT_EQ(qnt::ContainerRegistryRead("c0ffee", &kept), qnt::kContainerValueRead);
    EXPECT_EQ(kept.field1, 0);
    EXPECT_EQ(kept.field2, 17);
    EXPECT_EQ(kept.password, "pw 'with' blanks");
    EXPECT_EQ(kept.library, "kardocsp.dll");
    EXPECT_EQ(kept.key, key);

    // A non-null key pointer with length 0 clears the key, unlike the null pointer of the previous
    // write, which kept it; field3 and the password are replaced, and field1 keeps its 0.
    ASSERT_EQ(qnt::ContainerRegistryWrite("c0ffee", -1, -1, 7, "newpass", nullptr, key.data(), 0),
              qnt::kContainerValueWritten);
    ContainerValue changed;
    ASSERT_EQ(qnt::ContainerRegistryRead("c0ffee", &changed), qnt::kContainerValueRead);
    EXPECT_EQ(changed.field1, 0);
    EXPECT_EQ(changed.field3, 7);
    EXPECT_EQ(changed.password, "newpass");
    EXPECT_TRUE(changed.key.empty());

    EXPECT_EQ(qnt::ContainerRegistryRemove("c0ffee"), qnt::kContainerValueRemoved);
    EXPECT_EQ(qnt::ContainerRegistryRead("c0ffee", &changed), qnt::kContainerValueMissing);
    // Removing a value that is already gone still reports kContainerValueRemoved, so a repeated
    // remove is not an error.
    EXPECT_EQ(qnt::ContainerRegistryRemove("c0ffee"), qnt::kContainerValueRemoved);  // already gone
}

TEST_F(ContainerRegistryTest, AMissingValueStartsEmptyAndReadsAsMissing) {
    ContainerValue v;
    EXPECT_EQ(qnt::ContainerRegistryRead("nothing", &v), qnt::kContainerValueMissing);
    // With no earlier value to merge into, an all -1 and null write creates one from zeros and
    // empty strings, as the reads below show.
    ASSERT_EQ(qnt::ContainerRegistryWrite("fresh", -1, -1, -1, nullptr, nullptr, nullptr, 0),
              qnt::kContainerValueWritten);
    ASSERT_EQ(qnt::ContainerRegistryRead("fresh", &v), qnt::kContainerValueRead);
    EXPECT_EQ(v.field1, 0);
    EXPECT_EQ(v.field2, 0);
    EXPECT_EQ(v.password, "");
    EXPECT_EQ(v.library, "");
    EXPECT_TRUE(v.key.empty());
}

TEST_F(ContainerRegistryTest, PasswordAndKeyBytesAreNotInTheStoredFile) {
    const std::vector<unsigned char> key = SampleKey(300);
    const std::string password = "Sup3rSecretPw";
    ASSERT_EQ(qnt::ContainerRegistryWrite("box", 1, 2, 1, password.c_str(), "lib.dll", key.data(),
                                          key.size()),
              qnt::kContainerValueWritten);
    const std::string stored = StoredBytes("box");
    ASSERT_FALSE(stored.empty());
    // The three numeric fields stay in the clear ("1 2 1 "), and the password is sealed behind a
    // "qs1:" marker; neither the password nor a 16-byte block of the key may appear in the file.
    EXPECT_EQ(stored.rfind("1 2 1 qs1:", 0), 0u) << stored;
    EXPECT_EQ(stored.find(password), std::string::npos);
    // No 16-byte run of the key appears anywhere in the file.
    const std::string keyBytes(key.begin(), key.end());
    // Stepping by 16 checks aligned blocks only: a 300-byte key gives 18 blocks at offsets 0 to
    // 272, and its last 12 bytes are not searched.
    for (std::size_t i = 0; i + 16 <= keyBytes.size(); i += 16) {
        EXPECT_EQ(stored.find(keyBytes.substr(i, 16)), std::string::npos) << i;
    }
}

TEST_F(ContainerRegistryTest, ClearValuesWrittenBeforeSealingStillReadAndAreSealedOnRewrite) {
    const std::vector<unsigned char> key = SampleKey(200);
    // The earlier clear layout is "field1 field2 field3 password library key", blank separated,
    // with raw key bytes at the end; it is written directly with RegistrySetValue, bypassing
    // ContainerRegistryWrite.
    std::string legacy = "1 3 1 oldpass kardoCSP.dll ";
    legacy.append(key.begin(), key.end());
    ASSERT_EQ(qnt::RegistrySetValue(qnt::kCspRegistryKey, "VK_legacy", legacy.data(), legacy.size()),
              qnt::RegStatus::kOk);
    ContainerValue v;
    ASSERT_EQ(qnt::ContainerRegistryRead("legacy", &v), qnt::kContainerValueRead);
    EXPECT_EQ(v.field2, 3);
    EXPECT_EQ(v.password, "oldpass");
    EXPECT_EQ(v.key, key);

    // Even a write that changes only field1 stores the whole value again in sealed form, and the
    // password and key taken from the clear value are kept.
    ASSERT_EQ(qnt::ContainerRegistryWrite("legacy", 0, -1, -1, nullptr, nullptr, nullptr, 0),
              qnt::kContainerValueWritten);
    EXPECT_EQ(StoredBytes("legacy").find("oldpass"), std::string::npos);
    ContainerValue again;
    ASSERT_EQ(qnt::ContainerRegistryRead("legacy", &again), qnt::kContainerValueRead);
    EXPECT_EQ(again.password, "oldpass");
    EXPECT_EQ(again.key, key);
}

TEST_F(ContainerRegistryTest, DamagedValuesAndUnsafeNamesAreRefused) {
    // Each sample must read as unreadable: an empty value, one that stops after the password, a
    // non-numeric field, 99999999999 (past a 32-bit int), and a qs1: password field holding only
    // AAAA.
    const std::vector<std::string> damaged = {"", "1 2 3 pw", "x 2 3 pw lib ", "1 2 99999999999 pw lib ",
                                              "1 2 3 qs1:AAAA lib "};
    for (const std::string &bytes : damaged) {
        ASSERT_EQ(qnt::RegistrySetValue(qnt::kCspRegistryKey, "VK_bad", bytes.data(), bytes.size()),
                  qnt::RegStatus::kOk);
        ContainerValue v;
        EXPECT_EQ(qnt::ContainerRegistryRead("bad", &v), qnt::kContainerValueUnreadable) << bytes;
    }
    // A value that does not split cannot be updated field by field.
    ASSERT_EQ(qnt::RegistrySetValue(qnt::kCspRegistryKey, "VK_bad", "1 2", 3), qnt::RegStatus::kOk);
    // A write merges into the value already stored, so it must read that value first; when the
    // read fails it returns kContainerValueNotRead rather than replacing the value.
    EXPECT_EQ(qnt::ContainerRegistryWrite("bad", 1, -1, -1, nullptr, nullptr, nullptr, 0),
              qnt::kContainerValueNotRead);

    // These names are empty, hold path separators, "..", or a blank, or run to 300 characters; for
    // each, the write is not reported as written, the read reports missing and the remove reports
    // kept.
    const std::vector<std::string> names = {"", "../escape", "a/b", "a\\b", "two words",
                                            std::string(300, 'n')};
    for (const std::string &name : names) {
        ContainerValue v;
        EXPECT_NE(qnt::ContainerRegistryWrite(name, 1, 1, 1, "pw", "lib", nullptr, 0),
                  qnt::kContainerValueWritten) << name;
        EXPECT_EQ(qnt::ContainerRegistryRead(name, &v), qnt::kContainerValueMissing) << name;
        EXPECT_EQ(qnt::ContainerRegistryRemove(name), qnt::kContainerValueKept) << name;
    }
    // A library name with a blank is refused with kContainerValueNotSet; blanks separate the
    // fields of the value.
    EXPECT_EQ(qnt::ContainerRegistryWrite("ok", 1, 1, 1, "pw", "has blank", nullptr, 0),
              qnt::kContainerValueNotSet);
}

}  // namespace
