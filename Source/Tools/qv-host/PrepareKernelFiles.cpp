// qv-host prepare-kernel IN OUT: the files around its rules (PrepareKernel.cpp). IN is read whole
// before anything is written, so OUT may be IN. The result goes to a new temporary file beside OUT,
// is read back through the library's own file mapping and checked, and only then is renamed over
// OUT: a failure at any step removes the temporary file and leaves OUT as it was, and a kernel is
// never replaced by a file that is half written or that the library refuses.

#include "QvHost.h"

#include <KernelImage.h>
#include <Platform.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace QvHost
{

namespace
{

namespace fs = std::filesystem;

// How many names a temporary file is tried under before giving up: each is random, and one is
// taken only by a file of the same name made meanwhile.
constexpr int kTemporaryNames = 16;

int Refuse(const std::string &why)
{
    std::fprintf(stderr, "qv-host: prepare-kernel: %s\n", why.c_str());
    return 1;
}

// A system's text with a lower-case first letter, as every line of qv-host has it.
std::string Lowered(std::string text)
{
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

std::string ErrnoText(int error)
{
    return Lowered(std::strerror(error));
}

// The whole of IN, read with calls that report a failure rather than throw.
bool ReadWhole(const std::string &path, std::vector<uint8_t> *bytes, std::string *why)
{
    std::error_code status;
    if (!fs::is_regular_file(fs::status(path, status)))
    {
        *why = "cannot read " + path + ": " + FileProblem(path);
        return false;
    }
    FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
    {
        *why = "cannot read " + path + ": " + ErrnoText(errno);
        return false;
    }
    uint8_t chunk[1 << 16];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof(chunk), file)) != 0)
        bytes->insert(bytes->end(), chunk, chunk + got);
    const int error = std::ferror(file) ? errno : 0;
    std::fclose(file);
    if (error != 0)
    {
        *why = "cannot read " + path + ": " + ErrnoText(error);
        return false;
    }
    return true;
}

// The file that OUT names: a link to a kernel is followed, so the link keeps naming it.
fs::path Target(const std::string &out)
{
    std::error_code error;
    if (fs::is_symlink(fs::symlink_status(out, error)))
    {
        fs::path target = fs::canonical(out, error);
        if (!error)
            return target;
    }
    return out;
}

// A new file beside `target` that holds `bytes` on the disk, with the mode that `target` has (or
// that a new file gets); its path, or false with why after removing what it made.
bool WriteBeside(const fs::path &target, const std::string &out, const std::vector<uint8_t> &bytes,
                 fs::path *temporary, std::string *why)
{
    std::random_device random;
    FILE *file = nullptr;
    int error = 0;
    for (int i = 0; i < kTemporaryNames && file == nullptr; i++)
    {
        char suffix[32];
        std::snprintf(suffix, sizeof(suffix), ".qv-prepare-%08x", static_cast<unsigned>(random()));
        *temporary = target;
        temporary->replace_filename("." + target.filename().string() + suffix);
        file = CreateNewFile(temporary->string());
        error = errno;
        if (file == nullptr && error != EEXIST)
            break;
    }
    if (file == nullptr)
    {
        *why = "cannot write " + out + ": " + ErrnoText(error);
        return false;
    }
    error = 0;
    errno = 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() || !SyncFile(file))
        error = errno != 0 ? errno : EIO;
    if (std::fclose(file) != 0 && error == 0)
        error = errno != 0 ? errno : EIO;
    std::error_code status;
    const fs::file_status existing = fs::status(target, status);
    if (error == 0 && !status && fs::exists(existing))
        fs::permissions(*temporary, existing.permissions(), status);
    if (error != 0)
    {
        std::remove(temporary->string().c_str());
        *why = "cannot write " + out + ": " + ErrnoText(error);
        return false;
    }
    return true;
}

// What reached the disk, through the library's own file mapping, as VmCreate will read it.
bool WrittenFileAccepted(const fs::path &temporary, const std::string &out, std::string *why)
{
    DWORD size = 0;
    const void *view = MapFileReadOnly(temporary.string().c_str(), &size);
    if (view == nullptr)
    {
        *why = "cannot read back what was written for " + out + ": error " + std::to_string(GetLastError());
        return false;
    }
    const bool accepted = LibraryAcceptsKernel(view, size, why);
    UnmapViewOfFile(view);
    return accepted;
}

} // namespace

int PrepareKernel(const std::string &in, const std::string &out)
{
    std::vector<uint8_t> stock;
    std::string why;
    if (!ReadWhole(in, &stock, &why))
        return Refuse(why);
    PreparedKernel prepared;
    if (!PrepareKernelImage(stock.data(), stock.size(), in, &prepared, &why))
        return Refuse(why);
    stock = std::vector<uint8_t>();

    const fs::path target = Target(out);
    std::error_code error;
    if (fs::is_directory(fs::status(target, error)))
        return Refuse("cannot write " + out + ": is a directory, not a file");
    fs::path temporary;
    if (!WriteBeside(target, out, prepared.bytes, &temporary, &why))
        return Refuse(why);
    if (!WrittenFileAccepted(temporary, out, &why))
    {
        std::remove(temporary.string().c_str());
        return Refuse(why);
    }
    fs::rename(temporary, target, error);
    if (error)
    {
        std::remove(temporary.string().c_str());
        return Refuse("cannot replace " + out + ": " + Lowered(error.message()));
    }
    char symbols[120];
    std::snprintf(symbols, sizeof(symbols),
                  "qv_EntryPoint = _stext = 0x%08x, qv_InitialHardwareState = 0x%08x in .data",
                  prepared.entry, prepared.state);
    std::printf("qv-host: prepared %s: %s\n", out.c_str(), symbols);
    return 0;
}

} // namespace QvHost
