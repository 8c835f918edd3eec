// The benchmarks: each operation of the library against what cannot be beaten (its limit) or what a
// user would otherwise use (a peer), in the same run on the same input, then one table of the
// ratios beside their goals.
//
//   1  VmCreate end to end on a large kernel          limit: map, one copy of each section into a
//                                                     zeroed heap block, one pass over the symbols
//   2  VmLoadInitrd                                   limit: map and one copy
//   3  IoDispatchMessages on full 16 KiB reads        peer: snprintf("Guest: %s") into 160 bytes;
//                                                     and the pump's allocations, process-wide
//   4  ElfParseImage + LookupRequiredSymbols          peer: libelf
//   5  VmCreate for growing symbol tables and sections: the growth table
//   6  heap high-water marks of VmCreate and VmLoadInitrd, from the Win32 layer's accounting
//   7  ElfParseImage and every section's name on 65 535 sections all named at the start of one
//      long string (the names table's only NUL is its last byte)
//                                                     baseline: a benign image of the same size
//                                                     and section count, names of their own
//
// Each timed row runs in rounds, interleaved with every other row's: a round takes one sample of
// the operation and one of its baseline, back to back, each sample the operation repeated for at
// least 50 ms (20 ms in a quick run). The table shows the medians and the median of the rounds'
// ratios with their lowest and highest: on a machine shared with other work a sample now and then
// runs slow, and the fastest or a single sample would swing from run to run. Google Benchmark
// provides the compiler barriers that keep the measured work from being optimised away.
//
// Usage: qv_bench [--quick] [--workdir DIR]. The generated files go to DIR (default: the current
// directory) and are deleted before the program ends.

#include "AllocationCounter.h"
#include "SectionNamesImage.h"
#include "Table.h"

#include <ByteOrder.h>
#include <ElfBuilder.h>
#include <GuestChannel.h>
#include <KernelImage.h>
#include <Log.h>
#include <Platform.h>
#include <QvHypervisor.h>
#include <QvServiceNative.h>
#include <Win32Sim.h>

#include <benchmark/benchmark.h>
#include <gelf.h>
#include <libelf.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace
{

// ---- Sizes ------------------------------------------------------------------------------------

struct Sizes
{
    uint32_t symbols;      // the large kernel of measurements 1 and 4
    uint32_t sectionBytes; // its allocatable PROGBITS bytes
    uint32_t sections;
    uint32_t initrdBytes;
    std::vector<uint32_t> growthSymbols; // with growthFixedBytes of sections
    uint32_t growthFixedBytes;
    std::vector<uint32_t> growthBytes; // with growthFixedSymbols symbols
    uint32_t growthFixedSymbols;
    double sampleSeconds; // the least work of one sample
    int rounds;
    uint32_t namesBytes; // the names table of measurement 7
};

const uint32_t kMiB = 1024 * 1024;

Sizes FullSizes()
{
    return {160000,
            32 * kMiB,
            30,
            256 * kMiB,
            {10000, 100000, 1000000},
            1 * kMiB,
            {1 * kMiB, 10 * kMiB, 100 * kMiB},
            10000,
            0.05,
            15,
            16 * kMiB};
}

Sizes QuickSizes()
{
    return {20000, 2 * kMiB, 30, 8 * kMiB, {1000, 10000, 100000}, 256 * 1024, {kMiB, 4 * kMiB, 16 * kMiB},
            1000,  0.02,     5,  1 * kMiB};
}

// ---- The device and the log -------------------------------------------------------------------

// The hypervisor device with replies that do nothing: every request succeeds at once.
class NullDevice : public Win32Sim::Device
{
public:
    uint32_t Open(void **file, uint32_t, uint32_t, uint32_t) override
    {
        *file = nullptr;
        return 0;
    }
    uint32_t Control(void *, uint32_t code, void *, uint32_t, void *out, uint32_t outSize,
                     uint32_t *returned) override
    {
        if (code == IOCTL_VM_CREATE && outSize >= sizeof(VmCreateRequest))
        {
            uint32_t id = 1;
            std::memcpy(static_cast<uint8_t *>(out) + offsetof(VmCreateRequest, VmId), &id, sizeof(id));
        }
        *returned = outSize;
        return 0;
    }
    uint32_t Write(void *, const void *, uint32_t size, uint32_t *written) override
    {
        *written = size;
        return 0;
    }
    uint32_t Read(void *, Win32Sim::ReadId, void *, uint32_t, uint32_t *bytes) override
    {
        *bytes = 0;
        return 0;
    }
    void Close(void *) override {}
};

void NoOpLog(const char *line)
{
    benchmark::DoNotOptimize(line);
}

// ---- Inputs -----------------------------------------------------------------------------------

struct Kernel
{
    std::string path;
    uint32_t symbols = 0;
    uint32_t sectionBytes = 0;
    uint32_t largestSection = 0;
    uint32_t fileBytes = 0;
    uint32_t bootValues[10] = {};
};

std::string g_dir = ".";
std::vector<std::string> g_files;

std::string AddFile(const std::string &name)
{
    std::string path = g_dir + "/" + name;
    g_files.push_back(path);
    return path;
}

void WriteBytes(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!file)
        throw std::runtime_error("cannot write " + path);
}

// Builds the kernel, writes it to the work folder, and returns its bytes if asked for.
Kernel MakeKernel(const std::string &name, uint32_t symbols, uint32_t sectionBytes, uint32_t sections,
                  std::vector<uint8_t> *keep = nullptr)
{
    QvTest::ElfBuilder builder = QvTest::LargeKernel(symbols, sectionBytes, sections);
    Kernel k;
    k.path = AddFile(name);
    k.symbols = symbols;
    k.sectionBytes = sectionBytes;
    for (const QvTest::ElfSection &s : builder.Sections())
        if ((s.flags & QvTest::kShfAlloc) && s.type != QvTest::kShtNobits)
            k.largestSection = std::max(k.largestSection, static_cast<uint32_t>(s.data.size()));
    for (unsigned b = 0; b < 10; b++)
        for (const QvTest::ElfSymbol &s : builder.Symbols())
            if (s.name == QvTest::kBootSymbols[b])
            {
                k.bootValues[b] = s.value;
                break;
            }
    std::vector<uint8_t> bytes = builder.Build();
    k.fileBytes = static_cast<uint32_t>(bytes.size());
    WriteBytes(k.path, bytes);
    if (keep != nullptr)
        *keep = std::move(bytes);
    return k;
}

std::string MakeInitrd(uint32_t size)
{
    std::string path = AddFile("initrd.img");
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    std::vector<char> chunk(kMiB);
    for (size_t i = 0; i < chunk.size(); i++)
        chunk[i] = static_cast<char>(i * 151 + 7);
    for (uint32_t done = 0; done < size;)
    {
        uint32_t n = std::min<uint32_t>(size - done, static_cast<uint32_t>(chunk.size()));
        file.write(chunk.data(), n);
        done += n;
    }
    if (!file)
        throw std::runtime_error("cannot write " + path);
    return path;
}

// ---- The limits -------------------------------------------------------------------------------

// The whole file mapped read-only with the layer's calls, as any reader of it must.
const uint8_t *LimitMap(const char *path, DWORD *size)
{
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    LARGE_INTEGER length;
    GetFileSizeEx(file, &length);
    HANDLE mapping =
        CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, static_cast<DWORD>(length.QuadPart), nullptr);
    const void *view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, static_cast<SIZE_T>(length.QuadPart));
    CloseHandle(mapping);
    CloseHandle(file);
    *size = static_cast<DWORD>(length.QuadPart);
    return static_cast<const uint8_t *>(view);
}

// The boot names by their first four bytes, in a table of 256 slots chained through the names.
struct BootNames
{
    bool can[256] = {}; // the first letters (libelf's pass uses only these)
    size_t lengths[10];
    uint32_t heads[10];
    uint8_t first[256];
    uint8_t next[10];
    static unsigned Slot(uint32_t head)
    {
        return (head * 0x9E3779B1u) >> 24;
    }
    BootNames()
    {
        std::memset(first, 0xFF, sizeof(first));
        for (unsigned k = 10; k-- > 0;)
        {
            can[static_cast<uint8_t>(BootSymbolNames[k][0])] = true;
            lengths[k] = std::strlen(BootSymbolNames[k]) + 1;
            std::memcpy(&heads[k], BootSymbolNames[k], 4);
            next[k] = first[Slot(heads[k])];
            first[Slot(heads[k])] = static_cast<uint8_t>(k);
        }
    }
};
const BootNames g_boot;

// One pass over the symbol records, comparing each name against the ten until all are found: the
// first word of the name picks the candidates, then the rest is compared. It trusts the image: no
// bound is checked.
void LimitSymbolPass(const uint8_t *symbols, uint32_t count, const char *strings, uint32_t *values)
{
    unsigned missing = 10;
    bool found[10] = {};
    for (uint32_t i = 0; i < count && missing != 0; i++)
    {
        const uint8_t *record = symbols + 16 * static_cast<size_t>(i);
        const char *name = strings + QvRead32(record);
        uint32_t head = QvRead32(reinterpret_cast<const uint8_t *>(name));
        for (unsigned k = g_boot.first[BootNames::Slot(head)]; k != 0xFF; k = g_boot.next[k])
            if (head == g_boot.heads[k] && !found[k] &&
                std::memcmp(name + 4, BootSymbolNames[k] + 4, g_boot.lengths[k] - 4) == 0)
            {
                found[k] = true;
                values[k] = QvRead32(record + 4);
                missing--;
                break;
            }
    }
}

// The least any VmCreate must do: map the file, copy each allocatable section with file bytes
// once into a zeroed heap block, and pass once over the symbols.
void LimitCreate(const char *path, uint32_t *values)
{
    DWORD size;
    const uint8_t *view = LimitMap(path, &size);
    const uint8_t *table = view + QvRead32(view + 32);
    uint16_t count = QvRead16(view + 48);
    const uint8_t *symbols = nullptr;
    uint32_t symbolCount = 0;
    const char *strings = nullptr;
    for (uint16_t i = 0; i < count; i++)
    {
        const uint8_t *h = table + 40u * i;
        uint32_t type = QvRead32(h + 4), flags = QvRead32(h + 8), offset = QvRead32(h + 16),
                 bytes = QvRead32(h + 20);
        if (type == 2) // SHT_SYMTAB, with its string table
        {
            symbols = view + offset;
            symbolCount = bytes / 16;
            strings = reinterpret_cast<const char *>(view + QvRead32(table + 40u * QvRead32(h + 24) + 16));
        }
        if (!(flags & SHF_ALLOC) || type == SHT_NOBITS)
            continue;
        void *block = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes);
        std::memcpy(block, view + offset, bytes);
        benchmark::DoNotOptimize(block);
        HeapFree(GetProcessHeap(), 0, block);
    }
    LimitSymbolPass(symbols, symbolCount, strings, values);
    UnmapViewOfFile(view);
}

// The least any RAM disk load must do: map the file and copy it once behind its length.
void LimitInitrd(const char *path)
{
    DWORD size;
    const uint8_t *view = LimitMap(path, &size);
    uint8_t *block = static_cast<uint8_t *>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 4 + size));
    std::memcpy(block, &size, 4);
    std::memcpy(block + 4, view, size);
    benchmark::DoNotOptimize(block);
    HeapFree(GetProcessHeap(), 0, block);
    UnmapViewOfFile(view);
}

// ---- The peers --------------------------------------------------------------------------------

// The boot symbols through libelf: the image from memory, ".symtab" by name, each record through
// gelf_getsym and its name through elf_strptr, stopping when all ten are found.
bool LibelfBootSymbols(uint8_t *image, size_t size, uint32_t *values)
{
    Elf *elf = elf_memory(reinterpret_cast<char *>(image), size);
    if (elf == nullptr)
        return false;
    size_t names = 0;
    bool ok = elf_getshdrstrndx(elf, &names) == 0;
    Elf_Scn *section = nullptr, *symtab = nullptr;
    GElf_Shdr header, symtabHeader;
    while (ok && (section = elf_nextscn(elf, section)) != nullptr)
    {
        if (gelf_getshdr(section, &header) == nullptr)
            continue;
        const char *name = elf_strptr(elf, names, header.sh_name);
        if (name != nullptr && std::strcmp(name, ".symtab") == 0)
        {
            symtab = section;
            symtabHeader = header;
        }
    }
    unsigned missing = 10;
    Elf_Data *data = symtab != nullptr ? elf_getdata(symtab, nullptr) : nullptr;
    if (data != nullptr)
    {
        bool found[10] = {};
        size_t count = symtabHeader.sh_size / 16;
        for (size_t i = 0; i < count && missing != 0; i++)
        {
            GElf_Sym symbol;
            if (gelf_getsym(data, static_cast<int>(i), &symbol) == nullptr)
                continue;
            const char *name = elf_strptr(elf, symtabHeader.sh_link, symbol.st_name);
            if (name == nullptr || !g_boot.can[static_cast<uint8_t>(name[0])])
                continue;
            for (unsigned k = 0; k < 10; k++)
                if (!found[k] && std::strcmp(name, BootSymbolNames[k]) == 0)
                {
                    found[k] = true;
                    values[k] = static_cast<uint32_t>(symbol.st_value);
                    missing--;
                    break;
                }
        }
    }
    elf_end(elf);
    return missing == 0;
}

// ---- The pump's input -------------------------------------------------------------------------

// A full 16 KiB read: 128 messages of 128 bytes, each a 24-byte header and a 104-byte payload
// holding a 100-character kernel log line, its LF and three NULs.
const uint32_t kPumpMessages = 128, kPumpPayload = 104, kPumpText = 100;
static_assert(kPumpMessages * (sizeof(GuestMessageHeader) + kPumpPayload) == GUEST_MESSAGE_READ_SIZE,
              "a full read");

struct PumpInput
{
    alignas(64) uint8_t read[GUEST_MESSAGE_READ_SIZE];
    alignas(64) uint8_t buffer[GUEST_MESSAGE_READ_SIZE];
    char lines[kPumpMessages][kPumpText + 1];
};
PumpInput g_pump;

void MakePumpInput()
{
    static const char *const kinds[] = {
        "pci 0000:00:1f.2: reg 0x24: [mem 0xfebd5000-0xfebd5fff] flags 0x40200 type 32bit non-prefetchable",
        "EXT4-fs (sda1): mounted filesystem with ordered data mode. Opts: (null). Quota mode: none, dax off",
        "usb 1-1: new high-speed USB device number 2 using ehci-pci, idVendor=0627, idProduct=0001 bcd=0.00",
        "random: crng init done; fast init of the entropy pool from the interrupt timings and the RDRAND bit",
    };
    uint8_t *p = g_pump.read;
    for (uint32_t i = 0; i < kPumpMessages; i++)
    {
        char text[256];
        std::snprintf(text, sizeof(text), "[%5u.%06u] %s%s", i / 16, (i * 7919u) % 1000000u, kinds[i % 4],
                      kinds[(i + 1) % 4]);
        text[kPumpText] = 0;
        std::memcpy(g_pump.lines[i], text, kPumpText + 1);

        GuestMessageHeader header;
        header.SourceTag = TAG_LOGS;
        header.TargetTag = TAG_LOGS;
        header.PayloadLength = kPumpPayload;
        std::memcpy(p, &header, sizeof(header));
        p += sizeof(header);
        std::memset(p, 0, kPumpPayload);
        std::memcpy(p, text, kPumpText);
        p[kPumpText] = '\n';
        p += kPumpPayload;
    }
}

// ---- The operations ---------------------------------------------------------------------------

// Each returns false when the operation failed; the rounds then stop.

bool OpVmCreate(const Kernel *kernel)
{
    DWORD id = 0;
    HANDLE vm = VmCreate("bench", kernel->path.c_str(), &id);
    if (vm == nullptr)
        return false;
    CloseHandle(vm);
    return true;
}

bool OpLimitCreate(const Kernel *kernel)
{
    uint32_t values[10] = {};
    LimitCreate(kernel->path.c_str(), values);
    benchmark::DoNotOptimize(values);
    return true;
}

HANDLE g_vm = INVALID_HANDLE_VALUE;

bool OpVmLoadInitrd(const std::string *path)
{
    return VmLoadInitrd(g_vm, path->c_str()) == 0;
}

bool OpLimitInitrd(const std::string *path)
{
    LimitInitrd(path->c_str());
    return true;
}

// Both pump operations start each read from the same bytes: the dispatcher rewrites line ends in
// place, so it restores the buffer first (a 16 KiB copy that the peer does not make).
bool OpDispatch()
{
    std::memcpy(g_pump.buffer, g_pump.read, sizeof(g_pump.buffer));
    DWORD error = IoDispatchMessages(g_pump.buffer, sizeof(g_pump.buffer));
    benchmark::DoNotOptimize(error);
    return error == 0;
}

bool OpSnprintf()
{
    char line[LOG_LINE_SIZE];
    for (uint32_t i = 0; i < kPumpMessages; i++)
    {
        std::snprintf(line, sizeof(line), "Guest: %s", g_pump.lines[i]);
        NoOpLog(line);
    }
    benchmark::ClobberMemory();
    return true;
}

std::vector<uint8_t> g_image;

bool OpBootSymbols()
{
    ElfImage image;
    std::memset(&image, 0, sizeof(image));
    VmBootSymbols symbols;
    DWORD error = ElfParseImage(&image, g_image.data(), static_cast<DWORD>(g_image.size()));
    if (error == 0)
        error = LookupRequiredSymbols(&image, &symbols);
    benchmark::DoNotOptimize(symbols);
    return error == 0;
}

bool OpLibelf()
{
    uint32_t values[10];
    bool ok = LibelfBootSymbols(g_image.data(), g_image.size(), values);
    benchmark::DoNotOptimize(values);
    return ok;
}

// The parse of an image of many sections and one name of each, as VmCreate and the section loading
// meet them: the cost of each name's check must not depend on the length of the names table.
const uint16_t kNamesSections = 65535;
std::vector<uint8_t> g_hostileNames, g_benignNames;

bool ParseWithNames(const std::vector<uint8_t> &bytes)
{
    ElfImage image;
    std::memset(&image, 0, sizeof(image));
    if (ElfParseImage(&image, bytes.data(), static_cast<DWORD>(bytes.size())) != 0)
        return false;
    for (uint32_t i = 0; i < image.SectionCount; i++)
        benchmark::DoNotOptimize(
            ElfGetSectionName(&image, ElfSectionField(ElfSectionHeader(&image, i), ELF_SH_NAME)));
    return true;
}

// ---- Rounds ---------------------------------------------------------------------------------

using Operation = std::function<bool()>;
using Clock = std::chrono::steady_clock;

// An operation and its baseline, and what the rounds measured of them: seconds per operation, one
// entry per round, and the product's allocations.
struct Pair
{
    std::string name;
    Operation product, baseline;
    uint64_t productBatch = 0, baselineBatch = 0; // operations per sample
    std::vector<double> productSeconds, baselineSeconds;
    uint64_t productAllocations = 0, productOperations = 0;

    // The rounds' ratios, product over baseline (or baseline over product).
    std::vector<double> Ratios(bool inverse = false) const
    {
        std::vector<double> r;
        for (size_t i = 0; i < productSeconds.size() && i < baselineSeconds.size(); i++)
            r.push_back(inverse ? baselineSeconds[i] / productSeconds[i]
                                : productSeconds[i] / baselineSeconds[i]);
        return r;
    }
    double Product() const
    {
        return QvBench::SpreadOf(productSeconds).median;
    }
    double Baseline() const
    {
        return QvBench::SpreadOf(baselineSeconds).median;
    }
};

// One sample: the operation `count` times, in seconds; negative if it failed. The Win32 layer logs
// every call's name, so its log is emptied after the sample, outside the time.
double Sample(const Operation &op, uint64_t count)
{
    Clock::time_point start = Clock::now();
    for (uint64_t i = 0; i < count; i++)
        if (!op())
            return -1;
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    Win32Sim::ClearCallLog();
    return seconds;
}

// How many operations make a sample of at least `seconds`; 0 if the operation failed. The last
// batch it times is as long as a sample: it warms the caches and the heap as well.
uint64_t Calibrate(const Operation &op, double seconds)
{
    uint64_t count = 1;
    for (;;)
    {
        double t = Sample(op, count);
        if (t < 0)
            return 0;
        if (t >= seconds)
            return count;
        double scale = t > 0 ? seconds / t * 1.1 : 100;
        count =
            std::max(count + 1, static_cast<uint64_t>(static_cast<double>(count) * std::min(scale, 100.0)));
    }
}

// Runs every pair in rounds: each round takes one sample of every pair's product and baseline,
// back to back, the product first in even rounds and the baseline first in odd ones. A sample that
// another process on the machine slowed therefore weighs on one round only, and the two sides of a
// round ran on the same machine state. Returns false if an operation failed.
bool RunRounds(std::vector<Pair> &pairs, double sampleSeconds, int rounds)
{
    for (Pair &p : pairs)
    {
        p.productBatch = Calibrate(p.product, sampleSeconds);
        p.baselineBatch = Calibrate(p.baseline, sampleSeconds);
        if (p.productBatch == 0 || p.baselineBatch == 0)
        {
            std::fprintf(stderr, "qv_bench: %s failed\n", p.name.c_str());
            return false;
        }
    }
    for (int r = 0; r < rounds; r++)
    {
        for (Pair &p : pairs)
        {
            double product = 0, baseline = 0;
            auto sampleProduct = [&] {
                uint64_t before = QvBench::AllocationCount();
                product = Sample(p.product, p.productBatch);
                p.productAllocations += QvBench::AllocationCount() - before;
                p.productOperations += p.productBatch;
            };
            auto sampleBaseline = [&] { baseline = Sample(p.baseline, p.baselineBatch); };
            if (r % 2 == 0)
                sampleProduct(), sampleBaseline();
            else
                sampleBaseline(), sampleProduct();
            if (product < 0 || baseline < 0)
            {
                std::fprintf(stderr, "qv_bench: %s failed in round %d\n", p.name.c_str(), r + 1);
                return false;
            }
            p.productSeconds.push_back(product / static_cast<double>(p.productBatch));
            p.baselineSeconds.push_back(baseline / static_cast<double>(p.baselineBatch));
        }
    }
    return true;
}

// ---- Results ----------------------------------------------------------------------------------

using QvBench::Duration;

std::string Size(double bytes)
{
    char text[32];
    if (bytes >= kMiB)
        std::snprintf(text, sizeof(text), "%.2f MiB", bytes / kMiB);
    else
        std::snprintf(text, sizeof(text), "%.1f KiB", bytes / 1024);
    return text;
}

} // namespace
int main(int argc, char **argv)
{
    bool quick = false;
    for (int i = 1; i < argc; i++)
    {
        if (std::strcmp(argv[i], "--quick") == 0)
            quick = true;
        else if (std::strcmp(argv[i], "--workdir") == 0 && i + 1 < argc)
            g_dir = argv[++i];
        else
        {
            std::fprintf(stderr, "usage: qv_bench [--quick] [--workdir DIR]\n");
            return 2;
        }
    }
    const Sizes sizes = quick ? QuickSizes() : FullSizes();

    NullDevice device;
    Win32Sim::RegisterDevice(HYPERVISOR_DEVICE_NAME, &device);
    LogSetCallback(NoOpLog);
    elf_version(EV_CURRENT);

    // The inputs, each checked once before it is measured.
    std::fprintf(stderr, "Generating the inputs in %s ...\n", g_dir.c_str());
    Kernel large = MakeKernel("large.elf", sizes.symbols, sizes.sectionBytes, sizes.sections, &g_image);
    std::string initrd = MakeInitrd(sizes.initrdBytes);
    std::vector<Kernel> bySymbols, byBytes;
    for (uint32_t n : sizes.growthSymbols)
        bySymbols.push_back(
            MakeKernel("symbols-" + std::to_string(n) + ".elf", n, sizes.growthFixedBytes, 30));
    for (uint32_t n : sizes.growthBytes)
        byBytes.push_back(MakeKernel("bytes-" + std::to_string(n) + ".elf", sizes.growthFixedSymbols, n, 30));
    MakePumpInput();
    g_hostileNames = QvFuzz::SectionNamesImage(kNamesSections, sizes.namesBytes, QvFuzz::NamesShape::Hostile);
    g_benignNames = QvFuzz::SectionNamesImage(kNamesSections, sizes.namesBytes, QvFuzz::NamesShape::Benign);

    int failures = 0;
    if (!ParseWithNames(g_hostileNames) || !ParseWithNames(g_benignNames))
    {
        std::fprintf(stderr, "The images of many section names do not parse\n");
        failures++;
    }
    {
        ElfImage image;
        std::memset(&image, 0, sizeof(image));
        VmBootSymbols symbols;
        uint32_t limit[10] = {}, peer[10] = {};
        bool ours = ElfParseImage(&image, g_image.data(), static_cast<DWORD>(g_image.size())) == 0 &&
                    LookupRequiredSymbols(&image, &symbols) == 0 &&
                    std::memcmp(&symbols, large.bootValues, sizeof(symbols)) == 0;
        LimitCreate(large.path.c_str(), limit);
        bool theirs = LibelfBootSymbols(g_image.data(), g_image.size(), peer) &&
                      std::memcmp(peer, large.bootValues, sizeof(peer)) == 0 &&
                      std::memcmp(limit, large.bootValues, sizeof(limit)) == 0;
        std::memcpy(g_pump.buffer, g_pump.read, sizeof(g_pump.buffer));
        bool pump = IoDispatchMessages(g_pump.buffer, sizeof(g_pump.buffer)) == 0;
        if (!ours || !theirs || !pump)
        {
            std::fprintf(stderr, "The inputs do not resolve as built (library %d, peers %d, pump %d)\n", ours,
                         theirs, pump);
            failures++;
        }
    }
    g_vm = CreateFileA(HYPERVISOR_DEVICE_PATH, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);

    // 6, first, on a quiet heap: the high-water marks above what was live before each call.
    size_t createPeak = 0, initrdPeak = 0;
    {
        DWORD id = 0;
        size_t live = Win32Sim::Live().HeapBytes;
        Win32Sim::ResetHeapPeak();
        HANDLE vm = VmCreate("bench", large.path.c_str(), &id);
        createPeak = Win32Sim::HeapPeak() - live;
        if (vm == nullptr)
            failures++;
        else
            CloseHandle(vm);
        live = Win32Sim::Live().HeapBytes;
        Win32Sim::ResetHeapPeak();
        if (VmLoadInitrd(g_vm, initrd.c_str()) != 0)
            failures++;
        initrdPeak = Win32Sim::HeapPeak() - live;
    }

    // Every timed row, in the order of the table.
    std::vector<Pair> pairs;
    auto add = [&](const std::string &name, Operation product, Operation baseline) {
        Pair p;
        p.name = name;
        p.product = std::move(product);
        p.baseline = std::move(baseline);
        pairs.push_back(std::move(p));
    };
    add(
        "1", [&] { return OpVmCreate(&large); }, [&] { return OpLimitCreate(&large); });
    add(
        "2", [&] { return OpVmLoadInitrd(&initrd); }, [&] { return OpLimitInitrd(&initrd); });
    add("3", OpDispatch, OpSnprintf);
    add("4", OpBootSymbols, OpLibelf);
    for (const Kernel &k : bySymbols)
        add(
            "5/symbols:" + std::to_string(k.symbols), [&k] { return OpVmCreate(&k); },
            [&k] { return OpLimitCreate(&k); });
    for (const Kernel &k : byBytes)
        add(
            "5/bytes:" + std::to_string(k.sectionBytes), [&k] { return OpVmCreate(&k); },
            [&k] { return OpLimitCreate(&k); });
    add(
        "7", [] { return ParseWithNames(g_hostileNames); }, [] { return ParseWithNames(g_benignNames); });
    std::fprintf(stderr, "Measuring %zu rows in %d rounds ...\n", pairs.size(), sizes.rounds);
    if (!RunRounds(pairs, sizes.sampleSeconds, sizes.rounds))
        failures++;
    CloseHandle(g_vm);
    auto pair = [&](const std::string &name) -> const Pair & {
        for (const Pair &p : pairs)
            if (p.name == name)
                return p;
        throw std::logic_error("no row " + name);
    };

    // ---- The table ----
    std::printf("\nQV-Service-Native benchmarks (%s run; each timed row: medians of %d interleaved rounds, "
                "each sample at least %.0f ms of work)\n",
                quick ? "quick" : "full", sizes.rounds, sizes.sampleSeconds * 1e3);
    QvBench::PrintHeader();
    bool allMet = true;
    char what[128];
    auto row = [&](const char *number, const std::string &text, const Pair &p,
                   const std::string &baselineName, const char *comparison, double goal,
                   bool inverse = false) {
        allMet &= QvBench::PrintRow(number, text, Duration(p.Product()),
                                    Duration(p.Baseline()) + " " + baselineName,
                                    QvBench::SpreadOf(p.Ratios(inverse)), comparison, goal);
    };
    std::snprintf(what, sizeof(what), "VmCreate, %u symbols, %s in %u sections", large.symbols,
                  Size(large.sectionBytes).c_str(), sizes.sections);
    row("1", what, pair("1"), "limit", "<=", 1.15);

    std::snprintf(what, sizeof(what), "VmLoadInitrd, %s", Size(sizes.initrdBytes).c_str());
    row("2", what, pair("2"), "limit", "<=", 1.10);

    const Pair &pump = pair("3");
    row("3", "IoDispatchMessages, 16 KiB read of 128 lines", pump, "snprintf", "<=", 1.25);
    double allocations = pump.productOperations != 0 ? static_cast<double>(pump.productAllocations) /
                                                           static_cast<double>(pump.productOperations)
                                                     : -1;
    char number[32];
    std::snprintf(number, sizeof(number), "%.2f", allocations);
    QvBench::PrintLine("", "  allocations per pump call, process-wide", number, "", "", "<= 0",
                       allocations == 0);
    allMet = allMet && allocations == 0;

    std::snprintf(what, sizeof(what), "Boot symbols, %u symbols (ratio: libelf/ours)", large.symbols);
    row("4", what, pair("4"), "libelf", ">=", 3.0, true);

    // Growth: each size against the limit on the same image, and the exponent of the last step
    // (time ratio over size ratio, logarithmically: 1 is linear), the library's beside the limit's,
    // from the medians. Where the memory system makes the limit itself grow faster than linearly
    // (copies that outgrow the caches, blocks too large for the allocator to reuse), the library
    // must grow as it does.
    auto growth = [&](const char *unit, double scale, const std::vector<Kernel> &kernels, bool bySymbol) {
        double t0 = 0, l0 = 0, n0 = 0, t1 = 0, l1 = 0, n1 = 0;
        for (const Kernel &k : kernels)
        {
            const Pair &p = pair(bySymbol ? "5/symbols:" + std::to_string(k.symbols)
                                          : "5/bytes:" + std::to_string(k.sectionBytes));
            double t = p.Product(), l = p.Baseline();
            double units = (bySymbol ? k.symbols : k.sectionBytes) / scale;
            char per[64];
            std::snprintf(per, sizeof(per), "%.1f ns/%s; limit %s", t / units * 1e9, unit,
                          Duration(l).c_str());
            std::snprintf(what, sizeof(what), "VmCreate, %u symbols, %s of sections", k.symbols,
                          Size(k.sectionBytes).c_str());
            allMet &=
                QvBench::PrintRow("5", what, Duration(t), per, QvBench::SpreadOf(p.Ratios()), "<=", 1.15);
            t0 = t1, l0 = l1, n0 = n1;
            t1 = t, l1 = l, n1 = units;
        }
        double ours = std::log(t1 / t0) / std::log(n1 / n0), limit = std::log(l1 / l0) / std::log(n1 / n0);
        char text[64], product[32];
        std::snprintf(text, sizeof(text), "%.2f limit", limit);
        std::snprintf(what, sizeof(what), "  growth exponent of the last step, by %s", unit);
        std::snprintf(product, sizeof(product), "%.2f", ours);
        bool met = ours <= limit + 0.10;
        allMet = allMet && met;
        QvBench::PrintLine("5", what, product, text, "", "<= limit+0.1", met);
    };
    growth("symbol", 1, bySymbols, true);
    growth("KiB", 1024, byBytes, false);

    auto peakRow = [&](const std::string &text, size_t peak, double payload, const std::string &bound) {
        char product[64], ratio[32];
        std::snprintf(product, sizeof(product), "%s (+%.0f B)", Size(static_cast<double>(peak)).c_str(),
                      static_cast<double>(peak) - payload);
        double r = static_cast<double>(peak) / (payload + 65536.0);
        std::snprintf(ratio, sizeof(ratio), "%.2f", r);
        allMet = allMet && r <= 1.0;
        QvBench::PrintLine("6", text, product, Size(payload + 65536.0) + " " + bound, ratio, "<= 1.00",
                           r <= 1.0);
    };
    std::snprintf(what, sizeof(what), "Heap peak in VmCreate (bound: largest %s + 64 KiB)",
                  Size(large.largestSection).c_str());
    peakRow(what, createPeak, large.largestSection, "bound");
    peakRow("Heap peak in VmLoadInitrd (bound: file + 64 KiB)", initrdPeak, sizes.initrdBytes, "bound");

    std::snprintf(what, sizeof(what), "ElfParseImage + names, %u sections on one %s name", kNamesSections,
                  Size(sizes.namesBytes).c_str());
    row("7", what, pair("7"), "benign", "<=", 2.0);
    std::printf(
        "Ratios of 1, 2 and 5 are to the limit; of 3 to snprintf; of 4 libelf's time to ours; of 6 the\n"
        "peak to its bound; of 7 the hostile image's time to the benign one's. Product and Baseline are\n"
        "the medians of the rounds, Ratio the median of the rounds' ratios (the goal is judged on it),\n"
        "Spread their lowest and highest. Inputs: ElfBuilder's LargeKernel (boot symbols in the table's\n"
        "last thousandths), a no-op hypervisor device, the Win32 layer's heap and mappings; for 7,\n"
        "generated images of the same size and section count.\n");

    Win32Sim::RegisterDevice(HYPERVISOR_DEVICE_NAME, nullptr);
    for (const std::string &path : g_files)
        unlink(path.c_str());
    if (failures != 0)
    {
        std::fprintf(stderr, "%d of the checks of the inputs or the measurements failed\n", failures);
        return 1;
    }
    std::printf("%s\n", allMet ? "Every goal is met." : "Some goals are not met (NO above).");
    return 0;
}
