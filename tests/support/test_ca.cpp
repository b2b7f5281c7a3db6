// test_ca.cpp - runs the test authority script once per process and reads
// its files.
#include "support/test_ca.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

namespace qnt::test {

// Wraps the text in single quotes and replaces each single quote with '\'' (close the quote,
// escaped quote, reopen): it's becomes 'it'\''s'.
std::string ShellQuote(const std::string &text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string RunCommand(const std::string &command, int *status) {
    std::string out;
    // popen captures only standard output, so callers that want errors append 2>&1 to the command.
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        if (status != nullptr) *status = -1;
        return out;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    int raw = pclose(pipe);
    // Gives the exit code only after a normal exit; a program killed by a signal, or a failed
    // pclose, gives -1.
    if (status != nullptr) *status = (raw != -1 && WIFEXITED(raw)) ? WEXITSTATUS(raw) : -1;
    return out;
}

ScratchDir::ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qnt-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer itself, which is why pattern ends up holding the
    // real folder name.
    if (mkdtemp(pattern.data()) == nullptr) {
        // On failure path_ stays empty, which makes the destructor do nothing.
        ADD_FAILURE() << "cannot make a scratch folder";
        return;
    }
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    // The error_code overload keeps remove_all from throwing inside the destructor.
    std::filesystem::remove_all(path_, ignored);
}

std::string ScratchDir::Write(const std::string &name,
                              const std::vector<unsigned char> &bytes) const {
    std::string file = path_ + "/" + name;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // A failed write is reported to gtest, but the path is still returned.
    if (!out) ADD_FAILURE() << "cannot write " << file;
    return file;
}

std::string ScratchDir::Write(const std::string &name, const std::string &text) const {
    return Write(name, std::vector<unsigned char>(text.begin(), text.end()));
}

std::vector<unsigned char> ScratchDir::Read(const std::string &name) const {
    std::ifstream in(path_ + "/" + name, std::ios::binary);
    // A file that cannot be opened gives equal iterators and so an empty vector, with no test
    // failure.
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in),
                                      std::istreambuf_iterator<char>());
}

void UseBuiltModules() {
    const char *set = getenv("QNT_MODULE_PATH");
    // An empty value counts as unset; any other value already present is kept.
    if (set == nullptr || *set == '\0')
        setenv("QNT_MODULE_PATH", QNT_BINARY_DIR "/lib/qnt", 1);
}

std::string TestCa::Path(const std::string &file) const { return dir_ + "/" + file; }

std::vector<unsigned char> TestCa::File(const std::string &file) const {
    std::ifstream in(Path(file), std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "test authority file missing: " << Path(file);
        return {};
    }
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in),
                                      std::istreambuf_iterator<char>());
}

std::vector<unsigned char> TestCa::Der(const std::string &name) const {
    return File(name + ".der");
}

std::string TestCa::B64(const std::string &name) const {
    std::vector<unsigned char> bytes = File(name + ".b64");
    return std::string(bytes.begin(), bytes.end());
}

std::vector<unsigned char> TestCa::KeyDer(const std::string &name) const {
    return File(name + ".key.der");
}

namespace {

std::unique_ptr<TestCa> MakeTestCa() {
    std::string dir = std::string(QNT_BINARY_DIR) + "/test-ca";
    std::string script = std::string(QNT_SOURCE_DIR) + "/tests/scripts/make-test-ca.sh";
    int status = -1;
    std::string output =
        RunCommand("bash " + ShellQuote(script) + " " + ShellQuote(dir) + " 2>&1", &status);
    bool ok = status == 0;
    if (!ok)
        fprintf(stderr, "make-test-ca.sh failed (status %d):\n%s\n", status, output.c_str());
    // The authority is built even after a failure, with ok false, so that callers always get an
    // object.
    return std::make_unique<TestCa>(dir, ok);
}

}  // namespace

const TestCa &GetTestCa() {
    // A function-local static, so the script runs at most once per process, on the first call.
    static const std::unique_ptr<TestCa> ca = MakeTestCa();
    // Checked on every call, so each test that uses a failed authority fails on its own.
    if (!ca->ok()) ADD_FAILURE() << "the test certificate authority could not be generated";
    return *ca;
}

std::string OpensslTimeTo14(const std::string &openssl) {
    static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char mon[4] = {};
    int day = 0, h = 0, m = 0, s = 0, year = 0;
    // Exactly six fields must parse; the trailing "GMT" is not read.
    if (std::sscanf(openssl.c_str(), "%3s %d %d:%d:%d %d", mon, &day, &h, &m, &s, &year) != 6)
        return "?" + openssl;
    int month = 0;
    for (int i = 0; i < 12; ++i)
        if (std::string(mon) == kMonths[i]) month = i + 1;
    char out[32];
    std::snprintf(out, sizeof out, "%04d%02d%02d%02d%02d%02d", year, month, day, h, m, s);
    return out;
}

}  // namespace qnt::test
