// store_cmd.cpp - the root, self and else stores from the command line:
// `qnt roots|selfs|elses` list a store with its count, `qnt add-root` and
// `qnt add-else` add a certificate from a PEM or DER file, and
// `qnt delete-root|delete-else|delete-self` remove certificates by their
// unique identifier. Everything goes through the library's exports.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "input.h"
#include "qnt.h"

namespace cli {
namespace {

using ListFn = int (*)(DbHandle *, char *, char *, char *, char *, char *);
using LookupFn = int (*)(const char *, char *, char *, char *, char *);

// Store describes one of the three stores and the buffer sizes its
// exports write to.
struct Store {
    // Lists, adds and deletes certificates in the root, self and else stores. Each store is
    // described by a Store record of library function pointers and buffer sizes, so one set of
    // routines serves all three. ReadStore walks a store from its init call, through repeated list
    // calls, to its close call; PrintStore and FindUniqueId both build on it. Adding parses a PEM
    // or DER file, re-encodes it as one line of base64, starts the engine, adds it, and then
    // rereads the store to learn the new row's identifier. Deleting looks the identifier up before
    // removing it.
    const char *kind;  // "root", "self", "else"
    int (*init)(DbHandle *);
    ListFn next;
    int (*close)(DbHandle *);
    std::size_t uniqueId, userName, email, status;  // enumeration buffers
    int (*count)();
    LookupFn lookup;
    // Lookup buffer sizes, used only by DeleteCertificate. For self they are smaller than its
    // enumeration sizes.
    std::size_t lookupUserName, lookupEmail, lookupStatus;
    int (*remove)(const char *);
};

// Field order follows Store: kind, init, list, close, four enumeration sizes, count, lookup, three
// lookup sizes and remove.
const Store kRoot = {"root", QNT_InitialRootDataBase, QNT_GetRootCertificateLists,
                     QNT_CloseRootDataBase, 20, 20, 50, 5, QNT_GetRootTotalNumber,
                     QNT_GetRootCertificate, 20, 50, 5, QNT_DeleteRootCertificate};
const Store kSelf = {"self", QNT_InitialSelfDataBase, QNT_GetSelfCertificateLists,
                     QNT_CloseSelfDataBase, 64, 64, 80, 8, QNT_GetSelfTotalNumber,
                     QNT_GetSelfCertificate, 20, 50, 5, QNT_DeleteSelfCertificate};
const Store kElse = {"else", QNT_InitialElseDataBase, QNT_GetElseCertificateLists,
                     QNT_CloseElseDataBase, 50, 50, 80, 8, QNT_GetElseTotalNumber,
                     QNT_GetElseCertificate, 50, 80, 8, QNT_DeleteElseCertificate};

struct Entry {
    std::string uniqueId, userName, email, status, pem;
};

// ReadStore enumerates |store| into |entries|. Returns 0 or the failing
// result code.
int ReadStore(const Store &store, std::vector<Entry> *entries) {
    DbHandle h{};
    int rc = store.init(&h);
    if (rc != 0) {
        // close runs even when init fails, on the same handle init was given.
        store.close(&h);
        return rc;
    }
    for (;;) {
        // Fresh zeroed buffers are made for each row, so no text carries over from the previous
        // one. Each field is copied into Entry up to its first NUL.
        std::vector<char> uid(store.uniqueId), user(store.userName), email(store.email),
            status(store.status), pem(QNT_STORE_PEM_SIZE);
        rc = store.next(&h, uid.data(), user.data(), email.data(), status.data(), pem.data());
        // Any nonzero result ends the walk. QNT_E_END_OF_LIST is the normal end and becomes 0; any
        // other code is returned after the close, and rows read before it stay in entries.
        if (rc != 0) break;
        entries->push_back({uid.data(), user.data(), email.data(), status.data(), pem.data()});
    }
    store.close(&h);
    return rc == QNT_E_END_OF_LIST ? 0 : rc;
}

// Empty fields show as a dash in the text listing, so each slot still prints something.
std::string OrDash(const std::string &s) { return s.empty() ? "-" : s; }

int PrintStore(const Store &store, bool json) {
    // The header count comes from the count export, read separately from the rows that ReadStore
    // lists.
    int count = store.count();
    if (count < 0) return Fail(std::string("cannot count the ") + store.kind + " store", count);
    std::vector<Entry> entries;
    int rc = ReadStore(store, &entries);
    if (rc != 0) return Fail(std::string("cannot list the ") + store.kind + " store", rc);
    if (json) {
        std::printf("{\"store\":\"%s\",\"count\":%d,\"certificates\":[", store.kind, count);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const Entry &e = entries[i];
            // Each row starts on its own line, preceded by a comma from the second row on.
            std::printf("%s\n {\"uniqueId\":%s,\"userName\":%s,\"email\":%s,\"status\":%s}",
                        i ? "," : "", JsonString(e.uniqueId).c_str(),
                        JsonString(e.userName).c_str(), JsonString(e.email).c_str(),
                        JsonString(e.status).c_str());
        }
        // With no rows, the output is {"store":"root","count":0,"certificates":[]} on one line.
        std::printf("%s]}\n", entries.empty() ? "" : "\n");
        return 0;
    }
    // A count of 1 prints "certificate", and any other number prints "certificates".
    std::printf("%s store: %d certificate%s\n", store.kind, count, count == 1 ? "" : "s");
    for (const Entry &e : entries) {
        std::printf("  %s\n      name %s, e-mail %s, status %s\n", OrDash(e.uniqueId).c_str(),
                    OrDash(e.userName).c_str(), OrDash(e.email).c_str(),
                    OrDash(e.status).c_str());
    }
    return 0;
}

struct X509Free {
    void operator()(X509 *x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// ParseCertificate reads a DER certificate, or the first certificate of a
// PEM file.
X509Ptr ParseCertificate(const std::string &data) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(data.data());
    // DER is tried first. If that fails, the same bytes are read through a memory BIO as PEM, and
    // only the first certificate found is returned.
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(data.size())));
    if (x) return x;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(data.data(), static_cast<int>(data.size())), BIO_free);
    if (!bio) return nullptr;
    return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// OneLineBase64 is the library's PEM text of |x|: its DER as one line of
// base64.
std::string OneLineBase64(X509 *x) {
    unsigned char *der = nullptr;
    int n = i2d_X509(x, &der);
    if (n <= 0) return "";
    // EVP_EncodeBlock writes no line breaks and adds a NUL, hence the +1. For 3 bytes of DER the
    // buffer is 5 and m is 4, so resize drops the NUL.
    std::string text(4 * ((static_cast<std::size_t>(n) + 2) / 3) + 1, '\0');
    int m = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&text[0]), der, n);
    // The DER buffer was allocated by i2d_X509 and is released here.
    OPENSSL_free(der);
    text.resize(static_cast<std::size_t>(m));
    return text;
}

// FindUniqueId returns the identifier under which the store lists the
// certificate |pem| (the last such row: the one just added).
std::string FindUniqueId(const Store &store, const std::string &pem) {
    std::vector<Entry> entries;
    if (ReadStore(store, &entries) != 0) return "";
    // Listed text comes back in a QNT_STORE_PEM_SIZE buffer with its terminator, so the new text
    // is cut to the same length before comparing.
    const std::string listed = pem.substr(0, QNT_STORE_PEM_SIZE - 1);
    std::string found;
    for (const Entry &e : entries) {
        // There is no break, so a later equal row replaces an earlier one. The result is empty if
        // the read fails or nothing matches.
        if (e.pem == listed) found = e.uniqueId;
    }
    return found;
}

int AddCertificate(Args &args, const Store &store, int (*add)(const char *)) {
    std::string home, bad;
    args.Option("--home", &home);
    bool json = args.Flag("--json");
    auto pos = args.Positional();
    if (args.HasUnknownOption(&bad) || pos.size() != 1) {
        std::fprintf(stderr, "usage: qnt add-%s FILE [--home DIR] [--json]\n", store.kind);
        return 2;
    }
    qnt::SecretBytes bytes;
    std::string why;
    // A file that cannot be read prints the reason and exits 1.
    if (ReadInput(pos[0], kCertificateInput, &bytes, &why) != InputResult::kOk) {
        std::fprintf(stderr, "qnt: %s\n", why.c_str());
        return 1;
    }
    const std::string data(bytes.begin(), bytes.end());
    X509Ptr x = ParseCertificate(data);
    if (!x) {
        std::fprintf(stderr, "qnt: %s is not a certificate (PEM or DER)\n", pos[0].c_str());
        return 1;
    }
    const std::string pem = OneLineBase64(x.get());
    // The home directory is applied only after the file has parsed, so a bad file exits before the
    // store is touched.
    ApplyHome(ResolveHome(home));
    // The engine must start before the add, and a failure stops here.
    int rc = QNT_InitEnvironment();
    if (rc != 0) return Fail("cannot start the crypto engine", rc);
    rc = add(pem.c_str());
    if (rc != 0) return Fail("cannot add " + pos[0] + " to the " + store.kind + " store", rc);
    // The identifier may come back empty, and is printed as "" in that case.
    std::string uniqueId = FindUniqueId(store, pem);
    if (json) {
        std::printf("{\"added\":\"%s\",\"uniqueId\":%s}\n", store.kind, JsonString(uniqueId).c_str());
    } else {
        std::printf("added to the %s store with unique id \"%s\"\n", store.kind, uniqueId.c_str());
    }
    return 0;
}

int DeleteCertificate(Args &args, const Store &store) {
    std::string home, bad;
    args.Option("--home", &home);
    bool json = args.Flag("--json");
    auto pos = args.Positional();
    if (args.HasUnknownOption(&bad) || pos.size() != 1) {
        std::fprintf(stderr, "usage: qnt delete-%s UNIQUEID [--home DIR] [--json]\n", store.kind);
        return 2;
    }
    ApplyHome(ResolveHome(home));
    // The deletion itself reports success when nothing matched; look first
    // so a mistyped identifier is reported.
    std::vector<char> user(store.lookupUserName), email(store.lookupEmail),
        status(store.lookupStatus), pem(QNT_STORE_PEM_SIZE);
    // The lookup results serve only to show that the identifier exists.
    int rc = store.lookup(pos[0].c_str(), user.data(), email.data(), status.data(), pem.data());
    if (rc == QNT_E_CERT_NOT_FOUND) {
        std::fprintf(stderr, "qnt: no %s certificate with unique id \"%s\"\n", store.kind,
                     pos[0].c_str());
        return 1;
    }
    if (rc != 0) return Fail(std::string("cannot read the ") + store.kind + " store", rc);
    rc = store.remove(pos[0].c_str());
    if (rc != 0) return Fail("cannot delete \"" + pos[0] + "\"", rc);
    if (json) {
        std::printf("{\"deleted\":\"%s\",\"uniqueId\":%s}\n", store.kind, JsonString(pos[0]).c_str());
    } else {
        // This prints "every" because the removal takes each row with this identifier.
        std::printf("deleted every %s certificate with unique id \"%s\"\n", store.kind,
                    pos[0].c_str());
    }
    return 0;
}

int ListCommand(Args &args, const Store &store, const char *name) {
    std::string home, bad;
    args.Option("--home", &home);
    bool json = args.Flag("--json");
    // Listing takes no positionals.
    if (args.HasUnknownOption(&bad) || !args.Positional().empty()) {
        std::fprintf(stderr, "usage: qnt %s [--home DIR] [--json]\n", name);
        return 2;
    }
    ApplyHome(ResolveHome(home));
    return PrintStore(store, json);
}

}  // namespace

int PrintStoreByKind(const std::string &kind, bool json) {
    // The kind must equal "root", "self" or "else"; any other name exits 2.
    for (const Store *store : {&kRoot, &kSelf, &kElse}) {
        if (kind == store->kind) return PrintStore(*store, json);
    }
    std::fprintf(stderr, "qnt: no store named %s\n", kind.c_str());
    return 2;
}

// Each command binds one Store record to the shared routines above.
int CmdRoots(Args &args) { return ListCommand(args, kRoot, "roots"); }
int CmdSelfs(Args &args) { return ListCommand(args, kSelf, "selfs"); }
int CmdElses(Args &args) { return ListCommand(args, kElse, "elses"); }
int CmdAddRoot(Args &args) { return AddCertificate(args, kRoot, QNT_AddRootCert); }
int CmdAddElse(Args &args) { return AddCertificate(args, kElse, QNT_AddElseCertificate); }
int CmdDeleteRoot(Args &args) { return DeleteCertificate(args, kRoot); }
int CmdDeleteElse(Args &args) { return DeleteCertificate(args, kElse); }
int CmdDeleteSelf(Args &args) { return DeleteCertificate(args, kSelf); }

}  // namespace cli
