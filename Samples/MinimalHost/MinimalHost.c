/* The smallest host of QV-Service-Native.dll, in the order its header gives: the log callback,
 * VmCreate, VmLoadInitrd, VmStart, IoAttach; a thread that pumps the guest's messages; VmRun again
 * and again on this thread; and at a key press, or once the timeout has passed, VmStop as soon as
 * the guest takes power messages.
 *
 *   minimal-host.exe KERNEL INITRD [SECONDS]    (default 10)
 */
#include <QvServiceNative.h>

#include <conio.h>
#include <stdio.h>
#include <stdlib.h>

static volatile LONG Done;

/* Called inside the export that reports, on its thread: this one and the pump. */
static void Line(const char *Text)
{
    printf("%s\n", Text);
    fflush(stdout);
}

static DWORD WINAPI Pump(void *Context)
{
    /* The channel gives nothing to wait on: poll, then read what is left once the guest is off. */
    while (!Done && IoProcessMessages((IoContext *)Context) == 0)
        Sleep(10);
    for (int Poll = 0; Poll < 20 && IoProcessMessages((IoContext *)Context) == 0; Poll++)
        Sleep(10);
    return 0;
}

static int Fail(const char *What, DWORD Error)
{
    printf("minimal-host: %s failed: error %lu\n", What, (unsigned long)Error);
    return 1;
}

int main(int argc, char **argv)
{
    DWORD Id = 0, Answer = 0, Result = 0;
    if (argc < 3)
    {
        printf("usage: minimal-host KERNEL INITRD [SECONDS]\n");
        return 2;
    }
    const DWORD Timeout = (argc > 3 ? (DWORD)strtoul(argv[3], NULL, 10) : 10) * 1000;
    LogSetCallback(Line);
    HANDLE Vm = VmCreate("minimal", argv[1], &Id);
    if (Vm == NULL)
        return Fail("VmCreate", GetLastError());
    if ((Result = VmLoadInitrd(Vm, argv[2])) != 0 || (Result = VmStart(Vm)) != 0)
        return Fail("VmLoadInitrd or VmStart", Result);
    IoContext *Context = IoAttach(Id);
    if (Context == NULL)
        return Fail("IoAttach", GetLastError());
    HANDLE Thread = CreateThread(NULL, 0, Pump, Context, 0, NULL);
    const DWORD Started = GetTickCount();
    const char *What = "VmRun";
    int Stopped = 0;
    /* VmRun returns 0 when its time slice is over (call it again), 21 once the guest is off, and
     * any other code (31: the guest faulted) when the run failed. The power query and VmStop go
     * between two run requests. */
    while ((Result = VmRun(Vm)) == 0)
    {
        const DWORD Elapsed = GetTickCount() - Started;
        if (Stopped || (!_kbhit() && Elapsed < Timeout))
            continue;
        What = "VmCanReceivePowerMessages";
        if ((Result = VmCanReceivePowerMessages(Vm, &Answer)) != 0)
            break;
        if (Answer != 0)
        {
            printf("minimal-host: asking the guest to power off\n");
            Stopped = 1;
            What = "VmStop";
            if ((Result = VmStop(Vm)) != 0)
                break;
        }
        else if (Elapsed >= Timeout + 30000)
        {
            Result = ERROR_TIMEOUT; /* its power agent never answered: the handle's close ends it */
            break;
        }
        What = "VmRun";
    }
    InterlockedExchange(&Done, 1);
    WaitForSingleObject(Thread, INFINITE);
    CloseHandle(Thread);
    CloseHandle(Vm);
    if (Result != ERROR_NOT_READY) /* 21: the guest is off */
        return Fail(What, Result);
    printf("minimal-host: the guest is off\n");
    return 0;
}
