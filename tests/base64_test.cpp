// The PEM text codec and the armour codec: fixed cases, round trips against
// OpenSSL's encoder, exact armour layout, buffer bounds, the error log, and
// OpenSSL's command line reading an armoured certificate.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "asn1/base64.h"
#include "asn1/errlog.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Guard bytes placed after every output buffer. A changed guard shows a write past the allowed
// size.
constexpr unsigned char kGuard = 0xA5;
constexpr std::size_t kGuardSize = 16;

Bytes ToBytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Four characters for each started group of three bytes. For example, 4 bytes give 8 characters
// and 49 bytes give 68.
std::size_t PemSize(std::size_t n) { return 4 * ((n + 2) / 3); }
// Three bytes for each started group of four characters. For example, 5 characters give room for 6
// bytes. Decode buffers get exactly this much.
std::size_t DecodeRoom(std::size_t len) { return 3 * ((len + 3) / 4); }

// Output buffer of exactly |size| usable bytes followed by guard bytes that
// no call may touch.
struct Guarded {
    // Even the usable bytes start as kGuard. Only the bytes past |size| are checked.
    explicit Guarded(std::size_t size) : size(size), buf(size + kGuardSize, kGuard) {}
    bool GuardIntact() const {
        for (std::size_t i = size; i < buf.size(); ++i)
            if (buf[i] != kGuard) return false;
        return true;
    }
    char *chars() { return reinterpret_cast<char *>(buf.data()); }
    std::size_t size;
    Bytes buf;
};

std::string PemEncode(const Bytes &in) {
    Guarded out(PemSize(in.size()));
    // The odd starting value proves that the call itself set |len|.
    unsigned int len = 12345;
    EXPECT_EQ(pem_text_encode(out.chars(), &len, in.data(), in.size()), 0);
    EXPECT_EQ(len, PemSize(in.size()));
    EXPECT_TRUE(out.GuardIntact());  // also: no terminator is written
    return std::string(out.chars(), len);
}

// Decodes with an output buffer of exactly the documented size.
int PemDecode(const std::string &text, Bytes *out) {
    // The buffer is exactly DecodeRoom, so any byte written beyond it would hit a guard.
    Guarded buf(DecodeRoom(text.size()));
    // Preset so the failure branch can show that |count| was left alone.
    unsigned int count = 777;
    int rc = pem_text_decode(buf.buf.data(), &count, text.data(), text.size());
    EXPECT_TRUE(buf.GuardIntact());
    if (rc == 0) {
        out->assign(buf.buf.begin(), buf.buf.begin() + count);
    } else {
        EXPECT_EQ(count, 777u) << "count changed on failure";
    }
    return rc;
}

std::string ArmourEncode(const Bytes &in, const std::string &header,
                         const std::string &footer) {
    std::size_t body = PemSize(in.size());
    // Header and CR LF, body, a CR LF per started 64-character line, footer and CR LF, then the
    // terminator. For 48 bytes: 1+2+64+2+1+2+1 = 73, and the text itself is 72.
    std::size_t room = header.size() + 2 + body + 2 * ((body + 63) / 64) +
                       footer.size() + 2 + 1;
    Guarded out(room);
    unsigned int len = 0;
    EXPECT_EQ(base64_encode(in.data(), in.size(), out.chars(), &len,
                            header.c_str(), footer.c_str()), 0);
    EXPECT_TRUE(out.GuardIntact());
    // The terminator must fit inside |room|, right after the reported length.
    EXPECT_EQ(out.buf[len], 0) << "not zero-terminated at its length";
    return std::string(out.chars(), len);
}

int ArmourDecode(const std::string &text, Bytes *out) {
    Guarded buf(DecodeRoom(text.size()));
    unsigned int count = 777;
    int rc = base64_decode(text.data(), text.size(), buf.buf.data(), &count);
    EXPECT_TRUE(buf.GuardIntact());
    if (rc == 0) {
        out->assign(buf.buf.begin(), buf.buf.begin() + count);
    } else {
        EXPECT_EQ(count, 777u) << "count changed on failure";
    }
    return rc;
}

std::string OpenSslEncode(const Bytes &in) {
    // EVP_EncodeBlock writes a terminating NUL and returns the length without it. Hence the extra
    // byte here and the resize below.
    std::string out(PemSize(in.size()) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&out[0]),
                            in.data(), static_cast<int>(in.size()));
    out.resize(n);
    return out;
}

Bytes RandomBytes(std::mt19937 &rng, std::size_t n) {
    Bytes b(n);
    // Only the low byte of each generator value is used.
    for (auto &c : b) c = static_cast<unsigned char>(rng());
    return b;
}

std::string Log() {
    std::string all;
    // Concatenates every entry in order, so a test can compare the whole log as one string.
    for (int i = 0; i < qnt::ErrLogCount(); ++i) all += qnt::ErrLogEntry(i);
    return all;
}

// ---- PEM text codec

TEST(PemText, EncodesKnownTexts) {
    const struct { const char *in, *out; } kCases[] = {
        {"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"},
        {"abcd", "YWJjZA=="}, {"foobar", "Zm9vYmFy"},
        {"\xff\xfe\xfd\x00\x01", "//79AAE="},
    };
    for (const auto &c : kCases) {
        // The last input holds a NUL byte, so strlen would stop early. Its length is given as 5
        // instead.
        std::string in(c.in, c.in[0] == '\xff' ? 5 : std::strlen(c.in));
        EXPECT_EQ(PemEncode(ToBytes(in)), c.out) << c.out;
    }
}

TEST(PemText, EncodeOfNothingWritesNothing) {
    char out[4] = {'x', 'x', 'x', 'x'};
    unsigned int len = 99;
    // Zero input bytes: the length becomes 0 and the output is not touched.
    EXPECT_EQ(pem_text_encode(out, &len, reinterpret_cast<const unsigned char *>(""), 0), 0);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(std::string(out, 4), "xxxx");
    // With a zero length, null output and input pointers are accepted.
    EXPECT_EQ(pem_text_encode(nullptr, &len, nullptr, 0), 0);
}

TEST(PemText, DecodesValidTexts) {
    const struct { const char *in; const char *out; } kCases[] = {
        {"", ""}, {"YQ==", "a"}, {"YWI=", "ab"}, {"YWJj", "abc"},
        {"YWJjZA==", "abcd"}, {"Zm9vYmFy", "foobar"}, {"+/+/", "\xfb\xff\xbf"},
        {"YR==", "a"},  // unused bits before padding are not checked
    };
    for (const auto &c : kCases) {
        Bytes out;
        ASSERT_EQ(PemDecode(c.in, &out), 0) << c.in;
        EXPECT_EQ(out, ToBytes(c.out)) << c.in;
    }
}

TEST(PemText, IgnoresFourthCharacterAfterThirdPlacePadding) {
    // The fourth character is not looked at once the third is "=", as long
    // as it is an alphabet character or "=".
    Bytes out;
    // After a third-place "=", an alphabet character in the fourth place is accepted and ignored.
    ASSERT_EQ(PemDecode("YQ=A", &out), 0);
    EXPECT_EQ(out, Bytes({'a'}));
    // A line break is neither an alphabet character nor "=", so the group is refused.
    EXPECT_EQ(PemDecode("YQ=\n", &out), -1);
}

TEST(Armour, IgnoresTrailingRemainder) {
    // One to three characters after the last whole group are dropped.
    for (const char *in : {"YWJjZA", "YWJjZ", "-----B-----YWJjZGV-----E-----"}) {
        Bytes out;
        ASSERT_EQ(ArmourDecode(in, &out), 0) << in;
        EXPECT_EQ(out, Bytes({'a', 'b', 'c'})) << in;
    }
}

TEST(PemText, RejectsMalformedTexts) {
    const std::string kCases[] = {
        "YWJ",          // length not a multiple of 4
        "YWJjZ",        //
        "YW J",         // blank
        "YW\nj",        // line break
        "YWJj\r\nYQ==",  // line break between groups
        "Y=Jj",         // "=" in the second position
        "=WJj", "====", "Y===",
        "YQ==YWJj",     // padding before the last group
        "YWI=YWJj",
        "YW-j", "YW_j", "YWJ\x80", std::string("YW\0j", 4),
    };
    // The strict decoder refuses every case with -1. The armour decoder skips blanks, breaks and
    // stray characters instead.
    for (const auto &c : kCases) {
        Bytes out;
        EXPECT_EQ(PemDecode(c, &out), -1) << c;
    }
}

TEST(PemText, NullPointersFail) {
    unsigned char bytes[8];
    char text[8];
    unsigned int len = 0;
    const unsigned char *in = reinterpret_cast<const unsigned char *>("abc");
    // Any null pointer with a non-zero length is refused with -1.
    EXPECT_EQ(pem_text_encode(text, nullptr, in, 3), -1);
    EXPECT_EQ(pem_text_encode(nullptr, &len, in, 3), -1);
    EXPECT_EQ(pem_text_encode(text, &len, nullptr, 3), -1);
    EXPECT_EQ(pem_text_decode(bytes, nullptr, "YWJj", 4), -1);
    EXPECT_EQ(pem_text_decode(nullptr, &len, "YWJj", 4), -1);
    EXPECT_EQ(pem_text_decode(bytes, &len, nullptr, 4), -1);
    // Decoding nothing with null pointers succeeds and reports 0 bytes.
    EXPECT_EQ(pem_text_decode(nullptr, &len, nullptr, 0), 0);
    EXPECT_EQ(len, 0u);
}

TEST(PemText, EncodingLongerThan32BitsIsRefusedUntouched) {
    // The count is checked before any byte is read or written.
    char text[4] = {'x', 'x', 'x', 'x'};
    unsigned int len = 7;
    unsigned char in[1] = {0};
    // 3221225470 bytes would need 4 * 1073741824 = 2^32 characters, one past a 32-bit count. The
    // 1-byte input is never read.
    EXPECT_EQ(pem_text_encode(text, &len, in, 3221225470u), -1);
    EXPECT_EQ(pem_text_encode(text, &len, in, 0xFFFFFFFFu), -1);
    EXPECT_EQ(len, 7u);
    EXPECT_EQ(std::string(text, 4), "xxxx");
}

TEST(PemText, RandomRoundTripsMatchOpenSsl) {
    // A fixed seed keeps the runs reproducible. Sizes 0 to 300 cover every remainder modulo 3 and
    // texts of many lines.
    std::mt19937 rng(12345);
    for (std::size_t n = 0; n <= 300; ++n) {
        Bytes in = RandomBytes(rng, n);
        std::string text = PemEncode(in);
        // The text must equal OpenSSL's byte for byte, padding included.
        ASSERT_EQ(text, OpenSslEncode(in)) << "n=" << n;
        Bytes back;
        ASSERT_EQ(PemDecode(text, &back), 0) << "n=" << n;
        ASSERT_EQ(back, in) << "n=" << n;
    }
}

TEST(PemText, BadCharacterInAnyGroupIsFound) {
    std::mt19937 rng(7);
    // 90 bytes give 120 characters in 30 groups.
    std::string text = PemEncode(RandomBytes(rng, 90));  // 120 characters
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::string bad = text;
        // "*" is outside the alphabet. It is tried in every position, including the padded end of
        // the last group.
        bad[i] = '*';
        Bytes out;
        EXPECT_EQ(PemDecode(bad, &out), -1) << "position " << i;
    }
}

// ---- armour codec

TEST(Armour, LineLayoutIsExact) {
    std::mt19937 rng(99);
    // 48 bytes fill exactly one 64-character line. 49 bytes spill 4 characters onto a second line.
    Bytes b48 = RandomBytes(rng, 48), b49 = RandomBytes(rng, 49);
    std::string p48 = PemEncode(b48), p49 = PemEncode(b49);

    EXPECT_EQ(ArmourEncode(b48, "H", "F"), "H\r\n" + p48 + "\r\nF\r\n");
    // 1 + 2 + 64 + 2 + 1 + 2 = 72.
    EXPECT_EQ(ArmourEncode(b48, "H", "F").size(), 72u);
    EXPECT_EQ(ArmourEncode(b49, "H", "F"),
              "H\r\n" + p49.substr(0, 64) + "\r\n" + p49.substr(64) + "\r\nF\r\n");
    EXPECT_EQ(p49.size() - 64, 4u);
    // An empty header, footer and body give no lines at all, not even CR LF.
    EXPECT_EQ(ArmourEncode({}, "", ""), "");
    EXPECT_EQ(ArmourEncode({}, "H", "F"), "H\r\nF\r\n");
    // An empty header or footer adds no line. Only the body line and its CR LF remain.
    EXPECT_EQ(ArmourEncode(ToBytes("a"), "", ""), "YQ==\r\n");
}

TEST(Armour, RandomRoundTripsKeepLinesAndMatchPemText) {
    std::mt19937 rng(4242);
    const std::string header = "-----BEGIN DATA-----", footer = "-----END DATA-----";
    for (std::size_t n = 0; n <= 300; ++n) {
        Bytes in = RandomBytes(rng, n);
        std::string pem = PemEncode(in);
        std::string text = ArmourEncode(in, header, footer);

        // Every line ends in CR LF; body lines are 64 characters but the last.
        std::vector<std::string> lines;
        std::size_t pos = 0;
        while (pos < text.size()) {
            std::size_t eol = text.find("\r\n", pos);
            ASSERT_NE(eol, std::string::npos) << "line without CR LF, n=" << n;
            lines.push_back(text.substr(pos, eol - pos));
            pos = eol + 2;
        }
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines.front(), header);
        EXPECT_EQ(lines.back(), footer);
        std::string body;
        for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
            // Only body lines before the last one must be full. The last may be shorter but never
            // empty.
            if (i + 2 < lines.size()) {
                EXPECT_EQ(lines[i].size(), 64u) << "n=" << n;
            }
            EXPECT_LE(lines[i].size(), 64u);
            EXPECT_FALSE(lines[i].empty());
            body += lines[i];
        }
        ASSERT_EQ(body, pem) << "n=" << n;

        Bytes back, fromPem;
        ASSERT_EQ(ArmourDecode(text, &back), 0) << "n=" << n;
        ASSERT_EQ(PemDecode(pem, &fromPem), 0);
        // The armour decoder and the strict decoder must agree on the same data.
        EXPECT_EQ(back, fromPem) << "n=" << n;
        EXPECT_EQ(back, in) << "n=" << n;
    }
}

TEST(Armour, DecodesBareAndArmouredTexts) {
    const struct { const char *name; std::string in; std::string out; } kCases[] = {
        {"bare", "YWJj", "abc"},
        {"bare with blanks and breaks", " YW\r\nJj ZA\t=\n=\r\n", "abcd"},
        {"empty", "", ""},
        {"armoured", "-----BEGIN X-----\r\nYWJj\r\nZA==\r\n-----END X-----\r\n", "abcd"},
        {"label not examined", "-----\x01\x02-----Zm9v-----", "foo"},
        {"stops after padded group", "YQ==YWJj", "a"},
        {"other characters skipped", "Y*W.J?j", "abc"},
    };
    for (const auto &c : kCases) {
        Bytes out;
        ASSERT_EQ(ArmourDecode(c.in, &out), 0) << c.name;
        EXPECT_EQ(out, ToBytes(c.out)) << c.name;
        // A successful decode leaves the log empty.
        EXPECT_EQ(qnt::ErrLogCount(), 0) << c.name;
    }
}

TEST(Armour, FailuresAreLogged) {
    // The first three inputs lack a second "-----" and the next two lack a third. The rest break
    // the padding. "YW=j" is refused here, although the strict decoder ignores a fourth character
    // after a third-place "=".
    const struct { std::string in; const char *log; } kCases[] = {
        {"-----BEGIN CERTIFICATE", "func_no = 155 err_no = 2 err_msg = not find second ----- \n"},
        {"-----", "func_no = 155 err_no = 2 err_msg = not find second ----- \n"},
        {"---", "func_no = 155 err_no = 2 err_msg = not find second ----- \n"},
        {"-----BEGIN X-----\r\nYWJj\r\n", "func_no = 155 err_no = 3 err_msg = not find three ----- \n"},
        {"-----BEGIN X---", "func_no = 155 err_no = 3 err_msg = not find three ----- \n"},
        {"=AAA", "func_no = 155 err_no = 4 err_msg = padding error\n"},
        {"A===", "func_no = 155 err_no = 4 err_msg = padding error\n"},
        {"====", "func_no = 155 err_no = 4 err_msg = padding error\n"},
        {"YWJjA=BC", "func_no = 155 err_no = 4 err_msg = padding error\n"},
        {"YW=j", "func_no = 155 err_no = 4 err_msg = padding error\n"},
    };
    for (const auto &c : kCases) {
        // The entry is written first, so a log equal to one expected entry shows the old one was
        // dropped.
        qnt::ErrLogWrite(1, 1, "stale entry");  // the call resets the log
        Bytes out;
        // The armour codec fails with 1, where the strict codec fails with -1.
        EXPECT_EQ(ArmourDecode(c.in, &out), 1) << c.in;
        EXPECT_EQ(Log(), c.log) << c.in;
    }
}

TEST(Armour, NullPointersFail) {
    char text[64];
    unsigned char bytes[8];
    unsigned int len = 0;
    const unsigned char *in = reinterpret_cast<const unsigned char *>("abc");
    EXPECT_EQ(base64_encode(in, 3, nullptr, &len, "", ""), 1);
    EXPECT_EQ(base64_encode(in, 3, text, nullptr, "", ""), 1);
    EXPECT_EQ(base64_encode(in, 3, text, &len, nullptr, ""), 1);
    EXPECT_EQ(base64_encode(in, 3, text, &len, "", nullptr), 1);
    EXPECT_EQ(base64_encode(nullptr, 3, text, &len, "", ""), 1);
    // Five failing calls leave one entry, because each call starts a new log.
    EXPECT_EQ(Log(), "func_no = 154 err_no = 1 err_msg = base64_encode\n");
    EXPECT_EQ(base64_decode("YWJj", 4, nullptr, &len), 1);
    EXPECT_EQ(base64_decode("YWJj", 4, bytes, nullptr), 1);
    EXPECT_EQ(base64_decode(nullptr, 4, bytes, &len), 1);
    EXPECT_EQ(Log(), "func_no = 155 err_no = 1 err_msg = base64_decode\n");
    // Decoding nothing with null pointers succeeds and reports 0 bytes.
    EXPECT_EQ(base64_decode(nullptr, 0, nullptr, &len), 0);
    EXPECT_EQ(len, 0u);
}

TEST(Armour, OversizedOutputIsRefused) {
    char text[8] = "xxxxxxx";
    unsigned int len = 5;
    unsigned char in[1] = {0};
    // 0xFFFFFFFF input bytes would need an output longer than a 32-bit count can hold. The call is
    // refused before the 1-byte input is read, and the length and text stay untouched.
    EXPECT_EQ(base64_encode(in, 0xFFFFFFFFu, text, &len, "", ""), 1);
    EXPECT_EQ(len, 5u);
    EXPECT_STREQ(text, "xxxxxxx");
}

// ---- OpenSSL as the peer

struct X509Free { void operator()(X509 *x) const { X509_free(x); } };
using X509Ptr = std::unique_ptr<X509, X509Free>;
struct FileClose { void operator()(FILE *f) const { std::fclose(f); } };
using FilePtr = std::unique_ptr<FILE, FileClose>;

// Some certificate from the system store, with its PEM file's text.
X509Ptr SystemCertificate(std::string *pemText) {
    // The search goes through the system store. A test that finds no readable certificate is
    // skipped, not failed.
    const char *dir = "/etc/ssl/certs";
    std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir), closedir);
    if (!d) return nullptr;
    while (dirent *e = readdir(d.get())) {
        std::string name = e->d_name;
        // The size test guarantees at least one character before ".pem".
        if (name.size() < 5 || name.compare(name.size() - 4, 4, ".pem") != 0) continue;
        std::string path = std::string(dir) + "/" + name;
        FilePtr f(std::fopen(path.c_str(), "rb"));
        if (!f) continue;
        // A file that OpenSSL cannot read as a certificate is skipped.
        X509Ptr cert(PEM_read_X509(f.get(), nullptr, nullptr, nullptr));
        if (!cert) continue;
        std::ifstream in(path, std::ios::binary);
        // The whole file text is read again, so the armour decoder sees exactly the text OpenSSL
        // parsed.
        pemText->assign(std::istreambuf_iterator<char>(in), {});
        return cert;
    }
    return nullptr;
}

Bytes Der(X509 *cert) {
    unsigned char *p = nullptr;
    int n = i2d_X509(cert, &p);
    // A negative length from i2d_X509 gives an empty vector.
    Bytes der(p, p + (n > 0 ? n : 0));
    OPENSSL_free(p);
    return der;
}

std::string Sha1Fingerprint(X509 *cert) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    X509_digest(cert, EVP_sha1(), md, &n);
    std::string out;
    char hex[4];
    for (unsigned int i = 0; i < n; ++i) {
        // Colon-separated uppercase hex, the layout the openssl command prints. Each piece fits in
        // four characters including the NUL.
        std::snprintf(hex, sizeof hex, i ? ":%02X" : "%02X", md[i]);
        out += hex;
    }
    return out;
}

std::string RunCommand(const std::string &cmd) {
    // Reads the command's output up to its end, line by line. The caller folds stderr in with
    // 2>&1.
    std::unique_ptr<FILE, int (*)(FILE *)> p(popen(cmd.c_str(), "r"), pclose);
    if (!p) return {};
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p.get())) out += buf;
    return out;
}

TEST(ArmourPeer, OpenSslReadsArmouredCertificate) {
    // std::system returns non-zero when the openssl command cannot be found.
    if (std::system("command -v openssl >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "openssl command not installed";
    std::string pem;
    X509Ptr cert = SystemCertificate(&pem);
    if (!cert) GTEST_SKIP() << "no certificate in /etc/ssl/certs";

    // The DER is armoured again under the standard certificate labels, so openssl can parse the
    // file.
    std::string text = ArmourEncode(Der(cert.get()), "-----BEGIN CERTIFICATE-----",
                                    "-----END CERTIFICATE-----");
    char path[] = "/tmp/qnt_b64_XXXXXX";
    // mkstemp replaces the X's and creates the file.
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    std::string out = RunCommand(std::string("openssl x509 -in ") + path +
                          " -noout -fingerprint -sha1 2>&1");
    // The file is removed before the checks, so a failed assertion does not leave it behind.
    unlink(path);
    // The label's case differs between OpenSSL versions; the digest does not.
    std::size_t eq = out.find("Fingerprint=");
    ASSERT_NE(eq, std::string::npos) << out;
    // The digest OpenSSL computes from the armoured file must equal the digest of the certificate
    // it came from.
    EXPECT_EQ(out.substr(eq), "Fingerprint=" + Sha1Fingerprint(cert.get()) + "\n");
}

TEST(ArmourPeer, DecodesOpenSslPemFile) {
    std::string pem;
    X509Ptr cert = SystemCertificate(&pem);
    if (!cert) GTEST_SKIP() << "no certificate in /etc/ssl/certs";
    Bytes der;
    // The text of OpenSSL's own file must decode to the same DER.
    ASSERT_EQ(ArmourDecode(pem, &der), 0);
    EXPECT_EQ(der, Der(cert.get()));
}

}  // namespace
