// libFuzzer shell of the prepare_kernel target; the entry code is shared with the suite's replay.
#include "FuzzTargets.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string violation = QvFuzz::RunPrepareKernel(data, size);
    if (!violation.empty())
    {
        std::fprintf(stderr, "prepare_kernel: %s\n", violation.c_str());
        std::abort();
    }
    return 0;
}
