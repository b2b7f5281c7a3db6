// location.cpp - ldap:// locations, read with OpenLDAP's own URL parser.
#include "location.h"

#include <ldap.h>
#include <strings.h>

#include <memory>

namespace qnt::directory {
namespace {

// The deleter frees the parsed descriptor on each return after ldap_url_parse succeeds.
struct UrlFree {
    void operator()(LDAPURLDesc *desc) const { ldap_free_urldesc(desc); }
};
using UrlDesc = std::unique_ptr<LDAPURLDesc, UrlFree>;

// ServerOf is "scheme://host:port"; an IPv6 address goes in brackets.
std::string ServerOf(const LDAPURLDesc &desc, bool secure) {
    // A port of 0 means the URL gave none, so the scheme's standard port is used.
    int port = desc.lud_port != 0 ? desc.lud_port : (secure ? LDAPS_PORT : LDAP_PORT);
    std::string host = desc.lud_host;
    // A host containing ':' is taken as an IPv6 literal: "::1" becomes "[::1]".
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return std::string(secure ? "ldaps" : "ldap") + "://" + host + ":" + std::to_string(port);
}

}  // namespace

bool ParseLocation(const char *text, Location *out) {
    if (text == nullptr) return false;
    LDAPURLDesc *raw = nullptr;
    if (ldap_url_parse(text, &raw) != LDAP_URL_SUCCESS || raw == nullptr) return false;
    UrlDesc desc(raw);
    if (desc->lud_scheme == nullptr || desc->lud_host == nullptr || desc->lud_host[0] == '\0')
        return false;
    bool secure = strcasecmp(desc->lud_scheme, "ldaps") == 0;
    if (!secure && strcasecmp(desc->lud_scheme, "ldap") != 0) return false;
    Location loc;
    loc.server = ServerOf(*desc, secure);
    if (desc->lud_dn != nullptr) loc.dn = desc->lud_dn;
    // A scope left out of the URL becomes base scope.
    loc.scope = desc->lud_scope == LDAP_SCOPE_DEFAULT ? LDAP_SCOPE_BASE : desc->lud_scope;
    if (desc->lud_filter != nullptr) loc.filter = desc->lud_filter;
    for (char **a = desc->lud_attrs; a != nullptr && *a != nullptr; ++a)
        loc.attributes.emplace_back(*a);
    *out = std::move(loc);
    return true;
}

}  // namespace qnt::directory
