/* A host linked against the import library, as a C host would be. It is built, never run: the
 * DLL check reads its import table to prove the import library names the decorated exports. */
#include <QvServiceNative.h>

static void Line(const char *Text)
{
    (void)Text;
}

int main(void)
{
    DWORD Id = 0;
    LogSetCallback(Line);
    HANDLE Vm = VmCreate("vm", "kernel", &Id);
    VmLoadInitrd(Vm, "initrd");
    VmStart(Vm);
    IoContext *Context = IoAttach(Id);
    IoProcessMessages(Context);
    VmCanReceivePowerMessages(Vm, &Id);
    VmStop(Vm);
    return (int)VmRun(Vm);
}
