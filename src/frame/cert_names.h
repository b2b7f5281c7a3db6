// cert_names.h - the issuer and subject names of the certificate record:
// attribute values as UTF-8 and the whole name as RFC 2253 text.
//
// Most names are a list of single attributes of known types, each an
// ASCII UTF8String, PrintableString or IA5String. Those are read here
// with the library's own DER reader, and their RFC 2253 text is written
// with OpenSSL's escaping rules for ASCII: a backslash before " + , ; <
// > and \, before a space at either end and before a # at the start of a
// value of two or more characters, and control characters as \XX. Any
// other name (other string types, bytes above 0x7F, several attributes in
// one set, attribute types OpenSSL has no name for) is read by OpenSSL's
// name decoder and printer, whose result is the definition of the texts.
#ifndef QNT_FRAME_CERT_NAMES_H
#define QNT_FRAME_CERT_NAMES_H

#include <string>
#include <utility>
#include <vector>

#include "asn1/byte_reader.h"
#include "frame/cert_strings.h"

namespace qnt {

class CertName {
  public:
    // Read takes the whole Name element |element|. False when it is not a
    // name OpenSSL accepts.
    bool Read(ByteReader element);

    // Entry is the first attribute of type |nid| as UTF-8; empty when
    // there is none or it does not convert.
    std::string Entry(int nid) const;

    // OneLine is the whole name as RFC 2253 text.
    std::string OneLine() const;

  private:
    bool ReadSimple(ByteReader element);

    // Simple names: each attribute's number and value, in name order.
    std::vector<std::pair<int, std::string>> entries_;
    std::string oneLine_;
    // Every other name, as OpenSSL reads it.
    NamePtr decoded_;
};

}  // namespace qnt

#endif  // QNT_FRAME_CERT_NAMES_H
