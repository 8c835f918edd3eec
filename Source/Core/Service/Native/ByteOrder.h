/*
 * Little-endian fields read and written byte-wise: the records of QvHypervisor.h, guest messages
 * and ELF32 images all are little-endian, and a field of a hostile buffer need not be aligned.
 *
 * Shared by the library, the reference model and the devices' freestanding cores, so it needs
 * nothing but <stdint.h> (no C runtime, not even memcpy) and compiles as C or C++.
 */
#ifndef QV_BYTE_ORDER_H
#define QV_BYTE_ORDER_H

#include <stdint.h>

static inline uint16_t QvRead16(const void *Field)
{
    const uint8_t *B = (const uint8_t *)Field;
    return (uint16_t)(B[0] | B[1] << 8);
}

static inline uint32_t QvRead32(const void *Field)
{
    const uint8_t *B = (const uint8_t *)Field;
    return (uint32_t)B[0] | (uint32_t)B[1] << 8 | (uint32_t)B[2] << 16 | (uint32_t)B[3] << 24;
}

static inline uint64_t QvRead64(const void *Field)
{
    const uint8_t *B = (const uint8_t *)Field;
    return (uint64_t)QvRead32(B) | (uint64_t)QvRead32(B + 4) << 32;
}

static inline void QvWrite16(void *Field, uint16_t Value)
{
    uint8_t *B = (uint8_t *)Field;
    B[0] = (uint8_t)Value;
    B[1] = (uint8_t)(Value >> 8);
}

static inline void QvWrite32(void *Field, uint32_t Value)
{
    uint8_t *B = (uint8_t *)Field;
    for (unsigned i = 0; i < 4; i++)
        B[i] = (uint8_t)(Value >> (8 * i));
}

static inline void QvWrite64(void *Field, uint64_t Value)
{
    uint8_t *B = (uint8_t *)Field;
    QvWrite32(B, (uint32_t)Value);
    QvWrite32(B + 4, (uint32_t)(Value >> 32));
}

#endif /* QV_BYTE_ORDER_H */
