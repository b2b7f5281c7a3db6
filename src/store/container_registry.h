// container_registry.h - the registry value of a key container.
//
// One value per container, "VK_<container name>" under the key
// "SOFTWARE\KARDO\Solvanta CSP" of the registry store (platform/registry.h):
//   field 1 (number) ' ' field 2 (number, device type) ' ' field 3 (number)
//   ' ' field 4 (container password) ' ' field 5 (library file name) ' '
//   then the private key DER, or nothing.
// The password and the key bytes are secrets: they are stored sealed
// (platform/secret_box.h) and opened only by ContainerRegistryRead.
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
// the way.
ContainerWriteResult ContainerRegistryWrite(const std::string &container, int field1, int field2,
                                            int field3, const char *password,
                                            const char *library, const unsigned char *key,
                                            std::size_t keyLength);

// ContainerRegistryRemove deletes the value of |container|.
ContainerRemoveResult ContainerRegistryRemove(const std::string &container);

}  // namespace qnt

#endif  // QNT_STORE_CONTAINER_REGISTRY_H
