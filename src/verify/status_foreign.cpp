// status_foreign.cpp - the check of another party's certificate under the
// foreign mode (contract in status.h).
//
// The refresh works on stored rows only, so a certificate that is not
// stored is added for the length of the check: under the direct issuer of
// its chain (found or fetched and recorded in the chain table), as an else
// certificate without a key. It is deleted again whatever the check gave.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "keys/adduser.h"
#include "qnt.h"
#include "store/delete.h"
#include "store/status_rows.h"
#include "store/usercerts.h"
#include "verify/chain.h"
#include "verify/status.h"

namespace qnt {
namespace {

// The identifiers the adding hands out are CertID + 10000.
constexpr int kCertIdOffset = 10000;

// Refreshed is the refresh's result and status text.
struct Refreshed {
    Status result = Status::Ok();
    std::string status;
};

// RefreshTemporarily adds |text| under |parentId|, refreshes the new row in
// |mode| and deletes it. False when it could not be added.
bool RefreshTemporarily(const std::string &text, std::int32_t parentId, int mode,
                        Refreshed *out) {
    InstallRequest request;
    request.certMedium = 1;
    request.certPath = text;
    request.issuerId = parentId;
    request.withKey = false;
    int certId = 0;
    char userName[QNT_NAME_SIZE] = {};
    if (!InstallUserCertificate(std::move(request), &certId, userName).ok()) return false;
    const std::int32_t rowId = certId - kCertIdOffset;
    out->result = UserStatusRefresh(rowId, 0, mode, &out->status);
    static_cast<void>(CertDelete(std::to_string(rowId).c_str(), kDeleteWithCompanion));
    return true;
}

// RefreshUnstored finds the chain of |text| and refreshes it as a
// temporary row. False when no chain is found or the row cannot be added.
bool RefreshUnstored(const std::string &text, int mode, Refreshed *out) {
    ChainRequest request;
    request.medium = 1;
    request.source = text;
    ChainAnswer chain;
    if (!GetUserCertChain(request, &chain).ok() || chain.ids.empty()) return false;
    return RefreshTemporarily(text, chain.ids.back(), mode, out);
}

// Passed: the refresh returned 0 and every position of the checks the
// mode ran reads '0'. Positions 3 and 4 count only when their check ran,
// so a certificate is judged on everything it was checked for.
bool Passed(const Refreshed &r, int mode) {
    if (!r.result.ok() || r.status.size() <= kStatusPosOcsp) return false;
    std::vector<std::size_t> wanted = {kStatusPosUpdated, kStatusPosChain, kStatusPosValidity};
    if (mode == kCheckCrl || mode == kCheckCrlAndOcsp) wanted.push_back(kStatusPosCrl);
    if (mode == kCheckOcsp || mode == kCheckCrlAndOcsp) wanted.push_back(kStatusPosOcsp);
    for (std::size_t position : wanted) {
        if (r.status[position] != '0') return false;
    }
    return true;
}

}  // namespace

int ForeignVerify(const std::string &text, std::string *status) {
    std::int32_t mode = 0;
    if (!ForeignModeGet(&mode).ok()) return kForeignNoMode;
    int id = 0, parentId = 0;
    if (!CertIdByPem(text.c_str(), 0, &id, &parentId).ok()) return kForeignNoId;
    Refreshed refreshed;
    if (id != 0) {
        refreshed.result = UserStatusRefresh(id, 0, mode, &refreshed.status);
    } else if (!RefreshUnstored(text, mode, &refreshed)) {
        return kForeignFailed;
    }
    if (status != nullptr) *status = refreshed.status;
    return Passed(refreshed, mode) ? kForeignPassed : kForeignFailed;
}

}  // namespace qnt
