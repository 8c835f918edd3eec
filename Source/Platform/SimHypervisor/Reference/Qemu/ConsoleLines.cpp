// The console-to-message path of the QEMU engine; see ConsoleLines.h.

#include "ConsoleLines.h"

#include <QvHypervisor.h>

#include <cstring>

namespace QvQemu
{

std::vector<uint8_t> ConsoleMessage(const uint8_t *text, size_t size)
{
    std::vector<uint8_t> message(sizeof(GuestMessageHeader) + size + 1, 0);
    GuestMessageHeader header = {TAG_LOGS, TAG_LOGS, size + 1};
    std::memcpy(message.data(), &header, sizeof(header));
    if (size != 0)
        std::memcpy(message.data() + sizeof(header), text, size);
    return message;
}

ConsoleLines::ConsoleLines(size_t backlogLimit, size_t text)
    : limit_(backlogLimit), text_(text < 4                  ? 4
                                  : text > kConsoleTextMost ? kConsoleTextMost
                                                            : text)
{
}

void ConsoleLines::Emit(size_t keep, const char *end)
{
    const size_t endSize = std::strlen(end);
    std::vector<uint8_t> text(line_.begin(), line_.begin() + static_cast<std::ptrdiff_t>(keep));
    text.insert(text.end(), end, end + endSize);
    // What stays behind is plain guest bytes (the start of a character), one for one.
    const size_t rest = line_.size() - keep;
    messages_.push_back({ConsoleMessage(text.data(), text.size()), lineGuest_ - rest});
    bytes_ += messages_.back().bytes.size();
    guestBytes_ += messages_.back().guestBytes;
    line_.erase(line_.begin(), line_.begin() + static_cast<std::ptrdiff_t>(keep));
    lineGuest_ = rest;
}

namespace
{
// Where the UTF-8 sequence that Next continues starts in Text: Text's size if Next continues none
// (then no character is split at the end of Text).
size_t SequenceStart(const std::vector<uint8_t> &text, uint8_t next)
{
    if ((next & 0xC0) != 0x80)
        return text.size();
    for (size_t back = 1; back <= 3 && back <= text.size(); back++)
    {
        const uint8_t b = text[text.size() - back];
        if ((b & 0xC0) == 0x80)
            continue;
        const size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        return length > back ? text.size() - back : text.size();
    }
    return text.size();
}
} // namespace

void ConsoleLines::Text(const char *unit, size_t size)
{
    // The piece is full: the rest of the line follows in the next message, and a character the
    // piece ends in the middle of goes with it whole.
    if (line_.size() + size > text_)
        Emit(SequenceStart(line_, static_cast<uint8_t>(unit[0])), "");
    line_.insert(line_.end(), unit, unit + size);
}

void ConsoleLines::Feed(const uint8_t *data, size_t size)
{
    for (size_t i = 0; i < size; i++)
    {
        const uint8_t c = data[i];
        lineGuest_++;
        if (c == '\r')
        {
            carriageReturn_ = true;
            continue;
        }
        if (c == '\n')
        {
            // A line whose text went out already (it was flushed) ends with no message of its own.
            if (!line_.empty() || !shown_)
                Emit(line_.size(), carriageReturn_ ? "\r\n" : "\n");
            else
                lineGuest_ = 0;
            carriageReturn_ = shown_ = false;
            continue;
        }
        if (carriageReturn_)
        {
            // A carriage return of its own ends the line it follows, if that has text.
            carriageReturn_ = shown_ = false;
            if (!line_.empty())
            {
                lineGuest_--; // the byte at hand starts the next line
                Emit(line_.size(), "\r");
                lineGuest_ = 1;
            }
        }
        if (c == 0)
            Text("\\x00", 4);
        else
            Text(reinterpret_cast<const char *>(&c), 1);
    }
}

void ConsoleLines::Flush()
{
    if (!line_.empty())
    {
        Emit(line_.size(), "");
        shown_ = true;
    }
    else
        lineGuest_ = 0; // CRs alone: a carriage return with nothing to show
}

void ConsoleLines::Pop()
{
    bytes_ -= messages_.front().bytes.size();
    guestBytes_ -= messages_.front().guestBytes;
    messages_.pop_front();
}

} // namespace QvQemu
