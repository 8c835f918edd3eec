/*
 * The scriptable hypervisor device of the tests, as one core that both of its shells run: the
 * Linux build's TestDevice on our Win32 layer, and the test driver that Wine runs as a kernel
 * driver. It records every open, request, write, read and close of the device, answers as the
 * test scripts it (fail the nth open, request of a code or write; hold run requests and release
 * them; deliver bytes to the channels of a VM; fail the next or the pending read), and keeps its
 * own clock, which ticks once when a call reaches the device and once when the device answers it.
 *
 * The test scripts it through one entry, TestCoreScript, which takes the requests of the control
 * protocol (TestDriverProtocol.h) as they come, checks them and answers them: both shells hand it
 * the request unread, so a malformed one is refused alike on both. The record, in the protocol's
 * layout, is kept here as well, in memory the shell lends.
 *
 * Written so that a kernel driver runs it: plain C-style C++ with no exceptions, RTTI, static
 * constructors, runtime or allocation of its own. The shell owns one QvTestCore, serialises every
 * call into it (the core takes no lock), and lends it a QvTestHost: memory for waiting deliveries
 * and the record, the completion of the requests and reads the core kept, and the device's
 * presence. The codes the core answers with are the shell's own (Win32 codes on our layer,
 * NTSTATUS values in the driver): a scripted failure is passed through as the test gave it, and
 * the codes of the host stand for the core's own outcomes.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "TestDriverProtocol.h"

#define QV_TEST_MAX_FILES 512u
#define QV_TEST_MAX_FAILURES 32u
#define QV_TEST_MAX_HELD_RUNS 16u
/* A held run's event that the record had no room for. */
#define QV_TEST_NO_EVENT 0xFFFFFFFFu

typedef struct QvTestHost
{
    void *Context;
    uint32_t Pending;          /* the core keeps the read or the run request; it ends it later */
    uint32_t Cancelled;        /* a kept read or run ended by a close or a reset; a read of a stale file */
    uint32_t Busy;             /* a second read of a file while one is kept */
    uint32_t NoResources;      /* a fixed table of the core is full */
    uint32_t InvalidParameter; /* a script request whose input or output does not fit its code */
    uint32_t InvalidRequest;   /* a script request of a code the protocol does not name */
    uint32_t BufferTooSmall;   /* QV_TEST_GET_RECORD into less than the record */
    /* The record's memory, RecordCapacity bytes, the shell's for the core's life. */
    uint8_t *Record;
    uint32_t RecordCapacity;
    /* Memory for one delivery waiting for its read; null when there is none. */
    void *(*Allocate)(void *Context, uint32_t Size);
    void (*Free)(void *Context, void *Block);
    /* Ends a kept read with Status, and for 0 with Size bytes (at most the read's size). Returns 0
     * when the read is no longer the core's to end (the platform is cancelling it). */
    int (*CompleteRead)(void *Context, uint64_t Read, uint32_t Status, const void *Data, uint32_t Size);
    /* Ends a kept run request with Status; 0 as for CompleteRead. */
    int (*CompleteRun)(void *Context, uint64_t Run, uint32_t Status);
    /* The script makes the hypervisor device absent (0) or present. Called under the shell's lock:
     * a shell that cannot change the device's name there does it once the call returns. */
    void (*SetPresent)(void *Context, int Present);
} QvTestHost;

/* One delivery waiting in a file's queue, in memory from the host. */
typedef struct QvTestBlob
{
    struct QvTestBlob *Next;
    uint32_t Size;
    uint8_t Data[1];
} QvTestBlob;

typedef struct QvTestFile
{
    uint32_t Id;     /* unique over the core's life, the shell's name of the file; 0: slot free */
    uint32_t Number; /* the record's number, from 1 since the last reset */
    uint8_t Stale;   /* opened before the last reset: no longer recorded or attached */
    uint8_t Attached;
    uint8_t ReadKept;
    uint32_t VmId;
    uint64_t Read; /* the kept read */
    uint32_t ReadSize;
    uint32_t FailNext; /* the status the next read fails with; 0: none */
    QvTestBlob *ReadyHead;
    QvTestBlob *ReadyTail;
} QvTestFile;

typedef struct QvTestArmed
{
    uint32_t What; /* QV_TEST_FAIL_*; 0: slot free */
    uint32_t Code;
    uint32_t Status;
    uint32_t Countdown;
} QvTestArmed;

typedef struct QvTestHeldRun
{
    uint8_t InUse;
    uint64_t Run;
    uint32_t FileId;
    uint64_t Arrived; /* the order in which held runs are released */
    uint32_t Event;   /* its event's offset in the record of generation Generation */
    uint32_t Generation;
} QvTestHeldRun;

typedef struct QvTestCore
{
    QvTestHost Host;
    QvTestFile Files[QV_TEST_MAX_FILES];
    uint32_t NextFileId;
    uint32_t NextFileNumber;
    uint32_t VmId;
    uint8_t PowerReply[sizeof(VmPowerQuery)];
    QvTestArmed Failures[QV_TEST_MAX_FAILURES];
    uint8_t HoldRuns;
    uint32_t Releases; /* releases that arrived while no run request was held */
    QvTestHeldRun HeldRuns[QV_TEST_MAX_HELD_RUNS];
    uint64_t Clock;
    uint32_t Generation; /* of the record: held runs of an emptied record are not stamped */
    uint32_t RecordBytes;
    uint8_t RecordOverflowed;
} QvTestCore;

/* Empty tables and the default script: VM identifier 1, a power reply of zeros. */
void TestCoreInit(QvTestCore *Core, const QvTestHost *Host);

/* ---- The device's side: what the library's calls make of it ---------------------------------- */

/* An open. Open holds what the shell saw of it (Access, Share, Options, Attributes, FileFlags,
 * Seen); the core adds the rest. 0 with *FileId set, a scripted failure, or NoResources. */
uint32_t TestCoreOpen(QvTestCore *Core, const QvTestEvent *Open, uint32_t *FileId);

/* A METHOD_BUFFERED request; SameBuffer: the shell saw In and Out be one buffer. 0 with *Returned
 * set, a scripted failure, NoResources, or Pending for a held run request, which the core ends
 * later through CompleteRun(Run). A file the core no longer records gets 0 and no event. */
uint32_t TestCoreControl(QvTestCore *Core, uint32_t FileId, uint32_t Code, const void *In, uint32_t InSize,
                         void *Out, uint32_t OutSize, int SameBuffer, uint64_t Run, uint32_t *Returned);

/* A write: 0 with *Written set, or a scripted failure. */
uint32_t TestCoreWrite(QvTestCore *Core, uint32_t FileId, const void *Data, uint32_t Size, uint32_t *Written);

/* A read: 0 with a waiting delivery in Buffer and *Bytes set, the scripted FailNextRead status,
 * Pending (ended later through CompleteRead(Read)), Busy, or Cancelled for a stale file. */
uint32_t TestCoreRead(QvTestCore *Core, uint32_t FileId, uint64_t Read, void *Buffer, uint32_t Size,
                      uint32_t *Bytes);

/* The platform cancelled a kept read or run request: the core forgets it without ending it. */
void TestCoreCancelRead(QvTestCore *Core, uint32_t FileId, uint64_t Read);
void TestCoreCancelRun(QvTestCore *Core, uint64_t Run);

/* The file's last handle is gone: its kept read and run requests end with Cancelled, and its
 * waiting deliveries are freed. */
void TestCoreClose(QvTestCore *Core, uint32_t FileId);

/* ---- The test's side: the script and what the device knows -------------------------------------- */

/* One request of the control protocol (TestDriverProtocol.h), In and Out as the caller passed them
 * (they may be one buffer: the input is read before the output is written). 0 with *Returned bytes
 * in Out, NoResources, InvalidParameter for an input or output that does not fit the code,
 * BufferTooSmall for a record larger than Out, or InvalidRequest for a code the protocol does not
 * name. */
uint32_t TestCoreScript(QvTestCore *Core, uint32_t Code, const void *In, uint32_t InSize, void *Out,
                        uint32_t OutSize, uint32_t *Returned);

/* What QV_TEST_RESET does but the presence: the script, the record, the clock and the numbering of
 * files start afresh; files opened before are no longer recorded, and their kept reads and every
 * held run end with Cancelled. The driver's unload ends what the core kept with it. */
void TestCoreReset(QvTestCore *Core);
