// ldap_session.h - one connection to a directory server for the length of
// one module call: connect and bind, search, read what came back.
#ifndef QNT_MODULES_DIRECTORY_LDAP_SESSION_H
#define QNT_MODULES_DIRECTORY_LDAP_SESSION_H

#include <string>
#include <utility>
#include <vector>

typedef struct ldap LDAP;

namespace qnt::directory {

// Entry is one search result: its DN and its attributes as the server
// named them ("certificateRevocationList;binary"), each with its values.
struct Entry {
    std::string dn;
    std::vector<std::pair<std::string, std::vector<std::string>>> attributes;

    // Values gives the values of the first attribute whose name, without
    // options, equals |name| without its options (case ignored): asking
    // for "userCertificate;binary" finds "userCertificate" and the other
    // way round. Null when the entry has none.
    const std::vector<std::string> *Values(const std::string &name) const;
};

// Session cannot be copied; it closes its connection in the destructor. Every
// method returns 0 or one of the QNT_DIRECTORY_* results.
class Session {
  public:
    Session() = default;
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Open connects to |server| ("ldap://host:port") and binds: anonymously
    // when |user| is null or empty, else a simple bind of |user| with
    // |password| (null: empty).
    int Open(const std::string &server, const char *user, const char *password);

    // BasesOf is where a search under |dn| starts: |dn| itself, or every
    // naming context of the server when |dn| is empty.
    int BasesOf(const std::string &dn, std::vector<std::string> *bases);

    // Search appends to |out| the entries under each of |bases| (in order)
    // that match |filter| within |scope|, with the attributes |attributes|,
    // at most |limit| entries in all. A base that does not exist adds
    // nothing; a size limit reached keeps what came.
    int Search(const std::vector<std::string> &bases, int scope, const std::string &filter,
               const std::vector<std::string> &attributes, int limit, std::vector<Entry> *out);

  private:
    int SearchOne(const std::string &base, int scope, const std::string &filter,
                  const std::vector<std::string> &attributes, int limit, std::vector<Entry> *out);

    LDAP *ld_ = nullptr;
};

// NameOf is an attribute description without its options, "cn;lang-en" ->
// "cn".
std::string NameOf(const std::string &description);

}  // namespace qnt::directory

#endif
