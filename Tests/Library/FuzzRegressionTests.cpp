// Replays the fuzz targets' committed seeds and regression cases through the targets' own entry
// code, built here without libFuzzer: every input that ever failed stays fixed, and the seeds
// reach the outcomes they were made for.
#include "CaseRows.h"
#include "FuzzTargets.h"
#include "LogCapture.h"

#include <Platform.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>

using namespace QvTest;
using QvTest::operator<<; // the tables' rows print as their names
namespace fs = std::filesystem;

namespace
{

std::vector<uint8_t> ReadFile(const fs::path &path)
{
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::vector<fs::path> FilesUnder(const fs::path &dir)
{
    std::vector<fs::path> files;
    if (fs::is_directory(dir))
        for (const auto &entry : fs::directory_iterator(dir))
            if (entry.is_regular_file())
                files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

const fs::path kFuzzDir = QV_FUZZ_DIR;

} // namespace

class FuzzReplay : public LayerTest, public ::testing::WithParamInterface<std::string>
{
};

// Every seed and every regression case of the target passes its entry code's checks.
TEST_P(FuzzReplay, EveryCommittedInputPasses)
{
    QvFuzz::Entry entry = QvFuzz::FindTarget(GetParam());
    ASSERT_NE(entry, nullptr);
    std::vector<fs::path> inputs = FilesUnder(kFuzzDir / "corpus" / GetParam());
    ASSERT_FALSE(inputs.empty()) << "no seeds for " << GetParam();
    for (const fs::path &regression : FilesUnder(kFuzzDir / "regressions" / GetParam()))
        inputs.push_back(regression);
    for (const fs::path &input : inputs)
    {
        std::vector<uint8_t> bytes = ReadFile(input);
        EXPECT_EQ(entry(bytes.data(), bytes.size()), "") << input;
    }
    ExpectNothingLive();
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay,
                         ::testing::Values(QvFuzz::kTargetNames[0], QvFuzz::kTargetNames[1],
                                           QvFuzz::kTargetNames[2], QvFuzz::kTargetNames[3],
                                           QvFuzz::kTargetNames[4]),
                         [](const ::testing::TestParamInfo<std::string> &info) { return info.param; });

// The kernel image seeds reach the step they were built for, with that step's code.
struct KernelSeedCase
{
    const char *name; // the seed file
    const char *step;
    uint32_t code;
};

class KernelImageSeeds : public LayerTest, public ::testing::WithParamInterface<KernelSeedCase>
{
};

TEST_P(KernelImageSeeds, ReachTheirStep)
{
    std::vector<uint8_t> bytes = ReadFile(kFuzzDir / "corpus" / "kernel_image" / GetParam().name);
    ASSERT_FALSE(bytes.empty()) << GetParam().name;
    QvFuzz::KernelImageOutcome outcome = QvFuzz::RunKernelImage(bytes.data(), bytes.size());
    EXPECT_EQ(outcome.Violation, "");
    EXPECT_STREQ(outcome.Step, GetParam().step);
    EXPECT_EQ(outcome.Code, GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(
    Seeds, KernelImageSeeds,
    ::testing::Values(KernelSeedCase{"bootable", "", 0}, KernelSeedCase{"realtool-kernel", "", 0},
                      KernelSeedCase{"bootstrap-in-bss", "", 0},
                      KernelSeedCase{"shentsize-48", "bootstrap", ERROR_INVALID_DATA},
                      KernelSeedCase{"no-symtab", "symbols", ERROR_NOT_FOUND},
                      KernelSeedCase{"no-strtab", "symbols", ERROR_NOT_FOUND},
                      KernelSeedCase{"header-only", "symbols", ERROR_NOT_FOUND},
                      KernelSeedCase{"bootstrap-bad-index", "bootstrap", ERROR_INVALID_DATA},
                      KernelSeedCase{"bootstrap-negative", "bootstrap", ERROR_INVALID_DATA},
                      KernelSeedCase{"bootstrap-too-large", "bootstrap", ERROR_INVALID_DATA},
                      KernelSeedCase{"many-sections-one-name", "symbols", ERROR_NOT_FOUND}),
    [](const ::testing::TestParamInfo<KernelSeedCase> &param) {
        std::string name = param.param.name;
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });
