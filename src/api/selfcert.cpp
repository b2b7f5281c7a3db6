// selfcert.cpp - exports: self certificates installed from files or key
// devices (keys/selfcert.h).
#include "api/guard.h"
#include "keys/selfcert.h"
#include "qnt.h"

extern "C" {

QNT_EXPORT int QNT_AddSelfCertificate(unsigned short certMedium, const char *certPath,
                                      const char *certPassword, unsigned short keyMedium,
                                      const char *keyPath, const char *password, int withKey) {
    // Only the two paths are checked; certPassword and password may be null and reach the core.
    if (certPath == nullptr || keyPath == nullptr) return QNT_E_PARAM;
    return qnt::api::Export([&] {
        // The order is built inside the lambda, so a throw while filling it is caught by Export.
        qnt::SelfCertOrder order;
        order.certMedium = certMedium;
        order.certPath = certPath;
        order.certPassword = certPassword;
        order.keyMedium = keyMedium;
        order.keyPath = keyPath;
        order.password = password;
        // Only exactly 1 turns withKey on; 2 or -1 mean no key.
        order.withKey = withKey == 1;
        return qnt::AddSelfCertificate(order);
    });
}

QNT_EXPORT int QNT_ConfigSelfCertificate(unsigned short certMedium, const char *certPath,
                                         const char *certPassword, unsigned short keyMedium,
                                         const char *keyPath) {
    if (certPath == nullptr || keyPath == nullptr) return QNT_E_PARAM;
    return qnt::api::Export([&] {
        // password and withKey are not set, so they keep their SelfCertOrder defaults.
        qnt::SelfCertOrder order;
        order.certMedium = certMedium;
        order.certPath = certPath;
        order.certPassword = certPassword;
        order.keyMedium = keyMedium;
        order.keyPath = keyPath;
        return qnt::ConfigSelfCertificate(order);
    });
}

}  // extern "C"
