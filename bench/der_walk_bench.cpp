// Walking every element of real certificates: our SEQUENCE decoder against
// OpenSSL's ASN1_get_object over the same bytes.
//
// Our walk decodes each SEQUENCE, SET and constructed context-specific
// element into its element list (a fresh copy of every inner element, as
// the codec's callers get it) and descends into the constructed ones; the
// OpenSSL walk reads each header in place. Both count the elements they
// visit, and the counts must agree. BM_WalkRatio times the walks side by
// side and reports ours/OpenSSL as the counter "ratio" (goal: at most 1.5).
//
// Our decoder's outputs are a list node and a separately allocated copy
// per inner element (callers free them one by one), so our walk pays two
// heap allocations per element that a header walk does not;
// BM_OpensslCopyWalk_OneCert and "ratio_same_outputs" measure OpenSSL's
// walk when it produces the same outputs.
#include <benchmark/benchmark.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#define QNT_DER_QUALIFIED_NAMES
#include "asn1/der.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// Certificates of the system's CA store, as DER, in file-name order.
const std::vector<Bytes> &Certificates() {
    static const std::vector<Bytes> certs = [] {
        std::vector<fs::path> files;
        std::error_code ec;
        for (const auto &e : fs::directory_iterator("/etc/ssl/certs", ec)) {
            if (e.path().extension() == ".pem") files.push_back(e.path());
        }
        std::sort(files.begin(), files.end());
        std::vector<Bytes> out;
        for (const auto &f : files) {
            std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(f.c_str(), "r"), BIO_free);
            if (!bio) continue;
            X509 *x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
            if (x == nullptr) continue;
            unsigned char *der = nullptr;
            int len = i2d_X509(x, &der);
            if (len > 0) out.emplace_back(der, der + len);
            OPENSSL_free(der);
            X509_free(x);
        }
        return out;
    }();
    return certs;
}

// A typical certificate: the first one of 1000 to 2000 bytes.
const Bytes *TypicalCertificate() {
    for (const Bytes &c : Certificates()) {
        if (c.size() >= 1000 && c.size() <= 2000) return &c;
    }
    return Certificates().empty() ? nullptr : &Certificates().front();
}

std::size_t OurWalkList(qnt::ASN1_SEQUENCE *list);

// OurWalk splits one constructed element with our SEQUENCE decoder and
// counts the elements below it. |element| is our own heap block, so a SET
// or context-specific tag is switched to SEQUENCE in place: the SEQUENCE
// decoder then splits it without another copy.
std::size_t OurWalk(qnt::DATA_BUFFER *element) {
    element->data[0] = QNT_DER_TAG_SEQUENCE;
    qnt::ASN1_SEQUENCE *list = nullptr;
    if (qnt::decode_ASN1_SEQUENCE_BUF(element, &list) != 0) std::abort();
    std::size_t count = OurWalkList(list);
    qnt::free_ASN1_SEQUENCE(list);
    return count;
}

std::size_t OurWalkList(qnt::ASN1_SEQUENCE *list) {
    std::size_t count = 0;
    for (qnt::ASN1_SEQUENCE *n = list; n != nullptr; n = n->next) {
        ++count;
        const unsigned char tag = n->element.data[0];
        if (tag == QNT_DER_TAG_SEQUENCE || tag == QNT_DER_TAG_SET ||
            (tag & 0xE0) == QNT_DER_TAG_CONTEXT) {
            count += OurWalk(&n->element);
        }
    }
    return count;
}

// OurWalkCertificate counts every element of |der|, the outer one too.
std::size_t OurWalkCertificate(const Bytes &der) {
    qnt::ASN1_SEQUENCE *list = nullptr;
    if (qnt::decode_ASN1_SEQUENCE(static_cast<std::uint32_t>(der.size()), der.data(), &list) != 0) {
        std::abort();
    }
    std::size_t count = 1 + OurWalkList(list);
    qnt::free_ASN1_SEQUENCE(list);
    return count;
}

// OpensslWalk counts the elements in |len| bytes at |p| and below.
std::size_t OpensslWalk(const unsigned char *p, long len) {
    std::size_t count = 0;
    while (len > 0) {
        const unsigned char *start = p;
        long content = 0;
        int tag = 0, cls = 0;
        int r = ASN1_get_object(&p, &content, &tag, &cls, len);
        if (r & 0x80) std::abort();
        ++count;
        if (r & V_ASN1_CONSTRUCTED) count += OpensslWalk(p, content);
        p += content;
        len -= static_cast<long>(p - start);
    }
    return count;
}

std::size_t OpensslWalkCertificate(const Bytes &der) {
    return OpensslWalk(der.data(), static_cast<long>(der.size()));
}

// OpensslCopyWalk is the OpenSSL walk made to produce what our decoder
// produces: at each constructed level, one list node and one copied block
// per inner element, descended into and then freed. It is the floor for
// any decoder with our outputs, and shows how much of our time is those
// allocations rather than parsing.
struct CopyNode {
    CopyNode *next;
    qnt::DATA_BUFFER element;
};

std::size_t OpensslCopyWalk(const unsigned char *p, long len) {
    std::size_t count = 0;
    CopyNode *first = nullptr;
    CopyNode **tail = &first;
    while (len > 0) {
        const unsigned char *start = p;
        long content = 0;
        int tag = 0, cls = 0;
        int r = ASN1_get_object(&p, &content, &tag, &cls, len);
        if (r & 0x80) std::abort();
        p += content;
        const long size = static_cast<long>(p - start);
        len -= size;
        auto *node = static_cast<CopyNode *>(std::malloc(sizeof(CopyNode)));
        node->next = nullptr;
        node->element.length = static_cast<std::uint32_t>(size);
        node->element.data = static_cast<unsigned char *>(std::malloc(size));
        std::memcpy(node->element.data, start, size);
        *tail = node;
        tail = &node->next;
    }
    for (CopyNode *n = first; n != nullptr; n = n->next) {
        ++count;
        const unsigned char *q = n->element.data;
        long content = 0;
        int tag = 0, cls = 0;
        int r = ASN1_get_object(&q, &content, &tag, &cls, n->element.length);
        if (r & V_ASN1_CONSTRUCTED) count += OpensslCopyWalk(q, content);
    }
    while (first != nullptr) {
        CopyNode *next = first->next;
        std::free(first->element.data);
        std::free(first);
        first = next;
    }
    return count;
}

std::size_t OpensslCopyWalkCertificate(const Bytes &der) {
    const unsigned char *p = der.data();
    long content = 0;
    int tag = 0, cls = 0;
    ASN1_get_object(&p, &content, &tag, &cls, static_cast<long>(der.size()));
    return 1 + OpensslCopyWalk(p, content);
}

bool CheckSameCounts(benchmark::State &state, const std::vector<const Bytes *> &certs) {
    if (certs.empty() || certs.front() == nullptr) {
        state.SkipWithError("no CA certificates installed");
        return false;
    }
    for (const Bytes *c : certs) {
        if (OurWalkCertificate(*c) != OpensslWalkCertificate(*c) ||
            OpensslCopyWalkCertificate(*c) != OpensslWalkCertificate(*c)) {
            state.SkipWithError("element counts differ");
            return false;
        }
    }
    return true;
}

std::vector<const Bytes *> All() {
    std::vector<const Bytes *> out;
    for (const Bytes &c : Certificates()) out.push_back(&c);
    return out;
}

template <std::size_t (*Walk)(const Bytes &)>
void RunWalk(benchmark::State &state, const std::vector<const Bytes *> &certs) {
    if (!CheckSameCounts(state, certs)) return;
    std::size_t elements = 0, bytes = 0;
    for (auto _ : state) {
        for (const Bytes *c : certs) {
            benchmark::DoNotOptimize(Walk(*c));
        }
    }
    for (const Bytes *c : certs) {
        elements += OpensslWalkCertificate(*c);
        bytes += c->size();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * elements));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_OurWalk_OneCert(benchmark::State &state) {
    RunWalk<OurWalkCertificate>(state, {TypicalCertificate()});
}
void BM_OpensslWalk_OneCert(benchmark::State &state) {
    RunWalk<OpensslWalkCertificate>(state, {TypicalCertificate()});
}
void BM_OpensslCopyWalk_OneCert(benchmark::State &state) {
    RunWalk<OpensslCopyWalkCertificate>(state, {TypicalCertificate()});
}
void BM_OurWalk_AllCerts(benchmark::State &state) {
    RunWalk<OurWalkCertificate>(state, All());
}
void BM_OpensslWalk_AllCerts(benchmark::State &state) {
    RunWalk<OpensslWalkCertificate>(state, All());
}

// BM_WalkRatio alternates the walks over the typical certificate in
// rounds and reports the ratios of their total times: "ratio" is ours
// against OpenSSL's in-place header walk, "ratio_same_outputs" ours against
// the OpenSSL walk that also builds our outputs (OpensslCopyWalk).
void BM_WalkRatio(benchmark::State &state) {
    const Bytes *cert = TypicalCertificate();
    if (!CheckSameCounts(state, {cert})) return;
    using Clock = std::chrono::steady_clock;
    constexpr int kRound = 200;
    Clock::duration ours{}, theirs{}, copying{};
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < kRound; ++i) benchmark::DoNotOptimize(OurWalkCertificate(*cert));
        auto t1 = Clock::now();
        for (int i = 0; i < kRound; ++i) benchmark::DoNotOptimize(OpensslWalkCertificate(*cert));
        auto t2 = Clock::now();
        for (int i = 0; i < kRound; ++i) benchmark::DoNotOptimize(OpensslCopyWalkCertificate(*cert));
        auto t3 = Clock::now();
        ours += t1 - t0;
        theirs += t2 - t1;
        copying += t3 - t2;
    }
    const double n = static_cast<double>(state.iterations()) * kRound;
    auto ns = [n](Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count() / n; };
    auto ratio = [](Clock::duration a, Clock::duration b) {
        return static_cast<double>(a.count()) / static_cast<double>(std::max<Clock::rep>(b.count(), 1));
    };
    state.counters["ours_ns"] = ns(ours);
    state.counters["openssl_ns"] = ns(theirs);
    state.counters["openssl_copy_ns"] = ns(copying);
    state.counters["ratio"] = ratio(ours, theirs);
    state.counters["ratio_same_outputs"] = ratio(ours, copying);
    state.counters["cert_bytes"] = static_cast<double>(cert->size());
    state.counters["elements"] = static_cast<double>(OpensslWalkCertificate(*cert));
}

BENCHMARK(BM_OurWalk_OneCert);
BENCHMARK(BM_OpensslWalk_OneCert);
BENCHMARK(BM_OpensslCopyWalk_OneCert);
BENCHMARK(BM_OurWalk_AllCerts);
BENCHMARK(BM_OpensslWalk_AllCerts);
BENCHMARK(BM_WalkRatio);

}  // namespace

BENCHMARK_MAIN();
