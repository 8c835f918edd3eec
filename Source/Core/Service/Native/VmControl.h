/*
 * VM control (VmControl.cpp): section loading, VM creation, the initial RAM disk, and starting,
 * running, stopping and querying the VM; the exports VmCreate, VmLoadInitrd, VmStart, VmRun, VmStop
 * and VmCanReceivePowerMessages are declared in QvServiceNative.h, the device open, which the
 * channel shares, in HypervisorDevice.h.
 *
 * A caller may rely on: every request passes one record that is both the input and the output
 * buffer, and the returned byte count is never read; every function returns 0 or a Win32 code,
 * and on every path releases in reverse order what it took, except the VM handle that VmCreate
 * hands to the host and the view VmPrepareCreate leaves mapped.
 */
#pragma once

#include "KernelImage.h"
#include "Platform.h"
#include "QvHypervisor.h"

#include <stdint.h>

/* The steps of VmCreate, in order; a prepared kernel records the one that failed. */
typedef enum VmCreateStep
{
    VM_STEP_MAP = 1,   /* "Cannot map kernel file: %d" */
    VM_STEP_PARSE,     /* "Cannot parse ELF image: %d" */
    VM_STEP_SYMBOLS,   /* "Cannot lookup required symbols: %d" */
    VM_STEP_BOOTSTRAP, /* "Cannot load bootstrap info: %d" */
    VM_STEP_DEVICE,    /* the first step that needs the device: everything before it passed */
} VmCreateStep;

/* The openings of the lines whose step a tool tells from the line alone: VmCreate's device open,
 * VmLoadInitrd's map and its allocation, each followed by ": %d". */
#define VM_LINE_OPEN_DEVICE "Cannot open hypervisor device"
#define VM_LINE_MAP_INITRD "Cannot map initrd file"
#define VM_LINE_ALLOCATE "Cannot allocate memory"

/* The kernel image while VmCreate (or a tool that asks whether it would boot) holds it. */
typedef struct VmKernelImage
{
    const void *View;  /* the mapped file, or null */
    DWORD Size;        /* its length */
    ElfImage Image;    /* zero-filled, then parsed; read it only once Step is past VM_STEP_PARSE */
    VmCreateStep Step; /* the step that failed, or VM_STEP_DEVICE */
    /* Why: the map's (ELF_REFUSED_MAP), the image's own (Image.Refusal), or the section walk's
     * that VmExamineKernel ran; ELF_REFUSED_NONE while nothing refused it. */
    ElfRefusal Refusal;
} VmKernelImage;

/*
 * VmCreate's steps before the device: maps the kernel file, parses it, and fills the boot symbols
 * and the bootstrap information of Request, each failure with its step's line. Returns 0 or the
 * failing step's code. The view stays mapped on every path (so that a caller may still look at
 * what was parsed); VmReleaseKernel unmaps it.
 */
DWORD VmPrepareCreate(VmKernelImage *Kernel, const char *KernelPath, VmCreateRequest *Request);
void VmReleaseKernel(VmKernelImage *Kernel);
/*
 * Everything VmCreate does to a kernel image short of the device: VmPrepareCreate, then the
 * section walk's own checks (VmCheckSections) and, when the walk refuses, the closing line
 * "Cannot load required sections: %d". The lines are VmCreate's but for the device's own; returns
 * 0 or VmCreate's code, with Kernel->Refusal saying why. VmReleaseKernel unmaps the view.
 */
DWORD VmExamineKernel(VmKernelImage *Kernel, const char *KernelPath, VmCreateRequest *Request);

/* How the section loading treats a section header. */
typedef enum VmSectionKind
{
    VM_SECTION_SKIPPED,   /* SHF_ALLOC clear: never sent */
    VM_SECTION_ZERO_FILL, /* SHT_NOBITS: a 12-byte zero-fill request */
    VM_SECTION_DATA,      /* every other type: a request that carries the section's bytes */
} VmSectionKind;

VmSectionKind VmGetSectionKind(const uint8_t *SectionHeader);
/* What a data section is refused with before anything is allocated or sent: 0, 1168 when its
 * bytes leave the image (ELF_REFUSED_SECTION_OUTSIDE), 8 when no request of its length can be
 * sent (ELF_REFUSED_SECTION_TOO_LARGE). *Data receives its bytes. */
DWORD VmCheckDataSection(const ElfImage *Image, const uint8_t *SectionHeader, const uint8_t **Data);

/* Sends every allocatable section; 0 or the first failure's code after "Cannot load section %s". */
DWORD VmLoadSections(HANDLE Vm, const ElfImage *Image);
/* The same walk without a device: every refusal that VmLoadSections would meet before the
 * driver sees a request, with the same line; *Refusal (which may be null) says why. */
DWORD VmCheckSections(const ElfImage *Image, ElfRefusal *Refusal);
DWORD VmLoadZeroFillSection(HANDLE Vm, const uint8_t *SectionHeader);
DWORD VmLoadDataSection(HANDLE Vm, const ElfImage *Image, const uint8_t *SectionHeader);
DWORD VmSetProcessAffinity(void);

/* The power-off message, byte for byte as the guest expects it. */
void VmBuildPowerMessage(PowerMessage *Message);
