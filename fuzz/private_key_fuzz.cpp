// Fuzz target: ParsePrivateKey, the test that a decrypted key is a key.
//
// Whatever the input, the parser answers without reading outside it.
// What it accepts has a name, and the same bytes with one more byte
// after them, or with the last byte cut, are refused: a key spans its
// input exactly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "asn1/private_key.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const auto parsed = qnt::ParsePrivateKey(data, size);
    if (!parsed.ok()) {
        Check(parsed.status().code() == QNT_E_FORMAT);
        return 0;
    }
    Check(!parsed->name.empty());
    Check((parsed->kind == qnt::KeyKind::kUnsupported) == (parsed->bits == 0));
    std::vector<std::uint8_t> longer(data, data + size);
    longer.push_back(0);
    Check(!qnt::ParsePrivateKey(longer.data(), longer.size()).ok());
    Check(!qnt::ParsePrivateKey(data, size - 1).ok());
    return 0;
}
