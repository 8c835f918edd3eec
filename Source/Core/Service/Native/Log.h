/*
 * The log sink (Library.cpp): every line the library reports reaches the host's callback here.
 *
 * A caller may rely on: a line is at most 159 characters (longer text is cut, never overrun), it
 * is handed to the callback registered at the time of the call, on the calling thread, inside the
 * call; a line reported while no callback is registered is dropped; the thread's last error is
 * the same after the call as before it, whatever the callback does.
 */
#pragma once

#include "Platform.h"

#include <stdarg.h>

/* Checked on the Linux build only, where DWORD is a uint32_t. On Windows it is an unsigned long,
 * which the check would refuse for %d although it is 32 bits wide as well; the call sites cast
 * every DWORD they print with %d to int. */
#if defined(__GNUC__) && !defined(_WIN32)
#define QV_PRINTF_LIKE(FormatIndex, FirstArgument) __attribute__((format(printf, FormatIndex, FirstArgument)))
#else
#define QV_PRINTF_LIKE(FormatIndex, FirstArgument)
#endif

/* The longest line: 159 characters and the NUL. */
#define LOG_LINE_SIZE 160u

/* Formats one line of at most 159 characters (with the formatter of Format.h) and hands it to the
 * registered callback. A line reported while no callback is registered is dropped. Leaves the
 * thread's last error as it was. */
void LogPrintf(const char *Format, ...) QV_PRINTF_LIKE(1, 2);
void LogVPrintf(const char *Format, va_list Arguments);
/* Logs "Action: code" as a step's failure line and returns the code, so that a step reports and
 * returns its error in one statement. */
DWORD LogFailure(const char *Action, DWORD Error);
