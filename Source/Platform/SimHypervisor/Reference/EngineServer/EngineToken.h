// The engine server's token file: QV_ENGINE_TOKEN_SIZE random bytes as lowercase hex and a line
// end, in a file that only the server's user can read. Whoever can read it may drive the server's
// guests, so the file is made new (never one that was there, never through a symbolic link) with
// mode 0600, and a file that others could read is not taken back.
#pragma once

#include <EngineProtocol.h>

#include <cstdint>
#include <string>

namespace QvEngineServer
{

// Fresh random bytes (getrandom) into token, written to directory/name, which must not exist. False
// with one line in *why; a file half written is removed.
bool TokenCreate(const std::string &directory, const std::string &name, uint8_t token[QV_ENGINE_TOKEN_SIZE],
                 std::string *why);

// The token of directory/name: a regular file of this user, of mode 0600 or narrower (not through
// a symbolic link), holding the hex line TokenCreate writes. False with one line in *why.
bool TokenRead(const std::string &directory, const std::string &name, uint8_t token[QV_ENGINE_TOKEN_SIZE],
               std::string *why);

} // namespace QvEngineServer
