// Lines of a text stream that QEMU or the guest writes to the engine (QMP, the power agent's port,
// QEMU's stderr), as they arrive in reads of any size.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace QvQemu
{

class StreamLines
{
public:
    // The lines that the bytes complete, in order, each without its LF and a CR before it. A line
    // that never ends is bounded: past 64 KiB without an LF, only its last 4 KiB are kept.
    std::vector<std::string> Feed(const char *data, size_t size);

private:
    std::string pending_; // the start of the line not yet ended
};

} // namespace QvQemu
