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

ConsoleLines::ConsoleLines(size_t backlogLimit, size_t text) : limit_(backlogLimit), text_(text) {}

void ConsoleLines::Emit()
{
    messages_.push_back(ConsoleMessage(line_.data(), line_.size()));
    bytes_ += messages_.back().size();
    line_.clear();
    textInLine_ = 0;
}

void ConsoleLines::Feed(const uint8_t *data, size_t size)
{
    for (size_t i = 0; i < size; i++)
    {
        uint8_t c = data[i];
        if (c == '\n')
        {
            line_.push_back(c);
            Emit();
            continue;
        }
        if (c != '\r' && textInLine_ == text_)
            Emit(); // the piece is full: the rest of the line follows in the next message
        line_.push_back(c);
        if (c != '\r')
            textInLine_++;
    }
}

void ConsoleLines::Flush()
{
    if (!line_.empty())
        Emit();
}

void ConsoleLines::Pop()
{
    bytes_ -= messages_.front().size();
    messages_.pop_front();
}

} // namespace QvQemu
