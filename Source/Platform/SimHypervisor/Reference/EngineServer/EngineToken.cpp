// The engine server's token file (EngineToken.h).
#include "EngineToken.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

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

// The token's directory, for the calls relative to it: the file's name is looked up in the
// directory opened, whatever its path comes to name meanwhile.
bool OpenDirectory(const std::string &directory, Fd *dir, std::string *why)
{
    dir->fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir->fd < 0)
        return Refuse(why, Failed("cannot open the token's directory", directory));
    return true;
}

} // namespace

bool TokenCreate(const std::string &directory, const std::string &name, uint8_t token[QV_ENGINE_TOKEN_SIZE],
                 std::string *why)
{
    const std::string path = directory + "/" + name;
    Fd dir;
    if (!OpenDirectory(directory, &dir, why))
        return false;
    if (!RandomBytes(token, QV_ENGINE_TOKEN_SIZE, why))
        return false;
    char text[QV_ENGINE_TOKEN_FILE_SIZE];
    EngineTokenToFile(token, text);

    // O_EXCL with O_NOFOLLOW: a file or a link someone left at the name is an error, not ours.
    Fd file;
    file.fd = openat(dir.fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file.fd < 0)
        return Refuse(why, Failed("cannot create the token file", path));
    // The umask can only narrow the mode; the file is 0600 whatever it was.
    bool written = fchmod(file.fd, 0600) == 0;
    for (size_t done = 0; written && done < QV_ENGINE_TOKEN_FILE_SIZE;)
    {
        ssize_t n = write(file.fd, text + done, QV_ENGINE_TOKEN_FILE_SIZE - done);
        if (n < 0 && errno == EINTR)
            continue;
        written = n > 0;
        if (written)
            done += static_cast<size_t>(n);
    }
    if (!written || fsync(file.fd) != 0)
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
    if (!OpenDirectory(directory, &dir, why))
        return false;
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
    {
        char mode[8];
        std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return Refuse(why, "the token file " + path + " may be read by others (mode " + mode + ")");
    }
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

} // namespace QvEngineServer
