// ocsp_responder.cpp - OpenSSL-made OCSP authority, responses and a raw-TCP
// responder on the loopback interface.
#include "support/ocsp_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <ctime>
#include <stdexcept>

namespace qnt::test {

// OcspSigner owns its key and certificate and frees both when destroyed, so no other owner may
// free them. Either pointer may be null, since the OpenSSL free calls accept null.
struct OcspSigner {
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
    ~OcspSigner() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

namespace {

// The first i2d_X509 call, with a null buffer, only returns the encoded length. The second call
// writes into the vector sized to that length and advances p. A negative length gives an empty
// vector.
Bytes CertDer(X509 *cert) {
    int n = i2d_X509(cert, nullptr);
    Bytes out(n > 0 ? n : 0);
    unsigned char *p = out.data();
    i2d_X509(cert, &p);
    return out;
}

// Every name built here gets the caller's CN and the same fixed O. Names made by this code
// therefore differ only in their CN.
void SetName(X509_NAME *name, const std::string &commonName) {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char *>(commonName.c_str()), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char *>("qnt"), -1, -1, 0);
}

// The context carries both issuer and subject, so a config-style value such as "critical,CA:TRUE"
// can resolve fields that refer to either one. X509_add_ext stores its own copy, so the parsed
// extension is freed right after.
void AddConfExtension(X509 *cert, X509 *issuer, int nid, const char *value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// The 1 flag makes OBJ_txt2obj accept only dotted numeric OIDs, not names. The extension is always
// non-critical, and ext.value is stored as the already-encoded extension content. The certificate
// keeps copies, so all three temporaries are freed.
void AddRawExtension(X509 *cert, const RawExtension &ext) {
    ASN1_OBJECT *obj = OBJ_txt2obj(ext.oid.c_str(), 1);
    ASN1_OCTET_STRING *value = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(value, ext.value.data(), static_cast<int>(ext.value.size()));
    X509_EXTENSION *x = X509_EXTENSION_create_by_OBJ(nullptr, obj, 0, value);
    X509_add_ext(cert, x, -1);
    X509_EXTENSION_free(x);
    ASN1_OCTET_STRING_free(value);
    ASN1_OBJECT_free(obj);
}

// NewCert starts a certificate with |serial|, subject |commonName|,
// issuer |issuer| (null: itself) and key |key|, valid from yesterday.
X509 *NewCert(long serial, const std::string &commonName, X509 *issuer, EVP_PKEY *key, long days) {
    X509 *cert = X509_new();
    // Version field value 2 means X.509 v3, which is required before extensions can be carried.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    SetName(X509_get_subject_name(cert), commonName);
    // With a null issuer, the subject name set just above is copied as the issuer, so the
    // certificate names itself.
    X509_set_issuer_name(cert, X509_get_subject_name(issuer != nullptr ? issuer : cert));
    X509_gmtime_adj(X509_getm_notBefore(cert), -86400);
    // notAfter is days * 86400 seconds from now. For example, the authority's 3650 days gives
    // about ten years.
    X509_gmtime_adj(X509_getm_notAfter(cert), days * 86400);
    X509_set_pubkey(cert, key);
    // The certificate is returned unsigned. Callers add extensions, then call X509_sign, and own
    // the result.
    return cert;
}

// For example, "1A2B" becomes serial 0x1A2B. BN_hex2bn returns how many hex digits it consumed, so
// a string with no leading hex digit throws. The caller frees the returned ASN1_INTEGER.
ASN1_INTEGER *SerialOf(const std::string &hex) {
    BIGNUM *bn = nullptr;
    if (BN_hex2bn(&bn, hex.c_str()) == 0) throw std::runtime_error("bad serial " + hex);
    ASN1_INTEGER *serial = BN_to_ASN1_INTEGER(bn, nullptr);
    BN_free(bn);
    return serial;
}

void WritePemPair(X509 *cert, EVP_PKEY *key, const std::string &certPath,
                  const std::string &keyPath) {
    BIO *out = BIO_new_file(certPath.c_str(), "w");
    PEM_write_bio_X509(out, cert);
    BIO_free(out);
    out = BIO_new_file(keyPath.c_str(), "w");
    // The private key is written without a passphrase (null cipher), and both files are truncated
    // if present.
    PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    BIO_free(out);
}

// kGood, kWrongId and any other value map to good. kUnsuccessful never gets here, because Respond
// returns before building a basic response.
int StatusOf(OcspAnswer answer) {
    switch (answer) {
        case OcspAnswer::kRevoked: return V_OCSP_CERTSTATUS_REVOKED;
        case OcspAnswer::kUnknown: return V_OCSP_CERTSTATUS_UNKNOWN;
        default: return V_OCSP_CERTSTATUS_GOOD;
    }
}

// AnsweredId copies the request's first certificate identifier; for
// kWrongId its serial number is changed.
OCSP_CERTID *AnsweredId(OCSP_REQUEST *request, OcspAnswer answer) {
    // A request without any single request yields null, which Respond turns into an empty reply.
    if (OCSP_request_onereq_count(request) < 1) return nullptr;
    // The id is duplicated so it outlives the request, which Respond frees right after this call.
    OCSP_CERTID *id = OCSP_CERTID_dup(OCSP_onereq_get0_id(OCSP_request_onereq_get0(request, 0)));
    if (id != nullptr && answer == OcspAnswer::kWrongId) {
        ASN1_INTEGER *serial = nullptr;
        // get0 hands out the copy's own serial, so setting it edits the copy in place. The issuer
        // hashes stay as they were, so the answer matches the issuer but names a different
        // certificate.
        OCSP_id_get0_info(nullptr, nullptr, nullptr, &serial, id);
        ASN1_INTEGER_set(serial, 0x7A7A7A);
    }
    return id;
}

Bytes ResponseDer(OCSP_RESPONSE *response) {
    // Two-pass encoding as in CertDer: measure first, then write into the sized vector.
    int n = i2d_OCSP_RESPONSE(response, nullptr);
    Bytes out(n > 0 ? n : 0);
    unsigned char *p = out.data();
    i2d_OCSP_RESPONSE(response, &p);
    return out;
}

// SignedBasic builds and signs the basic response for |id|.
OCSP_BASICRESP *SignedBasic(OCSP_CERTID *id, const OcspPlan &plan, X509 *cert, EVP_PKEY *key,
                            bool withCert) {
    OCSP_BASICRESP *basic = OCSP_BASICRESP_new();
    std::time_t now = std::time(nullptr);
    // Offsets are seconds from now. With the defaults (-60 and 3600), thisUpdate is a minute ago
    // and nextUpdate is an hour ahead.
    ASN1_GENERALIZEDTIME *thisUpdate = ASN1_GENERALIZEDTIME_adj(nullptr, now, 0, plan.thisOffset);
    ASN1_GENERALIZEDTIME *nextUpdate =
        plan.withNext ? ASN1_GENERALIZEDTIME_adj(nullptr, now, 0, plan.nextOffset) : nullptr;
    // The revocation time is one day back (day offset -1). It is passed only for a revoked status.
    ASN1_GENERALIZEDTIME *revoked = ASN1_GENERALIZEDTIME_adj(nullptr, now, -1, 0);
    int status = StatusOf(plan.answer);
    // Revoked answers carry reason keyCompromise. Other statuses pass -1 and null, meaning no
    // reason and no time. add1 copies the id, so the caller still frees it.
    OCSP_basic_add1_status(
        basic, id, status,
        status == V_OCSP_CERTSTATUS_REVOKED ? OCSP_REVOKED_STATUS_KEYCOMPROMISE : -1,
        status == V_OCSP_CERTSTATUS_REVOKED ? revoked : nullptr, thisUpdate, nextUpdate);
    // The response is signed with SHA-256. OCSP_NOCERTS leaves the signer's certificate out, and
    // Respond requests that whenever the authority's own key signs. As a result, only delegated
    // responses carry a certificate.
    OCSP_basic_sign(basic, cert, key, EVP_sha256(), nullptr, withCert ? 0 : OCSP_NOCERTS);
    ASN1_TIME_free(thisUpdate);
    ASN1_TIME_free(nextUpdate);
    ASN1_TIME_free(revoked);
    return basic;
}

Bytes TlvOf(unsigned char tag, const Bytes &content) {
    return DerElement(tag, content);
}

}  // namespace

// Impl holds the authority's own signer, so its key and certificate are freed with the authority.
// cert_ keeps the DER copy.
struct OcspAuthority::Impl {
    OcspSigner self;
};

OcspAuthority::OcspAuthority(const std::string &commonName) : impl_(new Impl) {
    // The authority uses a 2048-bit RSA key and a self-signed certificate with serial 1, valid for
    // 3650 days.
    impl_->self.key = EVP_RSA_gen(2048);
    X509 *cert = NewCert(1, commonName, nullptr, impl_->self.key, 3650);
    impl_->self.cert = cert;
    // basicConstraints must be added before X509_sign, because the signature covers the
    // extensions.
    AddConfExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    X509_sign(cert, impl_->self.key, EVP_sha256());
    // DER is cached once here, so Cert() returns it without re-encoding.
    cert_ = CertDer(cert);
}

OcspAuthority::~OcspAuthority() = default;

Bytes OcspAuthority::Issue(const std::string &serialHex,
                           const std::vector<RawExtension> &extensions) const {
    // Each end certificate gets a fresh P-256 key, which is freed after signing. Only the
    // certificate leaves this method.
    EVP_PKEY *key = EVP_EC_gen("P-256");
    // Serial 0 is a placeholder. The parsed hex serial replaces it before signing, and SerialOf
    // throws on text with no hex digit.
    X509 *cert = NewCert(0, "user " + serialHex, impl_->self.cert, key, 365);
    ASN1_INTEGER *serial = SerialOf(serialHex);
    X509_set_serialNumber(cert, serial);
    ASN1_INTEGER_free(serial);
    // Extensions are added in the given order, and their bytes are not checked.
    for (const RawExtension &ext : extensions) AddRawExtension(cert, ext);
    X509_sign(cert, impl_->self.key, EVP_sha256());
    Bytes der = CertDer(cert);
    X509_free(cert);
    EVP_PKEY_free(key);
    return der;
}

std::shared_ptr<const OcspSigner> OcspAuthority::Delegate(bool ocspSigning) const {
    auto signer = std::make_shared<OcspSigner>();
    signer->key = EVP_EC_gen("P-256");
    // The delegated certificate has serial 0x5150 and is valid for thirty days. The extended key
    // usage is either OCSPSigning or clientAuth, so a test can present a responder lacking the
    // OCSP-signing usage.
    signer->cert = NewCert(0x5150, "ocsp responder", impl_->self.cert, signer->key, 30);
    AddConfExtension(signer->cert, impl_->self.cert, NID_ext_key_usage,
                     ocspSigning ? "OCSPSigning" : "clientAuth");
    X509_sign(signer->cert, impl_->self.key, EVP_sha256());
    // The shared OcspSigner frees its key and certificate when the last plan holding it is gone.
    return signer;
}

Bytes OcspAuthority::Respond(const Bytes &requestDer, const OcspPlan &plan) const {
    // tryLater is returned before the request is parsed, so even unreadable bytes get this answer.
    if (plan.answer == OcspAnswer::kUnsuccessful) {
        OCSP_RESPONSE *response = OCSP_response_create(OCSP_RESPONSE_STATUS_TRYLATER, nullptr);
        Bytes der = ResponseDer(response);
        OCSP_RESPONSE_free(response);
        return der;
    }
    const unsigned char *p = requestDer.data();
    OCSP_REQUEST *request = d2i_OCSP_REQUEST(nullptr, &p, static_cast<long>(requestDer.size()));
    OCSP_CERTID *id = request != nullptr ? AnsweredId(request, plan.answer) : nullptr;
    OCSP_REQUEST_free(request);
    // Unreadable bytes or a request with no certificate id give empty Bytes. Answer then sends
    // nothing before closing.
    if (id == nullptr) return Bytes();
    // A delegated signer signs with its own key and includes its certificate. Otherwise the
    // authority signs without one.
    const OcspSigner &signer = plan.signer != nullptr ? *plan.signer : impl_->self;
    OCSP_BASICRESP *basic = SignedBasic(id, plan, signer.cert, signer.key, plan.signer != nullptr);
    OCSP_CERTID_free(id);
    // The basic response is encoded into the OCSP_RESPONSE, so it can be freed at once.
    OCSP_RESPONSE *response = OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic);
    OCSP_BASICRESP_free(basic);
    Bytes der = ResponseDer(response);
    OCSP_RESPONSE_free(response);
    return der;
}

std::string OcspAuthority::WritePem(const std::string &dir) const {
    WritePemPair(impl_->self.cert, impl_->self.key, dir + "/ca.pem", dir + "/ca.key");
    return dir;
}

Bytes SignerCertDer(const OcspSigner &signer) {
    return CertDer(signer.cert);
}

void WriteSignerPem(const OcspSigner &signer, const std::string &dir) {
    WritePemPair(signer.cert, signer.key, dir + "/responder.pem", dir + "/responder.key");
}

// ---- the raw-TCP responder

namespace {

// ReadRequest reads one DER element (definite length) from |fd|.
Bytes ReadRequest(int fd) {
    // Each wait for data lasts up to 3 seconds. A timeout, error or peer close before the element
    // is complete gives empty Bytes. Bytes past the element stay in the returned buffer.
    Bytes in;
    unsigned char piece[2048];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 3000) <= 0) return Bytes();
        ssize_t n = recv(fd, piece, sizeof piece, 0);
        if (n <= 0) return Bytes();
        in.insert(in.end(), piece, piece + n);
        if (in.size() < 2) continue;
        std::size_t header = 2;
        std::size_t length = in[1];
        // In short form the second byte is the length. In long form, for example 30 82 01 2C, two
        // length bytes follow, so header is 4 and length is 300, and the read ends once 304 bytes
        // have arrived.
        if (in[1] & 0x80) {
            header += in[1] & 0x7F;
            if (in.size() < header) continue;
            length = 0;
            for (std::size_t i = 2; i < header; ++i) length = (length << 8) | in[i];
        }
        if (in.size() >= header + length) return in;
    }
}

// The loop resends the remainder after partial writes. MSG_NOSIGNAL keeps a peer that has closed
// from raising SIGPIPE. Any error ends sending without notice.
void SendAll(int fd, const unsigned char *data, std::size_t size) {
    while (size > 0) {
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// SendSplit sends 1 byte, then 2, then the rest in two halves, pausing
// between writes so the peer sees them as separate pieces.
void SendSplit(int fd, const Bytes &bytes) {
    int on = 1;
    // TCP_NODELAY stops the kernel from merging the small writes into one segment.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // For example, a 101-byte response goes out as 1, 2, 49 and 49 bytes. For 2 bytes, rest is 0
    // and the second piece is clamped to 1. Every write is followed by a 60 ms pause.
    std::size_t rest = bytes.size() > 3 ? bytes.size() - 3 : 0;
    const std::size_t pieces[4] = {1, 2, rest / 2, rest - rest / 2};
    std::size_t at = 0;
    for (std::size_t piece : pieces) {
        if (at + piece > bytes.size()) piece = bytes.size() - at;
        SendAll(fd, bytes.data() + at, piece);
        at += piece;
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
}

// WaitForClose keeps the connection open until the peer closes it (at
// most ten seconds).
void WaitForClose(int fd) {
    unsigned char byte;
    pollfd p{fd, POLLIN, 0};
    // Received bytes are discarded. The ten-second poll restarts after each byte, so only ten
    // seconds of silence, an error or the peer's close ends the wait.
    while (poll(&p, 1, 10000) > 0 && recv(fd, &byte, 1, 0) > 0) {
    }
}

}  // namespace

OcspTcpResponder::OcspTcpResponder(const OcspAuthority &authority) : authority_(authority) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // sin_port stays 0, so the kernel picks the port, and getsockname reads it back into port_.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(listener_, 8) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &size) != 0) {
        throw std::runtime_error("OCSP responder cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    // The thread starts last, so Serve sees listener_ and port_ already set. A failure above
    // throws before any thread exists.
    thread_ = std::thread([this] { Serve(); });
}

OcspTcpResponder::~OcspTcpResponder() {
    // Serve notices stop_ within one 100 ms poll, but a connection in progress is answered first.
    // That can take up to the read timeouts or a ten-second hold.
    stop_ = true;
    // The thread is joined before closing, so it never polls a closed descriptor.
    thread_.join();
    close(listener_);
}

std::string OcspTcpResponder::Location() const {
    return "ocsp://127.0.0.1:" + std::to_string(port_);
}

void OcspTcpResponder::SetPlan(const OcspPlan &plan) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Answer copies the plan once per connection, so a new plan affects only connections whose
    // request is read after this.
    plan_ = plan;
}

std::vector<Bytes> OcspTcpResponder::Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

// Connections are handled one at a time on this thread. Others wait in the backlog of 8 until the
// current one is answered and closed.
void OcspTcpResponder::Serve() {
    while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) continue;
        Answer(fd);
        close(fd);
    }
}

void OcspTcpResponder::Answer(int fd) {
    Bytes request = ReadRequest(fd);
    OcspPlan plan;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Every connection is recorded, even an empty read, so Requests() has one entry per
        // accepted connection.
        requests_.push_back(request);
        plan = plan_;
    }
    // With kCloseSilently the request is still read and recorded before the connection is closed
    // without a byte.
    if (request.empty() || plan.delivery == OcspDelivery::kCloseSilently) return;
    Bytes response = authority_.Respond(request, plan);
    if (plan.delivery == OcspDelivery::kSplit) {
        SendSplit(fd, response);
    } else {
        SendAll(fd, response.data(), response.size());
    }
    if (plan.delivery == OcspDelivery::kWholeThenHold) WaitForClose(fd);
}

// Each item becomes SEQUENCE { OID (0x06) with the given content bytes, OCTET STRING (0x04) with
// the text }, and all items go inside one outer SEQUENCE.
Bytes AccessInfoDer(const std::vector<std::pair<Bytes, std::string>> &items) {
    std::vector<Bytes> parts;
    for (const auto &item : items) {
        parts.push_back(
            TlvOf(0x30, Concat({TlvOf(0x06, item.first), TlvOf(0x04, TextBytes(item.second))})));
    }
    return TlvOf(0x30, Concat(parts));
}

Bytes AuthorityInfoAccessDer(const std::vector<std::string> &ocspUris) {
    const Bytes idAdOcsp = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01};
    std::vector<Bytes> parts;
    for (const std::string &uri : ocspUris)
        parts.push_back(TlvOf(0x30, Concat({TlvOf(0x06, idAdOcsp), TlvOf(0x86, TextBytes(uri))})));
    return TlvOf(0x30, Concat(parts));
}

}  // namespace qnt::test
