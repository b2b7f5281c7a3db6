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

// ContainerRegistryRead reads the value of |container|: 0; 1 when the key
// or value does not exist (or cannot be opened); 2 when it cannot be read
// or does not parse.
int ContainerRegistryRead(const std::string &container, ContainerValue *value);

// ContainerRegistryWrite writes the value of |container|. Numbers given as
// -1 and null texts / null key keep the current content (a missing value
// counts as all empty). 0; 1 when the current value cannot be read (other
// than missing); 2 when the key cannot be made; 3 when the value cannot be
// set.
int ContainerRegistryWrite(const std::string &container, int field1, int field2, int field3,
                           const char *password, const char *library,
                           const unsigned char *key, std::size_t keyLength);

// ContainerRegistryRemove deletes the value of |container|: 0, or 1 when
// it cannot be removed (a missing value is 0).
int ContainerRegistryRemove(const std::string &container);

}  // namespace qnt

#endif  // QNT_STORE_CONTAINER_REGISTRY_H
