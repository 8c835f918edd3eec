// The engine server's files (EngineToken.h).
#include "EngineToken.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace QvEngineServer
{

namespace
{

bool Refuse(std::string *why, const std::string &line)
{
    *why = line;
    return false;
}

std::string Failed(const std::string &what, const std::string &path)
{
    return what + " " + path + ": " + std::strerror(errno);
}

std::string Mode(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// A descriptor closed when it goes.
struct Fd
{
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

bool RandomBytes(uint8_t *out, size_t size, std::string *why)
{
    for (size_t got = 0; got < size;)
    {
        ssize_t n = getrandom(out + got, size - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            *why = std::string("cannot get random bytes for the token: ") + std::strerror(errno);
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

bool WriteAll(int fd, const char *text, size_t size)
{
    for (size_t done = 0; done < size;)
    {
        ssize_t n = write(fd, text + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// A new file at name in the folder: O_EXCL with O_NOFOLLOW, so that a file or a link someone left
// there is an error, never ours to write through; then the mode, whatever the umask made it.
int CreateNew(int folder, const std::string &name, mode_t mode)
{
    int fd = openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 && fchmod(fd, mode) != 0)
    {
        const int saved = errno;
        close(fd);
        unlinkat(folder, name.c_str(), 0);
        errno = saved;
        return -1;
    }
    return fd;
}

// The pid a lock file holds, 0 for none. A server that has just taken it may not have written it
// yet: a few short waits for it.
uint32_t LockPid(int fd, bool wait)
{
    for (int attempt = 0; attempt < 10; attempt++)
    {
        char text[16] = {};
        ssize_t n = pread(fd, text, sizeof(text) - 1, 0);
        if (n > 0)
        {
            unsigned long pid = std::strtoul(text, nullptr, 10);
            if (pid != 0 && pid < UINT32_MAX)
                return static_cast<uint32_t>(pid);
        }
        if (!wait)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}

} // namespace

int FolderOpen(const std::string &directory, std::string *why)
{
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return Refuse(why, Failed("cannot open the folder", directory)), -1;
    struct stat st;
    if (fstat(fd, &st) != 0)
    {
        *why = Failed("cannot read the folder", directory);
        close(fd);
        return -1;
    }
    // Another user who may rename or remove names here could swap a file for a link of theirs.
    if (st.st_uid != geteuid() && st.st_uid != 0)
        *why = "the folder " + directory + " belongs to another user";
    else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
        *why = "the folder " + directory + " may be changed by others (mode " + Mode(st.st_mode) + ")";
    else
        return fd;
    close(fd);
    return -1;
}

bool TokenCreate(const std::string &directory, const std::string &name, uint8_t token[QV_ENGINE_TOKEN_SIZE],
                 std::string *why)
{
    const std::string path = directory + "/" + name;
    Fd dir;
    dir.fd = FolderOpen(directory, why);
    if (dir.fd < 0)
        return false;
    if (!RandomBytes(token, QV_ENGINE_TOKEN_SIZE, why))
        return false;
    char text[QV_ENGINE_TOKEN_FILE_SIZE];
    EngineTokenToFile(token, text);
    Fd file;
    file.fd = CreateNew(dir.fd, name, 0600);
    if (file.fd < 0)
        return Refuse(why, Failed("cannot create the token file", path));
    if (!WriteAll(file.fd, text, QV_ENGINE_TOKEN_FILE_SIZE) || fsync(file.fd) != 0)
    {
        *why = Failed("cannot write the token file", path);
        unlinkat(dir.fd, name.c_str(), 0);
        return false;
    }
    return true;
}

bool TokenRead(const std::string &directory, const std::string &name, uint8_t token[QV_ENGINE_TOKEN_SIZE],
               std::string *why)
{
    const std::string path = directory + "/" + name;
    Fd dir;
    dir.fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir.fd < 0)
        return Refuse(why, Failed("cannot open the token's directory", directory));
    Fd file;
    file.fd = openat(dir.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (file.fd < 0)
        return Refuse(why, Failed("cannot open the token file", path));
    struct stat st;
    if (fstat(file.fd, &st) != 0)
        return Refuse(why, Failed("cannot read the token file", path));
    if (!S_ISREG(st.st_mode))
        return Refuse(why, "the token file " + path + " is not a regular file");
    if (st.st_uid != geteuid())
        return Refuse(why, "the token file " + path + " belongs to another user");
    if ((st.st_mode & 077) != 0)
        return Refuse(why,
                      "the token file " + path + " may be read by others (mode " + Mode(st.st_mode) + ")");
    char text[QV_ENGINE_TOKEN_FILE_SIZE + 1];
    ssize_t n;
    do
        n = read(file.fd, text, sizeof(text));
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return Refuse(why, Failed("cannot read the token file", path));
    uint32_t found = EngineTokenFromFile(text, static_cast<uint32_t>(n), token);
    if (found == QV_ENGINE_TOKEN_NOT_ONE_LINE)
        return Refuse(why, "the token file " + path + " does not hold one line of " +
                               std::to_string(2 * QV_ENGINE_TOKEN_SIZE) + " hex digits");
    if (found != QV_ENGINE_TOKEN_READ)
        return Refuse(why, "the token file " + path + " holds a character other than a lowercase hex digit");
    return true;
}

bool PortFileWrite(const std::string &directory, const std::string &name, uint16_t port, std::string *why)
{
    const std::string path = directory + "/" + name, temporary = name + ".tmp";
    Fd dir;
    dir.fd = FolderOpen(directory, why);
    if (dir.fd < 0)
        return false;
    Fd file;
    file.fd = CreateNew(dir.fd, temporary, 0644);
    if (file.fd < 0)
        return Refuse(why, Failed("cannot create the port file's temporary", directory + "/" + temporary));
    const std::string line = std::to_string(port) + "\n";
    bool written = WriteAll(file.fd, line.data(), line.size());
    written = close(file.fd) == 0 && written;
    file.fd = -1;
    if (!written || renameat(dir.fd, temporary.c_str(), dir.fd, name.c_str()) != 0)
    {
        *why = Failed("cannot write the port file", path);
        unlinkat(dir.fd, temporary.c_str(), 0);
        return false;
    }
    return true;
}

LockTaken LockTake(const std::string &directory, const std::string &tokenName, ServerLock *lock,
                   uint32_t *left, std::string *why)
{
    const std::string name = tokenName + ".lock", path = directory + "/" + name;
    *left = 0;
    Fd dir;
    dir.fd = FolderOpen(directory, why);
    if (dir.fd < 0)
        return LockTaken::Failed;
    // A server that ends removes its lock file while it holds it: a file opened just before that
    // is locked and no longer the one at the name, and is opened again.
    for (int attempt = 0; attempt < 8; attempt++)
    {
        Fd file;
        file.fd = openat(dir.fd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
        if (file.fd < 0)
            return Refuse(why, Failed("cannot open the lock file", path)), LockTaken::Failed;
        struct stat st, now;
        if (fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())
            return Refuse(why, "the lock file " + path + " is not a regular file of this user"),
                   LockTaken::Failed;
        if (flock(file.fd, LOCK_EX | LOCK_NB) != 0)
        {
            if (errno != EWOULDBLOCK)
                return Refuse(why, Failed("cannot lock", path)), LockTaken::Failed;
            const uint32_t pid = LockPid(file.fd, true);
            *why = "another engine server (pid ";
            *why += pid != 0 ? std::to_string(pid) : std::string("unknown");
            *why += ") serves " + path.substr(0, path.size() - 5); // the token's path, without ".lock"
            return LockTaken::Held;
        }
        if (fstatat(dir.fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_ino != st.st_ino ||
            now.st_dev != st.st_dev)
            continue;
        *left = LockPid(file.fd, false);
        const std::string pid = std::to_string(getpid()) + "\n";
        if (ftruncate(file.fd, 0) != 0 ||
            pwrite(file.fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
            return Refuse(why, Failed("cannot write the lock file", path)), LockTaken::Failed;
        lock->fd = file.fd;
        lock->folder = dir.fd;
        lock->name = name;
        file.fd = -1;
        dir.fd = -1;
        return LockTaken::Taken;
    }
    return Refuse(why, "the lock file " + path + " is removed each time it is opened"), LockTaken::Failed;
}

void LockRelease(ServerLock *lock)
{
    if (lock->fd < 0)
        return;
    unlinkat(lock->folder, lock->name.c_str(), 0);
    close(lock->fd);
    close(lock->folder);
    lock->fd = lock->folder = -1;
}

bool FileRemoveLeft(const std::string &directory, const std::string &name)
{
    std::string why;
    Fd dir;
    dir.fd = FolderOpen(directory, &why);
    struct stat st;
    if (dir.fd < 0 || fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != geteuid())
        return false;
    return unlinkat(dir.fd, name.c_str(), 0) == 0;
}

} // namespace QvEngineServer
