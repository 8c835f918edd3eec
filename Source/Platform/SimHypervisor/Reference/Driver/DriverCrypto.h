// The cryptography of reference.sys's handshake with the engine server, from the kernel's own
// interface: cng.sys's BCrypt functions (Wine's forward to its bcrypt; its ksecdd.sys exports the
// same names as stubs that abort the driver's host at the first call, so the driver imports them
// from cng.sys, whose import library the build makes from cng.def). At PASSIVE_LEVEL only.
#ifndef QV_DRIVER_CRYPTO_H
#define QV_DRIVER_CRYPTO_H

#include "KernelWdm.h"

#include <stdint.h>

namespace QvReferenceDriver
{

// Size bytes from the system's preferred cryptographic generator.
NTSTATUS CryptoRandom(uint8_t *Out, ULONG Size);

// HMAC-SHA-256 of Key over Message: 32 bytes into Out.
NTSTATUS CryptoHmacSha256(const uint8_t *Key, ULONG KeySize, const uint8_t *Message, ULONG Size,
                          uint8_t *Out);

// Whether Size bytes at A and B are the same, every byte compared whatever the first difference,
// so that the time a refusal takes says nothing about how much of a guess was right.
bool CryptoSame(const uint8_t *A, const uint8_t *B, uint32_t Size);

} // namespace QvReferenceDriver

#endif // QV_DRIVER_CRYPTO_H
