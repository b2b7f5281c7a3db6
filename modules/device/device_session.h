// device_session.h - the operations behind the exported entry points:
// media file access, password changes, slot preparation, CSP contexts and
// the device-key calls.
//
// Each function loads the device afresh, applies its "fail" option, checks
// the password and does one thing; results are QNT_DEVICE_E_* values.
// Contexts are small numbers that are never reused while the module is
// loaded; a context remembers the device, the slot and the password (wiped
// when the context is released) so the key pair can be opened per call.
#ifndef QNT_MODULES_DEVICE_DEVICE_SESSION_H
#define QNT_MODULES_DEVICE_DEVICE_SESSION_H

#include <cstdint>

#include "device_store.h"

namespace qnt::device {

// Media files. |buffer| must hold QNT_DEVICE_FILE_MAX bytes; *length is
// set to 0 on failure.
int MediaReadFile(DeviceId id, std::uint32_t slot, const char *password, std::int32_t file,
                  std::uint32_t *length, unsigned char *buffer);
int MediaWriteFile(DeviceId id, std::uint32_t slot, const char *password, std::int32_t file,
                   std::uint32_t length, const unsigned char *buffer);
// ChangeSlotPassword sets a new slot password; the slot's key pair is
// re-encrypted under it.
int ChangeSlotPassword(DeviceId id, std::uint32_t slot, const char *oldPassword, const char *newPassword);
// PrepareSlot gives a slot without a password |password| (or checks it),
// removes the slot's key pair and makes its device information file.
int PrepareSlot(DeviceId id, std::uint32_t slot, const char *password);

// Contexts.
int OpenContext(DeviceId id, std::uint32_t slot, const char *password, std::uint32_t *handle);
int CloseContext(std::uint32_t *handle);

// Device-key calls on an open context.
int GenerateKeyPair(std::uint32_t handle, std::uint32_t bits, unsigned char *pub, std::uint32_t *pubLen);
// GenerateKeyPairOfKind: |algorithm| a key-kind name ("RSA-2048",
// "EC-P256", ...); public key as RSAPublicKey or SubjectPublicKeyInfo DER.
int GenerateKeyPairOfKind(std::uint32_t handle, const char *algorithm, unsigned char *pub,
                          std::uint32_t *pubLen);
int PublicKey(std::uint32_t handle, unsigned char *pub, std::uint32_t *pubLen);
int Sign(std::uint32_t handle, const char *digestName, const unsigned char *data, std::uint32_t len,
         unsigned char *sig, std::uint32_t *sigLen);
int Decrypt(std::uint32_t handle, const unsigned char *in, std::uint32_t inLen, unsigned char *out,
            std::uint32_t *outLen);

// Administration.
int CreateDevice(DeviceId id, const char *password, int oncard);
int SetOption(DeviceId id, const char *name, const char *value);
int DescribeDevice(DeviceId id, char *text, std::uint32_t size);
int RemoveDevice(DeviceId id);

}  // namespace qnt::device

#endif
