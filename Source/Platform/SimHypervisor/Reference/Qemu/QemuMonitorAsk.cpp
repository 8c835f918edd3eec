// The asking side of a QEMU's human monitor socket; see QemuMonitorAsk.h.

#include "QemuMonitorAsk.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace QvQemu
{

namespace
{

// The trailing space is part of the match, so erasing a found prompt leaves nothing of it at the
// head of the next answer.
const char kPrompt[] = "(qemu) ";
constexpr std::chrono::seconds kAnswerPatience(5);

// The size check comes first: without it the subtraction would wrap for a text shorter than the
// ending.
bool EndsWith(const std::string &text, const std::string &end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// What the monitor wrote up to its next prompt, without it; false if none came in time.
bool UntilPrompt(int fd, std::string *pending, std::string *answer)
{
    // One deadline covers the whole answer, so a monitor that sends a few bytes at a time cannot
    // stretch the wait.
    const auto giveUp = std::chrono::steady_clock::now() + kAnswerPatience;
    size_t at;
    // The search runs over everything gathered so far, before any read: a prompt split between two
    // reads is still found, and one already in pending needs no wait.
    while ((at = pending->find(kPrompt)) == std::string::npos)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
        struct pollfd in = {fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&in, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char buffer[16384];
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0)
            return false;
        pending->append(buffer, static_cast<size_t>(n));
    }
    *answer = pending->substr(0, at);
    // Bytes behind the prompt stay in pending for the next call, which is why the caller keeps one
    // buffer per connection.
    pending->erase(0, at + std::strlen(kPrompt));
    return true;
}

// The monitor's line editor echoes each key it gets with cursor moves: the answer proper follows
// the first line end, and its CRs and escape sequences are dropped.
std::string Plain(const std::string &answer)
{
    // With no line end there is only echo, and the result is empty.
    const size_t start = answer.find('\n');
    std::string out;
    for (size_t i = start == std::string::npos ? answer.size() : start + 1; i < answer.size(); i++)
    {
        if (answer[i] == '\x1b')
        {
            // Skips to just before the letter that ends the sequence. For ESC [ K, i stops on '[',
            // the step below moves it to 'K', and the loop's own increment passes it.
            while (i + 1 < answer.size() && !std::isalpha(static_cast<unsigned char>(answer[i + 1])))
                i++;
            i++;
            continue;
        }
        if (answer[i] != '\r')
            out += answer[i];
    }
    return out;
}

} // namespace

std::vector<std::string> QemuMonitorQuestions()
{
    // The last one dumps 48 words of 4 bytes, 192 bytes upward from ESP.
    return {"info status", "info registers", "info pic",   "info irq",
            "info lapic",  "info chardev",   "x/48wx $esp"};
}

std::vector<std::string> QemuMonitorSockets(const std::string &dir, const std::string &name)
{
    std::vector<std::string> found;
    DIR *folder = opendir(dir.c_str());
    // A folder that cannot be opened gives the same empty list as one without sockets.
    if (folder == nullptr)
        return found;
    // The dash keeps a name from matching the tail of a longer word: "vm1" takes "qv-7-vm1.sock"
    // but not "qv-7-xvm1.sock".
    const std::string end = name.empty() ? std::string(".sock") : "-" + name + ".sock";
    while (dirent *entry = readdir(folder))
    {
        const std::string file = entry->d_name;
        if (file.compare(0, 3, "qv-") != 0 || !EndsWith(file, end))
            continue;
        std::string path = dir;
        path += '/';
        path += file;
        found.push_back(std::move(path));
    }
    closedir(folder);
    return found;
}

// Blocks the caller: the first prompt and each answer have their own 5 s, so seven questions can
// take close to 40 s.
std::string QemuMonitorAsk(const std::string &path, const std::vector<std::string> &questions)
{
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // A path that just fills sun_path is refused too, since the copy below includes the
    // terminating NUL.
    if (path.size() >= sizeof(address.sun_path))
        return "monitor " + path + ": the path is too long for a socket\n";
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::string("monitor: cannot create a socket: ") + std::strerror(errno) + "\n";
    std::string text = "monitor " + path + ":\n", pending, answer;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0)
        text += std::string("  cannot connect: ") + std::strerror(errno) + "\n";
    else if (!UntilPrompt(fd, &pending, &answer))
        text += "  no prompt within 5 s\n";
    else
    {
        // The greeting went with the first prompt, so from here each prompt closes the answer to
        // the question just sent.
        for (const std::string &question : questions)
        {
            const std::string line = question + "\n";
            text += ">>> " + question + "\n";
            // MSG_NOSIGNAL turns a QEMU that has gone into a failed send instead of a SIGPIPE that
            // would end the caller.
            if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()) ||
                !UntilPrompt(fd, &pending, &answer))
            {
                text += "  no answer within 5 s\n";
                // Asking on would pair a late answer with the wrong question; the answers gathered
                // so far are still returned.
                break;
            }
            text += Plain(answer);
        }
    }
    close(fd);
    return text;
}

} // namespace QvQemu
