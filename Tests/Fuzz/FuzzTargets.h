// The entry code of the fuzz targets. Each libFuzzer main is a thin shell around one of these
// functions, and the normal suite replays the committed seeds and regression cases through the
// same functions, built without libFuzzer. Each function copies the input into a heap block of
// exactly its length, so that AddressSanitizer sees any read past its end, runs it through the
// library, and checks what the library is bound to whatever the bytes: the result is one the
// library can give for that step, every reported line is terminated inside the log sink's 160
// bytes, and nothing that the step allocated stays live.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace QvFuzz
{

// The first step of VmCreate's image handling that refused the image, in the order VmCreate runs
// them, and its code; Step is empty and Code 0 when every step accepted it.
struct KernelImageOutcome
{
    const char *Step = "";
    uint32_t Code = 0;
    std::string Violation; // empty unless the library broke a rule
};

// ElfParseImage, then (when it accepted the image) LookupRequiredSymbols, LoadBootstrapInfo and
// VmLoadSections into a device that accepts every request, and ElfGetSectionName on every
// section's sh_name at both strides through the section table. The one-pass boot symbol lookup
// must agree with ten ElfLookupSymbol calls: code, fields written, the missing symbol's line and
// the record kept for the bootstrap bytes.
KernelImageOutcome RunKernelImage(const uint8_t *data, size_t size);

// The first 16384 bytes (the read size of the message pump) through IoDispatchMessages; the lines
// reported and the result must be exactly those the message format gives for the bytes.
std::string RunGuestMessages(const uint8_t *data, size_t size);

// Byte 0 chooses the size of the string reader's output buffer (1 to 128 bytes); the rest is a
// KEY_VALUE_FULL_INFORMATION record of that many bytes, through RegistryParseDword and
// RegistryParseString.
std::string RunRegistryRecord(const uint8_t *data, size_t size);

// Any bytes as the stock vmlinux of qv-host prepare-kernel, through its rules over bytes
// (PrepareKernelImage): a refusal is one line and leaves no result; a result keeps every byte of
// the input but the sh_offset and sh_size of two section headers, and the library finds both
// symbols in it with the values prepare-kernel reports.
std::string RunPrepareKernel(const uint8_t *data, size_t size);

// Any bytes as what the driver sent on one connection of the engine server, through the server's
// state machine (EngineSessionFeed, with kEngineToken, the server's nonce kEngineServerNonce, the
// server's own keyed hash, and a guest of at most kEngineMaxMemoryMiB),
// and as what the server sent, through the driver's reader (EngineDecodeFrame). Every frame read
// lies inside the bytes, writes back to exactly its bytes, and is not read before all of it is
// there; the frames the session takes keep the order and the caps of one VM, checked here on their
// own (a challenge first, then a hello whose proof is the token's over both nonces); a refusal is one line of
// visible text, and the session stays refused with it.
std::string RunEngineProtocol(const uint8_t *data, size_t size);
inline constexpr uint8_t kEngineToken[32] = {'q', 'v', '-', 'f', 'u', 'z', 'z', '-', 't', 'o', 'k',
                                             'e', 'n', '-', '0', '1', '2', '3', '4', '5', '6', '7',
                                             '8', '9', 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
inline constexpr uint8_t kEngineServerNonce[32] = {'q', 'v', '-', 'f', 'u', 'z', 'z', '-', 's', 'e', 'r',
                                                   'v', 'e', 'r', '-', 'n', 'o', 'n', 'c', 'e', '-', '0',
                                                   '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a'};
inline constexpr uint32_t kEngineMaxMemoryMiB = 64;

// The hello's proof a driver with kEngineToken sends after its challenge with ClientNonce, at a
// server whose nonce is kEngineServerNonce (what the seeds hold).
void EngineClientProof(const uint8_t *clientNonce, uint8_t *proof);

// The targets by name, as the corpus and regression folders are named.
using Entry = std::string (*)(const uint8_t *data, size_t size);
std::string KernelImageEntry(const uint8_t *data, size_t size); // RunKernelImage's violation
Entry FindTarget(const std::string &name);
extern const char *const kTargetNames[5];

} // namespace QvFuzz
