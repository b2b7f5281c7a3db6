// Fuzz target: the access information extension reader.
//
// The input is an extension value. It is counted, decoded into a list of
// that many records and into a list of a size chosen by the input's length
// (to reach the too-many-items path), searched for every method, and
// released. Records must stay within their areas.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "verify/access_info.h"

namespace {

using namespace qnt;

void Check(bool ok) {
    if (!ok) std::abort();
}

void Inspect(const AccessItemRec *first) {
    for (const AccessItemRec *r = first; r != nullptr; r = r->next) {
        Check(r->methodLength <= kAccessMethodRoom);
        Check(std::memchr(r->location, '\0', sizeof r->location) != nullptr);
    }
    const unsigned char *methods[] = {kAccessMethodChainDirAlt, kAccessMethodItem23,
                                      kAccessMethodOcsp, kAccessMethodItem21,
                                      kAccessMethodItem24, kAccessMethodChainDir};
    for (const unsigned char *m : methods) {
        const AccessItemRec *hit = AccessItemFind(first, m, kAccessMethodSize);
        if (hit != nullptr) Check(std::memcmp(hit->method, m, kAccessMethodSize) == 0);
    }
}

void DecodeInto(int records, const std::vector<unsigned char> &value) {
    AccessItemRec *list = nullptr;
    if (!AccessItemListNew(records, &list).ok()) return;
    Status r = AccessItemListDecode(&list, value.data(),
                                    static_cast<std::uint32_t>(value.size()));
    if (r == kAccessNoMemory) Check(list == nullptr);
    if (r.ok()) Inspect(list);
    AccessItemListFree(list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size > 1 << 20) return 0;
    std::vector<unsigned char> value(data, data + size);
    int count = -1;
    if (AccessItemCount(value.data(), static_cast<std::uint32_t>(value.size()), &count).ok()) {
        Check(count >= 0 && count <= kAccessItemMax);
        if (count > 0) DecodeInto(count, value);
    }
    DecodeInto(1 + static_cast<int>(size % 3), value);
    return 0;
}
