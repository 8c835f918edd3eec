// The QEMU engine of the reference driver, piece by piece: the boot image built from what the
// driver received, the console-to-message path, and the guest's life through the library's
// exports with a stand-in for qemu-system-i386 (a small script on the same descriptors), so that
// back-pressure, power messages, faults and the end of QEMU are checked without booting a kernel.
// What the monitor and the power agent make of their bytes is tested without a process
// (QmpMonitorTests, PowerAgentTests). The real kernel runs end to end in the host tool's suite.

#include "ElfBuilder.h"
#include "LogCapture.h"
#include "Qemu/BootImage.h"
#include "Qemu/QemuLoad.h"
#include "Qemu/ConsoleLines.h"
#include "Qemu/KvmProbe.h"
#include "Qemu/QemuGuest.h"
#include "ReferenceDevice.h"
#include "ReferenceModel.h"

#include <Platform.h>
#include <QvHypervisor.h>
#include <QvServiceNative.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{

using QvQemu::BootInput;
using QvQemu::BootLayout;
using QvTest::Get16;
using QvTest::Get32;
using QvTest::Get64;

// The input the device collects for BootableKernel: its allocatable sections and boot symbols.
BootInput SmallKernelInput()
{
    BootInput input;
    const QvTest::ElfBuilder kernel = QvTest::BootableKernel();
    for (const QvTest::ElfSection &s : kernel.Sections())
    {
        if (!(s.flags & QvTest::kShfAlloc))
            continue;
        bool zero = s.type == QvTest::kShtNobits;
        input.sections.push_back(
            {s.addr, zero ? s.size : static_cast<uint32_t>(s.data.size()), zero, s.data});
    }
    std::memcpy(&input.symbols, QvTest::kBootValues, sizeof(input.symbols));
    input.initrd = {'I', 'N', 'I', 'T', 'R', 'D'};
    input.commandLine = QvQemu::kDefaultCommandLine;
    input.memoryMiB = 64;
    return input;
}

TEST(QemuBootImage, PlacesEveryPieceAndFillsTheBootParameters)
{
    BootInput input = SmallKernelInput();
    std::vector<uint8_t> image;
    BootLayout layout;
    std::string why;
    ASSERT_TRUE(QvQemu::BootBuildImage(input, &image, &layout, &why)) << why;

    // Physical = virtual - 0xC0000000; the boot area right behind the kernel, then the initrd.
    EXPECT_EQ(layout.low, 0x01000000u);
    EXPECT_EQ(layout.entry, 0x01000040u);
    EXPECT_EQ(layout.bootArea, 0x01006000u);
    EXPECT_EQ(layout.initrd, 0x01009000u);
    EXPECT_EQ(layout.high, 0x01009006u);

    // ELF32 i386 with one segment for the whole block, entered at the stub; the multiboot header
    // (flags 0: QEMU loads the segment) in the first 8 KiB.
    ASSERT_GE(image.size(), 0x1000u + (layout.high - layout.low));
    EXPECT_EQ(Get32(image, 0), 0x464C457Fu);
    EXPECT_EQ(Get16(image, 18), 3u);
    EXPECT_EQ(Get32(image, 24), layout.stub);
    EXPECT_EQ(Get16(image, 44), 1u);
    const size_t ph = Get32(image, 28);
    EXPECT_EQ(Get32(image, ph + 12), layout.low); // p_paddr
    EXPECT_EQ(Get32(image, ph + 16), layout.high - layout.low);
    const size_t block = Get32(image, ph + 4);
    size_t magic = 0;
    while (magic + 12 <= 8192 && Get32(image, magic) != 0x1BADB002u)
        magic += 4;
    ASSERT_LT(magic + 12, 8192u);
    EXPECT_EQ(Get32(image, magic) + Get32(image, magic + 4) + Get32(image, magic + 8), 0u);

    auto at = [&](uint32_t physical) { return block + (physical - layout.low); };
    for (const QvQemu::BootSection &s : input.sections)
    {
        uint32_t p = s.address - 0xC0000000u;
        for (uint32_t i = 0; i < s.size; i++)
            ASSERT_EQ(image[at(p) + i], s.zeroFill ? 0 : s.bytes[i]) << std::hex << s.address << "+" << i;
    }
    EXPECT_EQ(std::string(image.begin() + at(layout.initrd), image.begin() + at(layout.initrd) + 6),
              "INITRD");

    const size_t bp = at(layout.bootArea);
    EXPECT_EQ(Get16(image, bp + 0x206), 0x020Fu);
    EXPECT_EQ(image[bp + 0x210], 0xFFu);
    EXPECT_EQ(image[bp + 0x211], 0x01u);
    EXPECT_EQ(Get32(image, bp + 0x218), layout.initrd);
    EXPECT_EQ(Get32(image, bp + 0x21C), 6u);
    const uint32_t cmdline = Get32(image, bp + 0x228);
    EXPECT_EQ(cmdline, layout.bootArea + 0x1000u);
    EXPECT_STREQ(reinterpret_cast<const char *>(&image[at(cmdline)]), QvQemu::kDefaultCommandLine);
    EXPECT_EQ(Get32(image, bp + 0x238), 2047u);

    // e820: low RAM, the BIOS areas, RAM from 1 MiB, and the firmware's top MiB reserved.
    struct Range
    {
        uint64_t address, size;
        uint32_t type;
    };
    const Range expected[] = {{0, 0x9FC00, 1},
                              {0x9FC00, 0x400, 2},
                              {0xF0000, 0x10000, 2},
                              {0x100000, (63u << 20) - 0x100000, 1},
                              {63u << 20, 1u << 20, 2}};
    ASSERT_EQ(image[bp + 0x1E8], 5u);
    for (size_t i = 0; i < 5; i++)
    {
        size_t e = bp + 0x2D0 + 20 * i;
        EXPECT_EQ(Get64(image, e), expected[i].address) << i;
        EXPECT_EQ(Get64(image, e + 8), expected[i].size) << i;
        EXPECT_EQ(Get32(image, e + 16), expected[i].type) << i;
    }

    // The stub loads ESI with boot_params and jumps to the entry: mov esi, imm32 ... mov eax, imm32; jmp eax.
    const size_t stub = at(layout.stub);
    std::vector<uint8_t> code(image.begin() + stub, image.begin() + stub + 64);
    auto find = [&](uint8_t opcode, uint32_t value) {
        for (size_t i = 0; i + 5 <= code.size(); i++)
            if (code[i] == opcode && Get32(code, i + 1) == value)
                return true;
        return false;
    };
    EXPECT_TRUE(find(0xBE, layout.bootArea));
    EXPECT_TRUE(find(0xB8, layout.entry));
}

TEST(QemuBootImage, RefusesWhatBreaksTheContract)
{
    using QvQemu::BootFault;
    struct Case
    {
        const char *what;
        void (*change)(BootInput &);
        const char *reason;
        BootFault fault;
    };
    const Case cases[] = {
        {"a section below 1 MiB", [](BootInput &in) { in.sections[0].address = 0xC0080000u; },
         "section [0xc0080000, +4096) lies below 1 MiB of guest memory", BootFault::Contract},
        {"a kernel larger than the guest memory", [](BootInput &in) { in.memoryMiB = 16; },
         "section [0xc1000000, +4096) does not fit in 16 MiB of guest memory", BootFault::Memory},
        {"an initrd that does not fit", [](BootInput &in) { in.initrd.assign(47u << 20, 0); },
         "kernel, boot area and initrd (47 MiB) do not fit in 64 MiB of guest memory", BootFault::Memory},
        {"a command line longer than the kernel copies",
         [](BootInput &in) { in.commandLine.assign(2048, 'x'); },
         "command line of 2048 bytes; at most 2047 fit", BootFault::Contract},
        {"an entry point outside the sections", [](BootInput &in) { in.symbols.EntryPoint = 0xC2000000u; },
         "qv_EntryPoint lies outside the loaded sections", BootFault::Contract},
        // Below the page offset an address is its own physical address: a section there can land
        // on the memory of one above it, whose virtual range it does not overlap.
        {"a section below the page offset on .text's memory",
         [](BootInput &in) {
             in.sections.push_back({0x01000000u, 4096, false, std::vector<uint8_t>(4096, 0xCC)});
         },
         "sections [0xc1000000, +4096) and [0x01000000, +4096) both land on guest memory at 0x01000000",
         BootFault::Contract},
        {"a section below the page offset on the tail of .data",
         [](BootInput &in) {
             in.sections.push_back({0x01001800u, 4096, true, {}});
         },
         "sections [0xc1001000, +4096) and [0x01001800, +4096) both land on guest memory at 0x01001800",
         BootFault::Contract},
        {"a section across the page offset",
         [](BootInput &in) {
             in.memoryMiB = 3583;
             in.sections.push_back({0xBFFFF000u, 8192, true, {}});
         },
         "section [0xbffff000, +8192) crosses the page offset 0xc0000000", BootFault::Contract},
        {"an entry point in the gap between two sections",
         [](BootInput &in) {
             in.sections[2].address = 0xC1010000u;
             in.symbols.EntryPoint = 0xC1008000u;
         },
         "qv_EntryPoint lies outside the loaded sections", BootFault::Contract},
        {"an entry point in a zero-fill section", [](BootInput &in) { in.symbols.EntryPoint = 0xC1003000u; },
         "qv_EntryPoint lies in the zero-fill section [0xc1002000, +16384): no code there",
         BootFault::Contract},
        {"a section holding fewer bytes than its size",
         [](BootInput &in) { in.sections[0].bytes.resize(100); },
         "section [0xc1000000, +4096) holds 100 bytes", BootFault::Contract},
        // From 3584 MiB on, QEMU's pc machine keeps 3 GiB of RAM below 4 GiB and maps the rest
        // above it: the top MiB below 3 GiB is the firmware's, and there is no RAM up to 4 GiB.
        {"a section where the pc machine has no RAM for it",
         [](BootInput &in) {
             in.memoryMiB = 4096;
             in.sections.push_back({0xBFF00000u, 4096, true, {}});
         },
         "section [0xbff00000, +4096) does not fit in 4096 MiB of guest memory, 3072 MiB of it below 4 GiB",
         BootFault::Memory},
        // The image has a vmlinux, no setup header: the boot protocol's default initrd_addr_max.
        {"an initrd that ends above initrd_addr_max",
         [](BootInput &in) {
             in.memoryMiB = 1024;
             in.sections.push_back({0xF7FF0000u, 4096, true, {}});
             in.initrd.assign(0x10000, 0);
         },
         "initrd [0x37ff4000, +65536) ends above 0x37ffffff, the highest address the kernel takes an initrd "
         "from (initrd_addr_max)",
         BootFault::Memory},
        // The driver refuses overlapping sections; the image does not count on it.
        {"a section written twice into the image",
         [](BootInput &in) { in.sections.push_back(in.sections[0]); },
         "sections [0xc1000000, +4096) and [0xc1000000, +4096) both land on guest memory at 0x01000000",
         BootFault::Contract},
    };
    for (const Case &c : cases)
    {
        BootInput input = SmallKernelInput();
        c.change(input);
        BootLayout layout;
        size_t size = 0;
        std::string why;
        BootFault fault = BootFault::None;
        EXPECT_FALSE(QvQemu::BootPlanImage(input, &layout, &size, &why, &fault)) << c.what;
        EXPECT_EQ(why, c.reason) << c.what;
        EXPECT_EQ(fault, c.fault) << c.what;
        std::vector<uint8_t> image;
        why.clear();
        EXPECT_FALSE(QvQemu::BootBuildImage(input, &image, &layout, &why)) << c.what;
        EXPECT_EQ(why, c.reason) << c.what;
        // The engine's way: each piece written into the image's file as it arrives, the same
        // refusal at the start.
        why.clear();
        fault = BootFault::None;
        const int file = QvQemu::BootBuildFile(input, &layout, &why, &fault);
        EXPECT_EQ(file, -1) << c.what;
        if (file >= 0)
            close(file);
        EXPECT_EQ(why, c.reason) << c.what;
        EXPECT_EQ(fault, c.fault) << c.what;
    }
}

// The file the engine writes each piece into as it arrives holds the image that BootBuildImage
// builds in memory, whatever the order of the pieces: the block QEMU loads, byte for byte, at the
// file offset its segment names, and holes where nothing but zeros belongs (zero-fill, and below
// the lowest section), also where the initrd was before a later section moved it up; and the same
// when the pieces come in chunks, as the engine server receives them.
TEST(QemuBootImage, FileHoldsTheSameImageWhateverOrderThePiecesCome)
{
    const BootInput input = SmallKernelInput();
    std::vector<uint8_t> expected;
    BootLayout planned;
    std::string why;
    ASSERT_TRUE(QvQemu::BootBuildImage(input, &expected, &planned, &why)) << why;
    struct Case
    {
        const char *what;
        std::vector<int> order; // section indexes; -1 the initrd
        uint32_t chunk;         // 0: each piece whole
    };
    const Case cases[] = {
        {"the sections, then the initrd, as the library sends them", {0, 1, 2, -1}, 0},
        {"the initrd first", {-1, 0, 1, 2}, 0},
        {"the initrd between the sections", {0, -1, 2, 1}, 0},
        {"in chunks of 4 bytes", {0, 1, 2, -1}, 4},
        {"in chunks, the initrd first", {-1, 0, 1, 2}, 4},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        QvQemu::BootImageFile image(input.memoryMiB, input.pageOffset, input.commandLine);
        for (int i : c.order)
        {
            const std::vector<uint8_t> &bytes = i < 0 ? input.initrd : input.sections[i].bytes;
            if (c.chunk != 0 && (i < 0 || !input.sections[i].zeroFill))
            {
                for (uint32_t at = 0; at == 0 || at < bytes.size(); at += c.chunk)
                {
                    const uint32_t n = std::min<uint32_t>(c.chunk, static_cast<uint32_t>(bytes.size()) - at);
                    if (i < 0)
                        image.AddInitrdChunk(bytes.size(), at, bytes.data() + at, n);
                    else
                        image.AddSectionChunk(input.sections[i].address, input.sections[i].size, at,
                                              bytes.data() + at, n);
                }
            }
            else if (i < 0)
                image.AddInitrd(input.initrd.data(), input.initrd.size());
            else
                image.AddSection(input.sections[i].address, input.sections[i].size,
                                 input.sections[i].zeroFill, input.sections[i].bytes.data(),
                                 input.sections[i].bytes.size());
        }
        BootLayout layout;
        ASSERT_TRUE(image.Plan(input.symbols, &layout, &why)) << why;
        const int fd = image.Finish(layout, &why);
        ASSERT_GE(fd, 0) << why;
        EXPECT_EQ(layout.initrd, planned.initrd);
        EXPECT_EQ(layout.bootArea, planned.bootArea);
        const off_t size = lseek(fd, 0, SEEK_END);
        ASSERT_EQ(size, static_cast<off_t>(0x1000 + layout.high));
        std::vector<uint8_t> file(static_cast<size_t>(size));
        ASSERT_EQ(pread(fd, file.data(), file.size(), 0), size);
        // The headers but the segment's file offset, which is where the block lies in each.
        const size_t ph = Get32(expected, 28);
        EXPECT_EQ(Get32(file, ph + 4), 0x1000u + layout.low);
        std::vector<uint8_t> header(file.begin(), file.begin() + 0x1000),
            memory(expected.begin(), expected.begin() + 0x1000);
        std::memset(&header[ph + 4], 0, 4);
        std::memset(&memory[ph + 4], 0, 4);
        EXPECT_TRUE(header == memory);
        EXPECT_TRUE(std::equal(file.begin() + 0x1000 + layout.low, file.end(), expected.begin() + 0x1000,
                               expected.end()))
            << "the block QEMU loads";
        // .bss [0x01002000, +16 KiB) ends where the boot area begins.
        EXPECT_EQ(lseek(fd, 0x1000 + 0x01002000, SEEK_DATA), static_cast<off_t>(0x1000 + layout.bootArea));
        EXPECT_EQ(lseek(fd, 0x1000, SEEK_DATA), static_cast<off_t>(0x1000 + layout.low));
        close(fd);
    }
}

// QEMU's two loaders get the image between them: the generic loader the image file cut short of
// its last page, the multiboot loader a stub of that page alone with the image's entry and
// multiboot header; together they put every byte where the whole image would. Once loaded, the
// image file gives back its pages.
TEST(QemuLoad, SplitsTheImageBetweenQemusLoadersAndGivesItBack)
{
    const BootInput input = SmallKernelInput();
    std::vector<uint8_t> expected;
    BootLayout layout;
    std::string why;
    ASSERT_TRUE(QvQemu::BootBuildImage(input, &expected, &layout, &why)) << why;
    const int image = QvQemu::BootBuildFile(input, &layout, &why);
    ASSERT_GE(image, 0) << why;
    const int stub = QvQemu::QemuLoadSplit(image, &why);
    ASSERT_GE(stub, 0) << why;
    auto readFile = [](int fd) {
        std::vector<uint8_t> bytes(static_cast<size_t>(lseek(fd, 0, SEEK_END)));
        EXPECT_EQ(pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        return bytes;
    };
    const std::vector<uint8_t> imageFile = readFile(image), stubFile = readFile(stub);
    const size_t ph = Get32(expected, 28);
    const uint32_t last = (layout.high - 1) & ~0xFFFu;
    ASSERT_GT(last, layout.low);
    // The segment of each: file offset, addresses, sizes.
    const uint32_t imageSegment[5] = {0x1000u + layout.low, layout.low, layout.low, last - layout.low,
                                      last - layout.low};
    const uint32_t stubSegment[5] = {0x1000u, last, last, layout.high - last, layout.high - last};
    for (uint32_t i = 0; i < 5; i++)
    {
        EXPECT_EQ(Get32(imageFile, ph + 4 + 4 * i), imageSegment[i]) << "field " << i;
        EXPECT_EQ(Get32(stubFile, ph + 4 + 4 * i), stubSegment[i]) << "field " << i;
    }
    // Every other header byte as the whole image has it: the entry, the multiboot header.
    for (size_t at = 0; at < 0x1000; at++)
        if (at < ph + 4 || at >= ph + 24)
            ASSERT_TRUE(imageFile[at] == expected[at] && stubFile[at] == expected[at]) << "byte " << at;
    ASSERT_EQ(stubFile.size(), 0x1000u + layout.high - last);
    EXPECT_TRUE(std::equal(stubFile.begin() + 0x1000, stubFile.end(),
                           expected.begin() + 0x1000 + (last - layout.low)))
        << "the stub's page";
    EXPECT_TRUE(std::equal(imageFile.begin() + 0x1000 + layout.low, imageFile.begin() + 0x1000 + last,
                           expected.begin() + 0x1000))
        << "the image's segment";

    QvQemu::QemuLoadRelease(image);
    struct stat info;
    ASSERT_EQ(fstat(image, &info), 0);
    EXPECT_EQ(info.st_blocks, 0) << "the image's pages are given back";
    EXPECT_EQ(info.st_size, static_cast<off_t>(imageFile.size()));
    close(stub);
    close(image);

    // A file the image builder did not lay out is not split.
    const int other = memfd_create("not-an-image", MFD_CLOEXEC);
    std::vector<uint8_t> junk(0x3000, 0x5A);
    ASSERT_EQ(pwrite(other, junk.data(), junk.size(), 0), static_cast<ssize_t>(junk.size()));
    EXPECT_EQ(QvQemu::QemuLoadSplit(other, &why), -1);
    EXPECT_EQ(why, "the boot image is not laid out for QEMU's loaders: Invalid argument");
    close(other);
}

// The e820 map gives the RAM QEMU's pc machine has: below 3584 MiB all of it below 4 GiB, from
// 3584 MiB on 3 GiB below 4 GiB and the rest from 4 GiB; the firmware's MiB at the top of the RAM
// below 4 GiB stays reserved.
TEST(QemuBootImage, E820MapFollowsThePcMachine)
{
    struct Range
    {
        uint64_t address, size;
        uint32_t type;
    };
    const uint64_t MiB = 1u << 20, low = 0x100000;
    struct Case
    {
        uint32_t memoryMiB;
        std::vector<Range> ranges;
    };
    const Case cases[] = {
        {64,
         {{0, 0x9FC00, 1},
          {0x9FC00, 0x400, 2},
          {0xF0000, 0x10000, 2},
          {low, 62 * MiB, 1},
          {63 * MiB, MiB, 2}}},
        {3583,
         {{0, 0x9FC00, 1},
          {0x9FC00, 0x400, 2},
          {0xF0000, 0x10000, 2},
          {low, 3581 * MiB, 1},
          {3582 * MiB, MiB, 2}}},
        {3584,
         {{0, 0x9FC00, 1},
          {0x9FC00, 0x400, 2},
          {0xF0000, 0x10000, 2},
          {low, 3070 * MiB, 1},
          {3071 * MiB, MiB, 2},
          {4096 * MiB, 512 * MiB, 1}}},
        {4096,
         {{0, 0x9FC00, 1},
          {0x9FC00, 0x400, 2},
          {0xF0000, 0x10000, 2},
          {low, 3070 * MiB, 1},
          {3071 * MiB, MiB, 2},
          {4096 * MiB, 1024 * MiB, 1}}},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(std::to_string(c.memoryMiB) + " MiB");
        BootInput input = SmallKernelInput();
        input.memoryMiB = c.memoryMiB;
        std::vector<uint8_t> image;
        BootLayout layout;
        std::string why;
        ASSERT_TRUE(QvQemu::BootBuildImage(input, &image, &layout, &why)) << why;
        // As the guest reads it, from boot_params in the image.
        const size_t bp = Get32(image, Get32(image, 28) + 4) + (layout.bootArea - layout.low);
        ASSERT_EQ(image[bp + 0x1E8], c.ranges.size());
        for (size_t i = 0; i < c.ranges.size(); i++)
        {
            size_t e = bp + 0x2D0 + 20 * i;
            EXPECT_EQ(Get64(image, e), c.ranges[i].address) << i;
            EXPECT_EQ(Get64(image, e + 8), c.ranges[i].size) << i;
            EXPECT_EQ(Get32(image, e + 16), c.ranges[i].type) << i;
        }
    }
}

std::string Repeat(const std::string &text, size_t times)
{
    std::string out;
    for (size_t i = 0; i < times; i++)
        out += text;
    return out;
}

// Whether Text is well-formed UTF-8 in its structure: every lead byte has its continuation bytes.
bool WholeUtf8(const std::string &text)
{
    for (size_t i = 0; i < text.size();)
    {
        const uint8_t lead = static_cast<uint8_t>(text[i]);
        const size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
        if (length == 0 || i + length > text.size())
            return false;
        for (size_t k = 1; k < length; k++)
            if ((static_cast<uint8_t>(text[i + k]) & 0xC0) != 0x80)
                return false;
        i += length;
    }
    return true;
}

// The texts of the messages in the backlog, in order, with what each payload holds before its NUL.
std::vector<std::string> Drain(QvQemu::ConsoleLines &console)
{
    std::vector<std::string> texts;
    while (!console.Empty())
    {
        const std::vector<uint8_t> &m = console.Front();
        EXPECT_EQ(Get32(m, 8), TAG_LOGS);
        uint32_t length = Get32(m, 16);
        EXPECT_EQ(m.size(), 24u + length);
        EXPECT_EQ(m.back(), 0) << "each payload ends in its NUL";
        texts.emplace_back(m.begin() + 24, m.end() - 1);
        console.Pop();
    }
    return texts;
}

TEST(QemuConsole, SplitsLongLinesAndKeepsLineEnds)
{
    struct Case
    {
        const char *what;
        std::string input;
        std::vector<std::string> messages;
    };
    const std::string long400(400, 'a');
    const std::string exact(152, 'b');
    std::string nuls38;
    for (int i = 0; i < 38; i++)
        nuls38 += "\\x00";
    const Case cases[] = {
        {"CR LF stays as the guest wrote it", "one\r\ntwo\n", {"one\r\n", "two\n"}},
        {"a long line in pieces of 152, nothing cut",
         long400 + "\r\n",
         {long400.substr(0, 152), long400.substr(152, 152), long400.substr(304) + "\r\n"}},
        {"a line of exactly 152 keeps its line end", exact + "\r\n" + "x\n", {exact + "\r\n", "x\n"}},
        {"an empty line is a message", "\r\n", {"\r\n"}},
        // The library ends a line at its first NUL, CR or LF: none is left inside a message.
        {"a lone CR ends the line, as a terminal's carriage return", "one\rtwo\n", {"one\r", "two\n"}},
        {"a progress bar's redraws become lines", "10%\r20%\r30%\r\n", {"10%\r", "20%\r", "30%\r\n"}},
        {"a run of CRs is one carriage return", "a\r\r\rb\r\r\n", {"a\r", "b\r\n"}},
        {"a CR at the start of a line shows nothing", "\r\rabc\n", {"abc\n"}},
        {"a flood of CRs is one carriage return", "x" + std::string(30000, '\r') + "y\n", {"x\r", "y\n"}},
        {"a NUL is shown as an escape", std::string("one\0two\n", 8), {"one\\x00two\n"}},
        {"shown NULs count toward the piece",
         std::string(152, '\0') + "\n",
         {nuls38, nuls38, nuls38, nuls38 + "\n"}},
        {"a piece never splits a UTF-8 sequence",
         "a" + Repeat("\xc3\xa9", 100) + "\n",
         {"a" + Repeat("\xc3\xa9", 75), Repeat("\xc3\xa9", 25) + "\n"}},
        {"nor a four-byte one",
         "ab" + Repeat("\xf0\x9f\x98\x80", 40) + "\n",
         {"ab" + Repeat("\xf0\x9f\x98\x80", 37), Repeat("\xf0\x9f\x98\x80", 3) + "\n"}},
        {"escape sequences pass as the guest wrote them", "\x1b[1mbold\x1b[0m\n", {"\x1b[1mbold\x1b[0m\n"}},
    };
    for (const Case &c : cases)
    {
        QvQemu::ConsoleLines console;
        // Byte by byte and all at once give the same messages.
        for (size_t i = 0; i < c.input.size(); i++)
            console.Feed(reinterpret_cast<const uint8_t *>(&c.input[i]), 1);
        EXPECT_EQ(Drain(console), c.messages) << c.what;
        console.Feed(reinterpret_cast<const uint8_t *>(c.input.data()), c.input.size());
        EXPECT_EQ(Drain(console), c.messages) << c.what;
    }
    // An unfinished line waits until it is flushed.
    QvQemu::ConsoleLines console;
    console.Feed(reinterpret_cast<const uint8_t *>("# "), 2);
    EXPECT_TRUE(console.Empty());
    console.Flush();
    EXPECT_EQ(Drain(console), std::vector<std::string>{"# "});
    // The line end that follows the flushed text adds no empty line, whatever it is; the next
    // line is a message of its own.
    for (const char *end : {"\n", "\r\n", "\r"})
    {
        SCOPED_TRACE(testing::PrintToString(end));
        console.Feed(reinterpret_cast<const uint8_t *>("abc"), 3);
        console.Flush();
        EXPECT_EQ(Drain(console), std::vector<std::string>{"abc"});
        console.Feed(reinterpret_cast<const uint8_t *>(end), std::strlen(end));
        console.Feed(reinterpret_cast<const uint8_t *>("next\n"), 5);
        EXPECT_EQ(Drain(console), std::vector<std::string>{"next\n"});
    }
    // It counts toward the backlog as much as a finished one.
    QvQemu::ConsoleLines small(64);
    const std::string unfinished(100, 'u');
    small.Feed(reinterpret_cast<const uint8_t *>(unfinished.data()), unfinished.size());
    EXPECT_TRUE(small.Full());
}

TEST(QemuConsole, EveryMessageFitsOneReadAndHoldsNothingThatEndsTheLineEarly)
{
    // Streams a hostile guest may write, fed as the engine reads them (16 KiB at a time) while the
    // channel takes everything. No backslash in them, so that an escape stands for a NUL alone.
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 16;
    };
    std::string mixed;
    const char alphabet[] = {'a', ' ', '\r', '\r', '\n', '\0', '\x1b', '\xc3', '\xa9'};
    for (int i = 0; i < (1 << 20); i++)
        mixed += alphabet[next() % sizeof(alphabet)];
    std::string characters;
    const char *const utf8[] = {"a", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
    while (characters.size() < (1u << 20)) // lines of some 500 characters
        characters += next() % 500 == 0 ? "\n" : utf8[next() % 4];
    struct Case
    {
        const char *what;
        std::string input;
    };
    const Case cases[] = {
        {"4 MiB of CR", std::string(4u << 20, '\r')},
        {"4 MiB of CR, then a line", std::string(4u << 20, '\r') + "end\n"},
        {"1 MiB of NUL", std::string(1u << 20, '\0')},
        {"1 MiB without a line end", std::string(1u << 20, 'a')},
        {"1 MiB of text, CR, LF, NUL and ESC mixed", mixed},
        {"1 MiB of characters of one to four bytes", characters},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        QvQemu::ConsoleLines console;
        std::string shown, written;
        for (char b : c.input)
            if (b != '\r' && b != '\n')
                written += b;
        auto take = [&] {
            while (!console.Empty())
            {
                const std::vector<uint8_t> &m = console.Front();
                ASSERT_LE(m.size(), GUEST_MESSAGE_READ_SIZE);
                std::string payload(m.begin() + 24, m.end());
                ASSERT_EQ(payload.find('\0'), payload.size() - 1) << "the NUL that ends the payload only";
                std::string text = payload.substr(0, payload.size() - 1);
                if (!text.empty() && text.back() == '\n')
                    text.pop_back();
                if (!text.empty() && text.back() == '\r')
                    text.pop_back();
                ASSERT_EQ(text.find_first_of("\r\n"), std::string::npos) << "a line end inside the message";
                if (c.input == characters)
                    ASSERT_TRUE(WholeUtf8(text)) << "a character split between two pieces";
                for (size_t at; (at = text.find("\\x00")) != std::string::npos;)
                    text.replace(at, 4, 1, '\0');
                shown += text;
                console.Pop();
            }
        };
        for (size_t at = 0; at < c.input.size(); at += 16384)
        {
            console.Feed(reinterpret_cast<const uint8_t *>(c.input.data()) + at,
                         std::min<size_t>(16384, c.input.size() - at));
            take();
        }
        console.Flush();
        take();
        EXPECT_EQ(console.HeldGuestBytes(), 0u);
        EXPECT_TRUE(shown == written) << "every byte of text arrives, in order";
    }
}

TEST(QemuConsole, BurstLargerThanTheBacklogIsDelayedNotLost)
{
    // The reader feeds only while the backlog is not full; the channel takes a few messages now
    // and then. Every line arrives, in order, and the backlog never grows past one read.
    const size_t limit = 4096, read = 512;
    QvQemu::ConsoleLines console(limit);
    std::string burst;
    for (int i = 0; i < 5000; i++)
        burst += "line " + std::to_string(i) + "\r\n";
    size_t fed = 0, highest = 0;
    bool wasFull = false;
    std::vector<std::string> got;
    while (fed < burst.size() || !console.Empty())
    {
        if (!console.Full() && fed < burst.size())
        {
            size_t n = std::min(read, burst.size() - fed);
            console.Feed(reinterpret_cast<const uint8_t *>(burst.data() + fed), n);
            fed += n;
        }
        wasFull = wasFull || console.Full();
        highest = std::max(highest, console.BacklogBytes());
        for (int i = 0; i < 3 && !console.Empty(); i++)
        {
            const std::vector<uint8_t> &m = console.Front();
            got.emplace_back(m.begin() + 24, m.end() - 1);
            console.Pop();
        }
    }
    EXPECT_TRUE(wasFull);
    // Past the limit by at most the messages of one read: its bytes, and a header and NUL for
    // each of its lines (8 bytes at least here).
    EXPECT_LE(highest, limit + read + (read / 8 + 1) * 25);
    ASSERT_EQ(got.size(), 5000u);
    for (int i = 0; i < 5000; i++)
        ASSERT_EQ(got[i], "line " + std::to_string(i) + "\r\n");
}

// ---- The guest's life, with a stand-in for QEMU --------------------------------------------

// BootableKernel's image with its sections and boot symbol values (in kBootSymbols' order) as
// `change` leaves them.
using KernelChange = std::function<void(std::vector<QvTest::ElfSection> &sections, uint32_t *values)>;
std::vector<uint8_t> KernelWith(const KernelChange &change)
{
    const QvTest::ElfBuilder base = QvTest::BootableKernel();
    std::vector<QvTest::ElfSection> sections = base.Sections();
    uint32_t values[10];
    std::memcpy(values, QvTest::kBootValues, sizeof(values));
    change(sections, values);
    QvTest::ElfBuilder changed;
    for (const QvTest::ElfSection &s : sections)
        changed.AddSection(s);
    for (QvTest::ElfSymbol symbol : base.Symbols())
    {
        for (int i = 0; i < 10; i++)
            if (symbol.name == QvTest::kBootSymbols[i])
                symbol.value = values[i];
        changed.AddSymbol(symbol);
    }
    return changed.Build();
}

// How the engine's line of what a guest runs on ends where it gave the kernel the boot profile.
const std::string kProfileNamed = std::string("; boot profile emulation: ") + QvQemu::kTcgBootOptions;

// A program on QEMU's descriptors (1 console, 4 agent, 5 QMP) acting out one way a guest goes.
std::string FakeQemu(const std::string &name, const std::string &body)
{
    std::string script =
        "#!/usr/bin/env python3\n"
        "import json, os, signal, sys, time\n"
        "def put(fd, text):\n"
        "    data = text.encode()\n"
        "    while data:\n"
        "        data = data[os.write(fd, data):]\n"
        "def shutdown(reason):\n"
        "    put(5, json.dumps({'event': 'SHUTDOWN', 'data': {'guest': True, 'reason': reason}}) + '\\n')\n"
        "put(2, 'fake-qemu: starting\\n')\n"
        "with open(os.environ['QV_FAKE_QEMU_PID'], 'w') as f:\n"
        "    f.write(str(os.getpid()))\n" +
        body;
    std::string path = QvTest::WriteTempFile(name, std::vector<uint8_t>(script.begin(), script.end()));
    chmod(path.c_str(), 0755);
    return path;
}

class QemuEngine : public QvTest::LayerTest
{
protected:
    void SetUp() override
    {
        LayerTest::SetUp();
        pidFile_ = QvTest::WriteTempFile("fake-qemu.pid", {});
        setenv("QV_FAKE_QEMU_PID", pidFile_.c_str(), 1);
        kernel_ = QvTest::WriteTempFile("engine-kernel", QvTest::BootableKernel().Build());
        initrd_ = QvTest::WriteTempFile("engine-initrd", {'r', 'd'});
    }
    void TearDown() override
    {
        Win32Sim::ReleaseAll(); // closes the handles while the device is still there
        device_.reset();
        LayerTest::TearDown();
    }

    // The device with the engine on `qemu`, and the VM created from kernel_ with initrd_ loaded.
    void Create(const std::string &qemu, uint32_t memoryMiB = 64, const char *name = "engine")
    {
        QvSim::ReferenceDeviceOptions options;
        options.engine = QvSim::GuestEngine::Qemu;
        options.qemu = qemu;
        options.memoryMiB = memoryMiB;
        options.accel = accel_;
        options.probe = probe_;
        options.append = append_;
        options.bootProfile = bootProfile_;
        device_.reset(new QvSim::ReferenceDevice(
            HYPERVISOR_DEVICE_NAME,
            [this](const std::string &line) {
                std::lock_guard<std::mutex> guard(lock_);
                driverLines_.push_back(line);
            },
            options));
        vm_ = VmCreate(name, kernel_.c_str(), &id_);
        ASSERT_NE(vm_, nullptr);
        ASSERT_EQ(VmLoadInitrd(vm_, initrd_.c_str()), 0u);
    }

    void Boot(const std::string &qemu, const char *name = "engine")
    {
        Create(qemu, 64, name);
        if (HasFatalFailure())
            return;
        ASSERT_EQ(VmStart(vm_), 0u);
        channel_ = IoAttach(id_);
        ASSERT_NE(channel_, nullptr);
    }

    // Run requests until one fails, pumping the channel between them (after a pause, so that the
    // guest's output backs up first); then the channel is drained. Returns the failing result.
    // A host of one thread on purpose, not the hosts' session: the engine's oracle sends each request.
    DWORD RunToEnd(std::chrono::milliseconds pause = std::chrono::milliseconds(0),
                   const std::function<void()> &onRunning = nullptr)
    {
        const auto begun = std::chrono::steady_clock::now();
        DWORD result;
        while ((result = VmRun(vm_)) == 0)
        {
            if (onRunning)
                onRunning();
            if (std::chrono::steady_clock::now() - begun >= pause)
                EXPECT_EQ(IoProcessMessages(channel_), 0u);
            if (std::chrono::steady_clock::now() - begun > std::chrono::seconds(60))
            {
                ADD_FAILURE() << "the guest never ended";
                break;
            }
        }
        for (int idle = 0; idle < 5;)
        {
            size_t before = QvTest::LogLines().size();
            EXPECT_EQ(IoProcessMessages(channel_), 0u);
            idle = QvTest::LogLines().size() == before ? idle + 1 : 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return result;
    }

    std::vector<std::string> GuestLines() const
    {
        std::vector<std::string> out;
        for (const std::string &line : QvTest::LogLines())
            if (line.rfind("Guest: ", 0) == 0)
                out.push_back(line.substr(7));
        return out;
    }

    // The driver's lines, less the one line per QEMU started that says what it runs on: that one
    // depends on the host's KVM (AccelLines).
    std::vector<std::string> DriverLines()
    {
        return Lines(false);
    }
    std::vector<std::string> AccelLines()
    {
        return Lines(true);
    }
    std::vector<std::string> Lines(bool accel)
    {
        static const std::regex kAccelLine("driver: VM [0-9]+: runs on .*");
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<std::string> out;
        for (const std::string &line : driverLines_)
            if (std::regex_match(line, kAccelLine) == accel)
                out.push_back(line);
        return out;
    }

    pid_t FakePid() const
    {
        std::ifstream f(pidFile_);
        pid_t pid = 0;
        f >> pid;
        return pid;
    }

    std::string kernel_, initrd_, pidFile_;
    std::unique_ptr<QvSim::ReferenceDevice> device_;
    HANDLE vm_ = nullptr;
    DWORD id_ = 0;
    IoContext *channel_ = nullptr;
    std::mutex lock_;
    std::vector<std::string> driverLines_;
    QvQemu::Accel accel_ = QvQemu::Accel::Auto;
    std::function<const QvQemu::KvmProbeResult &()> probe_ = QvQemu::KvmProbeOnce;
    std::optional<std::string> append_;
    QvQemu::BootProfile bootProfile_ = QvQemu::BootProfile::Emulation;
};

TEST_F(QemuEngine, BurstLargerThanEveryBufferArrivesWholeAndInOrder)
{
    // 20 000 lines (about 760 KB of messages) against a channel queue of 32 KiB and an engine
    // backlog of 256 KiB, with nobody reading for the first half second.
    Boot(FakeQemu("qemu-burst", "put(1, ''.join('burst %06d\\r\\n' % i for i in range(20000)))\n"
                                "shutdown('guest-shutdown')\n"));
    EXPECT_EQ(RunToEnd(std::chrono::milliseconds(500)), 21u) << "the guest powered off";
    std::vector<std::string> lines = GuestLines();
    ASSERT_EQ(lines.size(), 20000u);
    for (int i = 0; i < 20000; i++)
    {
        char expected[16];
        std::snprintf(expected, sizeof(expected), "burst %06d", i);
        ASSERT_EQ(lines[i], expected);
    }
    EXPECT_EQ(DriverLines(), std::vector<std::string>{}) << "a clean power-off needs no driver line";
}

TEST_F(QemuEngine, GuestConsoleBytesReachTheCallbackAsVisibleLines)
{
    // What the guest writes (Python text, written as UTF-8) and the lines the library's callback
    // gets behind "Guest: ", through the channel and its 16 KiB reads; the guest then powers off.
    struct Case
    {
        const char *what;
        std::string written;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"a flood of 30 000 CRs", "'before' + '\\r' * 30000 + 'after\\r\\n'", {"before", "after"}},
        {"a flood of 4 MiB of CRs", "'before' + '\\r' * (4 << 20) + 'after\\r\\n'", {"before", "after"}},
        {"a NUL inside a line", "'one\\0two\\r\\n'", {"one\\x00two"}},
        {"a lone CR inside a line", "'one\\rtwo\\r\\n'", {"one", "two"}},
        {"escape sequences", "'\\x1b[1mbold\\x1b[0m\\r\\n'", {"\x1b[1mbold\x1b[0m"}},
        {"a line of characters longer than a piece",
         "'a' + '\\u00e9' * 100 + '\\r\\n'",
         {"a" + Repeat("\xc3\xa9", 75), Repeat("\xc3\xa9", 25)}},
        {"a prompt left unfinished, then its line end",
         "'# ') or time.sleep(0.3) or put(1, '\\r\\n'",
         {"# "}},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        Boot(FakeQemu("qemu-console",
                      "put(1, " + c.written + " + 'tail\\r\\n')\nshutdown('guest-shutdown')\n"));
        EXPECT_EQ(RunToEnd(), 21u) << "the guest powered off";
        std::vector<std::string> lines = c.lines;
        lines.push_back("tail");
        EXPECT_EQ(GuestLines(), lines);
        EXPECT_EQ(DriverLines(), std::vector<std::string>{});
        TearDown();
        driverLines_.clear();
        SetUp();
    }
}

TEST_F(QemuEngine, GuestOutputNobodyTakesEndsTheVmAsAFaultThatSaysHowMuch)
{
    // More than the channel's queue holds, and nobody reads until the VM is off: what the engine
    // still holds 3 s after QEMU ended is lost, and the run fails with a line that says how much.
    struct Case
    {
        const char *what;
        int count;
    };
    const Case cases[] = {
        {"the engine's backlog has room", 3000},
        // The engine reads the console no more, and QEMU ends with the rest still in the pipe.
        {"QEMU ends while the backlog is full", 10000},
    };
    const size_t lineBytes = 15; // "unread 000000\r\n"
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        Boot(FakeQemu("qemu-unread", "put(1, ''.join('unread %06d\\r\\n' % i for i in range(" +
                                         std::to_string(c.count) + ")))\nshutdown('guest-shutdown')\n"));
        const auto begun = std::chrono::steady_clock::now();
        DWORD result;
        while ((result = VmRun(vm_)) == 0 &&
               std::chrono::steady_clock::now() - begun < std::chrono::seconds(60))
        {
        }
        EXPECT_EQ(result, 31u) << "a loss is a fault, though the guest powered off";
        // Its end was seen: QEMU is reaped, no zombie left.
        const pid_t pid = FakePid();
        EXPECT_EQ(kill(pid, 0), -1) << pid;
        RunToEnd();
        const std::vector<std::string> lines = GuestLines();
        ASSERT_LT(lines.size(), static_cast<size_t>(c.count));
        for (size_t i = 0; i < lines.size(); i++)
        {
            char expected[16];
            std::snprintf(expected, sizeof(expected), "unread %06zu", i);
            ASSERT_EQ(lines[i], expected);
        }
        // Every byte the guest wrote either reached the host or is counted in the line.
        const size_t lost = c.count * lineBytes - lines.size() * lineBytes;
        EXPECT_EQ(DriverLines(),
                  std::vector<std::string>{"driver: VM 1 is off: " + std::to_string(lost) +
                                           " bytes of guest console output were lost, since no "
                                           "channel took them within 3 s after QEMU ended"});
        TearDown();
        driverLines_.clear();
        SetUp();
    }
}

TEST_F(QemuEngine, PowerMessageReachesTheAgentOnceItIsReady)
{
    Boot(FakeQemu("qemu-agent", "put(1, 'booting\\r\\n')\n"
                                "time.sleep(0.3)\n"
                                "put(4, 'qv-agent: ready\\n')\n"
                                "line = os.read(4, 64).decode()\n"
                                "put(1, 'agent got ' + line.strip() + '\\r\\n')\n"
                                "shutdown('guest-shutdown')\n"));
    DWORD answer = 7;
    ASSERT_EQ(VmRun(vm_), 0u);
    ASSERT_EQ(VmCanReceivePowerMessages(vm_, &answer), 0u);
    EXPECT_EQ(answer, 0u) << "running, but the agent has not said it listens";
    bool stopped = false;
    DWORD result = RunToEnd(std::chrono::milliseconds(0), [&] {
        if (!stopped && VmCanReceivePowerMessages(vm_, &answer) == 0 && answer == 1)
        {
            EXPECT_EQ(VmStop(vm_), 0u);
            stopped = true;
        }
    });
    EXPECT_TRUE(stopped);
    EXPECT_EQ(result, 21u);
    EXPECT_EQ(GuestLines(), (std::vector<std::string>{"booting", "agent got power 1"}));
    ASSERT_EQ(VmCanReceivePowerMessages(vm_, &answer), 0u);
    EXPECT_EQ(answer, 0u) << "off";
}

TEST_F(QemuEngine, AnAgentThatTakesNoPowerMessageStallsNothing)
{
    // The agent says it listens and then reads nothing: the port's socket fills up. Power messages
    // wait in the engine, which hands them on without ever blocking the device; once the agent
    // reads (SIGUSR1 here), it gets whole lines. An agent port QEMU closed takes none, and a
    // driver line says so.
    struct Case
    {
        const char *what;
        const char *agent;
        const char *line;       // the guest's last line before "tail"
        const char *driverLine; // nullptr: none
    };
    const Case cases[] = {
        {"an agent that reads only when told",
         "signal.sigwait([signal.SIGUSR1])\n"
         "os.set_blocking(4, False)\n"
         "data = b''\n"
         "for attempt in range(5):\n"
         "    try:\n"
         "        data += os.read(4, 1 << 20)\n"
         "    except BlockingIOError:\n"
         "        time.sleep(0.1)\n"
         "lines = data.decode().split('\\n')\n"
         "put(1, 'whole lines of power 1: %s\\r\\n' % (len(lines) > 1 and lines[-1] == '' and "
         "set(lines[:-1]) == {'power 1'}))\n",
         "whole lines of power 1: True", nullptr},
        {"an agent port QEMU closed",
         "os.close(4)\nsignal.sigwait([signal.SIGUSR1])\nput(1, 'closed\\r\\n')\n", "closed",
         "driver: VM 1: power messages are not delivered any more: the agent's port is closed"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        Boot(FakeQemu("qemu-stuck-agent",
                      std::string("signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGUSR1])\n"
                                  "put(4, 'qv-agent: ready\\n')\n") +
                          c.agent + "put(1, 'tail\\r\\n')\nshutdown('guest-shutdown')\n"));
        DWORD answer = 0;
        while (VmRun(vm_) == 0 && VmCanReceivePowerMessages(vm_, &answer) == 0 && answer == 0)
        {
        }
        ASSERT_EQ(answer, 1u);
        // Far more than a socket holds: a device that wrote them in place would block here for good.
        for (int i = 0; i < 2000; i++)
            ASSERT_EQ(VmStop(vm_), 0u) << i;
        ASSERT_EQ(VmRun(vm_), 0u) << "the device still serves";
        ASSERT_EQ(kill(FakePid(), SIGUSR1), 0);
        EXPECT_EQ(RunToEnd(), 21u);
        EXPECT_EQ(GuestLines(), (std::vector<std::string>{c.line, "tail"}));
        EXPECT_EQ(DriverLines(), c.driverLine != nullptr ? std::vector<std::string>{c.driverLine}
                                                         : std::vector<std::string>{});
        TearDown();
        driverLines_.clear();
        SetUp();
    }
}

TEST_F(QemuEngine, GuestsThatEndBadlyTurnTheVmOffWithADriverLine)
{
    struct Case
    {
        const char *what;
        const char *body; // empty: no such program
        const char *line;
    };
    const Case cases[] = {
        {"QEMU fails with a message", "put(2, 'fake-qemu: cannot set up guest memory\\n')\nsys.exit(3)\n",
         "driver: VM 1 is off: QEMU exited with status 3; its last stderr line: fake-qemu: cannot set up "
         "guest "
         "memory"},
        {"a triple fault (a reset under -no-reboot)", "put(1, 'oops\\r\\n')\nshutdown('guest-reset')\n",
         "driver: VM 1 is off: the guest reset (a triple fault, or a reboot after a panic); QEMU exited with "
         "status 0; its last stderr line: fake-qemu: starting"},
        {"QEMU killed", "os.kill(os.getpid(), signal.SIGKILL)\n",
         "driver: VM 1 is off: QEMU was killed by signal 9; its last stderr line: fake-qemu: starting"},
        {"no QEMU to start", nullptr,
         "driver: VM 1 is off: cannot start /nonexistent/qemu-system-i386: No such file or directory"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        Boot(c.body != nullptr ? FakeQemu("qemu-fault", c.body) : "/nonexistent/qemu-system-i386");
        EXPECT_EQ(RunToEnd(), 31u) << "the fault is the run request's answer";
        EXPECT_EQ(VmRun(vm_), 21u) << "then the VM is just off";
        EXPECT_EQ(DriverLines(), std::vector<std::string>{c.line});
        TearDown();
        driverLines_.clear();
        SetUp();
    }
}

TEST_F(QemuEngine, QemuThatDoesNotExitAfterItsShutdownIsKilledAndTheGuestEndsAsItDid)
{
    // QEMU 7.2 may hang in its own cleanup after the guest's power-off (its monitor's shutdown
    // waits for the QMP command in flight when the guest powered off): it has sent its SHUTDOWN
    // event and answers nothing after it. The fake acts that out; it ignores SIGTERM, as no QEMU
    // that hangs so would act on it.
    struct Case
    {
        const char *reason;
        DWORD result;     // of the run request that the guest's end ends
        std::string line; // the driver's
    };
    const Case cases[] = {
        {"guest-shutdown", VM_RUN_GUEST_OFF,
         "driver: VM 1: QEMU did not exit within 5 s after the guest powered off; it was killed"},
        {"guest-reset", 31,
         "driver: VM 1 is off: the guest reset (a triple fault, or a reboot after a panic); QEMU did not "
         "exit within 5 s after it shut down and was killed; its last stderr line: fake-qemu: starting"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.reason);
        Boot(FakeQemu("qemu-stuck", std::string("signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                                                "put(1, 'last words\\r\\n')\n"
                                                "shutdown('") +
                                        c.reason + "')\ntime.sleep(600)\n"));
        EXPECT_EQ(RunToEnd(), c.result);
        EXPECT_EQ(GuestLines(), std::vector<std::string>{"last words"});
        EXPECT_EQ(DriverLines(), std::vector<std::string>{c.line});
        const pid_t pid = FakePid();
        ASSERT_NE(pid, 0);
        EXPECT_EQ(kill(pid, 0), -1) << "it was killed and reaped";
        TearDown();
        driverLines_.clear();
        SetUp();
    }
}

// An image that cannot be built is VmStart's answer, with the driver's line: no QEMU starts, the
// host never gets to say the VM runs, and the VM is off.
TEST_F(QemuEngine, BootImageThatCannotBeBuiltFailsVmStart)
{
    using QvTest::ElfSection;
    struct Case
    {
        const char *what;
        KernelChange change;
        uint32_t memoryMiB;
        size_t initrdBytes;
        DWORD code;
        const char *line;
    };
    const Case cases[] = {
        {"a kernel that does not fit the memory", [](std::vector<ElfSection> &, uint32_t *) {}, 16, 2, 8,
         "section [0xc1000000, +4096) does not fit in 16 MiB of guest memory"},
        {"a section below the page offset on .text's memory",
         [](std::vector<ElfSection> &s, uint32_t *) {
             s.push_back({".low", QvTest::kShtProgbits, QvTest::kShfAlloc, 0x01000000u,
                          std::vector<uint8_t>(4096, 0xCC), 0, false, 16});
         },
         64, 2, 13,
         "sections [0xc1000000, +4096) and [0x01000000, +4096) both land on guest memory at 0x01000000"},
        {"qv_EntryPoint in the gap between .data and .bss",
         [](std::vector<ElfSection> &s, uint32_t *values) {
             s[QvTest::kBssIndex - 1].addr = 0xC1003000u;
             s[QvTest::kBssIndex - 1].size = 0x3000u;
             values[3] = 0xC1002800u;
         },
         64, 2, 13, "qv_EntryPoint lies outside the loaded sections"},
        {"a section where the pc machine has no RAM below 4 GiB",
         [](std::vector<ElfSection> &s, uint32_t *) {
             s.push_back({".hole", QvTest::kShtNobits, QvTest::kShfAlloc, 0xBFF00000u, {}, 4096, true, 16});
         },
         4096, 2, 8,
         "section [0xbff00000, +4096) does not fit in 4096 MiB of guest memory, 3072 MiB of it below 4 GiB"},
        {"an initrd that ends above initrd_addr_max",
         [](std::vector<ElfSection> &s, uint32_t *values) {
             s.push_back({".far", QvTest::kShtNobits, QvTest::kShfAlloc, 0xF7FF0000u, {}, 4096, true, 16});
             values[1] = 0xF7FF1000u; // _end
         },
         1024, 0x10000, 8,
         "initrd [0x37ff4000, +65536) ends above 0x37ffffff, the highest address the kernel takes an initrd "
         "from (initrd_addr_max)"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        kernel_ = QvTest::WriteTempFile("engine-kernel-refused", KernelWith(c.change));
        initrd_ = QvTest::WriteTempFile("engine-initrd-refused", std::vector<uint8_t>(c.initrdBytes, 'r'));
        Create(FakeQemu("qemu-never", "put(1, 'started\\r\\n')\ntime.sleep(600)\n"), c.memoryMiB);
        EXPECT_EQ(VmStart(vm_), c.code);
        EXPECT_EQ(DriverLines(),
                  std::vector<std::string>{
                      std::string("driver: VM 1 cannot start: its boot image cannot be built: ") + c.line});
        EXPECT_EQ(FakePid(), 0) << "no QEMU started";
        EXPECT_EQ(VmRun(vm_), 21u) << "the VM is off";
        DWORD answer = 7;
        EXPECT_EQ(VmCanReceivePowerMessages(vm_, &answer), 0u);
        EXPECT_EQ(answer, 0u);
        TearDown();
        driverLines_.clear();
        SetUp();
    }
}

TEST_F(QemuEngine, QemuHoldsOnlyItsOwnDescriptors)
{
    // A descriptor of the host that is not marked close-on-exec, as any library may leave one.
    int leaked = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    Boot(FakeQemu("qemu-fds", "def held(fd):\n"
                              "    try:\n"
                              "        os.fstat(fd)\n"
                              "        return True\n"
                              "    except OSError:\n"
                              "        return False\n"
                              "fds = sorted(int(f) for f in os.listdir('/proc/self/fd'))\n"
                              "put(1, 'fds ' + ' '.join(str(f) for f in fds if held(f)) + '\\r\\n')\n"
                              "shutdown('guest-shutdown')\n"));
    EXPECT_EQ(RunToEnd(), 21u);
    close(leaked);
    // Standard input (/dev/null), the console, stderr, the agent, QMP, the boot stub and the boot
    // image.
    EXPECT_EQ(GuestLines(), std::vector<std::string>{"fds 0 1 2 4 5 6 7"})
        << "the host's descriptor " << leaked;
}

// A program in QEMU's place that writes its arguments to a file (NUL after each), then runs QEMU.
std::string RecordingQemu(const std::string &arguments)
{
    std::string script =
        "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + arguments + "'\nexec qemu-system-i386 \"$@\"\n";
    std::string path =
        QvTest::WriteTempFile("qemu-recording", std::vector<uint8_t>(script.begin(), script.end()));
    chmod(path.c_str(), 0755);
    return path;
}

std::vector<std::string> ReadArguments(const std::string &path)
{
    std::ifstream file(path);
    std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> argv;
    for (size_t at = 0, end; (end = all.find('\0', at)) != std::string::npos; at = end + 1)
        argv.push_back(all.substr(at, end - at));
    return argv;
}

TEST_F(QemuEngine, AnyVmNameStartsQemu)
{
    // Real QEMU, on the tiny kernel, which resets at once under QEMU: that fault is the sign that
    // QEMU took its command line and ran the guest. -name takes any text behind guest=, with commas
    // doubled.
    if (!QvSim::QemuAvailable())
        GTEST_SKIP() << "qemu-system-i386 is not installed";
    struct Case
    {
        const char *name;
        const char *argument;
    };
    const Case cases[] = {
        {"a,b", "guest=qv-a,,b"},
        {"a=b", "guest=qv-a=b"},
        {"x,id=y", "guest=qv-x,,id=y"},
        {"a,debug-threads=on", "guest=qv-a,,debug-threads=on"},
        {"\"double\" 'single'", "guest=qv-\"double\" 'single'"},
        {"new\nline", "guest=qv-new\nline"},
    };
    const std::string arguments = QvTest::WriteTempFile("qemu-arguments", {});
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        Boot(RecordingQemu(arguments), c.name);
        EXPECT_EQ(RunToEnd(), 31u);
        EXPECT_EQ(DriverLines(),
                  std::vector<std::string>{"driver: VM 1 is off: the guest reset (a triple fault, or "
                                           "a reboot after a panic); QEMU exited with status 0; its "
                                           "last stderr line: (none)"});
        std::vector<std::string> argv = ReadArguments(arguments);
        auto name = std::find(argv.begin(), argv.end(), "-name");
        ASSERT_TRUE(name != argv.end() && name + 1 != argv.end());
        EXPECT_EQ(name[1], c.argument);
        TearDown();
        driverLines_.clear();
        SetUp();
    }
}

TEST_F(QemuEngine, QemuRunsSandboxedWithABoundedTranslationCache)
{
    // Real QEMU takes the options and runs the guest under them (the tiny kernel resets at once).
    if (!QvSim::QemuAvailable())
        GTEST_SKIP() << "qemu-system-i386 is not installed";
    accel_ = QvQemu::Accel::Tcg; // the translation cache is TCG's, whatever the host's KVM can do
    const std::string arguments = QvTest::WriteTempFile("qemu-arguments", {});
    Boot(RecordingQemu(arguments));
    EXPECT_EQ(RunToEnd(), 31u);
    EXPECT_EQ(DriverLines(),
              std::vector<std::string>{"driver: VM 1 is off: the guest reset (a triple fault, or "
                                       "a reboot after a panic); QEMU exited with status 0; its "
                                       "last stderr line: (none)"});
    std::vector<std::string> argv = ReadArguments(arguments);
    auto after = [&](const char *option) {
        auto at = std::find(argv.begin(), argv.end(), option);
        return at != argv.end() && at + 1 != argv.end() ? at[1] : std::string("(none)");
    };
    EXPECT_EQ(after("-sandbox"), "on,obsolete=deny,elevateprivileges=deny,spawn=deny,resourcecontrol=deny");
    EXPECT_EQ(after("-accel"), "tcg,tb-size=16");
}

TEST_F(QemuEngine, ClosingTheVmHandleEndsItsQemu)
{
    Boot(FakeQemu("qemu-hang", "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                               "put(1, 'up\\r\\n')\n"
                               "time.sleep(600)\n"));
    ASSERT_EQ(VmRun(vm_), 0u);
    pid_t pid = 0;
    for (int i = 0; i < 200 && (pid = FakePid()) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(pid, 0);
    ASSERT_EQ(kill(pid, 0), 0) << "it runs";
    ASSERT_TRUE(CloseHandle(vm_));
    vm_ = nullptr;
    // It ignores QMP (it is no QEMU) and SIGTERM: the close ended it with SIGKILL and reaped it.
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST_F(QemuEngine, GuestRunsOnKvmOnlyWhereTheProbePasses)
{
    // The probe asks the host's KVM itself. These machines' KVM triple-faults a 32-bit guest at the
    // mov to CR0 that enables paging (the probe's program has it at 0x1010), and a host without
    // /dev/kvm cannot open it: either way the guest runs on TCG, and the driver's line says why. A
    // host whose KVM passes runs the guest on KVM.
    const QvQemu::KvmProbeResult absent = QvQemu::KvmProbeRun("/nonexistent/kvm");
    EXPECT_FALSE(absent.runs);
    EXPECT_EQ(absent.reason, "cannot open /nonexistent/kvm: No such file or directory");

    const QvQemu::KvmProbeResult &host = QvQemu::KvmProbeOnce();
    EXPECT_EQ(&host, &QvQemu::KvmProbeOnce()) << "probed once per process";
    std::printf("KVM probe of /dev/kvm: %s (%s), %.1f ms\n", host.runs ? "passes" : "fails",
                host.reason.c_str(), static_cast<double>(host.micros) / 1000);
    if (host.runs)
        EXPECT_EQ(host.reason, "");
    else if (host.reason.rfind("KVM_RUN ended in a shutdown", 0) == 0)
        EXPECT_EQ(host.reason, "KVM_RUN ended in a shutdown (a triple fault) at EIP=0x00001010");
    else
        EXPECT_NE(host.reason, "");

    const std::string arguments = QvTest::WriteTempFile("qemu-arguments", {});
    Boot(FakeQemu("qemu-accel", "with open('" + arguments +
                                    "', 'w') as f:\n"
                                    "    f.write(sys.argv[sys.argv.index('-accel') + 1])\n"
                                    "shutdown('guest-shutdown')\n"));
    EXPECT_EQ(RunToEnd(), 21u);
    std::ifstream file(arguments);
    std::string accel((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(accel, host.runs ? "kvm" : "tcg,tb-size=16");
    const std::string why = host.noAccess.empty()
                                ? "the host's KVM cannot run 32-bit paged guests (" + host.reason + ")"
                                : host.noAccess;
    EXPECT_EQ(AccelLines(),
              std::vector<std::string>{host.runs ? "driver: VM 1: runs on KVM"
                                                 : "driver: VM 1: runs on TCG, QEMU's emulator, since " +
                                                       why + kProfileNamed});
    EXPECT_EQ(DriverLines(), std::vector<std::string>{});
}

TEST_F(QemuEngine, BootProfileReachesTheKernelOnTcgOnlyWhereTheHostNamedNoCommandLine)
{
    // A QEMU that reports the kernel command line in its boot image: the engine's own gets the boot
    // profile's options where the guest runs on TCG, and nothing on KVM, with the plain profile or
    // where the host named its own; on TCG the accelerator's line names the profile the engine's own
    // got, plain too.
    const QvQemu::KvmProbeResult passes{true, "", 0};
    const QvQemu::KvmProbeResult fails{false,
                                       "KVM_RUN ended in a shutdown (a triple fault) at EIP=0x00001010", 0};
    const std::string profiled = std::string(QvQemu::kDefaultCommandLine) + " " + QvQemu::kTcgBootOptions;
    struct Case
    {
        const char *what;
        QvQemu::Accel accel;
        const QvQemu::KvmProbeResult *probe;
        QvQemu::BootProfile profile;
        std::optional<std::string> append;
        std::string commandLine; // what the kernel gets
        std::string said;        // how the accelerator's line ends
    };
    const std::string plain = "; boot profile plain: the kernel's own defaults";
    const Case cases[] = {
        {"tcg", QvQemu::Accel::Tcg, &passes, QvQemu::BootProfile::Emulation, std::nullopt, profiled,
         kProfileNamed},
        {"auto, KVM fails", QvQemu::Accel::Auto, &fails, QvQemu::BootProfile::Emulation, std::nullopt,
         profiled, kProfileNamed},
        {"auto, KVM passes", QvQemu::Accel::Auto, &passes, QvQemu::BootProfile::Emulation, std::nullopt,
         QvQemu::kDefaultCommandLine, ""},
        {"auto, KVM passes, plain", QvQemu::Accel::Auto, &passes, QvQemu::BootProfile::Plain, std::nullopt,
         QvQemu::kDefaultCommandLine, ""},
        {"tcg, plain", QvQemu::Accel::Tcg, &passes, QvQemu::BootProfile::Plain, std::nullopt,
         QvQemu::kDefaultCommandLine, plain},
        {"tcg, the host's own", QvQemu::Accel::Tcg, &passes, QvQemu::BootProfile::Emulation,
         std::string(QvQemu::kDefaultCommandLine), QvQemu::kDefaultCommandLine, ""},
        {"tcg, plain, the host's own", QvQemu::Accel::Tcg, &passes, QvQemu::BootProfile::Plain,
         std::string("console=ttyS0 quiet"), "console=ttyS0 quiet", ""},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        accel_ = c.accel;
        probe_ = [&c]() -> const QvQemu::KvmProbeResult & { return *c.probe; };
        bootProfile_ = c.profile;
        append_ = c.append;
        const std::string given = QvTest::WriteTempFile("qemu-command-line", {});
        Boot(FakeQemu(
            "qemu-command-line",
            "image = open(sys.argv[sys.argv.index('-kernel') + 1], 'rb').read() + b''.join(\n"
            "    open(a.split('file=', 1)[1], 'rb').read() for a in sys.argv if a.startswith('loader,'))\n"
            "at = image.index(b'console=')\n"
            "with open('" +
                given +
                "', 'wb') as f:\n"
                "    f.write(image[at:image.index(b'\\0', at)])\n"
                "shutdown('guest-shutdown')\n"));
        EXPECT_EQ(RunToEnd(), 21u);
        std::ifstream file(given);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>()),
                  c.commandLine);
        const std::string accel =
            QvQemu::AccelChoose(c.accel, [&c]() -> const QvQemu::KvmProbeResult & { return *c.probe; }).line;
        EXPECT_EQ(AccelLines(), std::vector<std::string>{"driver: VM 1: " + accel + c.said});
        TearDown();
        driverLines_.clear();
        SetUp();
    }
}

TEST_F(QemuEngine, AcceleratorChoiceReachesQemusArguments)
{
    // The engine with probes that pass or fail, and a QEMU that reports its -accel: the probe is
    // asked only when the choice depends on it, and KVM demanded where it cannot run starts no QEMU.
    const QvQemu::KvmProbeResult passes{true, "", 0};
    const QvQemu::KvmProbeResult fails{false,
                                       "KVM_RUN ended in a shutdown (a triple fault) at EIP=0x00001010", 0};
    const std::string cannot = "the host's KVM cannot run 32-bit paged guests (" + fails.reason + ")";
    // A device this user may not open: the permission is named, not KVM.
    const QvQemu::KvmProbeResult denied{
        false, "cannot open /dev/kvm: Permission denied", 0,
        "this user may not open /dev/kvm (Permission denied; members of its group "
        "kvm may)"};
    struct Case
    {
        const char *what;
        QvQemu::Accel requested;
        const QvQemu::KvmProbeResult *probe;
        int asked;
        const char *accel; // QEMU's -accel; nullptr: Start fails, no QEMU
        std::string line;  // the first note, or Start's reason
    };
    const Case cases[] = {
        {"auto, KVM passes", QvQemu::Accel::Auto, &passes, 1, "kvm", "runs on KVM"},
        {"auto, KVM fails", QvQemu::Accel::Auto, &fails, 1, "tcg,tb-size=16",
         "runs on TCG, QEMU's emulator, since " + cannot},
        {"auto, /dev/kvm denied", QvQemu::Accel::Auto, &denied, 1, "tcg,tb-size=16",
         "runs on TCG, QEMU's emulator, since " + denied.noAccess},
        {"tcg, KVM passes", QvQemu::Accel::Tcg, &passes, 0, "tcg,tb-size=16", "runs on TCG, as asked"},
        {"kvm, KVM passes", QvQemu::Accel::Kvm, &passes, 1, "kvm", "runs on KVM"},
        {"kvm, KVM fails", QvQemu::Accel::Kvm, &fails, 1, nullptr, "KVM was asked for, but " + cannot},
        {"kvm, /dev/kvm denied", QvQemu::Accel::Kvm, &denied, 1, nullptr,
         "KVM was asked for, but " + denied.noAccess},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string arguments = QvTest::WriteTempFile("qemu-accel-arguments", {});
        std::mutex lock;
        std::condition_variable changed;
        bool ended = false;
        std::vector<std::string> notes;
        QvQemu::QemuReports reports;
        reports.message = [](uint32_t, const uint8_t *, uint32_t) { return 0u; };
        reports.powerReady = [](uint32_t, uint8_t) {};
        reports.off = [&](uint32_t, uint32_t, const std::string &) {
            std::lock_guard<std::mutex> guard(lock);
            ended = true;
            changed.notify_all();
        };
        reports.note = [&](const std::string &line) {
            std::lock_guard<std::mutex> guard(lock);
            notes.push_back(line);
        };
        int asked = 0;
        QvQemu::QemuOptions options;
        options.binary = FakeQemu("qemu-accel", "with open('" + arguments +
                                                    "', 'w') as f:\n"
                                                    "    f.write(sys.argv[sys.argv.index('-accel') + 1])\n"
                                                    "shutdown('guest-shutdown')\n");
        options.accel = c.requested;
        options.probe = [&]() -> const QvQemu::KvmProbeResult & {
            asked++;
            return *c.probe;
        };
        QvQemu::QemuGuest guest(options, 1, reports);
        std::string why;
        const bool started = guest.Start(SmallKernelInput(), "accel", &why);
        EXPECT_EQ(asked, c.asked);
        auto written = [&] {
            std::ifstream file(arguments);
            return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        };
        if (c.accel == nullptr)
        {
            EXPECT_FALSE(started);
            EXPECT_EQ(why, c.line);
            EXPECT_EQ(written(), "") << "no QEMU started";
            continue;
        }
        ASSERT_TRUE(started) << why;
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return ended; });
        EXPECT_EQ(notes, std::vector<std::string>{"driver: VM 1: " + c.line});
        EXPECT_EQ(written(), c.accel);
    }
}

// Two VMs on one device, run as qv-host runs one (run requests on one thread, the channel pumped on
// another): while VM B starts or loads, VM A goes on. Named for the thread sanitizer's preset.
// A's host is its own on purpose, not the hosts' session: an oracle that times each run request.
class EngineConcurrency : public QemuEngine
{
};

TEST_F(EngineConcurrency, AVmThatIsStartingOrLoadingStallsNoOtherVm)
{
    using Clock = std::chrono::steady_clock;
    // A's QEMU streams a line every 10 ms for as long as it runs; B's only waits. Both go at QMP's
    // quit, so that a close takes no longer than it must.
    const std::string qemu = FakeQemu("qemu-stream", "import threading\n"
                                                     "def monitor():\n"
                                                     "    for line in os.fdopen(5):\n"
                                                     "        if 'quit' in line:\n"
                                                     "            os._exit(0)\n"
                                                     "threading.Thread(target=monitor, daemon=True).start()\n"
                                                     "if 'guest=qv-a' in sys.argv:\n"
                                                     "    i = 0\n"
                                                     "    while True:\n"
                                                     "        put(1, 'a %d\\r\\n' % i)\n"
                                                     "        i += 1\n"
                                                     "        time.sleep(0.01)\n"
                                                     "time.sleep(600)\n");
    // The stand-in for the host's KVM probe, which takes a second once a row asks it to.
    const QvQemu::KvmProbeResult noKvm{false, "a stand-in probe", 0};
    std::atomic<bool> slowProbe{false};
    std::atomic<int> slowProbes{0};
    probe_ = [&]() -> const QvQemu::KvmProbeResult & {
        if (slowProbe.load())
        {
            slowProbes++;
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        return noKvm;
    };
    // B's kernel for the loading row: the same kernel with a section of 64 MiB of data.
    const std::string big = QvTest::WriteTempFile(
        "engine-kernel-64mib", KernelWith([](std::vector<QvTest::ElfSection> &s, uint32_t *values) {
            s.push_back({".big", QvTest::kShtProgbits, QvTest::kShfAlloc | QvTest::kShfWrite, 0xC2000000u,
                         std::vector<uint8_t>(64u << 20, 0x5A), 0, false, 4096});
            values[1] = 0xC6000000u; // _end
        }));

    Boot(qemu, "a");
    ASSERT_FALSE(HasFatalFailure());

    // A's host: what each run request waited, and when A's lines arrived.
    std::mutex lock;
    std::vector<std::pair<Clock::time_point, Clock::duration>> runs; // under lock: return, wait
    std::vector<Clock::time_point> lines;                            // under lock
    std::atomic<bool> stop{false};
    std::atomic<DWORD> runFailed{0};
    std::thread runner([&] {
        while (!stop.load())
        {
            const Clock::time_point sent = Clock::now();
            const DWORD result = VmRun(vm_);
            const Clock::time_point back = Clock::now();
            if (result != 0)
            {
                runFailed.store(result);
                break;
            }
            std::lock_guard<std::mutex> guard(lock);
            runs.emplace_back(back, back - sent);
        }
    });
    std::thread pump([&] {
        while (!stop.load())
        {
            const size_t before = QvTest::LogLines().size();
            if (IoProcessMessages(channel_) != 0)
                break;
            const std::vector<std::string> now = QvTest::LogLines();
            if (now.size() > before && now.back().rfind("Guest: a ", 0) == 0)
            {
                std::lock_guard<std::mutex> guard(lock);
                lines.push_back(Clock::now());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    auto linesSoFar = [&] {
        std::lock_guard<std::mutex> guard(lock);
        return lines.size();
    };
    for (int i = 0; i < 1000 && linesSoFar() < 5; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(linesSoFar(), 5u) << "A streams";

    struct Row
    {
        const char *what;
        std::function<void()> b; // what B does while A runs: a second or more
    };
    const Row rows[] = {
        {"B starts behind a KVM probe that takes a second",
         [&] {
             DWORD id = 0;
             HANDLE b = VmCreate("b", kernel_.c_str(), &id);
             ASSERT_NE(b, nullptr);
             EXPECT_EQ(VmLoadInitrd(b, initrd_.c_str()), 0u);
             slowProbe.store(true);
             EXPECT_EQ(VmStart(b), 0u);
             slowProbe.store(false);
             EXPECT_EQ(slowProbes.load(), 1);
             EXPECT_TRUE(CloseHandle(b));
         }},
        {"B loads a section of 64 MiB, again and again",
         [&] {
             const Clock::time_point until = Clock::now() + std::chrono::seconds(1);
             for (int loads = 0; loads < 2 || Clock::now() < until; loads++)
             {
                 DWORD id = 0;
                 HANDLE b = VmCreate("b", big.c_str(), &id);
                 ASSERT_NE(b, nullptr);
                 EXPECT_TRUE(CloseHandle(b));
             }
         }},
    };
    // A slice of a run request, and a margin that only a stall goes past (milliseconds).
    const long bound = QV_MODEL_SLICE_MS + 500;
    auto ms = [](Clock::duration d) {
        return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    for (const Row &row : rows)
    {
        SCOPED_TRACE(row.what);
        const Clock::time_point began = Clock::now();
        row.b();
        const Clock::time_point ended = Clock::now();
        EXPECT_GE(ms(ended - began), 1000);
        std::lock_guard<std::mutex> guard(lock);
        size_t runsMeanwhile = 0, linesMeanwhile = 0;
        Clock::duration longestRun{}, longestGap{};
        Clock::time_point last = began;
        for (const auto &run : runs)
            if (run.first >= began && run.first <= ended)
            {
                runsMeanwhile++;
                longestRun = std::max(longestRun, run.second);
            }
        for (const Clock::time_point at : lines)
            if (at >= began && at <= ended)
            {
                linesMeanwhile++;
                longestGap = std::max(longestGap, at - last);
                last = at;
            }
        longestGap = std::max(longestGap, ended - last);
        EXPECT_GE(runsMeanwhile, 5u) << "A's run requests went on";
        EXPECT_GE(linesMeanwhile, 10u) << "A's lines went on";
        EXPECT_LE(ms(longestRun), bound) << "the longest wait of a run request of A";
        EXPECT_LE(ms(longestGap), bound) << "the longest pause of A's lines";
    }
    stop.store(true);
    runner.join();
    pump.join();
    EXPECT_EQ(runFailed.load(), 0u) << "A ran throughout";
}

} // namespace
