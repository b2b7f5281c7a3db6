// cert_details.h - one item of a certificate as text.
//
// The certificate detail reader answers the serial number text (item 2),
// the key size (item 22) and the authority's access information items
// (21, 23, 24) itself from the certificate record (frame's
// CertRecordFromDer); every other item goes to the engine's item reader.
// The access items are read with the access information reader
// (access_info.h), which is why this lives above frame.
#ifndef QNT_VERIFY_CERT_DETAILS_H
#define QNT_VERIFY_CERT_DETAILS_H

#include <cstdint>

#include "platform/status.h"

namespace qnt {

// The detail reader's own results besides those of the engine operations.
// The certificate text does not convert to DER.
inline constexpr Status kDetailsTextFailed = Status::Code(1);
// The engine lacks its PEM converter.
inline constexpr Status kDetailsNoConverter = Status::Code(2);
// An access item asked for cannot be answered: the access information
// does not read as a list, or item 24 finds neither of its extensions.
inline constexpr Status kDetailsNotFound = Status::Code(-1);

// CertDetails writes item |item| of the certificate text |certPem| as
// zero-terminated text into |value| (QNT_CERT_ITEM_SIZE bytes) and its
// length into |*valueLength|. A pending device binding is dropped first
// and after success. Returns:
//   Ok;
//   kDetailsTextFailed / kDetailsNoConverter when the text does not
//     convert (PemToDer);
//   the item reader's results for items other than 2 and 21 to 24
//     (EngineCertItem, -2 for an item above 21);
//   the decode's results for items 2 and 21 to 24 (CertRecordFromDer;
//     |value| is then "0" and |*valueLength| 0);
//   kDetailsNotFound for an access item that cannot be answered
//     (|*valueLength| not set).
// A record that cannot be allocated gives Ok with "0" and length 0.
Status CertDetails(const char *certPem, std::uint16_t pemLength, std::uint16_t item, char *value,
                   std::uint16_t *valueLength);

}  // namespace qnt

#endif  // QNT_VERIFY_CERT_DETAILS_H
