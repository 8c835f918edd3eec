// VM control: the hypervisor device, section loading, VM creation, the initial RAM disk, and
// starting, running, stopping and querying the VM. Every request passes one record that is both
// the input and the output buffer; the returned byte count is never read.

#include "VmControl.h"

#include "HypervisorDevice.h"
#include "KernelImage.h"
#include "Log.h"
#include "QvServiceNative.h"

#include <string.h>

#include <type_traits>

// Creates a VM through the hypervisor device and then loads, starts, runs, stops and queries it
// over the one handle that VmCreate returns. Creation maps and parses the kernel file and fills
// one request record before the device is opened, so a bad image is refused without the driver.
// The create request then goes out, and the section walk follows on the same handle. The same walk
// also runs without a device, so a dry check and a real load stop at the same section for the same
// reason. Nothing is kept in globals: state lives in the VmKernelImage, the request records and
// the handle.
static_assert(std::is_same<decltype(&VmCreate), QV_VM_CREATE_FUNC *>::value,
              "VmCreate and its typedef disagree");
// A definition that drifts from its typedef would still compile on its own, while a caller going
// through the typedef would pass the wrong arguments. These checks stop the build instead.
static_assert(std::is_same<decltype(&VmLoadInitrd), QV_VM_LOAD_INITRD_FUNC *>::value, "VmLoadInitrd");
static_assert(std::is_same<decltype(&VmStart), QV_VM_START_FUNC *>::value, "VmStart");
static_assert(std::is_same<decltype(&VmRun), QV_VM_RUN_FUNC *>::value, "VmRun");
static_assert(std::is_same<decltype(&VmStop), QV_VM_STOP_FUNC *>::value, "VmStop");
static_assert(
    std::is_same<decltype(&VmCanReceivePowerMessages), QV_VM_CAN_RECEIVE_POWER_MESSAGES_FUNC *>::value,
    "VmCanReceivePowerMessages");

// Failure is INVALID_HANDLE_VALUE, not null, with the reason in GetLastError. VmControl passes no
// OVERLAPPED, so a handle meant for it must be opened without FILE_FLAG_OVERLAPPED.
HANDLE VmOpenHypervisor(DWORD FlagsAndAttributes)
{
    return CreateFileA(HYPERVISOR_DEVICE_PATH, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FlagsAndAttributes, nullptr);
}

// One buffered request on a synchronous handle: 0 or the request's error code.
static DWORD VmControl(HANDLE Vm, DWORD Code, void *Record, DWORD Size)
{
    // DeviceIoControl requires this pointer when no OVERLAPPED is given, even though the count is
    // not used.
    DWORD Returned = 0;
    if (!DeviceIoControl(Vm, Code, Record, Size, Record, Size, &Returned, nullptr))
        return GetLastError();
    return 0;
}

// ---- Section loading --------------------------------------------------------------------------

VmSectionKind VmGetSectionKind(const uint8_t *SectionHeader)
{
    if (!(ElfSectionField(SectionHeader, ELF_SH_FLAGS) & SHF_ALLOC))
        return VM_SECTION_SKIPPED; // no other flag and no name matters
    // Only SHT_NOBITS has no bytes in the file. Every other allocatable type is sent with its
    // contents, whatever the type means.
    return ElfSectionField(SectionHeader, ELF_SH_TYPE) == SHT_NOBITS ? VM_SECTION_ZERO_FILL : VM_SECTION_DATA;
}

// The request is the bare record: the size tells how much guest memory to clear, and no bytes
// follow it.
DWORD VmLoadZeroFillSection(HANDLE Vm, const uint8_t *SectionHeader)
{
    VmSectionRequest Request;
    memset(&Request, 0, sizeof(Request));
    Request.ZeroFill = 1;
    Request.GuestAddress = ElfSectionField(SectionHeader, ELF_SH_ADDR);
    Request.Size = ElfSectionField(SectionHeader, ELF_SH_SIZE);
    return VmControl(Vm, IOCTL_VM_LOAD_SECTION, &Request, sizeof(Request));
}

DWORD VmCheckDataSection(const ElfImage *Image, const uint8_t *SectionHeader, const uint8_t **Data)
{
    *Data = ElfGetSectionData(Image, SectionHeader);
    // Null means that the section's bytes are not all inside the mapped file, so nothing may be
    // read through the pointer.
    if (*Data == nullptr)
        return ERROR_NOT_FOUND;
    // The sum is taken in 64 bits because it could wrap in 32. With the 12-byte record, a section
    // of 0xFFFFFFF3 bytes gives exactly MAXDWORD and passes; one byte more is refused instead of
    // wrapping to 0.
    if (sizeof(VmSectionRequest) + static_cast<uint64_t>(ElfSectionField(SectionHeader, ELF_SH_SIZE)) >
        MAXDWORD)
        return ERROR_NOT_ENOUGH_MEMORY; // no request of that length can be sent
    return 0;
}

// The refusal kind of a code VmCheckDataSection returned.
static ElfRefusalKind VmDataSectionRefusal(DWORD Error)
{
    // Relies on VmCheckDataSection having just two failure codes. A third one added there would be
    // reported as too large until it gets its own case here.
    return Error == ERROR_NOT_FOUND ? ELF_REFUSED_SECTION_OUTSIDE : ELF_REFUSED_SECTION_TOO_LARGE;
}

// Record and section bytes have to reach the driver in one contiguous buffer, so both are copied
// into a temporary heap block that is freed whether or not the request succeeds.
DWORD VmLoadDataSection(HANDLE Vm, const ElfImage *Image, const uint8_t *SectionHeader)
{
    const uint8_t *Data;
    DWORD Error = VmCheckDataSection(Image, SectionHeader, &Data);
    if (Error != 0)
        return Error;
    uint32_t Size = ElfSectionField(SectionHeader, ELF_SH_SIZE);
    DWORD Total = static_cast<DWORD>(sizeof(VmSectionRequest) + Size); // fits: checked above
    uint8_t *Block = static_cast<uint8_t *>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, Total));
    if (Block == nullptr)
        return ERROR_NOT_ENOUGH_MEMORY;

    // The record is built in a local and copied in, so the byte block is not accessed through a
    // struct pointer. The memset also clears any padding before it is sent.
    VmSectionRequest Head;
    memset(&Head, 0, sizeof(Head));
    Head.ZeroFill = 0;
    Head.GuestAddress = ElfSectionField(SectionHeader, ELF_SH_ADDR);
    Head.Size = Size;
    memcpy(Block, &Head, sizeof(Head));
    memcpy(Block + sizeof(Head), Data, Size);

    // The result is held in Error before HeapFree runs, so the cleanup cannot disturb the code
    // that is returned.
    Error = VmControl(Vm, IOCTL_VM_LOAD_SECTION, Block, Total);
    HeapFree(GetProcessHeap(), 0, Block);
    return Error;
}

// The one walk over the section table, in table order and at the fixed 40-byte stride: with Send,
// every allocatable section goes to the VM; without, each data section meets only the checks that
// precede its request, so that a tool learns whether the walk would stop before the driver, and
// which section it stops at and why (*Refusal, unless null).
static DWORD VmWalkSections(const ElfImage *Image, HANDLE Vm, bool Send, ElfRefusal *Refusal)
{
    for (uint32_t i = 0; i < Image->SectionCount; i++)
    {
        // The header points into the mapped image, so the view must stay mapped for the whole
        // walk.
        const uint8_t *Header = ElfSectionHeader(Image, i);
        VmSectionKind Kind = VmGetSectionKind(Header);
        if (Kind == VM_SECTION_SKIPPED)
            continue;
        DWORD Error = 0;
        // Zero-fill sections have no check of their own before the request, so the dry walk below
        // looks at data sections only.
        if (Send)
            Error = Kind == VM_SECTION_ZERO_FILL ? VmLoadZeroFillSection(Vm, Header)
                                                 : VmLoadDataSection(Vm, Image, Header);
        else if (Kind == VM_SECTION_DATA)
        {
            const uint8_t *Data;
            Error = VmCheckDataSection(Image, Header, &Data);
            if (Error != 0 && Refusal != nullptr)
            {
                // Cleared first so that fields this refusal does not set hold no leftovers from an
                // earlier one.
                memset(Refusal, 0, sizeof(*Refusal));
                Refusal->Kind = VmDataSectionRefusal(Error);
                // The index in the section table, counting skipped sections too, so it matches the
                // numbering of the ELF file.
                Refusal->Section = i;
                Refusal->Offset = ElfSectionField(Header, ELF_SH_OFFSET);
                Refusal->Size = ElfSectionField(Header, ELF_SH_SIZE);
            }
        }
        if (Error != 0)
        {
            LogPrintf("Cannot load section %s: %d",
                      ElfGetSectionName(Image, ElfSectionField(Header, ELF_SH_NAME)),
                      static_cast<int>(Error));
            // The first failure ends the walk. Sections sent before it are not taken back here;
            // VmCreate closes the VM handle in that case.
            return Error;
        }
    }
    return 0;
}

DWORD VmLoadSections(HANDLE Vm, const ElfImage *Image)
{
    return VmWalkSections(Image, Vm, true, nullptr);
}

DWORD VmCheckSections(const ElfImage *Image, ElfRefusal *Refusal)
{
    // The handle is a placeholder: with Send false the walk makes no request.
    return VmWalkSections(Image, INVALID_HANDLE_VALUE, false, Refusal);
}

// ---- VM creation ------------------------------------------------------------------------------

// A step of the image refused it: the kernel record keeps the image's reason beside the step.
static DWORD VmRefuseKernel(VmKernelImage *Kernel, const char *Line, DWORD Error)
{
    Kernel->Refusal = Kernel->Image.Refusal;
    return LogFailure(Line, Error);
}

DWORD VmPrepareCreate(VmKernelImage *Kernel, const char *KernelPath, VmCreateRequest *Request)
{
    // Clears View and Refusal, so VmReleaseKernel works after a failed map and ELF_REFUSED_NONE
    // stands until something refuses.
    memset(Kernel, 0, sizeof(*Kernel));
    // Each step is recorded before it is tried, so an early return leaves Step naming the one that
    // failed.
    Kernel->Step = VM_STEP_MAP;
    Kernel->View = MapFileReadOnly(KernelPath, &Kernel->Size);
    if (Kernel->View == nullptr)
    {
        // There is no parsed image yet to take a reason from, so this kind is set directly and not
        // through VmRefuseKernel.
        Kernel->Refusal.Kind = ELF_REFUSED_MAP;
        return LogFailure("Cannot map kernel file", GetLastError());
    }
    Kernel->Step = VM_STEP_PARSE;
    DWORD Error = ElfParseImage(&Kernel->Image, Kernel->View, Kernel->Size);
    if (Error != 0)
        return VmRefuseKernel(Kernel, "Cannot parse ELF image", Error);
    Kernel->Step = VM_STEP_SYMBOLS;
    // Symbols and bootstrap data go straight into the request that VmCreate later sends. After a
    // failure the request may be partly filled and must not be sent.
    Error = LookupRequiredSymbols(&Kernel->Image, &Request->Symbols);
    if (Error != 0)
        return VmRefuseKernel(Kernel, "Cannot lookup required symbols", Error);
    Kernel->Step = VM_STEP_BOOTSTRAP;
    Error = LoadBootstrapInfo(&Kernel->Image, &Request->Bootstrap);
    if (Error != 0)
        return VmRefuseKernel(Kernel, "Cannot load bootstrap info", Error);
    Kernel->Step = VM_STEP_DEVICE;
    return 0;
}

DWORD VmExamineKernel(VmKernelImage *Kernel, const char *KernelPath, VmCreateRequest *Request)
{
    DWORD Error = VmPrepareCreate(Kernel, KernelPath, Request);
    if (Error != 0)
        return Error;
    // Step stays VM_STEP_DEVICE when this walk refuses, so a caller has to look at the return code
    // or Refusal, not at Step alone.
    Error = VmCheckSections(&Kernel->Image, &Kernel->Refusal);
    if (Error != 0)
        LogFailure("Cannot load required sections", Error);
    return Error;
}

// Setting View to null makes a second call do nothing. Image points into the view, so it must not
// be read afterwards.
void VmReleaseKernel(VmKernelImage *Kernel)
{
    if (Kernel->View != nullptr)
        UnmapViewOfFile(Kernel->View);
    Kernel->View = nullptr;
}

extern "C" HANDLE WINAPI VmCreate(const char *Name, const char *KernelPath, DWORD *VmId)
{
    if (Name == nullptr || KernelPath == nullptr || VmId == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }

    VmCreateRequest Request;
    memset(&Request, 0, sizeof(Request));
    // Copies at most one byte less than the field, so the cleared last byte remains as the NUL. A
    // longer name is cut without an error.
    for (size_t i = 0; i < sizeof(Request.Name) - 1 && Name[i] != 0; i++)
        Request.Name[i] = Name[i];

    VmKernelImage Kernel;
    // Declared with its initializer ahead of the first goto, because C++ does not allow a jump
    // past an initialization into its scope.
    HANDLE Vm = INVALID_HANDLE_VALUE;
    DWORD Error = VmPrepareCreate(&Kernel, KernelPath, &Request);
    if (Error != 0)
        goto Unmap;
    Vm = VmOpenHypervisor(FILE_ATTRIBUTE_NORMAL);
    if (Vm == INVALID_HANDLE_VALUE)
    {
        Error = LogFailure(VM_LINE_OPEN_DEVICE, GetLastError());
        goto Unmap;
    }
    LogPrintf("Creating VM monitor");
    // The record is also the output buffer: the driver's answer overwrites it, and VmId is read
    // from it once the sections are loaded.
    Error = VmControl(Vm, IOCTL_VM_CREATE, &Request, sizeof(Request));
    if (Error != 0)
    {
        LogFailure("Cannot create VM monitor", Error);
        goto Close;
    }
    Error = VmLoadSections(Vm, &Kernel.Image);
    if (Error != 0)
    {
        LogFailure("Cannot load required sections", Error);
        goto Close;
    }

    *VmId = Request.VmId;
    // The sections have already been sent, so the mapping is no longer needed; only the device
    // handle outlives the call.
    VmReleaseKernel(&Kernel);
    SetLastError(0);
    return Vm;

// Falls through into Unmap, so resources go in the reverse order of taking. Failures before the
// device was opened enter at Unmap, where Vm is still INVALID_HANDLE_VALUE.
Close:
    CloseHandle(Vm);
Unmap:
    VmReleaseKernel(&Kernel);
    // Set after the cleanup calls, which could change the thread's last error. The host receives
    // only null and has to read the reason from there.
    SetLastError(Error);
    return nullptr;
}

// ---- Initial RAM disk -------------------------------------------------------------------------

extern "C" DWORD WINAPI VmLoadInitrd(HANDLE Vm, const char *InitrdPath)
{
    DWORD Size = 0;
    const void *View = MapFileReadOnly(InitrdPath, &Size);
    if (View == nullptr)
        return LogFailure(VM_LINE_MAP_INITRD, GetLastError());

    // Added in 64 bits, so a file close to 4 GiB cannot wrap the total into a small allocation
    // that the copy below would overrun.
    uint64_t Total = sizeof(VmInitrdRequest) + static_cast<uint64_t>(Size);
    uint8_t *Block = Total > MAXDWORD ? nullptr
                                      : static_cast<uint8_t *>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY,
                                                                         static_cast<SIZE_T>(Total)));
    // Reached both when the total exceeds a DWORD and when the heap refuses; both are reported as
    // out of memory.
    if (Block == nullptr)
    {
        LogFailure(VM_LINE_ALLOCATE, ERROR_NOT_ENOUGH_MEMORY);
        UnmapViewOfFile(View);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    VmInitrdRequest Head;
    Head.Size = Size;
    memcpy(Block, &Head, sizeof(Head));
    memcpy(Block + sizeof(Head), View, Size);

    // The file bytes follow the record in one block, and the narrowing cast loses nothing because
    // larger totals were refused above.
    DWORD Error = VmControl(Vm, IOCTL_VM_LOAD_INITRD, Block, static_cast<DWORD>(Total));
    if (Error != 0)
        LogFailure("Cannot load initrd", Error);
    HeapFree(GetProcessHeap(), 0, Block);
    UnmapViewOfFile(View);
    return Error;
}

// ---- Start, run, stop, power query ------------------------------------------------------------

DWORD VmSetProcessAffinity(void)
{
    DWORD_PTR ProcessMask = 0, SystemMask = 0;
    // A failed query leaves both masks 0, which changes nothing below.
    GetProcessAffinityMask(GetCurrentProcess(), &ProcessMask, &SystemMask);
    // Processor 0 is left to the hypervisor: the process may run on every other processor of the
    // system, whatever it was allowed before.
    DWORD_PTR Mask = SystemMask & ~static_cast<DWORD_PTR>(1);
    // With four processors 0xF becomes 0xE. With one, 0x1 becomes 0, which is no valid mask, so
    // the affinity is left alone and the call still succeeds.
    if (Mask != 0 && !SetProcessAffinityMask(GetCurrentProcess(), Mask))
        return GetLastError();
    return 0;
}

extern "C" DWORD WINAPI VmStart(HANDLE Vm)
{
    // Done before the request, so if the affinity cannot be set the VM is not started.
    DWORD Error = VmSetProcessAffinity();
    if (Error != 0)
        return LogFailure("Cannot set process affinity", Error);
    return VmControl(Vm, IOCTL_VM_START, nullptr, 0);
}

extern "C" DWORD WINAPI VmRun(HANDLE Vm)
{
    return VmControl(Vm, IOCTL_VM_RUN, nullptr, 0);
}

void VmBuildPowerMessage(PowerMessage *Message)
{
    memset(Message, 0, sizeof(*Message));
    Message->Header.SourceTag = TAG_HOST;
    Message->Header.TargetTag = TAG_POWR;
    Message->Header.PayloadLength = sizeof(Message->Payload);
    Message->Payload = POWER_MESSAGE_POWER_OFF;
}

// The power-off travels as a message written to the device handle, not as a control request.
// Success means that the write was accepted, not that the guest has shut down.
extern "C" DWORD WINAPI VmStop(HANDLE Vm)
{
    PowerMessage Message;
    VmBuildPowerMessage(&Message);
    DWORD Written = 0;
    if (!WriteFile(Vm, &Message, sizeof(Message), &Written, nullptr))
        return GetLastError();
    return 0;
}

extern "C" DWORD WINAPI VmCanReceivePowerMessages(HANDLE Vm, DWORD *Answer)
{
    if (Answer == nullptr)
        return ERROR_INVALID_PARAMETER;
    VmPowerQuery Query;
    memset(&Query, 0, sizeof(Query));
    // The answer is copied out only on success, so a failed query leaves the caller's variable
    // untouched.
    DWORD Error = VmControl(Vm, IOCTL_VM_CAN_RECEIVE_POWER_MESSAGES, &Query, sizeof(Query));
    if (Error != 0)
        return Error;
    *Answer = Query.Answer;
    return 0;
}
