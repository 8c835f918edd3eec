// libFuzzer shell of the engine_protocol target; the entry code is shared with the suite's replay.
#include "FuzzTargets.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string violation = QvFuzz::RunEngineProtocol(data, size);
    if (!violation.empty())
    {
        std::fprintf(stderr, "engine_protocol: %s\n", violation.c_str());
        std::abort();
    }
    return 0;
}
