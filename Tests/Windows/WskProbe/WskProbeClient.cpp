// The test program of the WSK probe driver: runs one scenario (WskProbe.h) and prints its answer
// as one line of name=value pairs for test_wsk_probe.py.
//
//   wskprobe-client.exe SCENARIO PORT BYTES REPEAT TIMEOUT_MS
//
// Exit status 0 when the driver answered, 1 when the request itself failed (the error printed).
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "WskProbe.h"

int main(int argc, char **argv)
{
    if (argc != 6)
    {
        std::fprintf(stderr, "usage: %s SCENARIO PORT BYTES REPEAT TIMEOUT_MS\n", argv[0]);
        return 2;
    }
    QvWskProbeRequest Request = {};
    Request.Scenario = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 0));
    Request.Port = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0));
    Request.Bytes = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 0));
    Request.Repeat = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 0));
    Request.TimeoutMs = static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 0));

    HANDLE Device =
        CreateFileA(QV_WSK_PROBE_PATH, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (Device == INVALID_HANDLE_VALUE)
    {
        std::fprintf(stderr, "open %s: error %lu\n", QV_WSK_PROBE_PATH, GetLastError());
        return 1;
    }
    DWORD Bytes = 0;
    BOOL Done = DeviceIoControl(Device, QV_WSK_PROBE_IOCTL_RUN, &Request, sizeof(Request), &Request,
                                sizeof(Request), &Bytes, nullptr);
    DWORD Error = GetLastError();
    CloseHandle(Device);
    if (!Done || Bytes != sizeof(Request))
    {
        std::fprintf(stderr, "request: %s, error %lu, %lu bytes\n", Done ? "short" : "failed", Error, Bytes);
        return 1;
    }
    std::printf("status=0x%08X sent=%u received=%u last=%u mismatch=%u outstanding=%u elapsed100ns=%llu\n",
                Request.Status, Request.Sent, Request.Received, Request.Last, Request.Mismatch,
                Request.Outstanding, static_cast<unsigned long long>(Request.Elapsed100ns));
    return 0;
}
