// qv-engine-server: the QEMU engine for reference.sys under Wine, which cannot start a process
// from a kernel driver. The driver's model forwards the engine calls of each VM over one TCP
// connection (EngineProtocol.h); this program runs them on one QemuEngine per connection, as the
// Linux device runs the commands of its model, and sends back what the engine reports.
//
//   qv-engine-server --token-file PATH [--port N] [--port-file PATH] [--max-memory MiB]
//                    [--max-vms N] [--max-total-memory MiB] [--qemu PROGRAM] [--accel auto|kvm|tcg]
//                    [--boot-profile emulation|plain]
//
// It listens on 127.0.0.1 only, and serves only a client that proves it holds the token it writes
// to the token file (0600, made new: EngineToken.h). Neither side sends the token: the driver's
// challenge is answered with the server's own nonce and proof, then the driver's hello brings its
// proof (EngineProtocol.h), each an HMAC-SHA-256 of the token over both nonces (EngineCrypto.h). Port 0 lets
// the kernel choose; the port file then names it, written once the token file exists, so that a script that
// sees it can connect. The server holds a lock beside the token file for as long as it runs: a second server
// on the same token file refuses to start, and one that finds the files of a server that is gone (killed
// hard) replaces them.
// Each connection has a thread and an engine of its own: the VM ids of two drivers may be the
// same, and one driver's guests never wait for another's. A connection the server refuses (a
// malformed or oversized frame, a frame before the hello, a wrong proof: EngineSession.h) gets a
// REFUSED frame and one line on stderr, and is closed; the others go on. A connection that ends
// ends its guest; SIGTERM or SIGINT ends every connection, and so every guest, and removes the
// token file.
//
// Nothing a peer without the token does costs more than a little: a connection has kHelloMs for
// its whole handshake (the challenge, the server's proof, the hello), at most kHandshakes wait for theirs at
// once (more are closed as they come), and until the hello a connection holds a buffer of the hello's size
// only. Lines about refused peers are rate-limited by address (EngineLines.h). After the hello, the caps
// hold: --max-vms connections past their hello at once, and --max-total-memory for the guests' RAM (each
// hello's, taken then) and their boot images (each chunk's pages, taken as it comes) together. A hello or
// chunk past a cap, or one the server has no memory or thread for, is refused with 8.

#include "EngineCrypto.h"
#include "EngineLines.h"
#include "EngineSession.h"
#include "EngineStart.h"
#include "EngineToken.h"
#include "Qemu/QemuEngine.h"

#include <EngineProtocol.h>
#include <ReferenceModel.h>

#include <CLI/CLI.hpp>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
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
    uint32_t maxVms = 16;
    uint64_t maxTotalMemoryMiB = 0; // 0 until main sets it: half the machine's RAM
    std::string qemu = "qemu-system-i386";
    std::string accel = "auto";
    std::string bootProfile = "emulation"; // what the engine's own command line gets on TCG, where
                                           // the driver asks for no profile
};

// What a connection may take before its hello, and how many may be waiting for theirs.
constexpr int kHelloMs = 5000;
constexpr uint32_t kHandshakes = 64;
// An accept that fails for want of descriptors or memory is tried again after this, not at once.
constexpr int kAcceptBackoffMs = 100;
// How long a refused driver's connection is read from before it is closed (Connection::Linger).
constexpr uint64_t kLingerMs = 2000;
// The boot image's own pages beside the pieces: its headers and the boot area.
constexpr uint64_t kImagePages = (QvQemu::kPage + QvQemu::kBootAreaSize) / QvQemu::kPage;
constexpr uint64_t kMiB = uint64_t{1} << 20;

void Log(const char *line)
{
    std::fprintf(stderr, "qv-engine-server: %s\n", line);
    std::fflush(stderr);
}

void Log(const std::string &line)
{
    Log(line.c_str());
}

uint64_t NowMs()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// What the connections share: the options, the token, the caps and the bounded lines.
struct ServerShared
{
    const ServerOptions &options;
    const uint8_t *token;
    QvEngineServer::LineLimiter lines;
    std::atomic<uint32_t> handshakes{0}; // connections waiting for their hello
    std::mutex capsLock;
    uint32_t vms = 0;   // under capsLock: connections past their hello
    uint64_t bytes = 0; // under capsLock: their guests' RAM and boot images' pages
    uint64_t maxBytes = 0;

    // A line about a peer, as the limit of its address allows.
    void Limited(const std::string &address, const std::string &line)
    {
        std::string count;
        const bool admitted = lines.Admit(address, NowMs(), &count);
        if (!count.empty())
            Log(count);
        if (admitted)
            Log(line);
    }
    // The same for a line made without allocating, when an allocation failed: the limit may
    // need memory too, and without it the line goes out as it is.
    void LimitedOrPlain(const char *address, const char *line)
    {
        try
        {
            Limited(address, line);
        }
        catch (const std::exception &)
        {
            Log(line);
        }
    }
};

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

// --boot-profile's value, which the option's check holds to these two.
QvQemu::BootProfile BootProfileOf(const std::string &name)
{
    return name == "plain" ? QvQemu::BootProfile::Plain : QvQemu::BootProfile::Emulation;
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
    // Takes fd, and one of the shared handshakes, which it gives back when its hello came or it
    // ends.
    Connection(int fd, uint32_t number, std::string address, uint16_t port, ServerShared &shared)
        : fd_(fd), number_(number), address_(std::move(address)),
          peer_(address_ + ":" + std::to_string(port)), options_(shared.options), shared_(shared)
    {
        // A nonce that cannot be drawn leaves zeros, and the connection is refused before it is
        // used (Serve).
        uint8_t nonce[QV_ENGINE_NONCE_SIZE] = {};
        nonce_ = QvEngineServer::CryptoRandom(nonce, sizeof(nonce));
        EngineSessionInit(&session_, shared.token, options_.maxMemoryMiB, nonce,
                          QvEngineServer::CryptoForSessions());
    }
    ~Connection()
    {
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    void Begin()
    {
        thread_ = std::thread([this] {
            // No exception ends the server: an allocation that fails refuses this connection.
            try
            {
                Serve();
            }
            catch (const std::exception &e)
            {
                Failed(e);
            }
            End();
            // The socket goes with the connection's end, not at the accept loop's next turn (up
            // to a second later): a driver that has closed its VM finds nothing of it left here.
            {
                std::lock_guard<std::mutex> guard(fdLock_);
                close(fd_);
                fd_ = -1;
            }
            done_.store(true);
        });
    }
    // From the accept loop, as the server ends: the reader sees the end, and ends its guest.
    void Shut()
    {
        std::lock_guard<std::mutex> guard(fdLock_);
        if (fd_ >= 0)
            shutdown(fd_, SHUT_RDWR);
    }
    bool Done() const
    {
        return done_.load();
    }

private:
    void Serve();
    bool Receive(std::vector<uint8_t> *buffer, uint32_t have, ssize_t *got);
    bool Admit(const QvEngineFrame &hello);
    bool Charge(uint64_t pages, const char *what);
    void Refuse(uint32_t code, const std::string &line);
    void Failed(const std::exception &e);
    void HandshakeOver();
    void Linger(std::vector<uint8_t> *buffer);
    void End();
    bool Act(const QvEngineFrame &frame);
    void Start(const QvEngineFrame &frame);
    void Piece(const QvEngineFrame &frame);
    bool Send(const QvEngineFrame &frame);
    bool SendLine(uint32_t type, uint32_t code, const std::string &line);
    std::string About(const std::string &line) const
    {
        return "connection " + std::to_string(number_) + " from " + peer_ +
               (session_.VmId != 0 ? " (VM " + std::to_string(session_.VmId) + ")" : std::string()) + ": " +
               line;
    }
    // A line about the connection: as its address's limit allows until the hello came.
    void Say(const std::string &line) const
    {
        if (handshake_)
            shared_.Limited(address_, About(line));
        else
            Log(About(line));
    }

    int fd_; // -1 once the connection's thread has closed it
    // Held to close fd_ at the thread's end and to shut it from the accept loop, so that the
    // accept loop never shuts a number the kernel has given to another descriptor since.
    std::mutex fdLock_;
    uint32_t number_;
    std::string address_, peer_;
    const ServerOptions &options_;
    ServerShared &shared_;
    QvEngineSession session_;
    std::unique_ptr<QvQemu::QemuEngine> engine_;
    bool handshake_ = true; // one of the shared handshakes is this connection's
    bool nonce_ = false;    // the connection's nonce came from the generator
    bool refused_ = false;  // the connection is refused; it ends after the frame it acts on
    uint32_t vms_ = 0;      // of the shared count: 1 once the hello is admitted
    uint64_t charged_ = 0;  // bytes of the shared total this connection took
    // Whoever sends holds it: the reader (the start's answer, a refusal) and the guest's I/O
    // thread (what the engine reports). The reader holds it from the start's check to its answer,
    // so that nothing the new guest reports goes before that answer.
    std::mutex sendLock_;
    bool broken_ = false;                    // under sendLock_: the connection ended, nothing more is sent
    uint64_t deadline_ = NowMs() + kHelloMs; // for the hello
    std::atomic<bool> done_{false};
    std::thread thread_;
};

bool Connection::Send(const QvEngineFrame &frame)
{
    uint8_t head[sizeof(QvEngineHeader) + sizeof(QvEngineServerProof)]; // the largest record the server sends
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
    // each chunk against the piece: the chunk lands at its offset in the boot image as it comes,
    // and takes the pages it spans there (a section lies in pages as its address does, the initrd
    // from a page's start).
    const uint64_t start = (section ? frame.Address : 0u) + static_cast<uint64_t>(frame.Offset);
    const uint64_t pages = frame.DataSize == 0
                               ? 0
                               : (start % QvQemu::kPage + frame.DataSize + QvQemu::kPage - 1) / QvQemu::kPage;
    if (!Charge(pages, section ? "section chunk" : "initrd chunk"))
        return;
    if (section)
        engine_->SectionChunk(session_.VmId, frame.Address, frame.PieceSize, frame.Offset, frame.Data,
                              frame.DataSize);
    else
        engine_->InitrdChunk(session_.VmId, frame.PieceSize, frame.Offset, frame.Data, frame.DataSize);
}

// The caps, at the hello: one VM more, and its guest's RAM with the boot image's own pages.
bool Connection::Admit(const QvEngineFrame &hello)
{
    const uint64_t bytes = hello.MemoryMiB * kMiB + kImagePages * QvQemu::kPage;
    std::string line;
    {
        std::lock_guard<std::mutex> guard(shared_.capsLock);
        if (shared_.vms >= options_.maxVms)
            line = "the server runs " + std::to_string(shared_.vms) + " VMs, as many as --max-vms allows";
        else if (bytes > shared_.maxBytes - shared_.bytes)
            line = "a guest of " + std::to_string(hello.MemoryMiB) +
                   " MiB takes the server's guests and boot images to " +
                   std::to_string((shared_.bytes + bytes + kMiB - 1) / kMiB) + " MiB, more than the " +
                   std::to_string(options_.maxTotalMemoryMiB) + " MiB of --max-total-memory";
        else
        {
            shared_.vms++;
            shared_.bytes += bytes;
            vms_ = 1;
            charged_ = bytes;
            return true;
        }
    }
    Refuse(QV_MODEL_ERROR_NOT_ENOUGH_MEMORY, line);
    return false;
}

// A chunk's pages in the boot image, against the server's total.
bool Connection::Charge(uint64_t pages, const char *what)
{
    const uint64_t bytes = pages * QvQemu::kPage;
    uint64_t total = 0;
    {
        std::lock_guard<std::mutex> guard(shared_.capsLock);
        if (bytes <= shared_.maxBytes - shared_.bytes)
        {
            shared_.bytes += bytes;
            charged_ += bytes;
            return true;
        }
        total = shared_.bytes + bytes;
    }
    Refuse(QV_MODEL_ERROR_NOT_ENOUGH_MEMORY,
           std::string(what) + " takes the server's guests and boot images to " +
               std::to_string((total + kMiB - 1) / kMiB) + " MiB, more than the " +
               std::to_string(options_.maxTotalMemoryMiB) + " MiB of --max-total-memory");
    return false;
}

// A refusal of the server's own, beside the session's: a REFUSED frame and a line, and the end.
void Connection::Refuse(uint32_t code, const std::string &line)
{
    refused_ = true;
    Say("refused: " + line);
    std::lock_guard<std::mutex> guard(sendLock_);
    if (!broken_)
        SendLine(QV_ENGINE_REFUSED, code, line);
}

// An allocation that failed inside the connection's thread: this connection is refused, with a
// line made without allocating, and ends.
void Connection::Failed(const std::exception &e)
{
    char line[QV_ENGINE_TEXT_MAX + 1];
    std::snprintf(line, sizeof(line), "refused: the server cannot serve it (%s)",
                  dynamic_cast<const std::bad_alloc *>(&e) != nullptr ? "out of memory" : e.what());
    char full[QV_ENGINE_TEXT_MAX + 96];
    if (session_.VmId != 0)
        std::snprintf(full, sizeof(full), "connection %u from %s (VM %u): %s", number_, peer_.c_str(),
                      session_.VmId, line);
    else
        std::snprintf(full, sizeof(full), "connection %u from %s: %s", number_, peer_.c_str(), line);
    if (handshake_)
        shared_.LimitedOrPlain(address_.c_str(), full);
    else
        Log(full);
    try
    {
        std::lock_guard<std::mutex> guard(sendLock_);
        if (!broken_)
            SendLine(QV_ENGINE_REFUSED, QV_MODEL_ERROR_NOT_ENOUGH_MEMORY, line + 9);
    }
    catch (const std::exception &)
    {
        // Nothing more can be said on the connection; it ends all the same.
    }
}

void Connection::HandshakeOver()
{
    if (handshake_)
        shared_.handshakes.fetch_sub(1);
    handshake_ = false;
}

// Nothing more goes out, and a send the guest's thread is blocked in fails now; then the guest
// ends with its engine, outside the send lock, and gives back what it took of the caps.
void Connection::End()
{
    {
        std::lock_guard<std::mutex> guard(sendLock_);
        broken_ = true;
    }
    shutdown(fd_, SHUT_RDWR);
    engine_.reset();
    HandshakeOver();
    std::lock_guard<std::mutex> guard(shared_.capsLock);
    shared_.vms -= vms_;
    shared_.bytes -= charged_;
    vms_ = 0;
    charged_ = 0;
}

void Connection::Start(const QvEngineFrame &frame)
{
    std::lock_guard<std::mutex> guard(sendLock_);
    if (broken_)
        return;
    // Whose command line, which profile: the start's own words (EngineStart.h). A start this
    // server cannot follow is answered with its refusal, and the connection goes on.
    const QvEngineServer::StartChoice choice = QvEngineServer::StartChoose(
        frame, BootProfileOf(options_.bootProfile), QvQemu::QemuEngineOptions().pageOffset);
    if (choice.code != 0)
    {
        if (!SendLine(QV_ENGINE_START_ANSWER, choice.code, choice.why))
            broken_ = true;
        return;
    }
    if (choice.driverCommandLine)
        engine_->SetCommandLine(session_.VmId, choice.commandLine);
    engine_->SetBootProfile(session_.VmId, choice.profile);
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
    case QV_ENGINE_CHALLENGE:
    {
        // The server proves first: the driver sends nothing about its VM before this checks out.
        QvEngineFrame proof = {};
        proof.Type = QV_ENGINE_SERVER_PROOF;
        proof.Nonce = session_.ServerNonce;
        proof.Proof = session_.ServerProof;
        std::lock_guard<std::mutex> guard(sendLock_);
        return !broken_ && Send(proof);
    }
    case QV_ENGINE_HELLO:
    {
        QvQemu::QemuEngineOptions options;
        options.qemu.binary = options_.qemu;
        options.qemu.accel = AccelOf(options_.accel);
        options.bootProfile = BootProfileOf(options_.bootProfile);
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

// Bytes into the buffer behind the `have` there, grown to what the session may take next (the
// hello's size before the hello: EngineSessionRoom). Before the hello, no longer than its
// deadline: false when that passed.
bool Connection::Receive(std::vector<uint8_t> *buffer, uint32_t have, ssize_t *got)
{
    const uint32_t room = EngineSessionRoom(&session_);
    if (buffer->size() < room)
        buffer->resize(room);
    if (handshake_)
    {
        const int64_t left = static_cast<int64_t>(deadline_) - static_cast<int64_t>(NowMs());
        struct pollfd readable = {fd_, POLLIN, 0};
        int ready = left > 0 ? poll(&readable, 1, static_cast<int>(left)) : 0;
        if (ready < 0 && errno == EINTR)
            return *got = -1, errno = EINTR, true;
        if (ready == 0)
            return false;
    }
    *got = recv(fd_, buffer->data() + have, buffer->size() - have, 0);
    return true;
}

void Connection::Serve()
{
    // One frame at a time in one buffer: the session checks each header's length before its body
    // is awaited, and no frame it takes next is larger than the buffer is grown to.
    std::vector<uint8_t> buffer;
    uint32_t have = 0;
    bool open = true;
    if (!nonce_)
    {
        Refuse(QV_MODEL_ERROR_NOT_ENOUGH_MEMORY, "the server cannot draw a nonce for its handshake");
        return;
    }
    while (open)
    {
        ssize_t got = 0;
        if (!Receive(&buffer, have, &got))
        {
            Refuse(QV_SESSION_ERROR_ACCESS_DENIED,
                   "no hello within " + std::to_string(kHelloMs / 1000) + " s of the connect");
            break;
        }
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
            // The hello came: the connection is a VM, under the caps.
            if (frame.Type == QV_ENGINE_HELLO)
            {
                HandshakeOver();
                if (!Admit(frame))
                    break;
            }
            // The frame's data lies in the buffer until the next move below.
            if (!Act(frame) || refused_)
                open = false;
        }
        if (refused_)
            break;
        std::memmove(buffer.data(), buffer.data() + used, have - used);
        have -= used;
    }
    if ((refused_ || session_.State == QV_SESSION_REFUSED_STATE) && !handshake_)
        Linger(&buffer);
}

// A driver's refusal reaches it whole: a socket closed with bytes it has not read resets the
// connection, and the reset may overtake the REFUSED frame, which the driver turns into its
// start's answer. So the server ends its side after the frame, and reads what the driver still
// sends (its next chunks, its start) until the driver closes, for a little while.
void Connection::Linger(std::vector<uint8_t> *buffer)
{
    {
        std::lock_guard<std::mutex> guard(sendLock_);
        broken_ = true;
    }
    shutdown(fd_, SHUT_WR);
    const uint64_t until = NowMs() + kLingerMs;
    for (uint64_t now = NowMs(); now < until; now = NowMs())
    {
        struct pollfd readable = {fd_, POLLIN, 0};
        if (poll(&readable, 1, static_cast<int>(until - now)) <= 0)
            break;
        if (recv(fd_, buffer->data(), buffer->size(), 0) <= 0)
            break;
    }
}

bool SplitPath(const std::string &path, std::string *directory, std::string *name)
{
    const size_t slash = path.rfind('/');
    *directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    *name = slash == std::string::npos ? path : path.substr(slash + 1);
    return !name->empty();
}

// The token's lock and the files a server that is gone left: one line when there were any.
bool TakeFiles(const ServerOptions &options, const std::string &directory, const std::string &name,
               QvEngineServer::ServerLock *lock)
{
    std::string why;
    uint32_t left = 0;
    if (QvEngineServer::LockTake(directory, name, lock, &left, &why) != QvEngineServer::LockTaken::Taken)
        return Log(why), false;
    std::string portDirectory, portName;
    bool portLeft = false;
    if (!options.portFile.empty() && SplitPath(options.portFile, &portDirectory, &portName))
    {
        struct stat st;
        portLeft = lstat(options.portFile.c_str(), &st) == 0;
        QvEngineServer::FileRemoveLeft(portDirectory, portName + ".tmp");
    }
    const bool tokenLeft = QvEngineServer::FileRemoveLeft(directory, name);
    if (tokenLeft || portLeft)
        Log("replacing the " + std::string(tokenLeft ? "token file " + options.tokenFile : "") +
            (tokenLeft && portLeft ? " and the " : "") + (portLeft ? "port file " + options.portFile : "") +
            " of an engine server that is gone (pid " +
            (left != 0 ? std::to_string(left) : std::string("unknown")) + ")");
    return true;
}

// The connection just accepted, in a thread of its own; or refused, with a line, when there is no
// memory or thread for it.
void Admit(std::list<std::unique_ptr<Connection>> *connections, int fd, uint32_t number,
           const struct sockaddr_in &peer, ServerShared &shared)
{
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
    const uint16_t port = ntohs(peer.sin_port);
    bool taken = false; // the connection holds fd
    try
    {
        if (shared.handshakes.load() >= kHandshakes)
        {
            shared.Limited(text, "connection " + std::to_string(number) + " from " + text + ":" +
                                     std::to_string(port) + ": closed at once: " +
                                     std::to_string(kHandshakes) + " connections wait for their hello");
            close(fd);
            return;
        }
        connections->push_back(std::make_unique<Connection>(fd, number, text, port, shared));
        taken = true;
        shared.handshakes.fetch_add(1);
        connections->back()->Begin();
    }
    catch (const std::exception &e)
    {
        // Made without allocating: the allocation that failed may fail again.
        char line[160];
        std::snprintf(line, sizeof(line),
                      "connection %u from %s:%u: refused: the server cannot serve it (%s)", number, text,
                      port, dynamic_cast<const std::bad_alloc *>(&e) != nullptr ? "out of memory" : e.what());
        shared.LimitedOrPlain(text, line);
        if (taken)
        {
            shared.handshakes.fetch_sub(1);
            connections->pop_back(); // its thread never ran: this closes fd
        }
        else
            close(fd);
    }
}

int Serve(const ServerOptions &options)
{
    std::string directory, name, why;
    if (!SplitPath(options.tokenFile, &directory, &name))
        return Log("the token file needs a name: " + options.tokenFile), 1;
    std::string portDirectory, portName;
    if (!options.portFile.empty() && !SplitPath(options.portFile, &portDirectory, &portName))
        return Log("the port file needs a name: " + options.portFile), 1;
    QvEngineServer::ServerLock lock;
    if (!TakeFiles(options, directory, name, &lock))
        return 1;
    auto fail = [&](const std::string &line) {
        Log(line);
        QvEngineServer::LockRelease(&lock);
        return 1;
    };
    if (pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return fail(Errno("cannot make a pipe"));
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0)
        return fail(Errno("cannot make a socket"));
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(options.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK); // loopback only: never another host's
    socklen_t length = sizeof(address);
    if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
        listen(listener, 64) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
    {
        const std::string line = Errno("cannot listen on 127.0.0.1:" + std::to_string(options.port));
        close(listener);
        return fail(line);
    }
    const uint16_t port = ntohs(address.sin_port);

    uint8_t token[QV_ENGINE_TOKEN_SIZE];
    if (!QvEngineServer::TokenCreate(directory, name, token, &why))
    {
        close(listener);
        return fail(why);
    }
    if (!options.portFile.empty() && !QvEngineServer::PortFileWrite(portDirectory, portName, port, &why))
    {
        unlink(options.tokenFile.c_str());
        close(listener);
        return fail(why);
    }
    Log("listening on 127.0.0.1:" + std::to_string(port));

    ServerShared shared{options, token, QvEngineServer::LineLimiter(), {}, {}, 0, 0, 0};
    shared.maxBytes = options.maxTotalMemoryMiB * kMiB;
    std::list<std::unique_ptr<Connection>> connections;
    uint32_t number = 0;
    bool backingOff = false; // accept failed for want of descriptors or memory, said once
    for (;;)
    {
        // Now and then, also with no connection coming: the ended connections go, and the counts
        // of lines left out come.
        struct pollfd fds[2] = {{listener, POLLIN, 0}, {gSignalPipe[0], POLLIN, 0}};
        if (poll(fds, 2, 1000) < 0)
        {
            if (errno == EINTR)
                continue;
            Log(Errno("poll"));
            break;
        }
        if (fds[1].revents != 0)
            break;
        connections.remove_if([](const std::unique_ptr<Connection> &c) { return c->Done(); });
        for (const std::string &line : shared.lines.Flush(NowMs()))
            Log(line);
        if (fds[0].revents == 0)
            continue;
        // Every connection that waits, so that the kernel's queue does not overflow meanwhile.
        for (;;)
        {
            struct sockaddr_in peer = {};
            socklen_t peerLength = sizeof(peer);
            int fd = accept4(listener, reinterpret_cast<sockaddr *>(&peer), &peerLength, SOCK_CLOEXEC);
            if (fd < 0)
            {
                // The connection waits in the backlog; a loop that tried again at once would spin.
                if (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == ENOBUFS)
                {
                    if (!backingOff)
                        Log(Errno("cannot accept a connection") + "; trying again every " +
                            std::to_string(kAcceptBackoffMs) + " ms");
                    backingOff = true;
                    struct pollfd signal = {gSignalPipe[0], POLLIN, 0};
                    poll(&signal, 1, kAcceptBackoffMs);
                }
                break;
            }
            backingOff = false;
            // Each frame goes out in one write, and at once.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            Admit(&connections, fd, ++number, peer, shared);
        }
    }
    close(listener);
    for (auto &connection : connections)
        connection->Shut();
    connections.clear(); // each joins its thread, whose guest has ended
    for (const std::string &line : shared.lines.Flush(NowMs() + 1000)) // every count still open
        Log(line);
    unlink(options.tokenFile.c_str());
    if (!options.portFile.empty())
        unlink(options.portFile.c_str());
    QvEngineServer::LockRelease(&lock);
    Log("stopped");
    return 0;
}

int Main(int argc, char **argv)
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
    app.add_option("--max-vms", options.maxVms, "The most VMs the server runs at once")
        ->check(CLI::Range(1u, 4096u))
        ->capture_default_str();
    // Half the machine's RAM: QEMU's own needs and the rest of the machine's come beside it.
    const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
    options.maxTotalMemoryMiB =
        pages > 0 && pageSize > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize) / kMiB / 2
                                  : 4096;
    app.add_option("--max-total-memory", options.maxTotalMemoryMiB,
                   "The memory the guests and their boot images may take together, MiB")
        ->check(CLI::Range(uint64_t{32}, uint64_t{1} << 32))
        ->capture_default_str();
    app.add_option("--qemu", options.qemu, "The QEMU program")->capture_default_str();
    app.add_option("--accel", options.accel, "What the guests run on: kvm, tcg, or auto")
        ->check(CLI::IsMember({"auto", "kvm", "tcg"}))
        ->capture_default_str();
    app.add_option("--boot-profile", options.bootProfile,
                   "What a guest's kernel command line gets on TCG where the driver names no command line "
                   "and asks for no profile: emulation "
                   "adds " QV_GUEST_TCG_BOOT_OPTIONS " (a faster boot: no ISA PnP probe, no crypto "
                   "self-tests, no SMP patching); plain, the kernel's own defaults")
        ->check(CLI::IsMember({"emulation", "plain"}))
        ->capture_default_str();
    CLI11_PARSE(app, argc, argv);
    return Serve(options);
}

} // namespace

int main(int argc, char **argv)
{
    // A connection's failures end that connection (Connection::Failed); one of the server's own,
    // such as the memory for its options, ends it with a line rather than an abort.
    try
    {
        return Main(argc, argv);
    }
    catch (const std::exception &e)
    {
        std::fprintf(stderr, "qv-engine-server: stopped: %s\n",
                     dynamic_cast<const std::bad_alloc *>(&e) != nullptr ? "out of memory" : e.what());
        return 1;
    }
}
