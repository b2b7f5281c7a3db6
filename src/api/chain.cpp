// chain.cpp - export: the issuer chain of a user's certificate
// (verify/chain.h).
#include "api/guard.h"
#include "qnt.h"
#include "verify/chain.h"

extern "C" {

QNT_EXPORT int QNT_GetUserCertChain(int storeMedium, const char *certSource, char *chainIds,
                                    char *chainNames, int *chainCount) {
    if (certSource == nullptr || chainIds == nullptr || chainNames == nullptr ||
        chainCount == nullptr)
        return QNT_E_PARAM;
    return qnt::api::Export([&] {
        qnt::ChainRequest request;
        // The medium code is cast to uint32, so a negative storeMedium becomes a large unsigned
        // value.
        request.medium = static_cast<std::uint32_t>(storeMedium);
        request.source = certSource;
        qnt::ChainAnswer answer;
        const qnt::Status status = qnt::GetUserCertChain(request, &answer);
        // The answer is written to the caller's buffers whatever status came back, and only then
        // is that status returned.
        qnt::ChainAnswerWrite(answer, chainIds, chainNames, chainCount);
        return status;
    });
}

}  // extern "C"
