// qv-guest-probe.exe: the product's side of the Wine rows of scripts/bench.sh. Under Wine it runs
// one guest through QV-Service-Native.dll and the hypervisor device (reference.sys, forwarding to
// an engine server), as qv-host.exe would, and prints what its log callback saw as one line:
//
//   first=SECONDS init=SECONDS lines=N inorder=0|1 rate=LINES_PER_SECOND
//
// first and init count from VmStart to the guest's first line and to /init's line; lines, inorder
// and rate are those of the numbered lines of a guest booted with qv.lines=N (0 and 0 otherwise).
//
// Usage: qv-guest-probe --kernel VMLINUX --initrd INITRD [--self-power-off]
#include "GuestRun.h"

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    const char *kernel = nullptr, *initrd = nullptr;
    bool selfPowerOff = false;
    for (int i = 1; i < argc; i++)
    {
        if (std::strcmp(argv[i], "--kernel") == 0 && i + 1 < argc)
            kernel = argv[++i];
        else if (std::strcmp(argv[i], "--initrd") == 0 && i + 1 < argc)
            initrd = argv[++i];
        else if (std::strcmp(argv[i], "--self-power-off") == 0)
            selfPowerOff = true;
        else
            kernel = nullptr, i = argc;
    }
    if (kernel == nullptr || initrd == nullptr)
    {
        std::fprintf(stderr, "usage: qv-guest-probe --kernel VMLINUX --initrd INITRD [--self-power-off]\n");
        return 2;
    }
    QvBench::GuestWatch watch;
    if (!QvBench::GuestRun(kernel, initrd, selfPowerOff, &watch) || !watch.haveInit)
    {
        std::fprintf(stderr, "qv-guest-probe: the guest did not run to /init's line and its power-off\n");
        return 1;
    }
    double rate = 0;
    if (watch.numbered > 1)
        rate = (watch.numbered - 1) / QvBench::Seconds(watch.lastNumbered - watch.firstNumbered);
    std::printf("first=%.6f init=%.6f lines=%u inorder=%d rate=%.1f\n",
                QvBench::Seconds(watch.firstLine - watch.start),
                QvBench::Seconds(watch.initLine - watch.start), watch.numbered, watch.inOrder ? 1 : 0, rate);
    return 0;
}
