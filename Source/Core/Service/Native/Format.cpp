// Bounded formatting of log lines and registry paths. The C runtimes disagree on %p (glibc writes
// 0x and lower case, msvcrt neither) and on what %s means in a wide format, so the library formats
// with this one routine on every build.

#include "Format.h"

#include <stdint.h>
#include <string.h>

#include <type_traits>

namespace
{

// The output: at most Capacity - 1 characters are stored, every character is counted.
template <typename Char>
struct Output
{
    Char *Buffer;
    size_t Capacity;
    size_t Length;
};

template <typename Char>
inline void Put(Output<Char> *Out, unsigned Unit)
{
    if (Out->Length + 1 < Out->Capacity)
        Out->Buffer[Out->Length] = static_cast<Char>(Unit);
    Out->Length++;
}

template <typename Char>
void PutPadded(Output<Char> *Out, const char *Digits, size_t Count, unsigned Width, bool Zero, bool Negative)
{
    size_t Total = Count + (Negative ? 1 : 0);
    if (!Zero)
        for (size_t i = Total; i < Width; i++)
            Put(Out, ' ');
    if (Negative)
        Put(Out, '-');
    if (Zero)
        for (size_t i = Total; i < Width; i++)
            Put(Out, '0');
    for (size_t i = 0; i < Count; i++)
        Put(Out, static_cast<unsigned char>(Digits[i]));
}

// Writes Value in Base into the end of Scratch and returns the number of digits.
size_t Digits(char *Scratch, size_t Size, uint64_t Value, unsigned Base, bool Upper, unsigned MinDigits)
{
    const char *Set = Upper ? "0123456789ABCDEF" : "0123456789abcdef";
    size_t Count = 0;
    do
    {
        Scratch[Size - 1 - Count] = Set[Value % Base];
        Value /= Base;
        Count++;
    } while (Value != 0 && Count < Size);
    while (Count < MinDigits && Count < Size)
    {
        Scratch[Size - 1 - Count] = '0';
        Count++;
    }
    return Count;
}

template <typename Char, typename Text>
void PutString(Output<Char> *Out, const Text *String, unsigned Width)
{
    if (String == nullptr)
    {
        static const char Null[] = "(null)";
        PutString(Out, Null, Width);
        return;
    }
    size_t Count = 0;
    if (sizeof(Text) == 1)
        Count = strlen(reinterpret_cast<const char *>(String));
    else
        while (String[Count] != 0)
            Count++;
    for (size_t i = Count; i < Width; i++)
        Put(Out, ' ');
    if (sizeof(Text) == sizeof(Char))
    {
        // Same width: one copy of what fits (guest lines take this path for every message). Once
        // the text has been cut, or with no buffer at all, nothing fits, and no address behind the
        // buffer is formed.
        size_t Room = Out->Capacity > Out->Length + 1 ? Out->Capacity - 1 - Out->Length : 0;
        size_t Copied = Count < Room ? Count : Room;
        if (Copied != 0)
            memcpy(Out->Buffer + Out->Length, String, Copied * sizeof(Char));
        Out->Length += Count;
        return;
    }
    for (size_t i = 0; i < Count; i++)
    {
        using Unit = typename std::make_unsigned<typename std::remove_cv<Text>::type>::type;
        unsigned Value = static_cast<Unit>(String[i]);
        if (sizeof(Char) == 1 && Value > 0xFF)
            Value = '?';
        Put(Out, Value);
    }
}

template <typename Char>
int FormatCore(Char *Buffer, size_t Capacity, const Char *Format, va_list Arguments)
{
    Output<Char> Out = {Buffer, Capacity, 0};
    char Scratch[24];
    bool Failed = false;

    for (const Char *p = Format; *p != 0 && !Failed; p++)
    {
        if (*p != '%')
        {
            Put(&Out, static_cast<unsigned>(*p));
            continue;
        }
        p++;
        bool Zero = false;
        unsigned Width = 0;
        if (*p == '0')
        {
            Zero = true;
            p++;
        }
        while (*p >= '0' && *p <= '9' && Width < 1000)
        {
            Width = Width * 10 + static_cast<unsigned>(*p - '0');
            p++;
        }
        int Size = 0; // -1: h, 1: l
        if (*p == 'h')
        {
            Size = -1;
            p++;
        }
        else if (*p == 'l')
        {
            Size = 1;
            p++;
        }
        switch (*p)
        {
        case 'd':
        case 'i':
        {
            int32_t Value = va_arg(Arguments, int32_t);
            uint64_t Magnitude = Value < 0 ? static_cast<uint64_t>(-static_cast<int64_t>(Value))
                                           : static_cast<uint64_t>(Value);
            size_t Count = Digits(Scratch, sizeof(Scratch), Magnitude, 10, false, 1);
            PutPadded(&Out, Scratch + sizeof(Scratch) - Count, Count, Width, Zero, Value < 0);
            break;
        }
        case 'u':
        case 'x':
        case 'X':
        {
            uint32_t Value = va_arg(Arguments, uint32_t);
            unsigned Base = *p == 'u' ? 10 : 16;
            size_t Count = Digits(Scratch, sizeof(Scratch), Value, Base, *p == 'X', 1);
            PutPadded(&Out, Scratch + sizeof(Scratch) - Count, Count, Width, Zero, false);
            break;
        }
        case 'p':
        {
            uintptr_t Value = reinterpret_cast<uintptr_t>(va_arg(Arguments, void *));
            size_t Count = Digits(Scratch, sizeof(Scratch), Value, 16, true, 2 * sizeof(void *));
            PutPadded(&Out, Scratch + sizeof(Scratch) - Count, Count, Width, Zero, false);
            break;
        }
        case 'c':
            Put(&Out, static_cast<unsigned char>(va_arg(Arguments, int)));
            break;
        case 's':
        {
            // The two calls are different instantiations: a narrow and a wide string.
            bool Narrow = Size == -1 || (Size == 0 && sizeof(Char) == 1);
            if (Narrow) // NOLINT(bugprone-branch-clone)
                PutString(&Out, va_arg(Arguments, const char *), Width);
            else
                PutString(&Out, va_arg(Arguments, const WCHAR *), Width);
            break;
        }
        case '%':
            Put(&Out, '%');
            break;
        default:
            Failed = true; // also a format that ends in the middle of a conversion
            break;
        }
        if (*p == 0)
            break;
    }
    if (Capacity != 0)
        Buffer[Out.Length < Capacity ? Out.Length : Capacity - 1] = 0;
    if (Failed || Out.Length > 0x7FFFFFFF)
        return -1;
    return static_cast<int>(Out.Length);
}

} // namespace

int FormatNarrowV(char *Buffer, size_t Capacity, const char *Format, va_list Arguments)
{
    return FormatCore(Buffer, Capacity, Format, Arguments);
}

int FormatWideV(WCHAR *Buffer, size_t Capacity, const WCHAR *Format, va_list Arguments)
{
    return FormatCore(Buffer, Capacity, Format, Arguments);
}

int FormatWide(WCHAR *Buffer, size_t Capacity, const WCHAR *Format, ...)
{
    va_list Arguments;
    va_start(Arguments, Format);
    int Result = FormatWideV(Buffer, Capacity, Format, Arguments);
    va_end(Arguments);
    return Result;
}
