/* A host linked against the import library, as a C host would be. The DLL check reads its import
 * table (the import library names the decorated exports); run under Wine on the reference driver,
 * it shows that the loader binds them to the DLL's code: each export answers a call that needs no
 * VM with the code the library, Win32 or the driver gives it. IoProcessMessages needs the context
 * of an attach to a VM; the minimal host's test runs it. */
#include <QvServiceNative.h>

#include <stdio.h>

static int Failures;

static void Line(const char *Text)
{
    printf("line: %s\n", Text);
}

static void Expect(const char *Export, DWORD Got, DWORD Expected)
{
    printf("%s: %lu\n", Export, (unsigned long)Got);
    if (Got != Expected)
    {
        printf("%s answered %lu, expected %lu\n", Export, (unsigned long)Got, (unsigned long)Expected);
        Failures++;
    }
}

int main(void)
{
    DWORD Id = 0;
    LogSetCallback(Line);
    HANDLE Vm = VmCreate("vm", "Z:\\qv-import-check\\no-such-kernel", &Id);
    Expect("VmCreate", Vm == NULL ? GetLastError() : 0, ERROR_PATH_NOT_FOUND);
    Expect("VmLoadInitrd", VmLoadInitrd(INVALID_HANDLE_VALUE, "Z:\\qv-import-check\\no-such-initrd"),
           ERROR_PATH_NOT_FOUND);
    Expect("VmStart", VmStart(INVALID_HANDLE_VALUE), ERROR_INVALID_HANDLE);
    Expect("VmRun", VmRun(INVALID_HANDLE_VALUE), ERROR_INVALID_HANDLE);
    Expect("VmCanReceivePowerMessages", VmCanReceivePowerMessages(INVALID_HANDLE_VALUE, NULL),
           ERROR_INVALID_PARAMETER);
    Expect("VmStop", VmStop(INVALID_HANDLE_VALUE), ERROR_INVALID_HANDLE);
    IoContext *Context = IoAttach(0);
    Expect("IoAttach", Context == NULL ? GetLastError() : 0, ERROR_NOT_FOUND); /* no VM 0 */
    if (Context != NULL)
        Expect("IoProcessMessages", IoProcessMessages(Context), 0);
    return Failures == 0 ? 0 : 1;
}
