// How QEMU takes the boot image into guest memory; see QemuLoad.h.

#include "QemuLoad.h"

#include "BootImage.h"

#include <ByteOrder.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace QvQemu
{

namespace
{

// The fields of the image's one program header that the split changes (ELF32, behind the 52
// bytes of the ELF header).
constexpr uint32_t kPhnum = 44, kSegment = 52;
constexpr uint32_t kOffset = kSegment + 4, kVaddr = kSegment + 8, kPaddr = kSegment + 12,
                   kFileSize = kSegment + 16, kMemSize = kSegment + 20;

bool ReadAll(int fd, uint8_t *into, size_t size, off_t at)
{
    while (size != 0)
    {
        ssize_t n = pread(fd, into, size, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        into += n, at += n, size -= static_cast<size_t>(n);
    }
    return true;
}

bool WriteAll(int fd, const uint8_t *from, size_t size, off_t at)
{
    while (size != 0)
    {
        ssize_t n = pwrite(fd, from, size, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        from += n, at += n, size -= static_cast<size_t>(n);
    }
    return true;
}

void SetSegment(uint8_t *headers, uint32_t offset, uint32_t address, uint32_t size)
{
    QvWrite32(headers + kOffset, offset);
    QvWrite32(headers + kVaddr, address);
    QvWrite32(headers + kPaddr, address);
    QvWrite32(headers + kFileSize, size);
    QvWrite32(headers + kMemSize, size);
}

} // namespace

int QemuLoadSplit(int image, std::string *why)
{
    auto fail = [&](const std::string &what) {
        *why = what + ": " + std::strerror(errno);
        return -1;
    };
    std::vector<uint8_t> headers(kPage);
    if (!ReadAll(image, headers.data(), headers.size(), 0))
        return fail("cannot read the boot image");
    // The image as BootImageFile writes it: one segment, guest address p at file offset kPage + p,
    // the boot area's pages in it; so it has more than one page.
    const uint32_t offset = QvRead32(headers.data() + kOffset), low = QvRead32(headers.data() + kPaddr),
                   size = QvRead32(headers.data() + kFileSize);
    if (std::memcmp(headers.data(),
                    "\x7F"
                    "ELF",
                    4) != 0 ||
        QvRead16(headers.data() + kPhnum) != 1 || offset != kPage + low ||
        size != QvRead32(headers.data() + kMemSize) || size <= kPage)
    {
        errno = EINVAL;
        return fail("the boot image is not laid out for QEMU's loaders");
    }
    const uint32_t high = low + size, last = (high - 1) / kPage * kPage;
    std::vector<uint8_t> tail(high - last);
    if (!ReadAll(image, tail.data(), tail.size(), static_cast<off_t>(kPage) + last))
        return fail("cannot read the boot image");

    const int stub = memfd_create("qv-boot-stub", MFD_CLOEXEC);
    if (stub < 0)
        return fail("cannot create the boot stub's memory file");
    std::vector<uint8_t> stubHeaders = headers;
    SetSegment(stubHeaders.data(), kPage, last, high - last);
    if (!WriteAll(stub, stubHeaders.data(), stubHeaders.size(), 0) ||
        !WriteAll(stub, tail.data(), tail.size(), kPage))
    {
        fail("cannot write the boot stub");
        close(stub);
        return -1;
    }
    SetSegment(headers.data(), offset, low, last - low);
    if (!WriteAll(image, headers.data(), headers.size(), 0))
    {
        fail("cannot write the boot image");
        close(stub);
        return -1;
    }
    return stub;
}

void QemuLoadRelease(int image)
{
    struct stat info;
    // To the end of the last page: a hole that ends inside a page only zeroes the page's part.
    if (fstat(image, &info) == 0 && info.st_size > 0)
        fallocate(image, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0,
                  (info.st_size + kPage - 1) / kPage * kPage);
}

} // namespace QvQemu
