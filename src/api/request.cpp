// request.cpp - exports: key pairs and certificate requests, and the
// pending keys they leave (keys/keygen.h, keys/request.h).
#include <string_view>

#include "api/guard.h"
#include "keys/keygen.h"
#include "keys/request.h"
#include "qnt.h"

namespace {

// Generate runs one generator order for the exports below.
int Generate(qnt::RequestOrder order, unsigned char *request, unsigned int *requestLength) {
    // All three generating exports end here, so any throw from GenerateRequest is caught in this
    // one place.
    return qnt::api::Export(
        [&] { return qnt::GenerateRequest(order, request, requestLength); });
}

// Highest device number: a card type number, whose StoreMedium d + 1
// must fit the code's medium byte.
constexpr unsigned short kDeviceNumberMax = 254;

// DeviceNumberOrder is the order of the two generators that take a
// device number: StoreMedium d + 1.
qnt::RequestOrder DeviceNumberOrder(const char *envSn, unsigned short device,
                                    const char *password) {
    qnt::RequestOrder order;
    order.envSn = envSn;
    order.place = qnt::KeyPlace::kDeviceNumber;
    // The device number is widened, then shifted by one: device 0 gives medium 1 and device 254
    // gives 255.
    order.medium = static_cast<std::uint32_t>(device) + 1;
    order.password = password;
    return order;
}

}  // namespace

extern "C" {

QNT_EXPORT int QNT_GenPKCS10Req(const char *envSn, unsigned short device, const char *password,
                                unsigned char *request, unsigned int *requestLength) {
    // A device above kDeviceNumberMax is refused before any order is built; for example, 255 is
    // rejected.
    if (envSn == nullptr || password == nullptr || request == nullptr ||
        requestLength == nullptr || device > kDeviceNumberMax)
        return QNT_E_PARAM;
    qnt::RequestOrder order = DeviceNumberOrder(envSn, device, password);
    // The two device-number exports differ only here: this one uses FixedSubject, and the Ex
    // export converts the caller's subject.
    order.subject = qnt::FixedSubject();
    return Generate(order, request, requestLength);
}

QNT_EXPORT int QNT_GenPKCS10ReqEx(const char *envSn, unsigned short device,
                                  const char *password, const QntRequestSubject *subject,
                                  unsigned char *request, unsigned int *requestLength) {
    if (envSn == nullptr || password == nullptr || subject == nullptr || request == nullptr ||
        requestLength == nullptr || device > kDeviceNumberMax)
        return QNT_E_PARAM;
    qnt::RequestOrder order = DeviceNumberOrder(envSn, device, password);
    order.subject = qnt::SubjectOf(*subject);
    return Generate(order, request, requestLength);
}

// medium is taken raw, with no range check, and a port is added; this is the only generator that
// sets kMedium.
QNT_EXPORT int QNT_GenPKCS10Req_Ex(const char *envSn, unsigned int medium, unsigned short port,
                                   const char *password, const QntRequestSubject *subject,
                                   unsigned char *request, unsigned int *requestLength) {
    if (envSn == nullptr || password == nullptr || subject == nullptr || request == nullptr ||
        requestLength == nullptr)
        return QNT_E_PARAM;
    // Fields not set below keep their RequestOrder defaults.
    qnt::RequestOrder order;
    order.envSn = envSn;
    order.place = qnt::KeyPlace::kMedium;
    order.medium = medium;
    order.port = port;
    order.password = password;
    order.subject = qnt::SubjectOf(*subject);
    return Generate(order, request, requestLength);
}

// The pending key is saved by envSn; QNT_StoreTempKey2CertMgr also passes the key text.
QNT_EXPORT int QNT_SavePKCS10Key(const char *envSn) {
    if (envSn == nullptr) return QNT_E_PARAM;
    return qnt::api::Export([&] { return qnt::SavePendingKey(envSn); });
}

QNT_EXPORT int QNT_StoreTempKey2CertMgr(const char *envSn, const char *keyText) {
    if (envSn == nullptr || keyText == nullptr) return QNT_E_PARAM;
    return qnt::api::Export([&] { return qnt::StorePendingKey(envSn, keyText); });
}

QNT_EXPORT int QNT_ExportUserCertificateEx(const char *command, int /*reserved1*/,
                                           int /*reserved2*/, unsigned short device,
                                           const char *path, const char *password) {
    // Only command is checked; path and password may be null and reach the core as given, and the
    // two reserved ints are ignored.
    if (command == nullptr) return QNT_E_PARAM;
    return qnt::api::Export(
        [&] { return qnt::ExportPendingKey(command, device, path, password); });
}

}  // extern "C"
