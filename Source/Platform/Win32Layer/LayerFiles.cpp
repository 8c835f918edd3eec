// Files and read-only mappings of the Linux Win32 layer: CreateFileA (a path of a registered
// device goes on to the device's open), the file's size, and the mappings and views of a file,
// with Windows' sharing rules between the open files of one inode.

#include "LayerInternal.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Layer
{

FileObject::~FileObject()
{
    if (fd >= 0)
        close(fd);
    // The share table is guarded by the layer lock, which every path that drops a file holds
    // no longer; take it here.
    std::lock_guard<std::mutex> guard(S().lock);
    auto &shares = S().shares;
    shares.erase(
        std::remove_if(shares.begin(), shares.end(), [this](const ShareEntry &e) { return e.file == this; }),
        shares.end());
}

} // namespace Layer

using namespace Layer;

namespace
{

HANDLE FailOpen(DWORD error)
{
    SetError(error);
    return INVALID_HANDLE_VALUE;
}

// The open(2) flags for the desired access and the creation disposition; false for a disposition
// that Windows does not have.
bool OpenFlags(DWORD access, DWORD disposition, int *flags)
{
    int result = O_CLOEXEC;
    bool read = (access & GENERIC_READ) != 0;
    bool write = (access & GENERIC_WRITE) != 0;
    result |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
    switch (disposition)
    {
    case CREATE_NEW:
        result |= O_CREAT | O_EXCL;
        break;
    case CREATE_ALWAYS:
        result |= O_CREAT | O_TRUNC;
        break;
    case OPEN_EXISTING:
        break;
    case OPEN_ALWAYS:
        result |= O_CREAT;
        break;
    case TRUNCATE_EXISTING:
        result |= O_TRUNC;
        break;
    default:
        return false;
    }
    *flags = result;
    return true;
}

// The Win32 code of a failed open(2) of path.
DWORD OpenError(const char *path, int error)
{
    DWORD code = ErrnoToError(error);
    if (error == ENOENT)
    {
        // Windows tells a missing folder on the way from a missing file.
        std::string text = path;
        size_t slash = text.find_last_of('/');
        struct stat parent;
        if (slash != std::string::npos && slash > 0 && stat(text.substr(0, slash).c_str(), &parent) != 0)
            code = ERROR_PATH_NOT_FOUND;
    }
    return code;
}

// Enters the new file in the share table unless it and an open file of the same inode refuse
// each other: the one's access needs what the other's share mode does not grant. False (and
// nothing entered) on a conflict.
bool ClaimShare(FileObject *file, DWORD share)
{
    bool read = (file->access & GENERIC_READ) != 0;
    bool write = (file->access & GENERIC_WRITE) != 0;
    State &s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    bool conflict = false;
    for (const ShareEntry &e : s.shares)
    {
        if (e.file->dev != file->dev || e.file->ino != file->ino)
            continue;
        conflict = conflict || (read && !(e.share & FILE_SHARE_READ)) ||
                   (write && !(e.share & FILE_SHARE_WRITE)) ||
                   ((e.access & GENERIC_READ) && !(share & FILE_SHARE_READ)) ||
                   ((e.access & GENERIC_WRITE) && !(share & FILE_SHARE_WRITE));
    }
    if (!conflict)
        s.shares.push_back({file, file->access, share});
    return !conflict;
}

// A file of the file system: opened, then entered in the share table.
HANDLE OpenFile(const char *path, DWORD access, DWORD share, DWORD disposition)
{
    int flags;
    if (!OpenFlags(access, disposition, &flags))
        return FailOpen(ERROR_INVALID_PARAMETER);
    struct stat info;
    if (stat(path, &info) == 0 && S_ISDIR(info.st_mode))
        return FailOpen(ERROR_ACCESS_DENIED); // a folder needs FILE_FLAG_BACKUP_SEMANTICS
    int fd = open(path, flags, 0644);
    if (fd < 0)
        return FailOpen(OpenError(path, errno));
    fstat(fd, &info);

    auto file = std::make_shared<FileObject>();
    file->fd = fd;
    file->dev = info.st_dev;
    file->ino = info.st_ino;
    file->access = access;
    if (!ClaimShare(file.get(), share))
    {
        file.reset(); // outside the lock: the file's destructor takes it
        return FailOpen(ERROR_SHARING_VIOLATION);
    }
    return AddHandle(std::move(file));
}

} // namespace

extern "C" HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                     LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                                     DWORD dwFlagsAndAttributes, HANDLE hTemplateFile)
{
    (void)lpSecurityAttributes;
    (void)hTemplateFile;
    uint32_t code;
    if (Inject(__func__, &code))
        return FailOpen(code);
    if (lpFileName == nullptr)
        return FailOpen(ERROR_INVALID_PARAMETER);
    if (std::strncmp(lpFileName, "\\\\.\\", 4) == 0)
        return OpenDeviceFile(lpFileName + 4, dwDesiredAccess, dwShareMode, dwCreationDisposition,
                              dwFlagsAndAttributes);
    return OpenFile(lpFileName, dwDesiredAccess, dwShareMode, dwCreationDisposition);
}

extern "C" BOOL WINAPI GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize)
{
    uint32_t code;
    if (Inject(__func__, &code))
        return SetError(code);
    auto file = FindAs<FileObject>(hFile, Kind::File);
    if (!file)
        return SetError(ERROR_INVALID_HANDLE);
    struct stat info;
    if (fstat(file->fd, &info) != 0)
        return SetError(ErrnoToError(errno));
    lpFileSize->QuadPart = static_cast<LONGLONG>(info.st_size);
    return TRUE;
}

extern "C" HANDLE WINAPI CreateFileMappingA(HANDLE hFile, LPSECURITY_ATTRIBUTES lpFileMappingAttributes,
                                            DWORD flProtect, DWORD dwMaximumSizeHigh, DWORD dwMaximumSizeLow,
                                            LPCSTR lpName)
{
    (void)lpFileMappingAttributes;
    uint32_t code;
    if (Inject(__func__, &code))
    {
        SetError(code);
        return nullptr;
    }
    auto file = FindAs<FileObject>(hFile, Kind::File);
    if (!file)
    {
        SetError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (flProtect != PAGE_READONLY || lpName != nullptr)
    {
        SetError(ERROR_INVALID_PARAMETER); // only unnamed read-only mappings are simulated
        return nullptr;
    }
    if (!(file->access & GENERIC_READ))
    {
        SetError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    struct stat info;
    if (fstat(file->fd, &info) != 0)
    {
        SetError(ErrnoToError(errno));
        return nullptr;
    }
    uint64_t fileSize = static_cast<uint64_t>(info.st_size);
    uint64_t size = (static_cast<uint64_t>(dwMaximumSizeHigh) << 32) | dwMaximumSizeLow;
    if (size == 0)
    {
        if (fileSize == 0)
        {
            SetError(ERROR_FILE_INVALID); // Windows maps no empty file
            return nullptr;
        }
        size = fileSize;
    }
    if (size > fileSize)
    {
        SetError(ERROR_NOT_ENOUGH_MEMORY); // a read-only mapping cannot grow its file
        return nullptr;
    }
    int fd = fcntl(file->fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
    {
        SetError(ErrnoToError(errno));
        return nullptr;
    }
    auto mapping = std::make_shared<MappingObject>();
    mapping->fd = fd;
    mapping->size = size;
    return AddHandle(std::move(mapping));
}

extern "C" LPVOID WINAPI MapViewOfFile(HANDLE hFileMappingObject, DWORD dwDesiredAccess,
                                       DWORD dwFileOffsetHigh, DWORD dwFileOffsetLow,
                                       SIZE_T dwNumberOfBytesToMap)
{
    uint32_t code;
    if (Inject(__func__, &code))
    {
        SetError(code);
        return nullptr;
    }
    auto mapping = FindAs<MappingObject>(hFileMappingObject, Kind::Mapping);
    if (!mapping)
    {
        SetError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (dwDesiredAccess != FILE_MAP_READ)
    {
        SetError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    uint64_t offset = (static_cast<uint64_t>(dwFileOffsetHigh) << 32) | dwFileOffsetLow;
    if (offset % 65536 != 0 || offset > mapping->size)
    {
        SetError(offset % 65536 ? ERROR_INVALID_PARAMETER : ERROR_ACCESS_DENIED);
        return nullptr;
    }
    uint64_t bytes = dwNumberOfBytesToMap == 0 ? mapping->size - offset : dwNumberOfBytesToMap;
    if (bytes == 0 || bytes > mapping->size - offset)
    {
        SetError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // A 32-bit process has no room for a view of 4 GiB or more; Windows says 8 there, as it does
    // when mmap finds no room for a smaller one.
    if (bytes > SIZE_MAX)
    {
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    void *view = mmap(nullptr, static_cast<size_t>(bytes), PROT_READ, MAP_SHARED, mapping->fd,
                      static_cast<off_t>(offset));
    if (view == MAP_FAILED)
    {
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    State &s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    s.views.emplace(view, static_cast<size_t>(bytes));
    return view;
}

extern "C" BOOL WINAPI UnmapViewOfFile(LPCVOID lpBaseAddress)
{
    uint32_t code;
    if (Inject(__func__, &code))
        return SetError(code);
    State &s = S();
    size_t length;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        auto it = s.views.find(lpBaseAddress);
        if (it == s.views.end())
            return SetError(ERROR_INVALID_ADDRESS);
        length = it->second;
        s.views.erase(it);
    }
    munmap(const_cast<void *>(lpBaseAddress), length);
    return TRUE;
}
