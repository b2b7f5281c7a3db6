// ldap_session.cpp - connecting, binding and searching with OpenLDAP's
// client library, with time-outs on every network step.
#include "ldap_session.h"

#include <ldap.h>
#include <strings.h>
#include <sys/time.h>

#include <cstring>
#include <memory>

#include "qnt/directory.h"

namespace qnt::directory {
namespace {

// A server that does not answer costs at most this long per step.
constexpr int kConnectSeconds = 5;
// Used twice: as the library-wide operation time-out set in SetOptions, and as the explicit
// time-out passed to each ldap_search_ext_s call in SearchOne.
constexpr int kOperationSeconds = 10;

// ConnectionLost tells whether |rc| means the server could not be reached
// or went away.
bool ConnectionLost(int rc) { return rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR; }

// A lost connection or a time-out during bind becomes unreachable, out of memory stays out of
// memory, and every other refusal, such as wrong credentials, becomes bind refused.
int BindFailure(int rc) {
    if (ConnectionLost(rc) || rc == LDAP_TIMEOUT) return QNT_DIRECTORY_UNREACHABLE;
    if (rc == LDAP_NO_MEMORY) return QNT_DIRECTORY_NO_MEMORY;
    return QNT_DIRECTORY_BIND_REFUSED;
}

// Unlike BindFailure, LDAP_TIMEOUT is not treated as unreachable here; a search that times out is
// reported as a failed search.
int SearchFailure(int rc) {
    if (ConnectionLost(rc)) return QNT_DIRECTORY_UNREACHABLE;
    if (rc == LDAP_NO_MEMORY) return QNT_DIRECTORY_NO_MEMORY;
    return QNT_DIRECTORY_SEARCH_FAILED;
}

// Sets LDAPv3, turns referral chasing off, and sets the connect and operation time-outs; the &&
// chain stops at the first failing option, and Open reports any failure as no memory.
bool SetOptions(LDAP *ld) {
    int version = LDAP_VERSION3;
    timeval connect{kConnectSeconds, 0};
    timeval operation{kOperationSeconds, 0};
    return ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version) == LDAP_OPT_SUCCESS &&
           ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF) == LDAP_OPT_SUCCESS &&
           ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &connect) == LDAP_OPT_SUCCESS &&
           ldap_set_option(ld, LDAP_OPT_TIMEOUT, &operation) == LDAP_OPT_SUCCESS;
}

// The deleter lets SearchOne free the search result on every return, including the early error
// returns.
struct MessageFree {
    void operator()(LDAPMessage *message) const { ldap_msgfree(message); }
};
using Message = std::unique_ptr<LDAPMessage, MessageFree>;

// ValuesOf copies the values of |attribute| of |entry|.
std::vector<std::string> ValuesOf(LDAP *ld, LDAPMessage *entry, const char *attribute) {
    std::vector<std::string> values;
    // A null result (no values) is handled by the loop guard; each value is copied by its length,
    // so binary values holding zero bytes arrive intact.
    berval **raw = ldap_get_values_len(ld, entry, attribute);
    for (berval **v = raw; v != nullptr && *v != nullptr; ++v)
        values.emplace_back((*v)->bv_val, (*v)->bv_len);
    ldap_value_free_len(raw);
    return values;
}

Entry ReadEntry(LDAP *ld, LDAPMessage *message) {
    Entry entry;
    if (char *dn = ldap_get_dn(ld, message)) {
        entry.dn = dn;
        ldap_memfree(dn);
    }
    // ber is iteration state created by ldap_first_attribute; ber_free with 0 releases only that
    // state, because the buffer it reads belongs to the message.
    BerElement *ber = nullptr;
    for (char *a = ldap_first_attribute(ld, message, &ber); a != nullptr;
         a = ldap_next_attribute(ld, message, ber)) {
        // Names are kept exactly as the server sent them, options such as ";binary" included, in
        // server order.
        entry.attributes.emplace_back(a, ValuesOf(ld, message, a));
        ldap_memfree(a);
    }
    if (ber != nullptr) ber_free(ber, 0);
    return entry;
}

}  // namespace

// With no ';', find gives npos and substr returns the whole description.
std::string NameOf(const std::string &description) {
    return description.substr(0, description.find(';'));
}

// Both sides are stripped of options and compared without case; if an entry holds both "x" and
// "x;binary", the first one listed wins.
const std::vector<std::string> *Entry::Values(const std::string &name) const {
    const std::string wanted = NameOf(name);
    for (const auto &attribute : attributes)
        if (strcasecmp(NameOf(attribute.first).c_str(), wanted.c_str()) == 0)
            return &attribute.second;
    return nullptr;
}

Session::~Session() {
    // ld_ is set once Open has called ldap_initialize, so every early return in a caller still
    // unbinds here.
    if (ld_ != nullptr) ldap_unbind_ext_s(ld_, nullptr, nullptr);
}

int Session::Open(const std::string &server, const char *user, const char *password) {
    if (ldap_initialize(&ld_, server.c_str()) != LDAP_SUCCESS || ld_ == nullptr)
        return QNT_DIRECTORY_BAD_ARGUMENT;
    if (!SetOptions(ld_)) return QNT_DIRECTORY_NO_MEMORY;
    // For an anonymous bind the password is ignored and the credentials stay an empty berval.
    const bool anonymous = user == nullptr || user[0] == '\0';
    berval credentials{0, nullptr};
    // A named user with a null password binds with empty credentials.
    if (!anonymous && password != nullptr) {
        credentials.bv_val = const_cast<char *>(password);
        credentials.bv_len = std::strlen(password);
    }
    int rc = ldap_sasl_bind_s(ld_, anonymous ? nullptr : user, LDAP_SASL_SIMPLE, &credentials,
                              nullptr, nullptr, nullptr);
    return rc == LDAP_SUCCESS ? 0 : BindFailure(rc);
}

int Session::BasesOf(const std::string &dn, std::vector<std::string> *bases) {
    bases->clear();
    // A given DN is used as the only base, without asking the server.
    if (!dn.empty()) {
        bases->push_back(dn);
        return 0;
    }
    std::vector<Entry> root;
    // Reads the root entry (empty base, base scope) for its namingContexts; if it lists none,
    // bases stays empty, Search then runs no query, and the caller finds nothing.
    int rc = SearchOne("", LDAP_SCOPE_BASE, "(objectClass=*)", {"namingContexts"}, 1, &root);
    if (rc != 0) return rc;
    if (!root.empty())
        if (const auto *contexts = root.front().Values("namingContexts")) *bases = *contexts;
    return 0;
}

int Session::Search(const std::vector<std::string> &bases, int scope, const std::string &filter,
                    const std::vector<std::string> &attributes, int limit,
                    std::vector<Entry> *out) {
    for (const std::string &base : bases) {
        // The limit covers all bases together and counts entries already in |out|: with limit 16,
        // a first base giving 10 entries leaves 6 for the second, and a third is not searched.
        int left = limit - static_cast<int>(out->size());
        if (left <= 0) break;
        int rc = SearchOne(base, scope, filter, attributes, left, out);
        // The first failing base ends the call; entries from earlier bases remain in |out|.
        if (rc != 0) return rc;
    }
    return 0;
}

int Session::SearchOne(const std::string &base, int scope, const std::string &filter,
                       const std::vector<std::string> &attributes, int limit,
                       std::vector<Entry> *out) {
    // The pointers borrow from |attributes| for the length of the call; the trailing null ends the
    // list as ldap_search_ext_s requires.
    std::vector<char *> names;
    for (const std::string &a : attributes) names.push_back(const_cast<char *>(a.c_str()));
    names.push_back(nullptr);
    timeval timeout{kOperationSeconds, 0};
    LDAPMessage *raw = nullptr;
    int rc = ldap_search_ext_s(ld_, base.c_str(), scope, filter.c_str(), names.data(), 0, nullptr,
                               nullptr, &timeout, limit, &raw);
    // Wrapped before rc is checked so a result returned with an error is freed too.
    Message result(raw);
    // A missing base counts as success with nothing added.
    if (rc == LDAP_NO_SUCH_OBJECT) return 0;
    // A reached size limit keeps the entries already returned.
    if (rc != LDAP_SUCCESS && rc != LDAP_SIZELIMIT_EXCEEDED) return SearchFailure(rc);
    for (LDAPMessage *e = ldap_first_entry(ld_, result.get()); e != nullptr;
         e = ldap_next_entry(ld_, e))
        out->push_back(ReadEntry(ld_, e));
    return 0;
}

}  // namespace qnt::directory
