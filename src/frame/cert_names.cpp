// cert_names.cpp - names of the certificate record (contract in
// cert_names.h).
//
// Name ::= SEQUENCE OF RelativeDistinguishedName
// RelativeDistinguishedName ::= SET OF AttributeTypeAndValue
// AttributeTypeAndValue ::= SEQUENCE { type OID, value ANY }
//
// The RFC 2253 text lists the attributes last to first, "type=value"
// separated by commas, the type being OpenSSL's short name.
#include "frame/cert_names.h"

#include <openssl/objects.h>

#include <cstdio>

#include "frame/cert_der.h"

namespace qnt {

namespace {

constexpr std::uint8_t kTagSet = 0x31;
constexpr std::uint8_t kTagUtf8String = 0x0C;
constexpr std::uint8_t kTagPrintableString = 0x13;
constexpr std::uint8_t kTagIa5String = 0x16;

// SimpleValue: a string type whose ASCII content is its own UTF-8.
bool SimpleValue(const DerItem &value) {
    if (value.tag != kTagUtf8String && value.tag != kTagPrintableString &&
        value.tag != kTagIa5String)
        return false;
    ByteReader bytes = value.content;
    std::uint8_t c = 0;
    while (bytes.ReadU8(&c)) {
        if (c >= 0x80) return false;
    }
    return true;
}

// AppendEscaped writes character |c| of a value of |length| characters at
// |index| with OpenSSL's RFC 2253 escaping.
void AppendEscaped(std::string *out, char c, std::size_t index, std::size_t length) {
    bool last = index + 1 == length;
    bool first = index == 0 && !last;
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "\\%02X", byte);
        out->append(hex);
        return;
    }
    bool special = c == '"' || c == '+' || c == ',' || c == ';' || c == '<' || c == '>' ||
                   c == '\\' || (c == ' ' && (first || last)) || (c == '#' && first);
    if (special) out->push_back('\\');
    out->push_back(c);
}

std::string EscapedValue(const std::string &value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) AppendEscaped(&out, value[i], i, value.size());
    return out;
}

// ReadAttribute reads one RelativeDistinguishedName that holds exactly one
// simple attribute of a type OpenSSL names. False for anything else.
bool ReadAttribute(ByteReader *in, int *nid, std::string *value) {
    DerItem set, pair, type, item;
    if (!ReadDerTagged(in, kTagSet, &set)) return false;
    ByteReader setBody = set.content;
    if (!ReadDerTagged(&setBody, kTagSequence, &pair) || !setBody.empty()) return false;
    ByteReader body = pair.content;
    if (!ReadDerTagged(&body, kTagOid, &type) || !OidContentOk(type.content) ||
        !ReadDerItem(&body, &item) || !body.empty() || !SimpleValue(item))
        return false;
    ObjectPtr object = ObjectFromDer(type.whole);
    *nid = object ? OBJ_obj2nid(object.get()) : NID_undef;
    if (*nid == NID_undef || OBJ_nid2sn(*nid) == nullptr) return false;
    value->assign(reinterpret_cast<const char *>(item.content.data()), item.content.size());
    return true;
}

}  // namespace

bool CertName::ReadSimple(ByteReader element) {
    DerItem seq;
    if (!ReadDerTagged(&element, kTagSequence, &seq) || !element.empty()) return false;
    ByteReader list = seq.content;
    while (!list.empty()) {
        int nid = NID_undef;
        std::string value;
        if (!ReadAttribute(&list, &nid, &value)) return false;
        entries_.emplace_back(nid, std::move(value));
    }
    for (std::size_t i = entries_.size(); i > 0; --i) {
        const auto &[nid, value] = entries_[i - 1];
        if (i != entries_.size()) oneLine_ += ',';
        oneLine_ += OBJ_nid2sn(nid);
        oneLine_ += '=';
        oneLine_ += EscapedValue(value);
    }
    return true;
}

bool CertName::Read(ByteReader element) {
    if (ReadSimple(element)) return true;
    entries_.clear();
    oneLine_.clear();
    decoded_ = NameFromDer(element);
    return decoded_ != nullptr;
}

std::string CertName::Entry(int nid) const {
    if (decoded_) return NameEntryUtf8(decoded_.get(), nid);
    for (const auto &[entryNid, value] : entries_) {
        if (entryNid == nid) return value;
    }
    return std::string();
}

std::string CertName::OneLine() const { return decoded_ ? NameOneLine(decoded_.get()) : oneLine_; }

}  // namespace qnt
