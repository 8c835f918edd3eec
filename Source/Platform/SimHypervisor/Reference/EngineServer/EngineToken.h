// The engine server's files, all in folders checked alike (FolderOpen) and made without following
// a link or taking a file that was there:
//
// - the token file: QV_ENGINE_TOKEN_SIZE random bytes as lowercase hex and a line end, mode 0600.
//   Whoever can read it may drive the server's guests, so it is made new and a file that others
//   could read is not taken back;
// - the port file: the port as one line, written at a temporary name beside it (NAME.tmp, made
//   new) and renamed into place, so that a reader sees the whole line or no file;
// - the lock file beside the token (TOKEN.lock): flock'ed for the server's lifetime, holding its
//   pid. A server that finds it locked leaves everything as it is; one that takes it and finds a
//   token file (of its own user) knows that file's server is gone, and replaces it.
#pragma once

#include <EngineProtocol.h>

#include <cstdint>
#include <string>

namespace QvEngineServer
{

// The folder of a server's file, opened for the calls relative to it (so that the file's name is
// looked up in the folder checked, whatever its path comes to name meanwhile): a folder of this
// user or of root that no one else may write to, unless it is sticky (as /tmp is), where no one
// may rename or remove another's files. -1 with one line in *why.
int FolderOpen(const std::string &directory, std::string *why);

// Fresh random bytes (getrandom) into token, written to directory/name, which must not exist. False
// with one line in *why; a file half written is removed.
bool TokenCreate(const std::string &directory, const std::string &name, uint8_t token[QV_ENGINE_TOKEN_SIZE],
                 std::string *why);

// The token of directory/name: a regular file of this user, of mode 0600 or narrower (not through
// a symbolic link), holding the hex line TokenCreate writes. False with one line in *why.
bool TokenRead(const std::string &directory, const std::string &name, uint8_t token[QV_ENGINE_TOKEN_SIZE],
               std::string *why);

// The port as a line in directory/name, through directory/name.tmp, which must not exist; the
// file at name, if any, is replaced. False with one line in *why; the temporary file is removed.
bool PortFileWrite(const std::string &directory, const std::string &name, uint16_t port, std::string *why);

// The server's lock, beside its token file.
struct ServerLock
{
    int fd = -1;     // the lock file, flock'ed
    int folder = -1; // its folder
    std::string name;
};

enum class LockTaken
{
    Taken, // the lock is this server's; *left is the pid the file held (0: none), a server gone
    Held,  // another live server holds it: *why says "another engine server (pid N) serves TOKEN"
    Failed // *why says why
};

// Takes the lock of the token file directory/tokenName and writes this process's pid into it.
LockTaken LockTake(const std::string &directory, const std::string &tokenName, ServerLock *lock,
                   uint32_t *left, std::string *why);
// Removes the lock file, still holding it, then lets it go.
void LockRelease(ServerLock *lock);

// After LockTake: removes a file a server that is gone left at directory/name (its token file, its
// port file's temporary). True when there was one, a regular file of this user; false when there
// was none or it is not ours to remove (a link, another's file), which is then left as it is.
bool FileRemoveLeft(const std::string &directory, const std::string &name);

} // namespace QvEngineServer
