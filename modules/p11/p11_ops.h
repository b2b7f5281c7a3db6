// p11_ops.h - the operations behind the exported entry points of the
// PKCS#11 device modules; results are QNT_DEVICE_E_* values.
//
// Every operation finds the device's token afresh, opens a session of its
// own and closes it (with any login made) before returning. Passwords are
// the token's user PIN: key slot passwords are all that one PIN, and the
// public-file password reads files 0 and 3 without logging in.
#ifndef QNT_MODULES_P11_P11_OPS_H
#define QNT_MODULES_P11_P11_OPS_H

#include <cstdint>

#include "p11_token.h"

namespace qnt::p11 {

// Media files; |buffer| must hold QNT_DEVICE_FILE_MAX bytes.
int MediaReadFile(DeviceId id, std::uint32_t slot, const char *password, std::int32_t file,
                  std::uint32_t *length, unsigned char *buffer);
int MediaWriteFile(DeviceId id, std::uint32_t slot, const char *password, std::int32_t file,
                   std::uint32_t length, const unsigned char *buffer);
// ChangePin is C_SetPIN: the one PIN of every slot.
int ChangePin(DeviceId id, std::uint32_t slot, const char *oldPassword, const char *newPassword);
// PrepareSlot checks the PIN, removes the slot's key pair and makes its
// device information file when missing.
int PrepareSlot(DeviceId id, std::uint32_t slot, const char *password);

// Contexts: a context remembers device, slot and PIN (wiped on release).
int OpenContext(DeviceId id, std::uint32_t slot, const char *password, std::uint32_t *handle);
int CloseContext(std::uint32_t *handle);
struct Context {
    DeviceId id;
    std::uint32_t slot = 1;
    SecretString pin;
};
// GetContext copies the context |handle| out; false when unknown.
bool GetContext(std::uint32_t handle, Context *out);

// Administration.
int CreateDevice(DeviceId id, const char *password, int oncard);
int DescribeDevice(DeviceId id, char *text, std::uint32_t size);
int RemoveDevice(DeviceId id);
int ListTokens(char *text, std::uint32_t size);

// Helpers shared with the key calls.
bool ValidSlot(std::uint32_t slot);
// CopyText copies |text| terminated into |out| of |size|; cut texts give
// QNT_DEVICE_E_BUFFER.
int CopyText(const std::string &text, char *out, std::uint32_t size);

}  // namespace qnt::p11

#endif
