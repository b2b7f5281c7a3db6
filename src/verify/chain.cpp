// chain.cpp - finding, verifying and recording issuer chains (contract in
// chain.h).
#include "verify/chain.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "asn1/hex_text.h"
#include "frame/cert_record.h"
#include "frame/engine.h"
#include "frame/session.h"
#include "keys/devices.h"
#include "keys/protect.h"
#include "platform/file.h"
#include "platform/home.h"
#include "platform/ini.h"
#include "platform/module.h"
#include "platform/path.h"
#include "qnt.h"
#include "qnt/directory.h"
#include "qnt/ocsp.h"
#include "store/chain_rows.h"
#include "store/db.h"
#include "store/directory_module.h"
#include "store/usercerts.h"
#include "verify/access_info.h"

namespace qnt {

namespace {

constexpr char kDefaultDirectoryPort[] = "389";
// A directory answer shorter than this is taken as "nothing found".
constexpr std::size_t kDirectoryTextMin = 256;
constexpr std::size_t kNameDigestSize = 20;

// ---- engine and name module -------------------------------------------------

// IssuedBy asks the engine whether |issuer|'s key verifies |cert|: the
// engine's result (0 when it does); kChainNotFound when the engine lacks the
// function or a length does not fit.
Status IssuedBy(const ChainBytes &cert, const ChainBytes &issuer) {
    auto verify = EngineFunction<Crypt_Ver_Cert_ByRootCert_fn>("Crypt_Ver_Cert_ByRootCert");
    if (verify == nullptr || cert.size() > UINT16_MAX || issuer.size() > UINT16_MAX)
        return kChainNotFound;
    const int rc = verify(EngineContext(), cert.data(), static_cast<std::uint16_t>(cert.size()),
                          issuer.data(), static_cast<std::uint16_t>(issuer.size()));
    return rc == 0 ? Status::Ok() : Status::Code(rc);
}

// NameModule holds the OCSP module's name readers for one operation.
struct NameModule {
    Module module;
    GetissuerName_fn issuerName = nullptr;
    GetSubjectName_fn subjectName = nullptr;
};

Status LoadNameModule(NameModule *m) {
    if (!m->module.Load(QNT_OCSP_MODULE)) return kChainNoNameModule;
    m->issuerName = m->module.Symbol<GetissuerName_fn>("GetissuerName");
    m->subjectName = m->module.Symbol<GetSubjectName_fn>("GetSubjectName");
    return Status::Ok();
}

// ReadName reads a DER name of |cert| with |reader| (GetissuerName or
// GetSubjectName).
template <typename Reader>
Result<ChainBytes> ReadName(Reader reader, const ChainBytes &cert) {
    if (reader == nullptr || cert.size() > UINT16_MAX) return kChainNotFound;
    ChainBytes name(QNT_OCSP_NAME_MAX);
    std::uint32_t length = static_cast<std::uint32_t>(name.size());
    if (reader(cert.data(), static_cast<std::uint16_t>(cert.size()), name.data(), &length) != 0 ||
        length > name.size())
        return kChainNotFound;
    name.resize(length);
    return name;
}

// NameDigest is the 20-byte digest (engine digest 6) of |name|:
// kChainNoDigest when the engine lacks the digest, kChainNotFound when it
// fails.
Result<ChainBytes> NameDigest(const ChainBytes &name) {
    ChainBytes digest(QNT_ENGINE_DIGEST_MAX);
    std::uint32_t length = 0;
    const Status hashed = EngineDigest(name.data(), static_cast<std::uint32_t>(name.size()),
                                       QNT_ALG_SHA1_ID, digest.data(),
                                       static_cast<std::uint32_t>(digest.size()), &length);
    if (hashed == kStatusLibrary) return kChainNoDigest;
    if (!hashed.ok() || length < kNameDigestSize) return kChainNotFound;
    digest.resize(kNameDigestSize);
    return digest;
}

// ---- certificate facts ----------------------------------------------------------

template <std::size_t N>
std::string Field(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

// Decoded is the record of |cert|, or QNT_E_FORMAT.
Result<std::unique_ptr<CertRecord>> Decoded(const ChainBytes &cert) {
    if (cert.size() > UINT16_MAX) return kStatusFormat;
    auto record = std::make_unique<CertRecord>();
    QNT_RETURN_IF_ERROR(
        CertRecordFromDer(cert.data(), static_cast<std::uint16_t>(cert.size()), record.get()));
    return record;
}

// OneLine is |der| as one line of base64.
std::string OneLine(const ChainBytes &der) {
    std::string text(4 * ((der.size() + 2) / 3) + 1, '\0');
    std::uint32_t length = 0;
    if (!PemEncode(der.data(), static_cast<std::uint32_t>(der.size()), text.data(),
                   static_cast<std::uint32_t>(text.size()), &length)
             .ok())
        return {};
    text.resize(length);
    return text;
}

// TextToDer decodes one-line base64 (empty when it does not decode).
ChainBytes TextToDer(const std::string &text) {
    ChainBytes der(text.size() / 4 * 3 + 3);
    std::uint32_t length = 0;
    if (!PemDecode(text.data(), static_cast<std::uint32_t>(text.size()), der.data(),
                   static_cast<std::uint32_t>(der.size()), &length)
             .ok())
        return {};
    der.resize(length);
    return der;
}

// ChainRowOf makes the chain row of bundle certificate |der|: its common
// name and serial text, its one-line text (which must read back whole
// from a PemCert column), and the status "00v0011" with v the validity
// character.
Result<ChainRow> ChainRowOf(const ChainBytes &der) {
    QNT_ASSIGN_OR_RETURN(const std::unique_ptr<CertRecord> record, Decoded(der));
    ChainRow row;
    row.commonName = Field(record->subject[3]);
    row.serial = SerialText(record->serial,
                            std::min<std::size_t>(record->serialLength, sizeof record->serial));
    row.pem = OneLine(der);
    if (row.pem.empty() || row.pem.size() >= QNT_CERT_PEM_SIZE) return kStatusFormat;
    row.status = "0000011";
    row.status[2] = CertRecordValidNow(*record) ? '0' : '1';
    return row;
}

// ---- the directory location --------------------------------------------------------

struct AccessListDeleter {
    void operator()(AccessItemRec *list) const { AccessItemListFree(list); }
};

// AccessInfoIndex is the first extension of |record| that is the access
// information, or -1.
int AccessInfoIndex(const CertRecord &record) {
    const std::uint32_t count = std::min<std::uint32_t>(record.extensionCount, 8);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t length = record.extensionOidLength[i];
        if (length != 0 && length <= sizeof kAccessInfoExtensionOid &&
            std::memcmp(record.extensionOid[i], kAccessInfoExtensionOid, length) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

// LocationFromAccessInfo takes the .151 location of the extension value,
// else the .144 one.
Result<std::string> LocationFromAccessInfo(const CertRecord &record, int index) {
    const unsigned char *value = record.extensionValue[index];
    const std::uint32_t length =
        std::min<std::uint32_t>(record.extensionValueLength[index], sizeof record.extensionValue[index]);
    int count = 0;
    AccessItemRec *first = nullptr;
    if (!AccessItemCount(value, length, &count).ok() || !AccessItemListNew(count, &first).ok())
        return kChainNotFound;
    const Status decoded = AccessItemListDecode(&first, value, length);
    std::unique_ptr<AccessItemRec, AccessListDeleter> list(first);
    if (!decoded.ok()) return kChainNotFound;
    const AccessItemRec *item = AccessItemFind(list.get(), kAccessMethodChainDir, kAccessMethodSize);
    if (item == nullptr)
        item = AccessItemFind(list.get(), kAccessMethodChainDirAlt, kAccessMethodSize);
    if (item == nullptr) return kChainNotFound;
    return std::string(item->location);
}

// DefaultDirectory is "LDAP://<host>:389" for the configured host, or
// "LDAP://<host>:<port>" when the setting names a port.
std::string DefaultDirectory() {
    IniDocument doc;
    IniLoad(HomePath(kConfigIniName), &doc);  // unreadable reads as empty: the default
    std::string server = doc.Find(kCertMgrSection, kChainDirectorySetting).value_or("");
    if (server.empty()) server = kChainDirectoryDefault;
    if (server.find(':') == std::string::npos) server += std::string(":") + kDefaultDirectoryPort;
    return "LDAP://" + server;
}

// SearchKey is the directory's key for |cert|: one-line base64 of the
// digest of its DER issuer name.
Result<std::string> SearchKey(const ChainBytes &cert) {
    NameModule names;
    QNT_RETURN_IF_ERROR(LoadNameModule(&names));
    QNT_ASSIGN_OR_RETURN(const ChainBytes issuer, ReadName(names.issuerName, cert));
    auto digest = NameDigest(issuer);
    if (!digest.ok()) return kChainNotFound;
    std::string key = OneLine(*digest);
    if (key.empty()) return kChainNotFound;
    return key;
}

// ---- reading the certificate and its bundle ------------------------------------

// HostPath maps '\' separators to '/', so Windows-form paths open here.
std::string HostPath(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

// ReadBundleFile reads |path| (empty when it cannot be read).
ChainBytes ReadBundleFile(const std::string &path) {
    std::string bytes;
    if (ReadWholeFile(path, kChainBundleFileMax, &bytes) != ReadStatus::kOk) return {};
    return BundleFromText(bytes);
}

// Source is the certificate and the bundle read from the request's medium.
struct Source {
    ChainBytes cert;
    ChainBytes bundle;  // empty: none
};

Status ReadFromFile(const std::string &path, Source *out) {
    const std::string host = HostPath(path);
    std::string bytes;
    if (ReadWholeFile(host, kChainCertFileMax, &bytes) != ReadStatus::kOk)
        return Status::Code(QNT_E_CERT_FILE_IO);
    out->cert.assign(bytes.begin(), bytes.end());
    out->bundle = ReadBundleFile(DirectoryOf(host) + kChainBundleFile);
    return Status::Ok();
}

// ReadFromDevice reads device file 0 (the certificate) and file 3 (the
// bundle) of the selected key slot with the public device password.
Status ReadFromDevice(const ChainRequest &request, Source *out) {
    const std::uint16_t port = PortNumberOf(request.source.c_str(), PortTable::kAdding);
    char cardLib[16] = {};
    SelectKeyDevice(request.medium, port, cardLib, nullptr, nullptr);
    struct Back {
        ~Back() { ReturnToSoftware(); }  // selecting an on-card device binds it
    } back;
    DeviceLibrary lib;
    QNT_RETURN_IF_ERROR(lib.Load(cardLib));
    const std::string password = DevicePublicPassword();
    const std::uint32_t slot = Device().keySlot;
    const Status read = ReadSelectedDeviceFile(lib, slot, password.c_str(), kDeviceFileCertificate,
                                               DriverRule::kExact, &out->cert);
    if (read == kStatusLibrary) return read;
    if (!read.ok() || out->cert.empty()) return Status::Code(QNT_E_MEDIUM_IO);
    ChainBytes bundle;
    if (ReadSelectedDeviceFile(lib, slot, password.c_str(), kDeviceFileChain, DriverRule::kExact,
                               &bundle)
            .ok())
        out->bundle = BundleFromText(std::string(bundle.begin(), bundle.end()));
    return Status::Ok();
}

Status ReadSource(const ChainRequest &request, Source *out) {
    switch (MediumNumber(request.medium)) {
        case 0:
            return ReadFromFile(request.source, out);
        case 1:
            // A text that does not decode finds no chain.
            out->cert = TextToDer(request.source);
            return Status::Ok();
        default:
            return ReadFromDevice(request, out);
    }
}

// ---- the lookup -------------------------------------------------------------------

// UsableBundle tells whether |bundle| counts, is not deeper than a chain
// report holds, and its last certificate issued |cert|.
bool UsableBundle(const ChainBytes &cert, const ChainBytes &bundle) {
    int count = 0;
    if (bundle.empty() || !P7cCertCount(bundle.data(), bundle.size(), &count).ok() ||
        count > QNT_CHAIN_MAX)
        return false;
    return ChainVerifyByBundle(cert, bundle).ok();
}

// AnswerFromTable walks the chain table up from |parent| and reports the
// rows root first.
Status AnswerFromTable(std::int32_t parent, ChainAnswer *answer) {
    char ids[QNT_CHAIN_IDS_SIZE] = {};
    char names[QNT_CHAIN_NAMES_SIZE] = {};
    int count = 0;
    const std::string start = std::to_string(parent);
    QNT_RETURN_IF_ERROR(WalkIssuerChain(start.c_str(), ids, names, &count));
    for (int i = count - 1; i >= 0; --i) {
        std::int32_t id = 0;
        const std::string idText(ids + i * QNT_CHAIN_ID_SIZE, QNT_CHAIN_ID_SIZE);
        if (!ParseDecimalId(idText.c_str(), &id)) return kStatusDatabase;
        answer->ids.push_back(id);
        const char *slot = names + i * QNT_CHAIN_NAME_SLOT;
        answer->names.emplace_back(slot, strnlen(slot, QNT_CHAIN_NAME_SLOT));
    }
    return Status::Ok();
}

// RecordBundle records every certificate of |bundle| (root first) and
// reports the rows. The names are reported also when recording fails.
Status RecordBundle(const ChainBytes &bundle, ChainAnswer *answer) {
    QNT_ASSIGN_OR_RETURN(const std::vector<BundleBytes> certs,
                         BundleCertificates(bundle.data(), bundle.size()));
    std::vector<ChainRow> rows;
    for (const BundleBytes &der : certs) {
        QNT_ASSIGN_OR_RETURN(ChainRow row, ChainRowOf(der));
        answer->names.push_back(row.commonName);
        rows.push_back(std::move(row));
    }
    return RecordChain(rows, &answer->ids);
}

// LookUp finds a chain for |cert| when its own bundle gave none: the chain
// table, else the directory, asked again (up to kChainDirectoryTries) while
// it answers with a bundle that cannot be used.
Status LookUp(const ChainBytes &cert, ChainAnswer *answer) {
    auto parent = ChainFindParentInDb(cert);
    if (parent.ok()) return AnswerFromTable(*parent, answer);
    for (int tries = 0; tries < kChainDirectoryTries; ++tries) {
        auto bundle = ChainSearchDirectory(cert);
        if (!bundle.ok()) return Status::Ok();  // no chain: not a failure
        if (UsableBundle(cert, *bundle)) return RecordBundle(*bundle, answer);
    }
    return Status::Ok();
}

}  // namespace

Status ChainVerifyByBundle(const ChainBytes &cert, const ChainBytes &bundle) {
    int count = 0;
    if (!P7cCertCount(bundle.data(), bundle.size(), &count).ok()) return kChainNotFound;
    BundleBytes issuer;
    if (!P7cCertAt(bundle.data(), bundle.size(), count, &issuer).ok()) return kChainNotFound;
    return IssuedBy(cert, issuer);
}

Status IssuerNameMatches(const ChainBytes &cert, const ChainBytes &candidate) {
    NameModule names;
    QNT_RETURN_IF_ERROR(LoadNameModule(&names));
    QNT_ASSIGN_OR_RETURN(const ChainBytes issuer, ReadName(names.issuerName, cert));
    QNT_ASSIGN_OR_RETURN(const ChainBytes subject, ReadName(names.subjectName, candidate));
    QNT_ASSIGN_OR_RETURN(const ChainBytes issuerDigest, NameDigest(issuer));
    QNT_ASSIGN_OR_RETURN(const ChainBytes subjectDigest, NameDigest(subject));
    return issuerDigest == subjectDigest ? Status::Ok() : kChainNotFound;
}

Result<std::int32_t> ChainFindParentInDb(const ChainBytes &cert) {
    auto record = Decoded(cert);
    if (!record.ok()) return kChainNotFound;
    auto candidates = ChainCandidatesByName(Field((*record)->issuer[3]));
    if (!candidates.ok()) return kChainNotFound;
    for (const ChainCandidate &candidate : *candidates) {
        const ChainBytes der = TextToDer(candidate.pem);
        if (der.empty()) continue;
        if (IssuerNameMatches(cert, der).ok() && IssuedBy(cert, der).ok()) return candidate.id;
    }
    return kChainNotFound;
}

Result<std::string> ChainDirectoryLocation(const ChainBytes &cert) {
    auto record = Decoded(cert);
    if (!record.ok()) return kChainNotFound;
    const int index = AccessInfoIndex(**record);
    if (index < 0) return DefaultDirectory();
    return LocationFromAccessInfo(**record, index);
}

Result<ChainBytes> ChainSearchDirectory(const ChainBytes &cert) {
    Module directory;
    if (!directory.Load(kDirectoryLibrary)) return kStatusLibrary;
    auto search = directory.Symbol<CertChainSearchEx_fn>("CertChainSearchEx");
    if (search == nullptr) return kStatusLibrary;
    QNT_ASSIGN_OR_RETURN(const std::string key, SearchKey(cert));
    QNT_ASSIGN_OR_RETURN(const std::string location, ChainDirectoryLocation(cert));
    auto sized = directory.Symbol<CertChainSearchExSized_fn>("CertChainSearchExSized");
    std::string text(sized != nullptr ? kChainDirectoryTextMax : QNT_DIRECTORY_BUNDLE_TEXT_MAX, '\0');
    std::size_t length = 0;
    const int rc = sized != nullptr ? sized(location.c_str(), nullptr, nullptr, key.c_str(),
                                            text.data(), text.size(), &length)
                                    : search(location.c_str(), nullptr, nullptr, key.c_str(),
                                             text.data());
    if (rc != 0) return kChainSearchFailed;
    text.resize(strnlen(text.data(), text.size()));
    if (text.size() < kDirectoryTextMin) return kChainSearchFailed;
    ChainBytes bundle = BundleFromText(text);
    if (bundle.empty()) return kChainSearchFailed;
    return bundle;
}

Status GetUserCertChain(const ChainRequest &request, ChainAnswer *answer) {
    *answer = ChainAnswer();
    Source source;
    QNT_RETURN_IF_ERROR(ReadSource(request, &source));
    if (source.cert.empty()) return Status::Ok();
    if (UsableBundle(source.cert, source.bundle)) return RecordBundle(source.bundle, answer);
    return LookUp(source.cert, answer);
}

void ChainAnswerWrite(const ChainAnswer &answer, char *chainIds, char *chainNames,
                      int *chainCount) {
    const std::size_t levels = std::min<std::size_t>(answer.names.size(), QNT_CHAIN_MAX);
    std::size_t at = 0;
    for (std::size_t i = 0; i < levels && i < answer.ids.size(); ++i) {
        char padded[QNT_CHAIN_ID_SIZE + 1];
        if (!PadChainId(answer.ids[i], padded)) break;
        std::memcpy(chainIds + at, padded, QNT_CHAIN_ID_SIZE);
        at += QNT_CHAIN_ID_SIZE;
    }
    chainIds[at] = '\0';
    for (std::size_t i = 0; i < levels; ++i) {
        char *slot = chainNames + i * QNT_CHAIN_NAME_SLOT;
        std::memset(slot, 0, QNT_CHAIN_NAME_SLOT);
        const std::string &name = answer.names[i];
        std::memcpy(slot, name.data(), std::min<std::size_t>(name.size(), QNT_CHAIN_NAME_SLOT - 1));
    }
    *chainCount = static_cast<int>(levels);
}

}  // namespace qnt
