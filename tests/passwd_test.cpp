// passwd_test.cpp - changing the password of a user's private key over the
// real engine, the device modules and the certificate database on SQLite
// and PostgreSQL, through both exports (by CertID and by UniqueID): the key
// text in the database, key files (replaced whole, their mode kept), media
// devices of both driver generations and devices that compute with their
// own key; a wrong old password, a device holding another certificate,
// equal passwords, 12-character new passwords, a device that refuses the
// password change after its key file was rewritten, and missing rows.
// Every change is proven by loading the key with the new password and
// failing with the old one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "frame/session.h"
#include "keys/devices.h"
#include "keys/protect.h"
#include "qnt.h"
#include "qnt/device.h"
#include "support/db_fixture.h"
#include "support/key_fixture.h"
#include "support/test_ca.h"

namespace {

using Bytes = std::vector<unsigned char>;
using qnt::test::B64;
using qnt::test::CreateDevice;
using qnt::test::DeviceModule;
using qnt::test::GetTestCa;
using qnt::test::Loaded;
using qnt::test::MediumCode;
using qnt::test::Protected;
using qnt::test::RegisterCard;
using qnt::test::ResetKeyState;
using qnt::test::ScratchDir;
using qnt::test::WriteDeviceFile;
using qnt_test::CertRow;
using qnt_test::KeyRow;

const char *const kOld = qnt::test::kKeyPassword;
const char *const kNew = "n3w-pass";
const char *const kWrong = "87654321";

// The two exports: by certificate identifier and by unique identifier.
enum class Op { kByCertId, kByUniqueId };
const Op kOps[] = {Op::kByCertId, Op::kByUniqueId};
const char *OpName(Op op) {
    return op == Op::kByCertId ? "QNT_ChangePasswd" : "QNT_ChangePassword";
}

// OpensWith tells whether |password| opens the protected key |key|.
bool OpensWith(const Bytes &key, const std::string &password) {
    std::string pw = password;
    return qnt::CheckKeyPassword(key.data(), static_cast<std::uint32_t>(key.size()), pw.data())
        .ok();
}

void SetDeviceOption(std::uint16_t port, std::uint16_t reader, const char *name,
                     const char *value) {
    DeviceModule admin("qntcardex.dll");
    auto set = admin.Fn<QntDevice_SetOption_fn>("QntDevice_SetOption");
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(set(port, reader, name, value), 0);
}

class PasswdTest : public qnt::test::KeyDbTest {
  protected:
    struct Stored {
        int certId = 0;
        std::string uniqueId;
        int skid = 0;
    };

    // Add stores certificate |certName| (a self certificate, CertType 1)
    // with key row |key|.
    Stored Add(const KeyRow &key, const std::string &certName = "user-sign") {
        Stored s;
        s.uniqueId = "UID-" + std::to_string(++added_);
        CertRow cert;
        cert.pem = GetTestCa().B64(certName);
        cert.uniqueId = s.uniqueId;
        s.skid = db().InsertKey(key);
        cert.skid = s.skid;
        s.certId = db().InsertCert(cert);
        EXPECT_GT(s.certId, 0);
        return s;
    }
    Stored AddText(const std::string &password = kOld) {
        KeyRow key;
        key.storePath = "0";
        key.pem = B64(Protected("user-sign", password));
        return Add(key);
    }

    // Change runs |op| on |s| with copies of the passwords; the cut texts
    // come back through |oldOut| / |newOut| when given.
    int Change(Op op, const Stored &s, const std::string &oldPw, const std::string &newPw,
               std::string *newOut = nullptr) {
        std::string o = oldPw, n = newPw;
        const int rc = op == Op::kByCertId
            ? QNT_ChangePasswd(s.certId, o.data(), n.data())
            : QNT_ChangePassword(s.uniqueId.c_str(), o.data(), n.data());
        if (newOut != nullptr) *newOut = n.c_str();
        return rc;
    }

    // Loads tells whether the key of |s| loads with |password|.
    int Load(const Stored &s, const std::string &password) {
        std::string pw = password;
        return QNT_LoadUserPrivateKey(std::to_string(s.certId).c_str(), pw.data());
    }

    std::string KeyText(const Stored &s) {
        return db().QueryText("select Pem from SKTbl where SKID=?", {qnt::SqlValue::Int(s.skid)});
    }

    int added_ = 0;
};

TEST_P(PasswdTest, KeyTextInTheDatabase) {
    struct Case {
        const char *what;
        std::string oldPw, newPw;
        int expected;
        std::string opensWith;  // after the call
    } cases[] = {
        {"a new password", kOld, kNew, 0, kNew},
        {"old and new equal", kOld, kOld, 0, kOld},
        {"a wrong old password", kWrong, kNew, QNT_E_BAD_KEY, kOld},
        {"12 characters: the first 8 protect the key", kOld, "abcdefgh-xyz", 0, "abcdefgh"},
        {"a longer old password opens by its first 8", std::string(kOld) + "zz", kNew, 0, kNew},
    };
    for (Op op : kOps) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(OpName(op)) + ": " + c.what);
            const Stored s = AddText();
            const std::string before = KeyText(s);
            std::string cut;
            EXPECT_EQ(Change(op, s, c.oldPw, c.newPw, &cut), c.expected);
            EXPECT_LE(cut.size(), 8u);  // the caller's text is cut in place
            EXPECT_EQ(Load(s, c.opensWith), 0);
            EXPECT_EQ(Loaded(), GetTestCa().KeyDer("user-sign"));
            if (c.opensWith != kOld) {
                EXPECT_EQ(Load(s, kOld), QNT_E_BAD_KEY);
            }
            if (c.expected != 0) {
                EXPECT_EQ(KeyText(s), before);
            }
        }
    }
}

TEST_P(PasswdTest, KeyFilesAreReplacedWholeAndKeepTheirMode) {
    ScratchDir dir;
    for (Op op : kOps) {
        SCOPED_TRACE(OpName(op));
        // A file with the database copy beside it (as installed from a
        // folder), and a key file alone (medium 1).
        const std::string withText = dir.Write("Usercryp.key", Protected("user-sign"));
        ASSERT_EQ(::chmod(withText.c_str(), 0640), 0);
        KeyRow both;
        both.storePath = withText;
        both.pem = B64(Protected("user-sign"));
        const Stored s = Add(both);
        ASSERT_EQ(Change(op, s, kOld, kNew), 0);
        EXPECT_TRUE(OpensWith(dir.Read("Usercryp.key"), kNew));
        EXPECT_FALSE(OpensWith(dir.Read("Usercryp.key"), kOld));
        EXPECT_EQ(Load(s, kNew), 0);
        struct stat st;
        ASSERT_EQ(::stat(withText.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u);

        const std::string alone = dir.Write("alone.key", Protected("user-enc"));
        KeyRow fileOnly;
        fileOnly.storeMedium = 1;
        fileOnly.storePath = alone;
        fileOnly.pem = "0";
        const Stored f = Add(fileOnly, "user-enc");
        ASSERT_EQ(Change(op, f, kOld, kNew), 0);
        EXPECT_TRUE(OpensWith(dir.Read("alone.key"), kNew));
        EXPECT_EQ(KeyText(f), "0");
    }
}

TEST_P(PasswdTest, KeyFileFailuresLeaveEveryCopyAsItWas) {
    ScratchDir dir;
    const Bytes original = Protected("user-sign");
    const std::string good = dir.Write("good.key", original);
    const std::string large = dir.Write("large.key", Bytes(2049, 0x30));
    struct Case {
        const char *what;
        std::string path;
        std::string oldPw;
        int expected;
    } cases[] = {
        {"a missing file", dir.path() + "/none.key", kOld, QNT_E_CERT_FILE_IO},
        {"a file larger than 2048 bytes", large, kOld, QNT_E_CERT_FILE_IO},
        {"a wrong old password", good, kWrong, QNT_E_BAD_KEY},
    };
    for (Op op : kOps) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(OpName(op)) + ": " + c.what);
            KeyRow key;
            key.storePath = c.path;
            key.pem = B64(original);
            const Stored s = Add(key);
            EXPECT_EQ(Change(op, s, c.oldPw, kNew), c.expected);
            EXPECT_EQ(KeyText(s), B64(original));
            EXPECT_EQ(dir.Read("good.key"), original);
            EXPECT_EQ(dir.Read("large.key").size(), 2049u);
        }
    }
}

TEST_P(PasswdTest, RowsThatHoldNoKeyAndIdentifiersThatFindNothing) {
    CertRow noKey;
    noKey.skid = 0;
    noKey.uniqueId = "UID-NOKEY";
    const int keyless = db().InsertCert(noKey);
    KeyRow empty;
    empty.storePath = "0";
    empty.pem = "0";
    const Stored nothing = Add(empty);
    std::string o = kOld, n = kNew;
    EXPECT_EQ(QNT_ChangePasswd(keyless, o.data(), n.data()), QNT_E_CERT_NOT_FOUND);
    EXPECT_EQ(QNT_ChangePassword("UID-NOKEY", o.data(), n.data()), QNT_E_CERT_NOT_FOUND);
    EXPECT_EQ(QNT_ChangePasswd(keyless + 100, o.data(), n.data()), QNT_E_CERT_NOT_FOUND);
    EXPECT_EQ(QNT_ChangePassword("x' or '1'='1", o.data(), n.data()), QNT_E_CERT_NOT_FOUND);
    EXPECT_EQ(Change(Op::kByCertId, nothing, kOld, kNew), QNT_E_BAD_KEY);
    EXPECT_EQ(Change(Op::kByUniqueId, nothing, kOld, kNew), QNT_E_BAD_KEY);
    EXPECT_EQ(QNT_ChangePasswd(1, nullptr, n.data()), QNT_E_PARAM);
    EXPECT_EQ(QNT_ChangePasswd(1, o.data(), nullptr), QNT_E_PARAM);
    EXPECT_EQ(QNT_ChangePassword(nullptr, o.data(), n.data()), QNT_E_PARAM);
}

// ---- devices ---------------------------------------------------------------------

// A media driver generation: the "Card lib" of the card type, how the
// test writes device files, and the slot the key is in (the base
// generation has slot 1 only).
struct Generation {
    const char *cardLib;
    bool ex;
    int slotOffset;
};
const Generation kGenerations[] = {
    {"qntcard.dll", false, 0},
    {"qntcardex.dll", true, 0},
    {"qntcardex.dll", true, 1},
};

class PasswdDeviceTest : public PasswdTest {
  protected:
    // AddDevice makes a device at com2 and |reader| holding |certName| in
    // file 0 and the key of "user-sign" in file 1 of the generation's slot,
    // with a key row pointing at it.
    Stored AddDevice(const Generation &g, int card, std::uint16_t reader,
                     const std::string &certName = "user-sign") {
        RegisterCard(card, g.cardLib, "qntcspex.dll", 0);
        CreateDevice(2, reader, false);
        const auto slot = static_cast<std::uint32_t>(g.slotOffset + 1);
        WriteDeviceFile(g.ex, 2, reader, slot, qnt::kDeviceFileCertificate,
                        GetTestCa().Der(certName));
        WriteDeviceFile(g.ex, 2, reader, slot, qnt::kDeviceFileKey, Protected("user-sign"));
        KeyRow key;
        key.storeMedium = static_cast<int>(MediumCode(card, reader, g.slotOffset));
        key.storePath = "com2";
        key.pem = "0";
        return Add(key);
    }
};

TEST_P(PasswdDeviceTest, DeviceKeyAndDevicePasswordChangeTogether) {
    int reader = 0;
    for (const Generation &g : kGenerations) {
        for (Op op : kOps) {
            SCOPED_TRACE(std::string(g.cardLib) + " slot " + std::to_string(g.slotOffset + 1) +
                         ", " + OpName(op));
            ResetKeyState();
            const Stored s = AddDevice(g, 3, static_cast<std::uint16_t>(++reader));
            ASSERT_EQ(Change(op, s, kOld, kNew), 0);
            EXPECT_EQ(Load(s, kNew), 0);
            EXPECT_EQ(Loaded(), GetTestCa().KeyDer("user-sign"));
            EXPECT_EQ(Load(s, kOld), QNT_E_BAD_KEY);
            EXPECT_EQ(KeyText(s), "0");  // the database holds no copy
            EXPECT_EQ(qnt::Device().onCardDevice, 0u);
            // Old and new equal: opened, protected again, written back.
            ASSERT_EQ(Change(op, s, kNew, kNew), 0);
            EXPECT_EQ(Load(s, kNew), 0);
        }
    }
}

TEST_P(PasswdDeviceTest, DeviceRefusalsLeaveTheDeviceAsItWas) {
    const Generation ex{"qntcardex.dll", true, 0};
    struct Case {
        const char *what;
        const char *certOnDevice;
        std::string oldPw, newPw;
        const char *fail;  // the device's "fail" option, or null
        int expected;
    } cases[] = {
        {"another certificate on the device", "user-enc", kOld, kNew, nullptr, QNT_E_MEDIUM},
        {"a wrong old password", "user-sign", kWrong, kNew, nullptr, QNT_E_BAD_KEY},
        {"a driver of another version", "user-sign", kOld, kNew, "version",
         QNT_E_DRIVER_VERSION},
        {"a failing driver", "user-sign", kOld, kNew, "other", QNT_E_MEDIUM_IO},
        // The device refuses a password this long only at the password
        // change, after the key file was rewritten: it gets its key back.
        {"the password change refused", "user-sign", kOld, std::string(1100, 'p'), nullptr,
         QNT_E_MEDIUM_IO},
    };
    std::uint16_t reader = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ++reader;
        const Stored s = AddDevice(ex, 3, reader, c.certOnDevice);
        if (c.fail != nullptr) SetDeviceOption(2, reader, "fail", c.fail);
        EXPECT_EQ(Change(Op::kByCertId, s, c.oldPw, c.newPw), c.expected);
        if (c.fail != nullptr) SetDeviceOption(2, reader, "fail", "none");
        // The key still opens with the old password on the device (the
        // load checks the certificate as well, so read the key directly).
        const std::string id = "EXTINITCARD" + std::to_string(MediumCode(3, reader)) + " 2";
        std::string pw = kOld;
        EXPECT_EQ(QNT_LoadUserPrivateKey(id.c_str(), pw.data()), 0);
        EXPECT_EQ(Loaded(), GetTestCa().KeyDer("user-sign"));
    }
    // An unconfigured card type has no library.
    KeyRow key;
    key.storeMedium = static_cast<int>(MediumCode(9, 0));
    key.storePath = "com2";
    key.pem = "0";
    EXPECT_EQ(Change(Op::kByCertId, Add(key), kOld, kNew), QNT_E_LIBRARY_LOAD);
}

TEST_P(PasswdDeviceTest, ADevicePasswordKeepsAll12Characters) {
    // The key is protected under the first 8, the device keeps the whole
    // password, and the loaders give the device the password whole.
    const Stored s = AddDevice(Generation{"qntcardex.dll", true, 0}, 3, 1);
    const std::string twelve = "abcdefgh-xyz";
    std::string cut;
    ASSERT_EQ(Change(Op::kByCertId, s, kOld, twelve, &cut), 0);
    EXPECT_EQ(cut, "abcdefgh");
    EXPECT_EQ(Load(s, twelve), 0);
    EXPECT_EQ(Loaded(), GetTestCa().KeyDer("user-sign"));
    EXPECT_EQ(Load(s, "abcdefgh"), QNT_E_BAD_KEY);  // the device refuses the cut text
}

// On-card devices: the media driver changes the password; the CSP library
// of the same generation checks it when the key is loaded.
struct OnCard {
    const char *cardLib;
    const char *cspLib;
    std::uint16_t reader;
    std::uint16_t port;
    const char *portName;
    bool ex;
};

TEST_P(PasswdDeviceTest, OnCardDevicesChangeTheirPasswordOnly) {
    const OnCard kCards[] = {
        {"qntcardex.dll", "qntcspex.dll", 2, 2, "com2", true},
        {"qntcard.dll", "qntcsp.dll", 0, 1, "COM1", false},
    };
    int card = 4;
    for (const OnCard &c : kCards) {
        SCOPED_TRACE(c.cardLib);
        ResetKeyState();
        RegisterCard(++card, c.cardLib, c.cspLib, 1);
        CreateDevice(c.port, c.reader, true);
        WriteDeviceFile(c.ex, c.port, c.reader, 1, qnt::kDeviceFileCertificate,
                        GetTestCa().Der("user-sign"));
        KeyRow key;
        key.storeMedium = static_cast<int>(MediumCode(card, c.reader));
        key.storePath = c.portName;
        key.pem = "0";
        const Stored s = Add(key);

        // Longer than a device password the loaders can keep: refused
        // before the device is touched.
        EXPECT_EQ(Change(Op::kByCertId, s, kOld, "abcdefgh-xyz"), QNT_E_PARAM);
        EXPECT_EQ(Change(Op::kByCertId, s, kWrong, kNew), QNT_E_BAD_KEY);
        EXPECT_EQ(Load(s, kOld), 0);

        ASSERT_EQ(Change(Op::kByUniqueId, s, kOld, kNew), 0);
        EXPECT_EQ(qnt::Device().onCardDevice, 0u);  // not left bound to the engine
        EXPECT_EQ(Load(s, kOld), QNT_E_BAD_KEY);
        EXPECT_EQ(Load(s, kNew), 0);
        EXPECT_STREQ(qnt::CardPassword(), kNew);
    }
}

// ---- the tool ---------------------------------------------------------------------

struct ToolRun {
    int status = -1;
    std::string out, err;
};

// RunTool runs the built `qnt ARGS` on the test's home (the environment
// names it), with |stdinText| as its standard input when given.
ToolRun RunTool(const ScratchDir &dir, const std::string &args, const std::string &stdinText = "") {
    ToolRun r;
    std::string cmd = "ASAN_OPTIONS=detect_leaks=0 " + std::string(QNT_BINARY_DIR) + "/bin/qnt " +
                      args + " 2>" + qnt::test::ShellQuote(dir.path() + "/stderr.txt");
    if (!stdinText.empty())
        cmd = "printf '%s\\n' " + qnt::test::ShellQuote(stdinText) + " | " + cmd;
    r.out = qnt::test::RunCommand(cmd, &r.status);
    const Bytes err = dir.Read("stderr.txt");
    r.err.assign(err.begin(), err.end());
    return r;
}

TEST_P(PasswdTest, ToolChangesThePasswordByEitherIdentifier) {
    ScratchDir dir;
    const Stored s = AddText();
    const std::string listId = std::to_string(s.certId + 10000);
    struct Case {
        const char *what;
        std::string args;
        std::string stdinText;
        int status;
        const char *outHas;
        const char *errHas;
        const char *opensWith;  // afterwards
    } cases[] = {
        {"by list id, new password on standard input",
         listId + " --old-password 12345678 --new-password-file -", kNew, 0,
         "changed the password", "", kNew},
        {"a wrong old password", listId + " --old-password 12345678 --new-password x", "", 1, "",
         "0x82030007", kNew},
        {"by unique id, 12 characters, JSON",
         "--self " + s.uniqueId + " --old-password-file - --new-password abcdefgh-xyz --json",
         kNew, 0, "\"changed\":true", "only the first 8 characters", "abcdefgh"},
        {"both passwords on standard input",
         listId + " --old-password-file - --new-password-file -", "x", 2, "", "usage", "abcdefgh"},
        {"no new password", listId + " --old-password abcdefgh", "", 2, "", "usage", "abcdefgh"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const ToolRun r = RunTool(dir, "passwd " + c.args, c.stdinText);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.out.find(c.outHas), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
        EXPECT_EQ(Load(s, c.opensWith), 0);
    }
}

QNT_INSTANTIATE_DB_TEST(PasswdTest);
QNT_INSTANTIATE_DB_TEST(PasswdDeviceTest);

}  // namespace
