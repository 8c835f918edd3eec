/*
 * The reference model of the Velvane QV hypervisor driver: what the driver does with each request,
 * write and read of QV-Service-Native.dll, without virtualisation. It checks every request the way
 * the real driver must and refuses a bad one with a Win32 code and a line of its own ("driver:
 * ..."), keeps the VMs and the channels attached to them, answers the power query, ends each run
 * request after a time slice, and delivers guest log messages while a VM runs. No guest code runs:
 * the guest's lines report what the driver was given, and say that they come from the model.
 *
 * Written so that a kernel driver can run it as well as the Linux device shell: plain C-style C++
 * with no exceptions, RTTI, static constructors, C++ runtime or standard containers, and no
 * allocation. The caller hands it one QvModel (fixed tables of VMs, files and channels) and a
 * QvModelHost with its clock and its completions, and serialises every call on one model (the
 * model takes no lock). Files are the model's own small numbers, handed out by ModelOpen.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <QvHypervisor.h>

/* The tables, sized by what they cost: a VM about 900 bytes, a channel its queue (32 KiB), a file
 * about 40 bytes. A VM's slot and its channels are freed when its VM handle closes; a channel's file
 * lives on until its handle closes, which a host of the library never does (no export closes an
 * I/O handle): so there are files for thousands of attaches in one process. */
#define QV_MODEL_MAX_VMS 64u
#define QV_MODEL_MAX_FILES 4096u
#define QV_MODEL_MAX_CHANNELS (2u * QV_MODEL_MAX_VMS)
#define QV_MODEL_MAX_SECTIONS 64u
/* Bytes of guest messages a channel holds while nobody reads it; later messages are dropped. */
#define QV_MODEL_QUEUE_SIZE (2u * GUEST_MESSAGE_READ_SIZE)
/* A run request ends after at most this long, so that a request queued behind it gets through. */
#define QV_MODEL_SLICE_MS 50u
/* The guest reports that it is alive this often while it runs. */
#define QV_MODEL_REPORT_MS 500u
/* The guest memory the model sets aside for the initial RAM disk. */
#define QV_MODEL_MAX_INITRD (16u * 1024u * 1024u)
/* A driver line, and an engine's reason within one; longer text is cut. */
#define QV_MODEL_LINE_SIZE 320u

/* The Win32 codes the model answers with; they are the driver's, so they live here. */
#define QV_MODEL_ERROR_INVALID_FUNCTION 1u   /* a request the handle does not take */
#define QV_MODEL_ERROR_NOT_ENOUGH_MEMORY 8u  /* the engine's guest memory cannot hold the kernel */
#define QV_MODEL_ERROR_INVALID_DATA 13u      /* a field of a record is wrong */
#define QV_MODEL_ERROR_NOT_READY 21u         /* not yet running, or nothing to hand a message to */
#define QV_MODEL_ERROR_BAD_COMMAND 22u       /* a request out of order for the VM's state */
#define QV_MODEL_ERROR_BAD_LENGTH 24u        /* a record of the wrong size */
#define QV_MODEL_ERROR_GEN_FAILURE 31u       /* the engine's guest ended by a fault */
#define QV_MODEL_ERROR_BROKEN_PIPE 109u      /* a read on a channel whose VM handle was closed */
#define QV_MODEL_ERROR_INVALID_PARAMETER 87u /* a channel asks for what the model has not */
#define QV_MODEL_ERROR_BUSY 170u             /* a second run or read while one is pending */
#define QV_MODEL_ERROR_FILE_TOO_LARGE 223u   /* an initrd larger than the memory set aside */
#define QV_MODEL_ERROR_IO_PENDING 997u       /* kept: completed later through the host */
#define QV_MODEL_ERROR_NOT_FOUND 1168u       /* no VM with that identifier */
#define QV_MODEL_ERROR_NO_RESOURCES 1450u    /* a fixed table is full */

#define QV_MODEL_NO_INDEX 0xFFFFFFFFu

typedef struct QvModelHost
{
    void *Context;
    /* Milliseconds of a clock that never goes back. */
    uint64_t (*Now)(void *Context);
    /* One refusal line, without a line end. */
    void (*Print)(void *Context, const char *Line);
    /* A control request of a VM file that ModelControl kept has ended with Error: a run request
     * (0: the slice ended), or a start on an engine outside the model (ModelEngineStarted). */
    void (*CompleteRun)(void *Context, uint32_t File, uint32_t Error);
    /* A read that ModelRead kept has completed with Size bytes of whole messages. */
    void (*CompleteRead)(void *Context, uint32_t File, uint64_t Read, uint32_t Error, const uint8_t *Data,
                         uint32_t Size);
} QvModelHost;

/*
 * The engine that runs the guests when it is not the model's own canned guest (ModelSetExternal)
 * lives outside the model: the model calls nothing of it. Each engine action the model accepts
 * becomes one command in the model's outbox, with the fields it decoded. The shell takes the
 * commands with ModelTakeCommand while it still serialises the model, and runs them on the engine
 * once it has let go, in the order taken: no engine work runs inside a model call. The engine
 * reports from its own threads through ModelEngineStarted, ModelGuestMessage,
 * ModelGuestPowerReady and ModelGuestOff, each serialised with the other model calls.
 */
typedef enum QvModelCommandKind
{
    QV_COMMAND_SECTION = 1, /* Address, Size, Bytes (null: zero-fill) */
    QV_COMMAND_INITRD,      /* Bytes, Size (1 up to QV_MODEL_MAX_INITRD) */
    QV_COMMAND_START, /* File, Name/NameLength, Symbols: check and start, answer with ModelEngineStarted */
    QV_COMMAND_POWER, /* Payload */
    QV_COMMAND_CLOSE  /* the VM's handle closed: the guest goes */
} QvModelCommandKind;

typedef struct QvModelCommand
{
    uint32_t Kind; /* QvModelCommandKind */
    uint32_t VmId;
    uint32_t File; /* QV_COMMAND_START: the file whose start request waits */
    uint32_t Address;
    uint32_t Size;
    const uint8_t *Bytes; /* the request's own buffer: valid until that request completes */
    uint32_t Payload;
    uint32_t NameLength;
    char Name[VM_NAME_SIZE];
    VmBootSymbols Symbols;
} QvModelCommand;

/* Commands the model holds until the shell takes them. The shell takes them after every model
 * call, so that one call's command is all it ever holds; the rest is margin. */
#define QV_MODEL_OUTBOX_SIZE 8u

typedef enum QvModelVmState
{
    QV_VM_CREATED = 1, /* sections and the initrd may be loaded */
    QV_VM_STARTED,     /* waiting for its first run request */
    QV_VM_RUNNING,     /* takes power messages */
    QV_VM_OFF          /* powered off: run requests are refused with 21 */
} QvModelVmState;

typedef struct QvModelSection
{
    uint32_t Address;
    uint32_t Size;
    uint8_t ZeroFill;
} QvModelSection;

typedef struct QvModelVm
{
    uint8_t InUse;
    uint8_t HaveInitrd;
    uint8_t State; /* QvModelVmState */
    uint32_t Id;
    char Name[VM_NAME_SIZE];
    VmBootSymbols Symbols;
    VmBootstrapInfo Bootstrap;
    uint32_t SectionCount;
    QvModelSection Sections[QV_MODEL_MAX_SECTIONS];
    uint32_t InitrdSize;
    uint64_t RunningSince;
    uint64_t NextReport;
    uint8_t External;   /* an engine outside the model runs the guest (ModelSetExternal) */
    uint8_t PowerReady; /* External: the guest's power agent listens */
    uint32_t OffError;  /* External: what the next run request gets once, after the guest ended */
} QvModelVm;

typedef enum QvModelRole
{
    QV_FILE_OPEN = 1, /* opened, nothing created or attached on it yet */
    QV_FILE_VM,       /* holds the VM it created */
    QV_FILE_CHANNEL,  /* a guest message channel of one VM */
    QV_FILE_ENDED     /* a channel whose VM handle closed: it holds nothing, its reads end with 109 */
} QvModelRole;

typedef struct QvModelFile
{
    uint8_t Role; /* 0: free, else QvModelRole */
    uint8_t Overlapped;
    uint8_t RunPending;   /* a run request is kept */
    uint8_t StartPending; /* a start request is kept until the engine answers */
    uint8_t ReadPending;
    uint32_t Vm;      /* QV_FILE_VM: index into Vms */
    uint32_t VmId;    /* QV_FILE_CHANNEL: the identifier it attached to */
    uint32_t Channel; /* QV_FILE_CHANNEL: index into Channels */
    uint64_t RunEnds;
    uint64_t Read;
    uint32_t ReadSize;
} QvModelFile;

typedef struct QvModelChannel
{
    uint8_t InUse;
    uint32_t File;  /* the channel file it belongs to */
    uint32_t VmId;  /* the VM it is attached to */
    uint32_t Count; /* bytes of whole messages waiting, from Bytes[0] */
    uint32_t Dropped;
    uint8_t Bytes[QV_MODEL_QUEUE_SIZE];
} QvModelChannel;

typedef struct QvModel
{
    QvModelHost Host;
    uint8_t External; /* VMs created from now on run on an engine outside the model */
    uint32_t NextVmId;
    QvModelVm Vms[QV_MODEL_MAX_VMS];
    QvModelFile Files[QV_MODEL_MAX_FILES];
    QvModelChannel Channels[QV_MODEL_MAX_CHANNELS];
    uint8_t Message[GUEST_MESSAGE_READ_SIZE]; /* one message being built, or a read being handed over */
    char Line[QV_MODEL_LINE_SIZE];
    QvModelCommand Outbox[QV_MODEL_OUTBOX_SIZE]; /* a ring: OutboxCount commands from OutboxHead */
    uint32_t OutboxHead;
    uint32_t OutboxCount;
} QvModel;

/* Empties every table; VM identifiers start at 1. */
void ModelInit(QvModel *Model, const QvModelHost *Host);

/* The Win32 flag of an open that makes the handle's I/O asynchronous (FILE_FLAG_OVERLAPPED), as
 * ModelOpen reads it from the open's flags: a channel must be opened with it. */
#define QV_MODEL_FILE_FLAG_OVERLAPPED 0x40000000u

/* A new file of the device; *File receives its number. 0 or 1450. */
uint32_t ModelOpen(QvModel *Model, uint32_t FlagsAndAttributes, uint32_t *File);

/*
 * One METHOD_BUFFERED request: In and Out may be one buffer. 0 with *Returned set, a Win32 code
 * after a refusal line, or QV_MODEL_ERROR_IO_PENDING for a request the model keeps, which it ends
 * through Host->CompleteRun: a run request (from ModelTick, ModelWrite or ModelGuestOff), or a
 * start on an engine outside the model (from ModelEngineStarted). A kept request's buffers stay
 * the caller's until it ends.
 */
uint32_t ModelControl(QvModel *Model, uint32_t File, uint32_t Code, const void *In, uint32_t InSize,
                      void *Out, uint32_t OutSize, uint32_t *Returned);

/* A write on the VM's file: the power message. 0 with *Written set, or a Win32 code. */
uint32_t ModelWrite(QvModel *Model, uint32_t File, const void *Data, uint32_t Size, uint32_t *Written);

/*
 * A read on a channel: 0 with whole messages in Buffer and *Bytes set, QV_MODEL_ERROR_IO_PENDING
 * when nothing waits (completed later through Host->CompleteRead with the same Read), 109 once
 * the channel's VM handle has closed (ModelClose), or a code.
 */
uint32_t ModelRead(QvModel *Model, uint32_t File, uint64_t Read, void *Buffer, uint32_t Size,
                   uint32_t *Bytes);

/* The pending read Read of File was cancelled; it is not completed. */
void ModelCancelRead(QvModel *Model, uint32_t File, uint64_t Read);

/* The file's last handle was closed: a VM file takes its VM with it, and the channels attached to
 * the VM, whose files stay until their own handles close: a read pending on one ends with 109
 * (QV_MODEL_ERROR_BROKEN_PIPE), with no bytes, and so does every later read, without a line; the
 * messages that waited on it are gone. */
void ModelClose(QvModel *Model, uint32_t File);

/*
 * From now on, every VM created runs on an engine outside the model (1) or on the model's own
 * guest (0). The model goes on deciding what is valid and what state a VM is in, but sends no guest
 * lines of its own: it leaves a command for each section, initrd, start, power message and close it
 * accepts, answers the power query with 1 only once the engine says the guest's agent listens, and
 * on the power message leaves the power-off to the engine, which reports it through ModelGuestOff.
 * A start is kept (QV_MODEL_ERROR_IO_PENDING) until the engine answers it with ModelEngineStarted.
 */
void ModelSetExternal(QvModel *Model, uint8_t External);

/* Takes the oldest command the model left (1), or none (0). The shell calls it under its lock
 * after every model call, and runs what it took once the lock is released, in order. A model
 * call that finds the outbox full refuses its request with 1450 and a line (a shell that does not
 * take its commands), rather than lose one. */
uint32_t ModelTakeCommand(QvModel *Model, QvModelCommand *Command);

/*
 * The engine's answer to a QV_COMMAND_START: Code 0 (the guest runs), QV_MODEL_ERROR_GEN_FAILURE
 * (the start was right, the guest could not be started: line "driver: VM n is off: <Why>", the
 * start request ends 0 and the next run request gets 31), or another Win32 code (the engine
 * refused: line "driver: VM n cannot start: <Why>", the start request ends with Code, the VM is
 * off). The kept start request ends through Host->CompleteRun(File, code). A VM that is gone by
 * then (its handle closed) ignores the answer; one the engine reported off meanwhile stays off.
 */
void ModelEngineStarted(QvModel *Model, uint32_t VmId, uint32_t Code, const char *Why);

/* One whole guest message (header and payload) from the engine onto every channel attached to the
 * VM: 0; 21 when no channel is attached and 170 when one has no room (nothing is queued: the
 * engine keeps it and tries again); 87, with a line, for a message larger than one read of a
 * channel (GUEST_MESSAGE_READ_SIZE), which could never be handed over; 1168 for no such VM. */
uint32_t ModelGuestMessage(QvModel *Model, uint32_t VmId, const uint8_t *Message, uint32_t Size);

/* The engine's guest agent listens for power messages (1) or no longer does (0). */
void ModelGuestPowerReady(QvModel *Model, uint32_t VmId, uint8_t Ready);

/* The engine's guest has ended: the VM is off. Its pending run requests end with Error (0: the
 * guest powered off); with none pending, the next run request gets Error once if it is not 0;
 * after that, run requests get 21. */
void ModelGuestOff(QvModel *Model, uint32_t VmId, uint32_t Error);

/* Advances to Host->Now(): ends the run requests whose slice is over and lets running guests
 * report. The shell calls it often (every 10 ms, say). */
void ModelTick(QvModel *Model);
