// The kernel's cryptography for the engine handshake (DriverCrypto.h).

#include "DriverCrypto.h"

// cng.sys's exports, declared here rather than through the user-mode bcrypt.h, which does not
// build beside the kernel's headers.
extern "C" {
NTSTATUS NTAPI BCryptOpenAlgorithmProvider(PVOID *Algorithm, PCWSTR AlgorithmId, PCWSTR Implementation,
                                           ULONG Flags);
NTSTATUS NTAPI BCryptCloseAlgorithmProvider(PVOID Algorithm, ULONG Flags);
NTSTATUS NTAPI BCryptCreateHash(PVOID Algorithm, PVOID *Hash, PUCHAR HashObject, ULONG HashObjectSize,
                                PUCHAR Secret, ULONG SecretSize, ULONG Flags);
NTSTATUS NTAPI BCryptHashData(PVOID Hash, PUCHAR Input, ULONG InputSize, ULONG Flags);
NTSTATUS NTAPI BCryptFinishHash(PVOID Hash, PUCHAR Output, ULONG OutputSize, ULONG Flags);
NTSTATUS NTAPI BCryptDestroyHash(PVOID Hash);
NTSTATUS NTAPI BCryptGenRandom(PVOID Algorithm, PUCHAR Buffer, ULONG BufferSize, ULONG Flags);
}

namespace QvReferenceDriver
{
namespace
{

constexpr ULONG kUseSystemPreferredRng = 0x00000002; // BCRYPT_USE_SYSTEM_PREFERRED_RNG
constexpr ULONG kAlgorithmHmac = 0x00000008;         // BCRYPT_ALG_HANDLE_HMAC_FLAG
constexpr ULONG kSha256Size = 32;
const WCHAR kSha256[] = L"SHA256";

} // namespace

NTSTATUS CryptoRandom(uint8_t *Out, ULONG Size)
{
    return BCryptGenRandom(nullptr, Out, Size, kUseSystemPreferredRng);
}

NTSTATUS CryptoHmacSha256(const uint8_t *Key, ULONG KeySize, const uint8_t *Message, ULONG Size, uint8_t *Out)
{
    PVOID Algorithm = nullptr;
    NTSTATUS Status = BCryptOpenAlgorithmProvider(&Algorithm, kSha256, nullptr, kAlgorithmHmac);
    if (!NT_SUCCESS(Status))
        return Status;
    // The provider keeps the hash's state itself (no object of ours): nothing is allocated here.
    PVOID Hash = nullptr;
    Status = BCryptCreateHash(Algorithm, &Hash, nullptr, 0, const_cast<PUCHAR>(Key), KeySize, 0);
    if (NT_SUCCESS(Status))
    {
        Status = BCryptHashData(Hash, const_cast<PUCHAR>(Message), Size, 0);
        if (NT_SUCCESS(Status))
            Status = BCryptFinishHash(Hash, Out, kSha256Size, 0);
        BCryptDestroyHash(Hash);
    }
    BCryptCloseAlgorithmProvider(Algorithm, 0);
    return Status;
}

bool CryptoSame(const uint8_t *A, const uint8_t *B, uint32_t Size)
{
    volatile uint8_t Difference = 0;
    for (uint32_t i = 0; i < Size; i++)
        Difference = static_cast<uint8_t>(Difference | (A[i] ^ B[i]));
    return Difference == 0;
}

} // namespace QvReferenceDriver
