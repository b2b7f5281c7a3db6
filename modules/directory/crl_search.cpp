// crl_search.cpp - CRLSearchByURL, CRLSearch and their sized forms: the
// CRL a location names, as one line of base64.
#include <ldap.h>

#include <string>
#include <type_traits>
#include <vector>

#include "ldap_session.h"
#include "location.h"
#include "qnt/directory.h"
#include "text_out.h"

namespace qnt::directory {
namespace {

// A location without a DN may match many entries; the first CRL wins, so
// only a few are read.
constexpr int kCrlEntryLimit = 16;

const std::vector<std::string> kCrlAttributes = {"certificateRevocationList",
                                                 "authorityRevocationList"};

// WantedAttributes are the URL's attributes, or the CRL attributes.
std::vector<std::string> WantedAttributes(const Location &location) {
    return location.attributes.empty() ? kCrlAttributes : location.attributes;
}

// Requested names each wanted attribute with and without ";binary": a
// server may keep the value under either description.
std::vector<std::string> Requested(const std::vector<std::string> &wanted) {
    std::vector<std::string> names;
    for (const std::string &name : wanted) {
        names.push_back(NameOf(name));
        names.push_back(NameOf(name) + ";binary");
    }
    return names;
}

// PresenceFilter matches entries holding any of |wanted|.
std::string PresenceFilter(const std::vector<std::string> &wanted) {
    std::string filter = "(|";
    for (const std::string &name : wanted) filter += "(" + NameOf(name) + "=*)";
    return filter + ")";
}

// FirstCrl is the first value of the first wanted attribute of the first
// entry that holds one.
bool FirstCrl(const std::vector<Entry> &entries, const std::vector<std::string> &wanted,
              std::string *der) {
    for (const Entry &entry : entries) {
        for (const std::string &name : wanted) {
            const std::vector<std::string> *values = entry.Values(name);
            if (values != nullptr && !values->empty() && !values->front().empty()) {
                *der = values->front();
                return true;
            }
        }
    }
    return false;
}

// FetchCrl reads the DER CRL that |url| names into |der|.
int FetchCrl(const char *url, const char *user, const char *password, std::string *der) {
    Location location;
    if (!ParseLocation(url, &location)) return QNT_DIRECTORY_BAD_ARGUMENT;
    Session session;
    int rc = session.Open(location.server, user, password);
    if (rc != 0) return rc;
    std::vector<std::string> bases;
    if ((rc = session.BasesOf(location.dn, &bases)) != 0) return rc;
    const std::vector<std::string> wanted = WantedAttributes(location);
    const bool whole = location.dn.empty();
    std::string filter = location.filter;
    if (filter.empty()) filter = whole ? PresenceFilter(wanted) : "(objectClass=*)";
    std::vector<Entry> entries;
    rc = session.Search(bases, whole ? LDAP_SCOPE_SUBTREE : location.scope, filter,
                        Requested(wanted), kCrlEntryLimit, &entries);
    if (rc != 0) return rc;
    return FirstCrl(entries, wanted, der) ? 0 : QNT_DIRECTORY_NO_CRL;
}

int SearchSized(const char *url, const char *user, const char *password, char *crlText,
                size_t capacity, size_t *length) {
    if (crlText == nullptr || length == nullptr) return QNT_DIRECTORY_BAD_ARGUMENT;
    *length = 0;
    Clear(crlText, capacity);
    return Guard([&] {
        std::string der;
        int rc = FetchCrl(url, user, password, &der);
        return rc != 0 ? rc : PutBase64(der, crlText, capacity, length);
    });
}

}  // namespace
}  // namespace qnt::directory

using qnt::directory::SearchSized;

extern "C" {

QNT_DIRECTORY_EXPORT int CRLSearchByURLSized(const char *url, const char *user,
                                             const char *password, char *crlText, size_t capacity,
                                             size_t *length) {
    return SearchSized(url, user, password, crlText, capacity, length);
}

QNT_DIRECTORY_EXPORT int CRLSearchByURL(const char *url, const char *user, const char *password,
                                        char *crlText) {
    size_t length = 0;
    return SearchSized(url, user, password, crlText, QNT_DIRECTORY_CRL_TEXT_MAX, &length);
}

QNT_DIRECTORY_EXPORT int CRLSearchSized(const char *url, const char *user, const char *password,
                                        char *crlText, size_t capacity, size_t *length) {
    return SearchSized(url, user, password, crlText, capacity, length);
}

QNT_DIRECTORY_EXPORT int CRLSearch(const char *url, const char *user, const char *password,
                                   char *crlText) {
    size_t length = 0;
    return SearchSized(url, user, password, crlText, QNT_DIRECTORY_CRL_CACHE_TEXT_MAX, &length);
}

}  // extern "C"

// The entry points have the library's prototypes.
static_assert(std::is_same_v<decltype(&CRLSearchByURL), CRLSearchByURL_fn>);
static_assert(std::is_same_v<decltype(&CRLSearchByURLSized), CRLSearchByURLSized_fn>);
static_assert(std::is_same_v<decltype(&CRLSearch), CRLSearch_fn>);
static_assert(std::is_same_v<decltype(&CRLSearchSized), CRLSearchSized_fn>);
