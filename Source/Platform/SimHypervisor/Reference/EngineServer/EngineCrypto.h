// The engine server's cryptography, from Debian's libcrypto: the handshake's nonces, its keyed
// hash and the comparison of proofs (EngineSession.h's QvSessionCrypto).
#pragma once

#include "EngineSession.h"

#include <stddef.h>
#include <stdint.h>

namespace QvEngineServer
{

// Size bytes from the system's cryptographic generator; false if it has none to give.
bool CryptoRandom(uint8_t *Out, uint32_t Size);

// HMAC-SHA-256 of Key over Message: QV_ENGINE_PROOF_SIZE bytes into Out; false if it failed.
bool CryptoHmacSha256(const uint8_t *Key, uint32_t KeySize, const uint8_t *Message, uint32_t Size,
                      uint8_t *Out);

// The session's keyed hash and comparison: CryptoHmacSha256 and CRYPTO_memcmp.
const QvSessionCrypto *CryptoForSessions();

} // namespace QvEngineServer
