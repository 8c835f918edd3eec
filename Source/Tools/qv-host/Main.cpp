// qv-host: boots a guest through QV-Service-Native.dll, or tells why a kernel image would not boot.
//
//   qv-host run --kernel FILE --initrd FILE [--name NAME] [--timeout SECONDS]
//               [--patience SECONDS] [--raw] [--engine qemu|model] [--memory MiB] [--append TEXT]
//               [--accel auto|kvm|tcg] [--boot-profile emulation|plain]
//   qv-host inspect FILE [--json]
//   qv-host prepare-kernel IN OUT

#include "QvHost.h"

#include <QvHypervisor.h>

#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <string>

#ifndef QV_HOST_VERSION
#define QV_HOST_VERSION "0.0.0.0"
#endif

namespace
{

// Exit code of every usage error, as command-line tools have it.
constexpr int kUsageError = 2;

// A number of seconds, 0 or more; said plainly rather than as the range of a double.
const CLI::Validator kSeconds(
    [](std::string &text) -> std::string {
        char *end = nullptr;
        double value = std::strtod(text.c_str(), &end);
        if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(value) || value < 0)
            return "must be a number of seconds, 0 or more";
        return {};
    },
    "SECONDS");

// A VM name the driver keeps whole: its record holds VM_NAME_SIZE bytes with the NUL, and a longer
// name would reach it cut.
const CLI::Validator kVmName(
    [](std::string &text) -> std::string {
        constexpr size_t kLongest = VM_NAME_SIZE - 1;
        if (text.size() <= kLongest)
            return {};
        return "the driver keeps at most " + std::to_string(kLongest) +
               " bytes of a name, and this one has " + std::to_string(text.size());
    },
    "NAME");

// The first word that is not an option must name a command; CLI11 would call it a missing one.
bool KnownCommand(CLI::App &app, int argc, char **argv)
{
    for (int i = 1; i < argc; i++)
    {
        std::string word = argv[i];
        if (word.empty() || word[0] == '-')
            continue;
        for (const CLI::App *command : app.get_subcommands({}))
            if (command->check_name(word))
                return true;
        std::fprintf(stderr, "qv-host: unknown command '%s'\nRun with --help for more information.\n",
                     argv[i]);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    CLI::App app{"Host of QV-Service-Native.dll: boots a Linux guest under the Velvane QV hypervisor driver, "
                 "or inspects a kernel image",
                 "qv-host"};
    app.set_version_flag("--version", "qv-host " QV_HOST_VERSION);
    app.require_subcommand(1);

    QvHost::RunOptions run;
    CLI::App *runCommand = app.add_subcommand(
        "run", "Create, start and run a VM; Ctrl-C or the timeout powers the guest off (exit 0)");
    runCommand->add_option("--kernel", run.kernel, "ELF32 i386 kernel image")->required();
    runCommand->add_option("--initrd", run.initrd, "Initial RAM disk")->required();
    runCommand->add_option("--name", run.name, "VM name, at most 31 bytes (what the driver keeps)")
        ->check(kVmName)
        ->capture_default_str();
    runCommand->add_option("--timeout", run.timeout, "Power the guest off after this many seconds")
        ->check(kSeconds);
    runCommand
        ->add_option("--patience", run.patience,
                     "Seconds the guest has to answer the power query, and again to be off after VmStop; "
                     "then its VM is closed (exit 1)")
        ->check(kSeconds)
        ->capture_default_str();
    runCommand->add_flag("--raw", run.raw,
                         "Print the guest's bytes as they are (otherwise a terminal shows its control bytes "
                         "as \\xNN)");
    runCommand
        ->add_option(
            "--engine", run.engine,
            "Linux reference driver: qemu boots the guest in qemu-system-i386, model runs its canned "
            "guest (default: qemu when installed)")
        ->check(CLI::IsMember({"qemu", "model"}));
    runCommand->add_option("--memory", run.memoryMiB, "Guest memory in MiB (qemu engine)")
        ->check(CLI::Range(32u, 3072u))
        ->capture_default_str();
    // Given or not: only a command line the user did not name gets the boot profile.
    std::string append = QvQemu::kDefaultCommandLine;
    CLI::Option *appendOption =
        runCommand
            ->add_option(
                "--append", append,
                "Guest kernel command line (qemu engine), kept as it is; without it, the default, to "
                "which --boot-profile emulation adds its options on TCG")
            ->capture_default_str();
    runCommand
        ->add_option("--accel", run.accel,
                     "What the guest runs on (qemu engine): kvm, or exit 1 where the host's KVM cannot run "
                     "32-bit paged guests; tcg; auto: kvm where it can, else tcg")
        ->check(CLI::IsMember({"auto", "kvm", "tcg"}))
        ->capture_default_str();
    runCommand
        ->add_option("--boot-profile", run.bootProfile,
                     "What the default kernel command line gets on TCG (qemu engine): emulation "
                     "adds " QV_GUEST_TCG_BOOT_OPTIONS
                     " for a faster boot under emulation (no ISA PnP probe, no "
                     "self-tests of the kernel's crypto, no SMP patching); plain, the kernel's own defaults")
        ->check(CLI::IsMember({"emulation", "plain"}))
        ->capture_default_str();

    std::string image;
    bool json = false;
    CLI::App *inspectCommand = app.add_subcommand(
        "inspect",
        "Check a kernel image with the library's own code, without a driver (exit 0: it would boot)");
    inspectCommand->add_option("FILE", image, "ELF32 i386 kernel image")->required();
    inspectCommand->add_flag("--json", json, "One JSON document for scripts");

    std::string stockKernel, preparedKernel;
    CLI::App *prepareCommand = app.add_subcommand(
        "prepare-kernel", "Add qv_EntryPoint and qv_InitialHardwareState to a stock i386 vmlinux, moving no "
                          "loadable byte");
    prepareCommand->add_option("IN", stockKernel, "Stock i386 vmlinux")->required();
    prepareCommand->add_option("OUT", preparedKernel, "Where the prepared kernel goes; may be IN")
        ->required();

    if (!KnownCommand(app, argc, argv))
        return kUsageError;
    try
    {
        app.parse(argc, argv);
    }
    catch (const CLI::ParseError &error)
    {
        // Help and version print and succeed; every other parse error is a usage error.
        return app.exit(error) == 0 ? 0 : kUsageError;
    }
    if (prepareCommand->parsed())
        return QvHost::PrepareKernel(stockKernel, preparedKernel);
    if (runCommand->parsed())
    {
        if (appendOption->count() != 0)
            run.append = append;
        return QvHost::Run(run);
    }
    return QvHost::Inspect(image, json);
}
