// pkcs12_kinds_test.cpp - PKCS#12 import and export for every key kind,
// over the real engine, the real PKCS#12 module and the certificate
// database on SQLite and PostgreSQL.
//
// For each kind a key and a self-signed certificate are made with the
// openssl command line, and written to PKCS#12 by openssl in its modern
// and its legacy form. A kind whose key the store holds imports, loads,
// signs (the signature checked by openssl against the certificate) and
// exports again in both of our profiles, the files read back by openssl
// (whose key is the certificate's), NSS pk12util and GnuTLS certtool; it
// also imports into the self store and exports from there. The other
// kinds are refused with QNT_E_FORMAT and nothing stored.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qnt.h"
#include "qnt/pkcs12.h"
#include "support/db_fixture.h"
#include "support/key_fixture.h"
#include "support/test_ca.h"

namespace {

using qnt::test::RunCommand;
using qnt::test::ScratchDir;
using qnt::test::ShellQuote;

const char *const kPassword = qnt::test::kKeyPassword;

// Kind is one key kind and what the store makes of it.
struct Kind {
    const char *name;
    const char *keySpec;  // openssl req -newkey
    bool stored;          // imports; else refused with QNT_E_FORMAT
};

// Plain key (PKCS#8 DER as the module hands it over) and its stored text
// (protected: plain + 64, base64): RSA-3072's text passes the 2047
// characters of the key column, RSA-4096's plain key the 2048 bytes of the
// plain-key area; Ed25519 and P-521 are kinds the library does not use.
const Kind kKinds[] = {
    {"RSA-1024", "rsa:1024", true},
    {"RSA-2048", "rsa:2048", true},
    {"RSA-3072", "rsa:3072", false},
    {"RSA-4096", "rsa:4096", false},
    {"EC-P256", "ec -pkeyopt ec_paramgen_curve:P-256", true},
    {"EC-P384", "ec -pkeyopt ec_paramgen_curve:P-384", true},
    {"Ed25519", "ed25519", false},
    {"EC-P521", "ec -pkeyopt ec_paramgen_curve:P-521", false},
};

// Made is one kind's files.
struct Made {
    std::string cert;    // PEM certificate
    std::string pubkey;  // PEM public key of the certificate
    std::string modern;  // openssl pkcs12 -export
    std::string legacy;  // openssl pkcs12 -export -legacy
    std::string b64;     // one-line base64 of the certificate DER
};

// Files is every kind's files, made once for the program.
class Files {
  public:
    static Files &Get() {
        static Files files;
        return files;
    }
    const Made &Of(const std::string &kind) { return made_[kind]; }
    const std::string &dir() const { return dir_.path(); }

  private:
    Files() {
        for (const Kind &k : kKinds) made_[k.name] = Make(k);
    }
    Made Make(const Kind &k) {
        const std::string base = dir_.path() + "/" + k.name;
        Made m;
        m.cert = base + ".pem";
        m.pubkey = base + ".pub";
        m.modern = base + ".p12";
        m.legacy = base + "-legacy.p12";
        const std::string key = ShellQuote(base + ".key");
        const std::string cert = ShellQuote(m.cert);
        const std::string pass = " -passout pass:" + ShellQuote(kPassword);
        int status = -1;
        const std::string said = RunCommand(
            "OPENSSL_CONF=/dev/null openssl req -x509 -newkey " + std::string(k.keySpec) +
                " -nodes -keyout " + key + " -out " + cert + " -days 30 -subj '/CN=Kind " +
                k.name + "/emailAddress=kind@example.com' 2>&1" +
                " && openssl x509 -in " + cert + " -pubkey -noout > " + ShellQuote(m.pubkey) +
                " && openssl pkcs12 -export -in " + cert + " -inkey " + key + pass + " -out " +
                ShellQuote(m.modern) + " 2>&1 && openssl pkcs12 -export -legacy -in " + cert +
                " -inkey " + key + pass + " -out " + ShellQuote(m.legacy) + " 2>&1",
            &status);
        EXPECT_EQ(status, 0) << k.name << ": " << said;
        m.b64 = RunCommand("openssl x509 -outform DER -in " + cert + " | base64 -w0");
        return m;
    }

    ScratchDir dir_;
    std::map<std::string, Made> made_;
};

// SignatureVerifies signs with the loaded key (SHA-1, digest algorithm 5)
// and has openssl verify the signature with the certificate's public key.
bool SignatureVerifies(const ScratchDir &dir, const Made &made) {
    const unsigned char data[] = "signed after the import";
    unsigned char signature[QNT_SIGNATURE_MAX];
    unsigned int length = sizeof signature;
    if (QNT_SignData(data, sizeof data, 5, signature, &length) != 0) return false;
    const std::string dataFile =
        dir.Write("data.bin", std::vector<unsigned char>(data, data + sizeof data));
    const std::string sigFile =
        dir.Write("sig.bin", std::vector<unsigned char>(signature, signature + length));
    int status = -1;
    RunCommand("openssl dgst -sha1 -verify " + ShellQuote(made.pubkey) + " -signature " +
                   ShellQuote(sigFile) + " " + ShellQuote(dataFile) + " >/dev/null 2>&1",
               &status);
    return status == 0;
}

// OpensslKeyMatches opens |file| with openssl pkcs12 -info -nodes and
// tells whether its key's public half is the certificate's.
bool OpensslKeyMatches(const std::string &file, const Made &made) {
    const std::string in = " -in " + ShellQuote(file) + " -passin pass:" + ShellQuote(kPassword);
    int status = -1;
    RunCommand("openssl pkcs12 -info -nodes" + in + " >/dev/null 2>&1", &status);
    if (status != 0) return false;
    const std::string keyPub =
        RunCommand("openssl pkcs12 -nodes -nocerts" + in + " 2>/dev/null | openssl pkey -pubout");
    const std::string certPub = RunCommand("cat " + ShellQuote(made.pubkey));
    return !keyPub.empty() && keyPub == certPub;
}

// Pk12utilReads imports |file| into a fresh NSS database and tells whether
// certutil then lists one private key.
bool Pk12utilReads(const ScratchDir &dir, const std::string &file) {
    const std::string folder = dir.path() + "/nss";
    const std::string db = ShellQuote("sql:" + folder);
    int status = -1;
    RunCommand("rm -rf " + ShellQuote(folder) + " && mkdir " + ShellQuote(folder) +
                   " && certutil -N -d " + db + " --empty-password && pk12util -i " +
                   ShellQuote(file) + " -d " + db + " -W " + ShellQuote(kPassword) +
                   " -K '' >/dev/null 2>&1",
               &status);
    if (status != 0) return false;
    // certutil -K lists one key a line: "< 0> rsa  <id>  <nickname>".
    const std::string keys = RunCommand("certutil -K -d " + db + " 2>/dev/null | grep -c '^<'");
    return keys == "1\n";
}

// CerttoolReads tells whether certtool opens |file| and finds its key.
bool CerttoolReads(const std::string &file) {
    int status = -1;
    const std::string out =
        RunCommand("certtool --p12-info --inder --infile " + ShellQuote(file) + " --password " +
                       ShellQuote(kPassword) + " 2>&1",
                   &status);
    return status == 0 && out.find("PRIVATE KEY") != std::string::npos;
}

class Pkcs12Kinds : public qnt::test::KeyDbTest {
  protected:
    int Count(const char *table) {
        return db().QueryInt(std::string("select count(*) from ") + table);
    }
    // CertImport runs QNT_p12CertImport; the new CertID, or the result
    // as a negative number.
    int CertImport(const std::string &file) {
        unsigned int certId = 0;
        char name[QNT_NAME_SIZE], ids[QNT_CHAIN_IDS_SIZE], names[QNT_CHAIN_NAMES_SIZE];
        int count = 0;
        const int rc =
            QNT_p12CertImport(file.c_str(), kPassword, &certId, name, ids, names, &count);
        return rc == 0 ? static_cast<int>(certId) - 10000 : -rc;
    }
    // ExportsRead writes row |certId| in both profiles and has the three
    // readers open each file.
    void ExportsRead(int certId, const Made &made) {
        for (const char *profile : {"modern", "legacy"}) {
            SCOPED_TRACE(profile);
            setenv(QNT_PKCS12_PROFILE_ENV, profile, 1);
            const std::string out = dir_.path() + "/out.p12";
            ASSERT_EQ(QNT_p12CertExport(certId, out.c_str(), kPassword), 0);
            EXPECT_TRUE(OpensslKeyMatches(out, made));
            EXPECT_TRUE(Pk12utilReads(dir_, out));
            EXPECT_TRUE(CerttoolReads(out));
        }
        unsetenv(QNT_PKCS12_PROFILE_ENV);
    }

    ScratchDir dir_;
};

TEST_P(Pkcs12Kinds, EachKindImportsSignsAndExportsOrIsRefused) {
    for (const Kind &kind : kKinds) {
        SCOPED_TRACE(kind.name);
        const Made &made = Files::Get().Of(kind.name);
        for (const std::string &file : {made.modern, made.legacy}) {
            SCOPED_TRACE(file);
            const int certs = Count("CertTbl");
            const int keys = Count("SKTbl");
            const int certId = CertImport(file);
            if (!kind.stored) {
                EXPECT_EQ(-certId, static_cast<int>(QNT_E_FORMAT));
                EXPECT_EQ(QNT_p12Import(file.c_str(), kPassword), QNT_E_FORMAT);
                EXPECT_EQ(Count("CertTbl"), certs);
                EXPECT_EQ(Count("SKTbl"), keys);
                continue;
            }
            ASSERT_GT(certId, 0);
            EXPECT_EQ(Count("SKTbl"), keys + 1);
            std::string password = kPassword;
            ASSERT_EQ(QNT_LoadUserPrivateKey(std::to_string(certId).c_str(), &password[0]), 0);
            EXPECT_TRUE(SignatureVerifies(dir_, made));
            ExportsRead(certId, made);
            // The self store's path: imported, loaded by unique identifier
            // and exported with its key.
            ASSERT_EQ(QNT_p12Import(file.c_str(), kPassword), 0);
            const std::string uniqueId = db().QueryText(
                "select UniqueID from CertTbl where CertID=(select max(CertID) from CertTbl)");
            const std::string self = dir_.path() + "/self.p12";
            ASSERT_EQ(QNT_p12SelfExport(uniqueId.c_str(), self.c_str(), kPassword, 1), 0);
            EXPECT_TRUE(OpensslKeyMatches(self, made));
        }
    }
}

QNT_INSTANTIATE_DB_TEST(Pkcs12Kinds);

}  // namespace
