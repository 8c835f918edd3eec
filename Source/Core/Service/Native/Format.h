/*
 * Bounded formatting (Format.cpp): the one formatter that every log line and registry path goes
 * through, on every build and C runtime, so that a line reads the same everywhere.
 *
 * A caller may rely on: nothing is written past Capacity units, the text is always terminated
 * when Capacity > 0, and the formatter neither allocates nor touches the thread's last error.
 */
#pragma once

#include "Platform.h"

#include <stdarg.h>
#include <stddef.h>

/*
 * It writes at most Capacity - 1 characters and always a NUL (when Capacity > 0), and returns the
 * length that the whole text has, or -1 for a conversion it does not know. With Capacity 0 the
 * buffer may be null: nothing is stored, the text is only measured.
 *
 * Conversions, with an optional '0' flag and a decimal width:
 *   %d %i   32-bit signed decimal            %u   32-bit unsigned decimal
 *   %x %X   32-bit hexadecimal, lower/upper  %c   one character (an int)
 *   %p      a pointer: upper-case hexadecimal, exactly two digits per byte of a pointer
 *           (eight in the 32-bit product), zero-padded, no prefix
 *   %s      a string of the format's own width (char for FormatNarrow, WCHAR for FormatWide)
 *   %hs     a narrow (char) string           %ls  a wide (WCHAR) string
 *   %%      a percent sign
 * A null string prints as "(null)". Narrow characters widen to the UTF-16 unit of the same
 * value (0x01 to 0xFF); wide units above 0xFF print as '?' into a narrow buffer.
 */
int FormatNarrowV(char *Buffer, size_t Capacity, const char *Format, va_list Arguments);
int FormatWideV(WCHAR *Buffer, size_t Capacity, const WCHAR *Format, va_list Arguments);
int FormatWide(WCHAR *Buffer, size_t Capacity, const WCHAR *Format, ...);
