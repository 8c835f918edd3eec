// qv-engine-server: the QEMU engine for reference.sys under Wine, which cannot start a process
// from a kernel driver. The driver's model forwards the engine calls of each VM over one TCP
// connection (EngineProtocol.h); this program runs them on one QemuEngine per connection, as the
// Linux device runs the commands of its model, and sends back what the engine reports.
//
//   qv-engine-server --token-file PATH [--port N] [--port-file PATH] [--max-memory MiB]
//                    [--qemu PROGRAM] [--accel auto|kvm|tcg] [--boot-profile emulation|plain]
//
// It listens on 127.0.0.1 only, and serves only a client that presents the token it writes to
// the token file (0600, made new: EngineToken.h). Port 0 lets the kernel choose; the port file
// then names it, written once the token file exists, so that a script that sees it can connect.
// Each connection has a thread and an engine of its own: the VM ids of two drivers may be the
// same, and one driver's guests never wait for another's. A connection the server refuses (a
// malformed or oversized frame, a frame before the hello, a wrong token: EngineSession.h) gets a
// REFUSED frame and one line on stderr, and is closed; the others go on. A connection that ends
// ends its guest; SIGTERM or SIGINT ends every connection, and so every guest, and removes the
// token file.

#include "EngineSession.h"
#include "EngineToken.h"
#include "Qemu/QemuEngine.h"

#include <EngineProtocol.h>
#include <ReferenceModel.h>

#include <CLI/CLI.hpp>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

struct ServerOptions
{
    uint16_t port = 0;
    std::string portFile;
    std::string tokenFile;
    uint32_t maxMemoryMiB = 3072;
    std::string qemu = "qemu-system-i386";
    std::string accel = "auto";
    std::string bootProfile = "emulation"; // what the engine's own command line gets on TCG
};

void Log(const std::string &line)
{
    std::fprintf(stderr, "qv-engine-server: %s\n", line.c_str());
    std::fflush(stderr);
}

std::string Errno(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

// A line as a frame carries it: visible ASCII, at most QV_ENGINE_TEXT_MAX bytes.
std::string WireText(const std::string &line)
{
    std::string text = line.substr(0, QV_ENGINE_TEXT_MAX);
    for (char &c : text)
        if (c < 0x20 || c > 0x7E)
            c = '?';
    return text;
}

QvQemu::Accel AccelOf(const std::string &name)
{
    if (name == "kvm")
        return QvQemu::Accel::Kvm;
    if (name == "tcg")
        return QvQemu::Accel::Tcg;
    return QvQemu::Accel::Auto;
}

// The self-pipe that SIGTERM and SIGINT write to, for the accept loop's poll.
int gSignalPipe[2] = {-1, -1};

void OnSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    (void)!write(gSignalPipe[1], &byte, 1);
    errno = saved;
}

// One driver's connection: its session, its engine and the VM the engine runs.
class Connection
{
public:
    Connection(int fd, uint32_t number, std::string peer, const uint8_t *token, const ServerOptions &options)
        : fd_(fd), number_(number), peer_(std::move(peer)), options_(options)
    {
        EngineSessionInit(&session_, token, options.maxMemoryMiB);
    }
    ~Connection()
    {
        if (thread_.joinable())
            thread_.join();
        close(fd_);
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    void Begin()
    {
        thread_ = std::thread([this] {
            Serve();
            done_.store(true);
        });
    }
    // From the accept loop, as the server ends: the reader sees the end, and ends its guest.
    void Shut()
    {
        shutdown(fd_, SHUT_RDWR);
    }
    bool Done() const
    {
        return done_.load();
    }

private:
    void Serve();
    bool Act(const QvEngineFrame &frame);
    void Start(const QvEngineFrame &frame);
    void Piece(const QvEngineFrame &frame);
    bool Send(const QvEngineFrame &frame);
    bool SendLine(uint32_t type, uint32_t code, const std::string &line);
    void Say(const std::string &line) const
    {
        Log("connection " + std::to_string(number_) + " from " + peer_ +
            (session_.VmId != 0 ? " (VM " + std::to_string(session_.VmId) + ")" : std::string()) + ": " +
            line);
    }

    int fd_;
    uint32_t number_;
    std::string peer_;
    const ServerOptions &options_;
    QvEngineSession session_;
    std::unique_ptr<QvQemu::QemuEngine> engine_;
    std::vector<uint8_t> piece_; // the section or initrd whose chunks are coming
    // Whoever sends holds it: the reader (the start's answer, a refusal) and the guest's I/O
    // thread (what the engine reports). The reader holds it from the start's check to its answer,
    // so that nothing the new guest reports goes before that answer.
    std::mutex sendLock_;
    bool broken_ = false; // under sendLock_: the connection ended, nothing more is sent
    std::atomic<bool> done_{false};
    std::thread thread_;
};

bool Connection::Send(const QvEngineFrame &frame)
{
    uint8_t head[64];
    const uint32_t headSize = EngineEncodeHead(&frame, head, sizeof(head));
    if (headSize == 0)
        return false;
    // One write per frame: the driver's side reads whole frames, and under Wine it sends without
    // TCP_NODELAY, so a frame split in two writes could wait for its acknowledgement.
    struct iovec parts[2] = {{head, headSize}, {const_cast<uint8_t *>(frame.Data), frame.DataSize}};
    struct msghdr message = {};
    message.msg_iov = parts;
    message.msg_iovlen = frame.DataSize != 0 ? 2 : 1;
    while (message.msg_iovlen != 0)
    {
        ssize_t sent = sendmsg(fd_, &message, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        size_t left = static_cast<size_t>(sent);
        while (message.msg_iovlen != 0 && left >= message.msg_iov->iov_len)
        {
            left -= message.msg_iov->iov_len;
            message.msg_iov++;
            message.msg_iovlen--;
        }
        if (message.msg_iovlen != 0)
        {
            message.msg_iov->iov_base = static_cast<uint8_t *>(message.msg_iov->iov_base) + left;
            message.msg_iov->iov_len -= left;
        }
    }
    return true;
}

bool Connection::SendLine(uint32_t type, uint32_t code, const std::string &line)
{
    const std::string text = WireText(line);
    QvEngineFrame frame = {};
    frame.Type = type;
    frame.Code = code;
    frame.Data = reinterpret_cast<const uint8_t *>(text.data());
    frame.DataSize = static_cast<uint32_t>(text.size());
    return Send(frame);
}

void Connection::Piece(const QvEngineFrame &frame)
{
    const bool section = frame.Type == QV_ENGINE_SECTION;
    if (section && frame.ZeroFill)
    {
        engine_->Section(session_.VmId, frame.Address, frame.PieceSize, nullptr);
        return;
    }
    // The session has held the piece's size against the guest's RAM or the initrd's cap, and
    // each chunk against the piece: the chunk lands at its offset, inside the piece.
    if (frame.Offset == 0)
        piece_.assign(frame.PieceSize, 0);
    if (frame.DataSize != 0)
        std::memcpy(piece_.data() + frame.Offset, frame.Data, frame.DataSize);
    if (frame.Offset + frame.DataSize != frame.PieceSize)
        return;
    // Whole: handed to the engine as the model hands it a section or the initrd it accepted.
    static const uint8_t kNoBytes = 0;
    const uint8_t *bytes = piece_.empty() ? &kNoBytes : piece_.data();
    if (section)
        engine_->Section(session_.VmId, frame.Address, frame.PieceSize, bytes);
    else
        engine_->Initrd(session_.VmId, bytes, frame.PieceSize);
    std::vector<uint8_t>().swap(piece_);
}

void Connection::Start(const QvEngineFrame &frame)
{
    std::lock_guard<std::mutex> guard(sendLock_);
    if (broken_)
        return;
    QvQemu::QemuEngineOptions defaults;
    if (frame.PageOffset != defaults.pageOffset)
    {
        // The sections were placed in the boot image as they came, by the engine's page offset.
        char line[QV_ENGINE_TEXT_MAX + 1];
        std::snprintf(line, sizeof(line),
                      "the start names page offset 0x%x; this server places sections by 0x%x",
                      frame.PageOffset, defaults.pageOffset);
        SendLine(QV_ENGINE_START_ANSWER, QV_MODEL_ERROR_INVALID_DATA, line);
        return;
    }
    // The driver sends the guest defaults' command line where its EngineCommandLine names none, and
    // the start says no more: that one is taken as the engine's own, which the boot profile extends
    // on TCG, and any other as the driver's, kept exactly.
    const std::string commandLine(reinterpret_cast<const char *>(frame.Data), frame.DataSize);
    if (commandLine != QvQemu::kDefaultCommandLine)
        engine_->SetCommandLine(session_.VmId, commandLine);
    // The engine's check and start are one step; its answer goes back as it is, and the driver's
    // model decides what it means.
    uint32_t nameLength = 0;
    while (nameLength < VM_NAME_SIZE && frame.Name[nameLength] != 0)
        nameLength++;
    std::string why;
    const uint32_t code =
        engine_->Start(session_.VmId, std::string(frame.Name, nameLength), frame.Symbols, &why);
    if (!SendLine(QV_ENGINE_START_ANSWER, code, code != 0 ? why : std::string()))
        broken_ = true;
}

// One frame the session took. False: the connection is done (the driver closed its VM).
bool Connection::Act(const QvEngineFrame &frame)
{
    switch (frame.Type)
    {
    case QV_ENGINE_HELLO:
    {
        QvQemu::QemuEngineOptions options;
        options.qemu.binary = options_.qemu;
        options.qemu.accel = AccelOf(options_.accel);
        options.bootProfile =
            options_.bootProfile == "plain" ? QvQemu::BootProfile::Plain : QvQemu::BootProfile::Emulation;
        options.memoryMiB = frame.MemoryMiB;
        // The engine's reports come from the guest's I/O thread, and go out as frames.
        QvQemu::QemuReports reports;
        reports.message = [this](uint32_t, const uint8_t *message, uint32_t size) {
            std::lock_guard<std::mutex> guard(sendLock_);
            QvEngineFrame out = {};
            out.Type = QV_ENGINE_GUEST_MESSAGE;
            out.Data = message;
            out.DataSize = size;
            // Taken either way: TCP holds it back while the driver is slow, and a connection that
            // ended wants no more.
            if (!broken_ && !Send(out))
                broken_ = true;
            return 0u;
        };
        reports.powerReady = [this](uint32_t, uint8_t ready) {
            std::lock_guard<std::mutex> guard(sendLock_);
            QvEngineFrame out = {};
            out.Type = QV_ENGINE_POWER_READY;
            out.Ready = ready;
            if (!broken_ && !Send(out))
                broken_ = true;
        };
        reports.off = [this](uint32_t, uint32_t error, const std::string &line) {
            std::lock_guard<std::mutex> guard(sendLock_);
            if (!broken_ && !SendLine(QV_ENGINE_GUEST_OFF, error, line))
                broken_ = true;
        };
        reports.note = [this](const std::string &line) {
            std::lock_guard<std::mutex> guard(sendLock_);
            if (!broken_ && !SendLine(QV_ENGINE_NOTE, 0, line))
                broken_ = true;
        };
        engine_ = std::make_unique<QvQemu::QemuEngine>(std::move(options), std::move(reports));
        return true;
    }
    case QV_ENGINE_SECTION:
    case QV_ENGINE_INITRD:
        Piece(frame);
        return true;
    case QV_ENGINE_START:
        Start(frame);
        return true;
    case QV_ENGINE_POWER:
        engine_->Power(session_.VmId, frame.Payload);
        return true;
    case QV_ENGINE_CLOSE:
        engine_->Close(session_.VmId); // outside the send lock, which the guest's I/O thread may wait for
        return false;
    default:
        return true;
    }
}

void Connection::Serve()
{
    // One frame at a time in one buffer: the session checks each header's length before its body
    // is awaited, and no valid frame is larger than this.
    std::vector<uint8_t> buffer(QV_ENGINE_FRAME_MAX);
    uint32_t have = 0;
    bool open = true;
    while (open)
    {
        ssize_t got = recv(fd_, buffer.data() + have, buffer.size() - have, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
        {
            if (const char *line = EngineSessionEnded(&session_, have))
                Say(line);
            break;
        }
        have += static_cast<uint32_t>(got);
        uint32_t used = 0;
        while (open)
        {
            QvEngineFrame frame;
            uint32_t found = EngineSessionFeed(&session_, buffer.data() + used, have - used, &frame);
            if (found == QV_SESSION_NEED_MORE)
                break;
            if (found == QV_SESSION_REFUSED)
            {
                Say(std::string("refused: ") + session_.Line);
                std::lock_guard<std::mutex> guard(sendLock_);
                if (!broken_)
                    SendLine(QV_ENGINE_REFUSED, session_.Error, session_.Line);
                open = false;
                break;
            }
            used += frame.Size;
            // The frame's data lies in the buffer until the next move below.
            if (!Act(frame))
                open = false;
        }
        std::memmove(buffer.data(), buffer.data() + used, have - used);
        have -= used;
    }
    // Nothing more goes out, and a send the guest's thread is blocked in fails now; then the
    // guest ends with its engine, outside the send lock.
    {
        std::lock_guard<std::mutex> guard(sendLock_);
        broken_ = true;
    }
    shutdown(fd_, SHUT_RDWR);
    engine_.reset();
}

bool SplitPath(const std::string &path, std::string *directory, std::string *name)
{
    const size_t slash = path.rfind('/');
    *directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    *name = slash == std::string::npos ? path : path.substr(slash + 1);
    return !name->empty();
}

// The port as one line, written beside its name and renamed into place, so that a reader sees the
// whole line or no file.
bool WritePortFile(const std::string &path, uint16_t port, std::string *why)
{
    const std::string temporary = path + ".tmp";
    FILE *file = std::fopen(temporary.c_str(), "w");
    if (file == nullptr)
        return *why = Errno("cannot write " + temporary), false;
    bool written = std::fprintf(file, "%u\n", port) > 0;
    written = std::fclose(file) == 0 && written;
    if (!written || std::rename(temporary.c_str(), path.c_str()) != 0)
    {
        *why = Errno("cannot write " + path);
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

int Serve(const ServerOptions &options)
{
    std::string directory, name, why;
    if (!SplitPath(options.tokenFile, &directory, &name))
        return Log("the token file needs a name: " + options.tokenFile), 1;
    if (pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return Log(Errno("cannot make a pipe")), 1;
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        return Log(Errno("cannot make a socket")), 1;
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(options.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK); // loopback only: never another host's
    socklen_t length = sizeof(address);
    if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
        listen(listener, 16) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
    {
        Log(Errno("cannot listen on 127.0.0.1:" + std::to_string(options.port)));
        close(listener);
        return 1;
    }
    const uint16_t port = ntohs(address.sin_port);

    uint8_t token[QV_ENGINE_TOKEN_SIZE];
    if (!QvEngineServer::TokenCreate(directory, name, token, &why))
    {
        Log(why);
        close(listener);
        return 1;
    }
    if (!options.portFile.empty() && !WritePortFile(options.portFile, port, &why))
    {
        Log(why);
        unlink(options.tokenFile.c_str());
        close(listener);
        return 1;
    }
    Log("listening on 127.0.0.1:" + std::to_string(port));

    std::list<std::unique_ptr<Connection>> connections;
    uint32_t number = 0;
    for (;;)
    {
        struct pollfd fds[2] = {{listener, POLLIN, 0}, {gSignalPipe[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            Log(Errno("poll"));
            break;
        }
        if (fds[1].revents != 0)
            break;
        // The connections that ended go before a new one comes.
        connections.remove_if([](const std::unique_ptr<Connection> &c) { return c->Done(); });
        if (fds[0].revents == 0)
            continue;
        struct sockaddr_in peer = {};
        socklen_t peerLength = sizeof(peer);
        int fd = accept4(listener, reinterpret_cast<sockaddr *>(&peer), &peerLength, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Each frame goes out in one write, and at once.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        char text[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
        connections.push_back(std::make_unique<Connection>(
            fd, ++number, std::string(text) + ":" + std::to_string(ntohs(peer.sin_port)), token, options));
        connections.back()->Begin();
    }
    close(listener);
    for (auto &connection : connections)
        connection->Shut();
    connections.clear(); // each joins its thread, whose guest has ended
    unlink(options.tokenFile.c_str());
    if (!options.portFile.empty())
        unlink(options.portFile.c_str());
    Log("stopped");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    ServerOptions options;
    CLI::App app("The QEMU engine for reference.sys under Wine, on 127.0.0.1", "qv-engine-server");
    app.add_option("--token-file", options.tokenFile, "The token file to create (0600; must not exist)")
        ->required();
    app.add_option("--port", options.port, "TCP port on 127.0.0.1 (0: the kernel chooses)")
        ->capture_default_str();
    app.add_option("--port-file", options.portFile, "File that receives the port, once the server listens");
    app.add_option("--max-memory", options.maxMemoryMiB, "The largest guest memory a driver may ask for, MiB")
        ->check(CLI::Range(32u, 3072u))
        ->capture_default_str();
    app.add_option("--qemu", options.qemu, "The QEMU program")->capture_default_str();
    app.add_option("--accel", options.accel, "What the guests run on: kvm, tcg, or auto")
        ->check(CLI::IsMember({"auto", "kvm", "tcg"}))
        ->capture_default_str();
    app.add_option("--boot-profile", options.bootProfile,
                   "What a guest's kernel command line gets on TCG where the driver names none: emulation "
                   "adds " QV_GUEST_TCG_BOOT_OPTIONS " (a faster boot: no ISA PnP probe, no crypto "
                   "self-tests, no SMP patching); plain, the kernel's own defaults")
        ->check(CLI::IsMember({"emulation", "plain"}))
        ->capture_default_str();
    CLI11_PARSE(app, argc, argv);
    return Serve(options);
}
