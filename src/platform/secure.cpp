// secure.cpp - wiping secrets.
#include "platform/secure.h"

#include <openssl/crypto.h>

namespace qnt {

void SecureWipe(void *p, std::size_t size) {
    if (p != nullptr && size != 0) OPENSSL_cleanse(p, size);
}

}  // namespace qnt
