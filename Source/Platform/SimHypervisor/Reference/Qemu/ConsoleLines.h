// The console-to-message path of the QEMU engine: bytes the guest wrote to its first serial port
// become guest log messages (target TAG_LOGS, source TAG_LOGS), one per line, held in a bounded
// backlog until the channel takes them.
//
// The library shows each message's text up to its first NUL, CR or LF, so none of them is left
// inside a message, and every message fits one read of the channel:
// - A line's text travels in pieces of at most kConsoleText bytes, so a long line is split into
//   several messages, never cut.
// - LF ends a line, and so does CR LF, kept as the guest wrote it.
// - A CR not followed by LF is a carriage return, as on a terminal: it ends the line (a progress
//   bar's redraws become lines). A run of CRs is one; a CR with no text before it on its line
//   shows nothing.
// - A NUL is shown as the four characters \x00.
// - A piece never ends inside a UTF-8 sequence: the character goes whole into the next piece.
// - Text flushed while the line was unfinished (a prompt) is not shown again: the line's end
//   adds no empty line.
// Each payload ends in one NUL. The reader stops reading the console while Full(): the backlog,
// the unfinished line included, is then delayed at the source, not dropped.
#pragma once

#include <QvHypervisor.h>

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
// The largest piece a message can carry: with its header, CR LF and NUL it fits one read.
constexpr size_t kConsoleTextMost = GUEST_MESSAGE_READ_SIZE - sizeof(GuestMessageHeader) - 3;
static_assert(kConsoleText <= kConsoleTextMost, "a console message must fit one read of the channel");

class ConsoleLines
{
public:
    // Text: the piece's size, at least 4 (an escape) and at most kConsoleTextMost.
    explicit ConsoleLines(size_t backlogLimit = kConsoleBacklog, size_t text = kConsoleText);

    // Bytes from the console; every completed line or piece joins the backlog.
    void Feed(const uint8_t *data, size_t size);
    // The unfinished line's text, if any, becomes a message (the console went quiet, or QEMU ended).
    void Flush();
    bool HasPartial() const
    {
        return !line_.empty();
    }

    bool Full() const
    {
        return BacklogBytes() >= limit_;
    }
    bool Empty() const
    {
        return messages_.empty();
    }
    // The messages' bytes and the unfinished line's.
    size_t BacklogBytes() const
    {
        return bytes_ + line_.size();
    }
    // The bytes the guest wrote that the backlog and the unfinished line stand for: what would be
    // lost if they were never taken.
    size_t HeldGuestBytes() const
    {
        return guestBytes_ + lineGuest_;
    }
    const std::vector<uint8_t> &Front() const
    {
        return messages_.front().bytes;
    }
    void Pop();

private:
    struct Message
    {
        std::vector<uint8_t> bytes;
        size_t guestBytes; // what the guest wrote for it
    };
    // One unit of text (a byte, or an escape) joins the line; a full piece goes out first.
    void Text(const char *unit, size_t size);
    // The line's first Keep bytes and the line end End become a message; the rest starts the next.
    void Emit(size_t keep, const char *end);

    size_t limit_, text_;
    std::vector<uint8_t> line_;   // the text of the piece being assembled: no NUL, CR or LF
    size_t lineGuest_ = 0;        // the guest's bytes it stands for, pending CRs included
    bool carriageReturn_ = false; // a CR came last: the next byte says whether it ends the line
    bool shown_ = false;          // the line's text so far went out by Flush: its end adds no line
    std::deque<Message> messages_;
    size_t bytes_ = 0, guestBytes_ = 0;
};

// One whole guest log message carrying Text (any bytes) and a NUL.
std::vector<uint8_t> ConsoleMessage(const uint8_t *text, size_t size);

} // namespace QvQemu
