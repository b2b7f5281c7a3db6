// crl_fetch.cpp - getting a CRL text from a location: over HTTP, or from
// the directory module (loaded for each call, as every outside library).
//
// The module's sized calls take CRLs of any size up to the limit: the
// first call uses an area of the old fixed size, and a CRL that does not
// fit is asked for again with an area of the size the module reported.
// A module without them is called through its fixed-size functions.
#include <cstring>
#include <string>
#include <vector>

#include "frame/engine.h"
#include "platform/http.h"
#include "platform/module.h"
#include "qnt/directory.h"
#include "verify/crl.h"
#include "verify/crl_dp.h"

namespace qnt {
namespace {

// Room for the status line and headers of an HTTP answer beside its body.
constexpr std::size_t kHttpHeaderRoom = 64 * 1024;

// DerBodyToText encodes a DER body as one line of base64.
Status DerBodyToText(const std::vector<unsigned char> &body, std::string *text) {
    if (body.size() > kCrlMaxDer) return kCrlTooLarge;
    text->assign((body.size() + 2) / 3 * 4 + 1, '\0');
    std::uint32_t length = 0;
    if (!PemEncode(body.data(), static_cast<std::uint32_t>(body.size()), text->data(),
                   static_cast<std::uint32_t>(text->size()), &length)
             .ok()) {
        text->clear();
        return Status::Code(-1);
    }
    text->resize(length);
    return Status::Ok();
}

Status FetchHttp(const char *url, std::string *text) {
    std::vector<unsigned char> body;
    int rc = HttpGetBody(url, nullptr, 0, nullptr, nullptr, kCrlMaxText + kHttpHeaderRoom, &body);
    if (rc == kHttpTooLarge) return kCrlTooLarge;
    if (rc != 0) return Status::Code(rc);
    if (!body.empty() && body[0] == 0x30) return DerBodyToText(body, text);
    // A body in text form is taken as it stands, up to its first zero byte.
    const void *zero = std::memchr(body.data(), 0, body.size());
    std::size_t length =
        zero == nullptr ? body.size() : static_cast<const unsigned char *>(zero) - body.data();
    if (length > kCrlMaxText) return kCrlTooLarge;
    text->assign(reinterpret_cast<const char *>(body.data()), length);
    return Status::Ok();
}

// CallSized runs a sized search, growing the area once when the module
// says the text needs more. The module's result, or kCrlTooLarge.
template <typename Fn>
Status CallSized(Fn search, const char *url, const char *user, const char *password,
                 std::string *text) {
    std::size_t capacity = QNT_DIRECTORY_CRL_TEXT_MAX;
    for (int attempt = 0; attempt < 2; ++attempt) {
        text->assign(capacity, '\0');
        std::size_t length = 0;
        int rc = search(url, user, password, text->data(), capacity, &length);
        if (rc == 0 && length < capacity) {
            text->resize(length);
            return Status::Ok();
        }
        text->clear();
        if (rc != QNT_DIRECTORY_TOO_SMALL) return Status::Code(rc == 0 ? -1 : rc);
        if (length == 0 || length > kCrlMaxText) return kCrlTooLarge;
        capacity = length + 1;
    }
    return kCrlTooLarge;
}

// CallFixed runs a fixed-area search with an area of |capacity| bytes.
template <typename Fn>
Status CallFixed(Fn search, const char *url, const char *user, const char *password,
                 std::size_t capacity, std::string *text) {
    std::vector<char> area(capacity + 1, '\0');
    int rc = search(url, user, password, area.data());
    if (rc != 0) return Status::Code(rc);
    text->assign(area.data(), strnlen(area.data(), capacity));
    return Status::Ok();
}

Status FetchLdap(const char *url, std::string *text) {
    Module module;
    if (!module.Load(QNT_DIRECTORY_MODULE)) return Status::Code(-1);
    Status got;
    if (auto sized = module.Symbol<CRLSearchByURLSized_fn>("CRLSearchByURLSized")) {
        got = CallSized(sized, url, "", "", text);
    } else if (auto fixed = module.Symbol<CRLSearchByURL_fn>("CRLSearchByURL")) {
        got = CallFixed(fixed, url, "", "", QNT_DIRECTORY_CRL_TEXT_MAX, text);
    } else {
        return Status::Code(-1);
    }
    if (got.code() == QNT_DIRECTORY_NO_CRL) return Status::Code(kCrlNoList);
    return got;
}

// DirectorySearch is the status refresh's search: CRLSearchSized or
// CRLSearch with null credentials. Ok, or -1 when the search fails.
Status DirectorySearch(const Module &module, const char *url, std::string *text) {
    Status got = Status::Code(-1);
    if (auto sized = module.Symbol<CRLSearchSized_fn>("CRLSearchSized")) {
        got = CallSized(sized, url, nullptr, nullptr, text);
    } else if (auto fixed = module.Symbol<CRLSearch_fn>("CRLSearch")) {
        got = CallFixed(fixed, url, nullptr, nullptr, QNT_DIRECTORY_CRL_CACHE_TEXT_MAX, text);
    }
    return got.ok() ? got : Status::Code(-1);
}

bool CachedIsCurrent(const std::string &text) {
    std::vector<unsigned char> der;
    return CrlTextToDer(text, &der) &&
           CrlIsCurrent(der.data(), static_cast<std::uint32_t>(der.size())) == 1;
}

}  // namespace

Status CrlFetchByUrl(const char *url, std::string *text) {
    text->clear();
    switch (CrlSchemeOf(url)) {
        case kCrlSchemeHttp:
            return FetchHttp(url, text);
        case kCrlSchemeLdap:
            return FetchLdap(url, text);
        default:
            return Status::Code(-1);
    }
}

Status CrlFetchFromDirectory(const char *url, std::string *text) {
    text->clear();
    Module module;
    if (url == nullptr || !module.Load(QNT_DIRECTORY_MODULE)) return kStatusLibrary;
    if (module.RawSymbol("CRLSearchSized") == nullptr &&
        module.RawSymbol("CRLSearch") == nullptr) {
        return kStatusLibrary;
    }
    Status cached = CrlCacheSelect(url, text);
    if (!cached.ok() && cached != kCrlCacheNoRow) return cached;
    if (cached.ok() && CachedIsCurrent(*text)) return Status::Ok();
    QNT_RETURN_IF_ERROR(DirectorySearch(module, url, text));
    return cached.ok() ? CrlCacheUpdate(url, *text) : CrlCacheInsert(url, *text);
}

}  // namespace qnt
