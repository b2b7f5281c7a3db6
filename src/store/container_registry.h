// container_registry.h - the registry value of a key container.
//
// One value per container, "VK_<container name>" under the key
// "SOFTWARE\KARDO\Solvanta CSP" of the registry store (platform/registry.h):
//   field 1 (number) ' ' field 2 (number, device type) ' ' field 3 (number)
//   ' ' field 4 (container password) ' ' field 5 (library file name) ' '
//   then the private key DER, or nothing.
// The password and the key bytes are secrets: they are stored sealed
// (platform/secret_box.h) and opened only by ContainerRegistryRead.
//
// Size: the value a CSP library reads, in the clear (five fields and the
// key DER), is at most kContainerValueMax bytes. The sealed form we keep
// is longer, and our own store takes it (the registry store's limit is
// 64 KiB); the limit holds for what the value carries, so that every value
// written opens into the size its readers expect. Key DER that fits beside
// the fields: RSA-1024 (PKCS#1 about 608 bytes) and EC keys (P-256 about
// 121, P-384 about 167); RSA-2048 (about 1190) and larger do not.
#ifndef QNT_STORE_CONTAINER_REGISTRY_H
#define QNT_STORE_CONTAINER_REGISTRY_H

#include <cstddef>
#include <string>
#include <vector>

namespace qnt {

struct ContainerValue {
    int field1 = 0;
    int field2 = 0;  // device type
    int field3 = 0;
    std::string password;            // field 4, opened
    std::string library;             // field 5
    std::vector<unsigned char> key;  // private key DER, opened; may be empty
    ~ContainerValue();               // wipes password and key
};

// The longest value in its clear form.
constexpr std::size_t kContainerValueMax = 1024;

// ContainerValueFits tells whether a value of these fields and |keyLength|
// key bytes is at most kContainerValueMax bytes in the clear.
bool ContainerValueFits(int field1, int field2, int field3, const char *password,
                        const char *library, std::size_t keyLength);

// What reading a value gives. The numbers are the ones callers have always
// tested.
enum ContainerReadResult : int {
    kContainerValueRead = 0,
    kContainerValueMissing = 1,     // no key or value, or a name that cannot be a value name
    kContainerValueUnreadable = 2,  // cannot be read, does not parse, or does not open
};

// What writing a value gives.
enum ContainerWriteResult : int {
    kContainerValueWritten = 0,
    kContainerValueNotRead = 1,  // the current value cannot be read (other than missing)
    kContainerKeyNotMade = 2,    // the registry key's folders cannot be made
    kContainerValueNotSet = 3,   // refused name or library, sealing or setting failed
};

// What removing a value gives.
enum ContainerRemoveResult : int {
    kContainerValueRemoved = 0,  // also when there was none
    kContainerValueKept = 1,     // it could not be removed, or the name is refused
};

// ContainerRegistryRead reads the value of |container| into |*value|
// (null: only whether it reads).
ContainerReadResult ContainerRegistryRead(const std::string &container, ContainerValue *value);

// ContainerRegistryWrite writes the value of |container|. Numbers given as
// -1 and null texts / null key keep the current content (a missing value
// counts as all empty); a key pointer with |keyLength| 0 removes the key
// bytes. Kept secrets stored in the clear by an older value are sealed on
// the way. A value given whole (numbers, password, library and key) that
// does not fit kContainerValueMax is refused with kContainerValueNotSet and
// the stored value left as it was.
ContainerWriteResult ContainerRegistryWrite(const std::string &container, int field1, int field2,
                                            int field3, const char *password,
                                            const char *library, const unsigned char *key,
                                            std::size_t keyLength);

// ContainerRegistryRemove deletes the value of |container|.
ContainerRemoveResult ContainerRegistryRemove(const std::string &container);

}  // namespace qnt

#endif  // QNT_STORE_CONTAINER_REGISTRY_H
