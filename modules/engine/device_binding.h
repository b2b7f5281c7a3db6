// device_binding.h - key devices behind the engine's device seam: a context
// opened with device number d computes with the key pairs of a device of
// card type d through the CSP library that the home's card configuration
// names for that type.
//
// Binding, step by step:
//  1. Read section "<d in upper-case hexadecimal>" of SolvantaQNTConfig.ini
//     in the home (QNT_HOME, else ~/.qnt). "Algorithm" must be 1 or more
//     (the type computes with its own key) and "CSP lib" must name a
//     library (at most 15 characters, as the configuration is read
//     everywhere else).
//  2. Load that library by its Windows name (QNT_MODULE_PATH, then the
//     engine's own folder, then the installed module folder) and look up
//     QntDevice_Open, _Close, _Sign, _Decrypt, _PublicKey and
//     _GenerateKeyPair; all six must be there. QntDevice_GenerateKeyPairEx
//     is optional: with it the device makes pairs of any key kind (EC
//     too), without it RSA pairs by size only.
//  3. Open the bound slot with the password (QntDevice_Open): a password
//     the device refuses fails the binding, so a re-bind with a wrong
//     password leaves the caller's context as it was.
//
// Containers: "keypair.db1" is the key pair of the slot the context was
// bound with; "keypair.db2" .. "keypair.db5" are slots 2 to 5. Each call
// uses the password it is given: the handle opened at binding time serves
// calls on the bound slot with the same password; any other slot or
// password opens a handle of its own for the one call. The private keys
// never leave the device module.
#ifndef QNT_ENGINE_DEVICE_BINDING_H
#define QNT_ENGINE_DEVICE_BINDING_H

#include <cstdint>
#include <memory>
#include <string>

#include "device_seam.h"

namespace qnt::engine {

// BindCspDevice binds card type |device| (1-255) at |port|/|reader|, slot
// |slot| (1-5) with |password| as described above. Null when any step
// fails.
std::unique_ptr<DeviceKeys> BindCspDevice(int device, const char *password, uint16_t port,
                                          uint16_t reader, uint32_t slot);

// ContainerSlot maps a device container to its slot: "keypair.db1" to
// |boundSlot|, "keypair.dbN" (N = 2..5) to N; 0 for any other name.
uint32_t ContainerSlot(const std::string &container, uint32_t boundSlot);

}  // namespace qnt::engine

#endif  // QNT_ENGINE_DEVICE_BINDING_H
