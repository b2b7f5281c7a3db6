// cmd_store.cpp - `qnt list` and `qnt show`: the user certificate store.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "qnt.h"

namespace cli {
namespace {

// Deleter that lets X509Ptr release a certificate with X509_free when it goes out of scope.
struct X509Free {
    void operator()(X509 *x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// DecodePem turns the library's one-line PEM text into a certificate.
X509Ptr DecodePem(const std::string &pem) {
    // The library's PEM text is one base64 line without header or line breaks, so its length must
    // be a multiple of four; empty or ragged text is rejected before decoding.
    if (pem.empty() || pem.size() % 4 != 0) return nullptr;
    // Every four characters decode to at most three bytes, so 1600 characters need a 1200-byte
    // buffer.
    std::vector<unsigned char> der(pem.size() / 4 * 3);
    int n = EVP_DecodeBlock(der.data(), reinterpret_cast<const unsigned char *>(pem.data()),
                            static_cast<int>(pem.size()));
    if (n < 0) return nullptr;
    // EVP_DecodeBlock counts the padding as output bytes, so one byte comes off for each trailing
    // '=': eight characters ending in "==" report 6 bytes but hold 4.
    if (pem.size() >= 1 && pem[pem.size() - 1] == '=') --n;
    if (pem.size() >= 2 && pem[pem.size() - 2] == '=') --n;
    const unsigned char *p = der.data();
    // d2i_X509 parses the DER bytes; when they are not a certificate it gives null and the X509Ptr
    // stays empty.
    return X509Ptr(d2i_X509(nullptr, &p, n));
}

// NameText prints a name on one line into a memory BIO; clearing ASN1_STRFLGS_ESC_MSB leaves bytes
// with the high bit set unescaped, so UTF-8 names stay readable. The printed bytes belong to the
// BIO and are copied out before it is freed.
std::string NameText(const X509_NAME *name) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
    char *data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

std::string TimeText(const ASN1_TIME *t) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    ASN1_TIME_print(bio.get(), t);
    char *data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

// ok stays false, and every field empty, when the PEM text does not decode.
struct Details {
    std::string subject, issuer, serial, notBefore, notAfter;
    bool ok = false;
};

Details Describe(const std::string &pem) {
    Details d;
    X509Ptr x = DecodePem(pem);
    if (!x) return d;
    d.subject = NameText(X509_get_subject_name(x.get()));
    d.issuer = NameText(X509_get_issuer_name(x.get()));
    // The serial goes through a BIGNUM to become uppercase hex; if that conversion fails the
    // serial stays empty while ok still becomes true.
    BIGNUM *bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr);
    if (bn) {
        char *hex = BN_bn2hex(bn);
        d.serial = hex ? hex : "";
        OPENSSL_free(hex);
        BN_free(bn);
    }
    d.notBefore = TimeText(X509_get0_notBefore(x.get()));
    d.notAfter = TimeText(X509_get0_notAfter(x.get()));
    d.ok = true;
    return d;
}

// Row is one entry of the user certificate list; chainIds and chainNames line up by position, one
// per issuer recorded.
struct Row {
    int id = 0;
    std::string userName, viaName, uniqueId, status, pem;
    std::vector<std::string> chainIds, chainNames;
};

// ReadRows calls QNT_GetUserCertificateLists on one open handle, each call giving the next row,
// until one returns nonzero; QNT_E_END_OF_LIST is the normal end and gives 0, any other code is
// returned with the rows read so far kept.
int ReadRows(std::vector<Row> *rows) {
    DbHandle h{};
    int rc = QNT_InitialDataBase(&h);
    if (rc != 0) {
        QNT_CloseDataBase(&h);
        return rc;
    }
    for (;;) {
        Row r;
        // Zeroed buffers keep each field a terminated string even if the library writes nothing
        // into it.
        char user[QNT_NAME_SIZE] = {}, via[QNT_NAME_SIZE] = {}, uid[QNT_UNIQUE_ID_SIZE] = {},
             status[QNT_STATUS_SIZE] = {}, chainIds[QNT_CHAIN_IDS_SIZE] = {},
             chainNames[QNT_CHAIN_NAMES_SIZE] = {};
        std::vector<char> pem(QNT_CERT_PEM_SIZE, '\0');
        int count = 0;
        rc = QNT_GetUserCertificateLists(&h, &r.id, user, via, uid, status, pem.data(), chainIds,
                                         chainNames, &count);
        if (rc != 0) break;
        r.userName = user;
        r.viaName = via;
        r.uniqueId = uid;
        r.status = status;
        r.pem = pem.data();
        std::string ids = chainIds;
        // "0" marks a certificate without a recorded issuer; both chain vectors stay empty, which
        // the printers show as no issuer.
        if (ids == "0") {
            // No issuer recorded.
        } else {
            // The identifiers arrive run together in pieces of eight characters: 16 characters
            // give two identifiers, and a tail shorter than eight, as in 20 characters, is
            // dropped.
            for (std::size_t i = 0; i + 8 <= ids.size(); i += 8) r.chainIds.push_back(ids.substr(i, 8));
            // Names sit in fixed slots of QNT_CHAIN_NAME_SLOT bytes, each read up to its first
            // NUL; the library's count is capped at QNT_CHAIN_MAX.
            for (int i = 0; i < count && i < QNT_CHAIN_MAX; ++i)
                r.chainNames.emplace_back(chainNames + i * QNT_CHAIN_NAME_SLOT);
        }
        rows->push_back(std::move(r));
    }
    QNT_CloseDataBase(&h);
    return rc == QNT_E_END_OF_LIST ? 0 : rc;
}

}  // namespace

// CertSummary gives one line of subject, issuer and validity for a stored PEM text, or a fixed
// message when it does not decode.
std::string CertSummary(const std::string &pem) {
    Details d = Describe(pem);
    if (!d.ok) return "(certificate text could not be decoded)";
    return "subject " + d.subject + "; issuer " + d.issuer + "; valid " + d.notBefore + " to " + d.notAfter;
}

// PrintUserCertificates reads every row before printing, so a database failure prints only the
// error; a chain identifier without a name shows as an empty string in JSON and as "(missing)" in
// text.
int PrintUserCertificates(bool json, bool withDetails) {
    std::vector<Row> rows;
    int rc = ReadRows(&rows);
    if (rc != 0) return Fail("cannot list user certificates", rc);
    if (json) {
        std::printf("[");
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const Row &r = rows[i];
            std::printf("%s\n {\"id\":%d,\"userName\":%s,\"viaName\":%s,\"uniqueId\":%s,\"status\":%s,\"chain\":[",
                        i ? "," : "", r.id, JsonString(r.userName).c_str(), JsonString(r.viaName).c_str(),
                        JsonString(r.uniqueId).c_str(), JsonString(r.status).c_str());
            for (std::size_t j = 0; j < r.chainIds.size(); ++j)
                std::printf("%s{\"id\":%s,\"name\":%s}", j ? "," : "", JsonString(r.chainIds[j]).c_str(),
                            JsonString(j < r.chainNames.size() ? r.chainNames[j] : "").c_str());
            std::printf("]}");
        }
        // An empty list prints as [] on one line; otherwise the closing bracket gets a line of its
        // own.
        std::printf("%s]\n", rows.empty() ? "" : "\n");
        return 0;
    }
    if (rows.empty()) {
        std::printf("No user certificates in the store.\n");
        return 0;
    }
    for (const Row &r : rows) {
        std::printf("%d  %s", r.id, r.userName.c_str());
        if (!r.viaName.empty()) std::printf("  (%s)", r.viaName.c_str());
        std::printf("\n    unique id %s, status %s\n", r.uniqueId.empty() ? "-" : r.uniqueId.c_str(),
                    r.status.empty() ? "-" : r.status.c_str());
        if (withDetails) std::printf("    %s\n", CertSummary(r.pem).c_str());
        if (r.chainIds.empty()) {
            std::printf("    chain: no issuer recorded\n");
        } else {
            std::printf("    chain:");
            for (std::size_t j = 0; j < r.chainIds.size(); ++j)
                std::printf("%s %s %s", j ? " ->" : "", r.chainIds[j].c_str(),
                            j < r.chainNames.size() ? ("\"" + r.chainNames[j] + "\"").c_str() : "(missing)");
            std::printf("\n");
        }
    }
    return 0;
}

int CmdList(Args &args) {
    std::string home, bad;
    args.Option("--home", &home);
    bool json = args.Flag("--json");
    if (args.HasUnknownOption(&bad) || !args.Positional().empty()) {
        std::fprintf(stderr, "usage: qnt list [--home DIR] [--json]\n");
        return 2;
    }
    ApplyHome(ResolveHome(home));
    return PrintUserCertificates(json, true);
}

int CmdShow(Args &args) {
    std::string home, bad;
    args.Option("--home", &home);
    bool json = args.Flag("--json");
    bool chain = args.Flag("--chain");
    auto pos = args.Positional();
    if (args.HasUnknownOption(&bad) || pos.size() != 1) {
        std::fprintf(stderr, "usage: qnt show ID [--chain] [--home DIR] [--json]\n");
        return 2;
    }
    char *end = nullptr;
    errno = 0;
    // Base 10 only; the check below rejects empty text, trailing characters, overflow reported
    // through errno, negatives and values above 0x7FFFFFFF.
    long id = std::strtol(pos[0].c_str(), &end, 10);
    if (end == pos[0].c_str() || *end || errno || id < 0 || id > 0x7FFFFFFF) {
        std::fprintf(stderr, "qnt: '%s' is not an identifier\n", pos[0].c_str());
        return 2;
    }
    // `qnt list` prints CertID + 10000; chain rows are shown with their own ID.
    if (!chain && id > 10000) id -= 10000;
    ApplyHome(ResolveHome(home));
    const std::string idText = std::to_string(id);
    char user[20] = {}, via[64] = {}, uid[32] = {}, status[12] = {};
    std::vector<char> pem(QNT_CERT_PEM_SIZE, '\0');
    // The second argument selects the issuer chain table (1, shown as CertPTb) or the user
    // certificate table (0, CertTbl); a failure names the identifier as typed, not as adjusted.
    int rc = QNT_GetUserCertificate(idText.c_str(), chain ? 1 : 0, user, via, uid, status, pem.data());
    if (rc != 0) return Fail("certificate " + pos[0], rc);
    Details d = Describe(pem.data());
    if (json) {
        std::printf("{\"id\":%ld,\"table\":\"%s\",\"userName\":%s,\"viaName\":%s,\"uniqueId\":%s,\"status\":%s,"
                    "\"subject\":%s,\"issuer\":%s,\"serial\":%s,\"notBefore\":%s,\"notAfter\":%s,\"pem\":%s}\n",
                    id, chain ? "CertPTb" : "CertTbl", JsonString(user).c_str(), JsonString(via).c_str(),
                    JsonString(uid).c_str(), JsonString(status).c_str(), JsonString(d.subject).c_str(),
                    JsonString(d.issuer).c_str(), JsonString(d.serial).c_str(), JsonString(d.notBefore).c_str(),
                    JsonString(d.notAfter).c_str(), JsonString(pem.data()).c_str());
        return 0;
    }
    std::printf("%s row %ld\n  name       %s\n", chain ? "Issuer chain" : "Certificate", id, user);
    if (!chain) std::printf("  via name   %s\n", via);
    // A chain row shows its third field as a serial number and has no via name.
    std::printf("  %-10s %s\n  status     %s\n", chain ? "serial no" : "unique id", uid, status);
    if (d.ok) {
        std::printf("  subject    %s\n  issuer     %s\n  serial     %s\n  valid      %s to %s\n",
                    d.subject.c_str(), d.issuer.c_str(), d.serial.c_str(), d.notBefore.c_str(),
                    d.notAfter.c_str());
    } else {
        std::printf("  (the PEM text does not decode as a certificate)\n");
    }
    std::printf("  PEM        %zu characters\n", std::string(pem.data()).size());
    return 0;
}

}  // namespace cli
