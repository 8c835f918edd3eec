// The console-to-message path of the QEMU engine: bytes the guest wrote to its first serial port
// become guest log messages (target TAG_LOGS, source TAG_LOGS), one per line, held in a bounded
// backlog until the channel takes them.
//
// A line's text (its bytes before the line end) travels in pieces of at most kConsoleText bytes, so
// a long line is split into several messages, never cut; CR and LF bytes are passed as the guest
// wrote them and do not count against a piece. Each payload ends in one NUL. The reader stops
// reading the console while Full(): the backlog is then delayed at the source, not dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace QvQemu
{

// One piece of text per message: what the library's log sink shows behind "Guest: ".
constexpr size_t kConsoleText = 152;
// Bytes of messages the engine holds while nobody takes them, before it stops reading.
constexpr size_t kConsoleBacklog = 256 * 1024;

class ConsoleLines
{
public:
    explicit ConsoleLines(size_t backlogLimit = kConsoleBacklog, size_t text = kConsoleText);

    // Bytes from the console; every completed line or piece joins the backlog.
    void Feed(const uint8_t *data, size_t size);
    // The unfinished line, if any, becomes a message (the console went quiet, or QEMU ended).
    void Flush();
    bool HasPartial() const
    {
        return !line_.empty();
    }

    bool Full() const
    {
        return bytes_ >= limit_;
    }
    bool Empty() const
    {
        return messages_.empty();
    }
    size_t BacklogBytes() const
    {
        return bytes_;
    }
    const std::vector<uint8_t> &Front() const
    {
        return messages_.front();
    }
    void Pop();

private:
    void Emit();

    size_t limit_, text_;
    std::vector<uint8_t> line_; // the line being assembled, CR and LF included
    size_t textInLine_ = 0;     // its bytes other than CR and LF
    std::deque<std::vector<uint8_t>> messages_;
    size_t bytes_ = 0;
};

// One whole guest log message carrying Text (any bytes) and a NUL.
std::vector<uint8_t> ConsoleMessage(const uint8_t *text, size_t size);

} // namespace QvQemu
