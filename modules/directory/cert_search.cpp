// cert_search.cpp - CertSearch and CertSimpleSearch: the certificates of
// the entries whose attribute equals a value (qnt/directory.h gives the
// arguments).
#include <ldap.h>

#include <cctype>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "ldap_session.h"
#include "location.h"
#include "qnt/directory.h"
#include "text_out.h"

namespace qnt::directory {
namespace {

// Passed as the entry limit of the single subtree search in Run.
constexpr int kSearchEntryLimit = 1000;
// Search rejects a flags value with any other bit set.
constexpr unsigned kKnownFlags = QNT_DIRECTORY_SEARCH_FIRST | QNT_DIRECTORY_SEARCH_CA;

// One search, its arguments read from the caller's values.
struct Query {
    // CertSearch leaves base null, and CertSimpleSearch leaves user and password null.
    const char *location = nullptr;
    const char *user = nullptr;
    const char *password = nullptr;
    const char *base = nullptr;
    const char *attribute = nullptr;
    const char *value = nullptr;
    char *out = nullptr;
    size_t capacity = 0;
    int *count = nullptr;
    unsigned flags = 0;
};

// Turns a caller value into a pointer; flags are converted with static_cast instead.
template <typename T>
T As(QntDirectoryValue value) {
    return reinterpret_cast<T>(value);
}

// IsAttributeDescription accepts "name" and "name;option": letters,
// digits, '-', '.' (numeric OIDs) and ';'. Anything else could change the
// filter's meaning.
bool IsAttributeDescription(const char *text) {
    // A null pointer, an empty text, or a first character of ';', '-' or '.' is refused.
    if (text == nullptr || !isalnum(static_cast<unsigned char>(text[0]))) return false;
    for (const char *p = text; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (!isalnum(c) && c != '-' && c != '.' && c != ';') return false;
    }
    return true;
}

// EqualityFilter is "(attribute=value)" with the value escaped as RFC 4515
// asks, so that "*", "(", ")" and "\" in it match themselves.
bool EqualityFilter(const char *attribute, const char *value, std::string *filter) {
    // Example: attribute "mail" with value "a*b" gives the filter "(mail=a\2ab)".
    berval in{std::strlen(value), const_cast<char *>(value)};
    berval escaped{0, nullptr};
    if (ldap_bv2escaped_filter_value(&in, &escaped) != 0) return false;
    *filter =
        std::string("(") + attribute + "=" + std::string(escaped.bv_val, escaped.bv_len) + ")";
    // Frees the escaped copy the library allocated; the filter string already holds its own copy.
    ber_memfree(escaped.bv_val);
    return true;
}

// Output collects whole lines of base64 in the caller's area; the first
// line that does not fit ends the writing (the count goes on).
class Output {
  public:
    Output(char *out, size_t capacity) : out_(out), capacity_(capacity) { Clear(out, capacity); }

    void Add(const std::string &der) {
        // The count grows before the full check, so it reports every certificate found, including
        // those not written.
        ++count_;
        if (full_) return;
        const std::string line = Base64(der);
        const size_t separator = used_ == 0 ? 0 : 1;
        // The >= keeps one byte for the terminator. With capacity 10 and nothing written, a
        // 9-character line fits and its terminator lands at index 9, but a 10-character line sets
        // full. An empty line from a failed encoding also sets full.
        if (line.empty() || used_ + separator + line.size() >= capacity_) {
            full_ = true;
            return;
        }
        if (separator != 0) out_[used_++] = '\n';
        std::memcpy(out_ + used_, line.data(), line.size());
        used_ += line.size();
        // Terminating after every line keeps the area a valid string whenever writing stops.
        out_[used_] = '\0';
    }

    int count() const { return count_; }
    bool full() const { return full_; }

  private:
    char *out_;
    size_t capacity_;
    size_t used_ = 0;
    int count_ = 0;
    bool full_ = false;
};

int Run(const Query &q, Output *output) {
    Location location;
    if (!ParseLocation(q.location, &location)) return QNT_DIRECTORY_BAD_ARGUMENT;
    std::string filter;
    if (!EqualityFilter(q.attribute, q.value, &filter)) return QNT_DIRECTORY_NO_MEMORY;
    Session session;
    int rc = session.Open(location.server, q.user, q.password);
    if (rc != 0) return rc;
    std::vector<std::string> bases;
    // An empty or null base falls back to the location's own DN.
    const bool ownBase = q.base != nullptr && q.base[0] != '\0';
    if ((rc = session.BasesOf(ownBase ? q.base : location.dn, &bases)) != 0) return rc;
    const std::string certAttribute =
        (q.flags & QNT_DIRECTORY_SEARCH_CA) != 0 ? "cACertificate" : "userCertificate";
    std::vector<Entry> entries;
    rc = session.Search(bases, LDAP_SCOPE_SUBTREE, filter,
                        {certAttribute, certAttribute + ";binary"}, kSearchEntryLimit, &entries);
    if (rc != 0) return rc;
    // With the first-only flag, each entry adds at most one value, and the loop stops after the
    // first entry that adds one. Entries without values are passed over.
    const bool firstOnly = (q.flags & QNT_DIRECTORY_SEARCH_FIRST) != 0;
    for (const Entry &entry : entries) {
        const std::vector<std::string> *values = entry.Values(certAttribute);
        for (size_t i = 0; values != nullptr && i < values->size(); ++i) {
            output->Add((*values)[i]);
            if (firstOnly) break;
        }
        if (firstOnly && output->count() > 0) break;
    }
    // Reports TOO_SMALL if any line did not fit, even though the count is complete.
    return output->full() ? QNT_DIRECTORY_TOO_SMALL : 0;
}

int Search(const Query &q) {
    // All checks happen before the output area or the count is written. A null count pointer is
    // allowed.
    if (q.out == nullptr || q.capacity == 0 || q.location == nullptr || q.value == nullptr ||
        !IsAttributeDescription(q.attribute) || (q.flags & ~kKnownFlags) != 0)
        return QNT_DIRECTORY_BAD_ARGUMENT;
    // Zeroing the count and clearing the area before Guard means an early failure inside Run
    // leaves both empty.
    if (q.count != nullptr) *q.count = 0;
    Clear(q.out, q.capacity);
    return Guard([&] {
        Output output(q.out, q.capacity);
        int rc = Run(q, &output);
        // TOO_SMALL keeps the lines written and the count. Any other failure clears the area and
        // leaves the count at 0.
        if (rc != 0 && rc != QNT_DIRECTORY_TOO_SMALL) {
            Clear(q.out, q.capacity);
            return rc;
        }
        if (q.count != nullptr) *q.count = output.count();
        return rc;
    });
}

}  // namespace
}  // namespace qnt::directory

using qnt::directory::As;
using qnt::directory::Query;

extern "C" {

// No base is set, so the search runs under the location's DN. Since outSize is 16 bits, the
// capacity is at most 65535.
QNT_DIRECTORY_EXPORT int CertSearch(QntDirectoryValue location, QntDirectoryValue user,
                                    QntDirectoryValue password, QntDirectoryValue attribute,
                                    QntDirectoryValue value, QntDirectoryValue out,
                                    uint16_t outSize, QntDirectoryValue count,
                                    QntDirectoryValue flags) {
    Query q;
    q.location = As<const char *>(location);
    q.user = As<const char *>(user);
    q.password = As<const char *>(password);
    q.attribute = As<const char *>(attribute);
    q.value = As<const char *>(value);
    q.out = As<char *>(out);
    q.capacity = outSize;
    q.count = As<int *>(count);
    q.flags = static_cast<unsigned>(flags);
    return qnt::directory::Search(q);
}

// User and password stay null and are passed that way to Session::Open.
QNT_DIRECTORY_EXPORT int CertSimpleSearch(QntDirectoryValue location, QntDirectoryValue base,
                                          QntDirectoryValue attribute, QntDirectoryValue value,
                                          QntDirectoryValue out, QntDirectoryValue count,
                                          uint16_t outSize, QntDirectoryValue flags) {
    Query q;
    q.location = As<const char *>(location);
    q.base = As<const char *>(base);
    q.attribute = As<const char *>(attribute);
    q.value = As<const char *>(value);
    q.out = As<char *>(out);
    q.capacity = outSize;
    q.count = As<int *>(count);
    q.flags = static_cast<unsigned>(flags);
    return qnt::directory::Search(q);
}

}  // extern "C"

// Fails the build if either export's signature drifts from its pointer type.
static_assert(std::is_same_v<decltype(&CertSearch), CertSearch_fn>);
static_assert(std::is_same_v<decltype(&CertSimpleSearch), CertSimpleSearch_fn>);
