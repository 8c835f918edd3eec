/* qv-interrupt.exe: presses Ctrl-C on a program's console once its output shows a given line.
 *
 *   qv-interrupt.exe COUNT LINE PROGRAM [ARGUMENTS...]
 *
 * Runs PROGRAM on this program's console with its standard output through a pipe, which is passed
 * on unchanged to this program's own; its error output and input are this program's. When a line
 * of its output equals LINE (its CR LF end left out), COUNT console Ctrl-C events are generated at
 * once, and the output is passed on to its end. Exits with PROGRAM's exit code; with 99 and a line
 * of its own when it cannot do its part.
 *
 * A Ctrl-C event goes to every process of a console (process group 0): a process started in a
 * group of its own ignores Ctrl-C, and a Ctrl-Break sent to that group is refused by Wine 8
 * (error 6). So PROGRAM shares this console and group, and this program ignores the event itself.
 * The console must exist: Wine gives a program one when its input is a terminal. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int Fail(const char *what)
{
    fprintf(stderr, "qv-interrupt: %s failed: error %lu\n", what, GetLastError());
    return 99;
}

/* Appends one argument quoted as the C runtime splits a command line: backslashes are literal
 * unless a quote follows them. Returns 0 when the line is full. */
static int AppendArgument(char *line, size_t size, const char *argument)
{
    size_t at = strlen(line);
    size_t backslashes = 0;
    const char *c;
    if (at + 3 >= size)
        return 0;
    if (at != 0)
        line[at++] = ' ';
    line[at++] = '"';
    for (c = argument;; c++)
    {
        size_t copies = 1, i;
        if (*c == '\\')
        {
            backslashes++;
            continue;
        }
        /* Before a quote, and before the closing one, each backslash is doubled. */
        copies = (*c == '"' || *c == '\0') ? 2 : 1;
        if (at + backslashes * copies + 3 >= size)
            return 0;
        for (i = 0; i < backslashes * copies; i++)
            line[at++] = '\\';
        backslashes = 0;
        if (*c == '\0')
            break;
        if (*c == '"')
            line[at++] = '\\';
        line[at++] = *c;
    }
    line[at++] = '"';
    line[at] = '\0';
    return 1;
}

int main(int argc, char **argv)
{
    static char commandLine[32768];
    char buffer[4096], line[4096];
    size_t length = 0;
    int count, i, sent = 0;
    const char *trigger;
    SECURITY_ATTRIBUTES inherit = {sizeof(SECURITY_ATTRIBUTES), NULL, TRUE};
    STARTUPINFOA startup;
    PROCESS_INFORMATION process;
    HANDLE readEnd, writeEnd, output = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD read = 0, written = 0, code = 0;

    if (argc < 4)
    {
        fprintf(stderr, "usage: qv-interrupt.exe COUNT LINE PROGRAM [ARGUMENTS...]\n");
        return 99;
    }
    count = atoi(argv[1]);
    trigger = argv[2];
    for (i = 3; i < argc; i++)
        if (!AppendArgument(commandLine, sizeof(commandLine), argv[i]))
        {
            fprintf(stderr, "qv-interrupt: the command line is too long\n");
            return 99;
        }

    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0))
        return Fail("CreatePipe");
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    memset(&startup, 0, sizeof(startup));
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = writeEnd;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    if (!CreateProcessA(NULL, commandLine, NULL, NULL, TRUE, 0, NULL, NULL, &startup, &process))
        return Fail("CreateProcessA");
    CloseHandle(writeEnd); /* the pipe ends with the child's last handle of it */
    /* The events must not end this program. Only now: a child inherits the flag, and a process
     * that ignores Ctrl-C this way gets no Ctrl-C in its handlers. */
    if (!SetConsoleCtrlHandler(NULL, TRUE))
        return Fail("SetConsoleCtrlHandler");

    while (ReadFile(readEnd, buffer, sizeof(buffer), &read, NULL) && read != 0)
    {
        DWORD at;
        if (!WriteFile(output, buffer, read, &written, NULL))
            return Fail("WriteFile");
        for (at = 0; at < read; at++)
        {
            if (buffer[at] != '\n')
            {
                if (length < sizeof(line) - 1)
                    line[length++] = buffer[at];
                continue;
            }
            if (length != 0 && line[length - 1] == '\r')
                length--;
            line[length] = '\0';
            length = 0;
            if (sent || strcmp(line, trigger) != 0)
                continue;
            sent = 1;
            for (i = 0; i < count; i++)
                if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0))
                    return Fail("GenerateConsoleCtrlEvent");
        }
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    if (!GetExitCodeProcess(process.hProcess, &code))
        return Fail("GetExitCodeProcess");
    if (!sent)
        fprintf(stderr, "qv-interrupt: the line never came: %s\n", trigger);
    return (int)code;
}
