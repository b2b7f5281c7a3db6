// test_ca.h - the test certificate authority, made once per build folder by
// tests/scripts/make-test-ca.sh with the openssl command line.
//
// GetTestCa() runs the script on first use into ${QNT_BINARY_DIR}/test-ca
// (nothing is done when that folder is already complete) and gives access
// to its files. Names are the script's: root, inter, user-sign, user-enc,
// user-plain, user-fallback, user-many, user-revoked, serial-zero, ec-root,
// ec-user, ec384-root; the CRL is "inter.crl". A generation failure or a
// missing file is reported as a test failure (never a skip): the tests that
// use the authority cannot say anything without it.
#ifndef QNT_TESTS_SUPPORT_TEST_CA_H
#define QNT_TESTS_SUPPORT_TEST_CA_H

#include <string>
#include <utility>
#include <vector>

namespace qnt::test {

class TestCa {
  public:
    explicit TestCa(std::string dir, bool ok) : dir_(std::move(dir)), ok_(ok) {}

    // True when the authority was generated (or found complete).
    bool ok() const { return ok_; }
    // The folder holding every file.
    std::string Dir() const { return dir_; }
    // Path of |file| inside the folder ("user-sign.pem").
    std::string Path(const std::string &file) const;

    // Bytes of a file, with a test failure when it cannot be read.
    std::vector<unsigned char> File(const std::string &file) const;
    // NAME.der: the certificate (or "inter.crl" for the CRL) as DER.
    std::vector<unsigned char> Der(const std::string &name) const;
    // NAME.b64: one-line base64 of the DER.
    std::string B64(const std::string &name) const;
    // NAME.key.der: the private key as PKCS#8 DER.
    std::vector<unsigned char> KeyDer(const std::string &name) const;

  private:
    std::string dir_;
    bool ok_;
};

// GetTestCa returns the process's authority, generating it on first call.
// Every call while generation has failed adds a test failure.
const TestCa &GetTestCa();

// RunCommand runs |command| with /bin/sh and returns its standard output;
// |status| (when given) receives the exit status (-1 when it could not run).
std::string RunCommand(const std::string &command, int *status = nullptr);

// ShellQuote quotes |text| for /bin/sh as one word.
std::string ShellQuote(const std::string &text);

// ScratchDir is a fresh folder under the temporary directory, removed with
// everything in it by the destructor.
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    const std::string &path() const { return path_; }
    // Writes |bytes| to |name| in the folder and returns the file's path.
    std::string Write(const std::string &name, const std::vector<unsigned char> &bytes) const;
    std::string Write(const std::string &name, const std::string &text) const;
    // Reads |name| from the folder (empty when missing).
    std::vector<unsigned char> Read(const std::string &name) const;

  private:
    std::string path_;
};

// UseBuiltModules points QNT_MODULE_PATH at the build's module folder when
// it is not set already, so test and benchmark programs started by hand
// find the run-time modules as they do under ctest.
void UseBuiltModules();

// OpensslTimeTo14 turns a time as `openssl x509 -dates` prints it
// ("Dec 12 23:21:16 2026 GMT") into the 14-digit form of the certificate
// items ("20261212232116"); "?" and the input when it does not parse.
std::string OpensslTimeTo14(const std::string &openssl);

}  // namespace qnt::test

#endif
