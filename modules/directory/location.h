// location.h - what an ldap:// location names: the server to connect to
// and where a search starts.
#ifndef QNT_MODULES_DIRECTORY_LOCATION_H
#define QNT_MODULES_DIRECTORY_LOCATION_H

#include <string>
#include <vector>

namespace qnt::directory {

struct Location {
    // "ldap://host:port" or "ldaps://host:port": what ldap_initialize takes.
    std::string server;
    // The search base, percent-decoded; empty for the whole directory.
    std::string dn;
    // LDAP_SCOPE_* of the URL (base when not given).
    int scope = 0;
    // The URL's filter; empty when not given.
    std::string filter;
    // The attributes the URL names, in its order.
    std::vector<std::string> attributes;
};

// ParseLocation reads |text| ("ldap://host[:port]/dn?attrs?scope?filter",
// scheme in any case; ldaps too). False for a null text, another scheme,
// a URL that does not parse or one without a host.
bool ParseLocation(const char *text, Location *out);

}  // namespace qnt::directory

#endif
