// Mutated real kernel images (scripts/hostile-images.py) through the kernel image fuzz target's
// entry code: every mutation is refused with one of the codes the image handling has (11, 13,
// 122, 1168) or accepted, and nothing reads outside the image, which the linux-asan preset turns
// into a report naming the mutation. The committed corpus is derived from the sample kernel of
// the real i386 toolchain; QV_HOSTILE_IMAGES names a folder made from any other kernel.
#include "FuzzTargets.h"
#include "LogCapture.h"
#include "SectionNamesImage.h"

#include <Platform.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

using namespace QvTest;

extern "C" void __asan_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace
{

std::string g_current; // the mutation under way, for a sanitizer report

void NameCurrentMutation()
{
    std::fprintf(stderr, "hostile image: the report above is for mutation: %s\n", g_current.c_str());
}

std::vector<uint8_t> Bytes(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> FromHex(const std::string &hex)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

bool Allowed(uint32_t code)
{
    return code == 0 || code == ERROR_BAD_FORMAT || code == ERROR_INVALID_DATA ||
           code == ERROR_INSUFFICIENT_BUFFER || code == ERROR_NOT_FOUND;
}

// Runs every mutation of the folder and prints, per kind of mutation, how many ended at which step
// with which code.
void RunCorpus(const std::string &dir)
{
    std::vector<uint8_t> image = Bytes(dir + "/base.elf");
    ASSERT_FALSE(image.empty()) << "no " << dir << "/base.elf";
    std::ifstream list(dir + "/mutations.txt");
    ASSERT_TRUE(list.good()) << "no " << dir << "/mutations.txt";
    if (__asan_set_death_callback != nullptr)
        __asan_set_death_callback(NameCurrentMutation);

    QvFuzz::KernelImageOutcome base = QvFuzz::RunKernelImage(image.data(), image.size());
    ASSERT_EQ(base.Violation, "");
    ASSERT_STREQ(base.Step, "") << "the unmutated image fails with " << base.Code;

    std::map<std::string, std::map<std::string, unsigned>> table; // kind -> "step code" -> count
    unsigned runs = 0, bad = 0;
    std::string line;
    while (std::getline(list, line))
    {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        std::string op, label;
        size_t at = 0, length = image.size();
        std::vector<uint8_t> patch, saved;
        fields >> op >> at;
        if (op == "P")
        {
            std::string hex;
            fields >> hex >> label;
            patch = FromHex(hex);
            ASSERT_LE(at + patch.size(), image.size()) << line;
        }
        else
        {
            ASSERT_EQ(op, "T") << line;
            fields >> label;
            ASSERT_LE(at, image.size()) << line;
            length = at;
        }
        saved.assign(image.begin() + static_cast<long>(op == "P" ? at : 0),
                     image.begin() + static_cast<long>(op == "P" ? at + patch.size() : 0));
        std::copy(patch.begin(), patch.end(), image.begin() + static_cast<long>(at));

        g_current = line;
        QvFuzz::KernelImageOutcome outcome = QvFuzz::RunKernelImage(image.data(), length);
        runs++;
        if (!outcome.Violation.empty() || !Allowed(outcome.Code))
        {
            bad++;
            ADD_FAILURE() << line << ": " << outcome.Step << " " << outcome.Code << " " << outcome.Violation;
        }
        table[label]
             [std::string(*outcome.Step ? outcome.Step : "accepted") + " " + std::to_string(outcome.Code)]++;
        std::copy(saved.begin(), saved.end(), image.begin() + static_cast<long>(at));
    }
    g_current.clear();

    std::printf("\nHostile images of %s: %u mutations, %u misbehaved\n", dir.c_str(), runs, bad);
    for (const auto &kind : table)
    {
        std::string outcomes;
        for (const auto &o : kind.second)
            outcomes += "  " + o.first + ": " + std::to_string(o.second);
        std::printf("  %-26s%s\n", kind.first.c_str(), outcomes.c_str());
    }
    std::fflush(stdout);
    EXPECT_GT(runs, 0u);
    EXPECT_EQ(bad, 0u);
}

} // namespace

class HostileImages : public LayerTest
{
};

TEST_F(HostileImages, SampleKernelMutationsAreRefusedOrAccepted)
{
    RunCorpus(std::string(QV_FUZZ_DIR) + "/hostile/realtool-kernel");
    ExpectNothingLive();
}

TEST_F(HostileImages, KernelFolderFromEnvironment)
{
    const char *dir = std::getenv("QV_HOSTILE_IMAGES");
    if (dir == nullptr || *dir == 0)
        GTEST_SKIP()
            << "QV_HOSTILE_IMAGES is not set: make a folder with scripts/hostile-images.py KERNEL DIR "
               "and run with QV_HOSTILE_IMAGES=DIR";
    RunCorpus(dir);
    ExpectNothingLive();
}

// Generated members of the corpus: 65 535 sections and a 1 MiB names table (SectionNamesImage.h).
// The hostile shape names every section at offset 0 of a table whose only NUL is its last byte;
// it is accepted exactly as the benign shape of the same size and section count is, and the
// table without any NUL is refused. Each check of a name is constant in the table's size, which
// the benchmarks measure (scripts/bench.sh); this test holds the outcomes.
TEST_F(HostileImages, ManySectionsNamingOneLongString)
{
    struct Case
    {
        QvFuzz::NamesShape shape;
        const char *step;
        uint32_t code;
    } cases[] = {
        {QvFuzz::NamesShape::Hostile, "symbols", ERROR_NOT_FOUND},
        {QvFuzz::NamesShape::Benign, "symbols", ERROR_NOT_FOUND},
        {QvFuzz::NamesShape::Unending, "parse", ERROR_INVALID_DATA},
    };
    for (const Case &c : cases)
    {
        std::vector<uint8_t> image = QvFuzz::SectionNamesImage(65535, 1u << 20, c.shape);
        QvFuzz::KernelImageOutcome outcome = QvFuzz::RunKernelImage(image.data(), image.size());
        EXPECT_EQ(outcome.Violation, "") << static_cast<int>(c.shape);
        EXPECT_STREQ(outcome.Step, c.step) << static_cast<int>(c.shape);
        EXPECT_EQ(outcome.Code, c.code) << static_cast<int>(c.shape);
    }
    ExpectNothingLive();
}
