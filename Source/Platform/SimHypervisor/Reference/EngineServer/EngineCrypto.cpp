// The engine server's cryptography (EngineCrypto.h).
#include "EngineCrypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace QvEngineServer
{
namespace
{

int CryptoDiffer(const void *A, const void *B, size_t Size)
{
    // The time this takes does not depend on where the first difference lies, so it reveals
    // nothing about a proof; nonzero means different, without the ordering memcmp gives.
    return CRYPTO_memcmp(A, B, Size);
}

const QvSessionCrypto kSessionCrypto = {CryptoHmacSha256, CryptoDiffer};

} // namespace

bool CryptoRandom(uint8_t *Out, uint32_t Size)
{
    // RAND_bytes reports failure as 0 or -1, so only an exact 1 counts.
    return RAND_bytes(Out, static_cast<int>(Size)) == 1;
}

bool CryptoHmacSha256(const uint8_t *Key, uint32_t KeySize, const uint8_t *Message, uint32_t Size,
                      uint8_t *Out)
{
    unsigned int Length = 0;
    if (HMAC(EVP_sha256(), Key, static_cast<int>(KeySize), Message, Size, Out, &Length) == nullptr)
        return false;
    // HMAC has already written the digest by now, so Out must hold a full SHA-256 result.
    return Length == QV_ENGINE_PROOF_SIZE;
}

const QvSessionCrypto *CryptoForSessions()
{
    return &kSessionCrypto;
}

} // namespace QvEngineServer
