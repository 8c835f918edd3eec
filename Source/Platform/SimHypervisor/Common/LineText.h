/*
 * A line being written into a fixed buffer, as the drivers and the reference model write their
 * lines: text that does not fit is cut, and the buffer always holds a NUL-terminated string.
 *
 * Plain C as well as C++, freestanding (no C runtime, allocation or static state): reference.sys,
 * the reference model and the Linux device include it alike. Every function is static inline, so
 * each includer carries what it uses and nothing else.
 */
#ifndef QV_LINE_TEXT_H
#define QV_LINE_TEXT_H

#include <stdarg.h>
#include <stdint.h>

typedef struct LineText
{
    char *Buffer;
    uint32_t Capacity; /* of Buffer, its NUL included */
    uint32_t Length;   /* the characters written, without the NUL */
} LineText;

/* An empty line over Buffer; Capacity counts the NUL and is at least 1. */
static inline LineText LineBegin(char *Buffer, uint32_t Capacity)
{
    LineText Line;
    Line.Buffer = Buffer;
    Line.Capacity = Capacity;
    Line.Length = 0;
    Buffer[0] = 0;
    return Line;
}

static inline void LineChar(LineText *Line, char C)
{
    if (Line->Length + 1 >= Line->Capacity)
        return;
    Line->Buffer[Line->Length++] = C;
    Line->Buffer[Line->Length] = 0;
}

/* A NUL-terminated string. */
static inline void LinePut(LineText *Line, const char *Text)
{
    while (*Text != 0)
        LineChar(Line, *Text++);
}

/* At most Size characters of Text, stopping at a NUL: for a fixed field (a VM's name) or bytes
 * that came with their length (a frame's text), which need no terminator. */
static inline void LinePutField(LineText *Line, const char *Text, uint32_t Size)
{
    uint32_t i;
    for (i = 0; i < Size && Text[i] != 0; i++)
        LineChar(Line, Text[i]);
}

/* Value in decimal. (A 64-bit division: the drivers link libgcc for it.) */
static inline void LineDecimal(LineText *Line, uint64_t Value)
{
    char Digits[20];
    uint32_t Count = 0;
    do
    {
        Digits[Count++] = (char)('0' + Value % 10u);
        Value /= 10u;
    } while (Value != 0);
    while (Count != 0)
        LineChar(Line, Digits[--Count]);
}

/* "0x" and eight lower-case digits: an address, or a status as the drivers' lines give it. */
static inline void LineHex(LineText *Line, uint32_t Value)
{
    static const char Digits[] = "0123456789abcdef";
    int Shift;
    LinePut(Line, "0x");
    for (Shift = 28; Shift >= 0; Shift -= 4)
        LineChar(Line, Digits[(Value >> Shift) & 0xFu]);
}

/*
 * Appends text by a format of our own, which the lines of the drivers and the model need and no
 * more:
 *   %s  a NUL-terminated string (const char *)
 *   %f  a fixed field: at most Size characters, up to a NUL (const char *, uint32_t)
 *   %u  a 32-bit value in decimal (uint32_t)
 *   %U  a 64-bit value in decimal (uint64_t)
 *   %x  a 32-bit value as "0x" and eight lower-case digits (uint32_t)
 *   %r  a range of guest memory, "[0xc1000000, +4096)" (uint32_t address, uint32_t size)
 * Any other character is copied; a '%' before one not listed is dropped ("%%" gives '%').
 */
static inline void LineFormatList(LineText *Line, const char *Format, va_list Args)
{
    const char *F;
    for (F = Format; *F != 0; F++)
    {
        if (*F != '%' || F[1] == 0)
        {
            LineChar(Line, *F);
            continue;
        }
        switch (*++F)
        {
        case 's':
            LinePut(Line, va_arg(Args, const char *));
            break;
        case 'f':
        {
            const char *Field = va_arg(Args, const char *);
            LinePutField(Line, Field, va_arg(Args, uint32_t));
            break;
        }
        case 'u':
            LineDecimal(Line, va_arg(Args, uint32_t));
            break;
        case 'U':
            LineDecimal(Line, va_arg(Args, uint64_t));
            break;
        case 'x':
            LineHex(Line, va_arg(Args, uint32_t));
            break;
        case 'r':
        {
            uint32_t Address = va_arg(Args, uint32_t);
            LinePut(Line, "[");
            LineHex(Line, Address);
            LinePut(Line, ", +");
            LineDecimal(Line, va_arg(Args, uint32_t));
            LinePut(Line, ")");
            break;
        }
        default:
            LineChar(Line, *F);
            break;
        }
    }
}

static inline void LineFormat(LineText *Line, const char *Format, ...)
{
    va_list Args;
    va_start(Args, Format);
    LineFormatList(Line, Format, Args);
    va_end(Args);
}

#endif /* QV_LINE_TEXT_H */
