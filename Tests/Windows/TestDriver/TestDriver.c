/*
 * The test driver: the hypervisor device (HYPERVISOR_DEVICE_PATH) as the Windows test program
 * scripts it, the counterpart of the Linux build's TestDevice. It records every open, request,
 * write, read and close of the hypervisor device with its bytes, answers as the script says, and
 * keeps run requests and channel reads pending until the script completes them. The script and
 * the record are reached through the private codes of a second device, the control device
 * (Tests/Support/TestDriverProtocol.h).
 *
 * All state lives in this file's globals and in one record buffer from non-paged pool, under one
 * spin lock; IRPs are completed only after the lock is released. A pending IRP carries a cancel
 * routine (CancelIo), and the close of a file completes its pending IRPs as cancelled too: Wine
 * sends IRP_MJ_CLOSE while IRPs of the file are still pending, and no IRP_MJ_CLEANUP.
 */
#include <ddk/wdm.h>

#include <TestDriverProtocol.h>

#define QV_POOL_TAG 0x54765651u /* "QVvT" */
#define MAX_FILES 512u
#define MAX_FAILURES 32u
#define MAX_HELD_RUNS 16u
#define BATCH 32u

/* One delivered chunk waiting for a read. It is allocated with its bytes behind the header,
   starting at Data, and belongs to the list it hangs on until a read or FreeReady frees it. */
typedef struct Blob
{
    struct Blob *Next;
    ULONG Size;
    UCHAR Data[1];
} Blob;

typedef struct TestFile
{
    ULONG Id;      /* unique over the driver's life, the file object's FsContext; 0: slot free */
    ULONG Number;  /* the record's number, from 1 since the last reset */
    BOOLEAN Stale; /* opened before the last reset: no longer recorded or attached */
    BOOLEAN Attached;
    ULONG VmId;
    /* At most one read waits per file. Whoever clears this under Lock must also settle, through
       Claim, who completes the IRP. */
    PIRP PendingRead;
    /* Used up by the next read, which returns it; STATUS_SUCCESS means that nothing is armed. */
    NTSTATUS FailNext;
    /* Oldest chunk first. ReadyTail is NULL whenever ReadyHead is, which Deliver relies on when it
       appends. */
    Blob *ReadyHead;
    Blob *ReadyTail;
} TestFile;

/* An armed failure. What is 0 in a free slot, Code counts for control requests alone, and
   Countdown is the number of matching requests left, the failing one included. */
typedef struct Failure
{
    ULONG What;
    ULONG Code;
    NTSTATUS Status;
    ULONG Countdown;
} Failure;

/* A run request waiting for the script; the slot is free when Irp is NULL. */
typedef struct HeldRun
{
    PIRP Irp;
    ULONG FileId;
    ULONG EventOffset; /* the run's event in the record, of generation RecordGeneration */
    ULONG Generation;
} HeldRun;

typedef struct Completion
{
    PIRP Irp;
    NTSTATUS Status;
    ULONG_PTR Information;
} Completion;

/* IRPs gathered under Lock with their results, to be completed once it is released. It lives on
   the caller's stack, so BATCH bounds the size of one round. */
typedef struct Completions
{
    ULONG Count;
    Completion Items[BATCH];
} Completions;

static KSPIN_LOCK Lock;
static PDEVICE_OBJECT HypervisorDevice;
static PDEVICE_OBJECT ControlDevice;
/* Changed by SetLink alone, outside Lock. */
static BOOLEAN LinkPresent;

static TestFile Files[MAX_FILES];
/* Not set back by a reset: a file object left over from before it must not match the slot of a
   newer file. It starts at 1 because 0 marks a free slot. */
static ULONG NextFileId = 1;
static ULONG NextFileNumber = 1;

static ULONG VmId = 1;
static UCHAR PowerReply[sizeof(VmPowerQuery)];
static Failure Failures[MAX_FAILURES];
static BOOLEAN HoldRuns;
static HeldRun HeldRuns[MAX_HELD_RUNS];
/* Releases that came while no run was held. Each lets one later run through without holding it. */
static ULONG Releases;

static UCHAR *Record;
static ULONG RecordBytes;
/* Goes up whenever the record is emptied, so that an offset kept in a HeldRun can be told from one
   into the present record. */
static ULONG RecordGeneration;
static BOOLEAN RecordOverflowed;
/* A counter of steps, not a time: it gives arrivals and answers one common order. */
static ULONG64 Clock;

static UNICODE_STRING String(PCWSTR text)
{
    /* The result points at text and does not copy it, so text must outlive it; the callers pass
       literals. */
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, text);
    return s;
}

/* ---- Files ---------------------------------------------------------------------------------- */

static TestFile *FindFile(PFILE_OBJECT file)
{
    /* FsContext holds an id, not a pointer to the slot, so a file whose slot was given to another
       open finds nothing here. */
    ULONG id = file != NULL ? (ULONG)(ULONG_PTR)file->FsContext : 0;
    ULONG i;
    /* Without this test, id 0 would match the first free slot. */
    if (id == 0)
        return NULL;
    for (i = 0; i < MAX_FILES; i++)
        if (Files[i].Id == id)
            return &Files[i];
    return NULL;
}

static void FreeReady(TestFile *f)
{
    while (f->ReadyHead != NULL)
    {
        Blob *b = f->ReadyHead;
        f->ReadyHead = b->Next;
        ExFreePoolWithTag(b, QV_POOL_TAG);
    }
    /* Left set, the tail would point at freed memory and Deliver would link the next chunk to it. */
    f->ReadyTail = NULL;
}

/* A free slot; when every slot is taken, the slot of a stale file without a pending read (a
 * handle an earlier test left open), whose later requests then go unrecorded. */
static TestFile *NewFile(void)
{
    ULONG i;
    for (i = 0; i < MAX_FILES; i++)
        if (Files[i].Id == 0)
            return &Files[i];
    /* A slot with a pending read is passed over, because the caller zeroes the slot and the IRP
       would be lost with it. */
    for (i = 0; i < MAX_FILES; i++)
        if (Files[i].Stale && Files[i].PendingRead == NULL)
        {
            FreeReady(&Files[i]);
            return &Files[i];
        }
    return NULL;
}

/* ---- Record --------------------------------------------------------------------------------- */

/* Appends an event; returns its offset, or MAXULONG when the record is full. */
static ULONG Append(const QvTestEvent *head, const void *bytes, ULONG count)
{
    /* The bytes are padded to a multiple of four so that the next event starts aligned: 5 bytes
       take 8, and none take 0. */
    ULONG size = (ULONG)sizeof(QvTestEvent) + ((count + 3u) & ~3u);
    ULONG offset = RecordBytes;
    QvTestEvent *e;
    /* The count is tested first because count + 3 wraps near the top of a ULONG: 0xFFFFFFFE would
       give a padded length of 0 and pass the second test. That test subtracts, which cannot wrap,
       as RecordBytes stays within the capacity. */
    if (count > QV_TEST_RECORD_CAPACITY || QV_TEST_RECORD_CAPACITY - RecordBytes < size)
    {
        /* Stays set until a reset or a clear, even if a smaller event still fits afterwards. */
        RecordOverflowed = TRUE;
        return MAXULONG;
    }
    e = (QvTestEvent *)(Record + offset);
    *e = *head;
    /* Size and ByteCount are set here, over whatever the caller's head holds. */
    e->Size = size;
    e->ByteCount = count;
    if (count != 0)
        RtlCopyMemory(Record + offset + sizeof(QvTestEvent), bytes, count);
    RecordBytes += size;
    return offset;
}

/* Needs Lock for the clock. With the clock at 4, an answered event gets Arrived 5 and Answered 6;
   an unanswered one gets Arrived 5 and keeps Answered 0. */
static void InitEvent(QvTestEvent *e, ULONG kind, ULONG number, BOOLEAN answered)
{
    RtlZeroMemory(e, sizeof(*e));
    e->Kind = kind;
    e->File = number;
    e->Arrived = ++Clock;
    if (answered)
        e->Answered = ++Clock;
}

/* The status the nth armed failure of a kind gives now, or STATUS_SUCCESS. */
static NTSTATUS Scripted(ULONG what, ULONG code)
{
    ULONG i;
    for (i = 0; i < MAX_FAILURES; i++)
    {
        Failure *f = &Failures[i];
        if (f->What != what || (what == QV_TEST_FAIL_CONTROL && f->Code != code))
            continue;
        /* Counts this request against the entry. A Countdown of 2 lets the first match pass (2 to
           1) and fails the second (1 to 0). The scan ends at the entry that fires, so entries in
           later slots do not count this request. */
        if (--f->Countdown == 0)
        {
            NTSTATUS status = f->Status;
            /* Frees the slot, so a failure fires once. */
            f->What = 0;
            return status;
        }
    }
    return STATUS_SUCCESS;
}

/* ---- Pending IRPs --------------------------------------------------------------------------- */

static void Add(Completions *c, PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    /* There is no check for a full list: the callers see to it that Count is below BATCH. */
    c->Items[c->Count].Irp = irp;
    c->Items[c->Count].Status = status;
    c->Items[c->Count].Information = information;
    c->Count++;
}

/* To be called with Lock released. Count returns to 0 so that the same list can serve the next
   round of a loop. */
static void CompleteAll(Completions *c)
{
    ULONG i;
    for (i = 0; i < c->Count; i++)
    {
        c->Items[i].Irp->IoStatus.Status = c->Items[i].Status;
        c->Items[i].Irp->IoStatus.Information = c->Items[i].Information;
        IoCompleteRequest(c->Items[i].Irp, IO_NO_INCREMENT);
    }
    c->Count = 0;
}

/* Takes a pending IRP out of the driver's hands to complete it: false when its cancel routine is
 * already on the way and completes it. */
static BOOLEAN Claim(PIRP irp)
{
    /* The exchange is atomic, so exactly one side gets the routine and with it the right to
       complete the IRP. After a false result the caller must not touch the IRP again. */
    return IoSetCancelRoutine(irp, NULL) != NULL;
}

/* Marks the run's event as answered now. It does nothing if the event did not fit into the record,
   or if the record was emptied since, when the offset could lie in another event. */
static void StampAnswered(HeldRun *h)
{
    if (h->Generation == RecordGeneration && h->EventOffset != MAXULONG)
        ((QvTestEvent *)(Record + h->EventOffset))->Answered = ++Clock;
}

static VOID NTAPI CancelPending(PDEVICE_OBJECT device, PIRP irp)
{
    KIRQL irql;
    ULONG i;
    (void)device;
    /* The I/O manager calls a cancel routine with the cancel spin lock held. It is dropped before
       Lock is taken, so the two are not nested here. */
    IoReleaseCancelSpinLock(irp->CancelIrql);
    /* KeepPending sets this routine before its caller has stored the IRP in a slot, but under
       Lock. Waiting for Lock means that the slot is filled by the time it is searched. */
    KeAcquireSpinLock(&Lock, &irql);
    /* The slot may already be empty, when another path took the IRP out but its Claim came too
       late. The IRP is then still completed below. */
    for (i = 0; i < MAX_FILES; i++)
        if (Files[i].PendingRead == irp)
            Files[i].PendingRead = NULL;
    for (i = 0; i < MAX_HELD_RUNS; i++)
        if (HeldRuns[i].Irp == irp)
            HeldRuns[i].Irp = NULL;
    KeReleaseSpinLock(&Lock, irql);
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

/* Keeps an IRP pending with the cancel routine, under the lock; false when it was cancelled
 * before (the caller then completes it as cancelled). */
static BOOLEAN KeepPending(PIRP irp)
{
    /* The routine is set before Cancel is read. The other way round, a cancel falling between the
       two would find no routine and the IRP would stay pending. */
    IoSetCancelRoutine(irp, CancelPending);
    /* Getting the routine back means that CancelPending will not run, so the caller completes the
       IRP. If it is already gone, CancelPending is on its way and the IRP counts as pending. */
    if (irp->Cancel && IoSetCancelRoutine(irp, NULL) != NULL)
        return FALSE;
    /* Must happen before Lock is released, since another thread may complete the IRP from then on.
       The dispatch routine then has to return STATUS_PENDING. */
    IoMarkIrpPending(irp);
    return TRUE;
}

/* Takes the pending IRPs of one file (or of stale files, with file NULL and stale TRUE) into c, up
 * to its capacity; returns TRUE when some were left for another round. */
static BOOLEAN TakePending(TestFile *file, BOOLEAN stale, Completions *c)
{
    ULONG i, j;
    for (i = 0; i < MAX_FILES; i++)
    {
        TestFile *f = &Files[i];
        if (f->Id == 0 || (file != NULL ? f != file : !(stale && f->Stale)) || f->PendingRead == NULL)
            continue;
        /* Leaves before the slot is touched, so the next round finds this read again. */
        if (c->Count == BATCH)
            return TRUE;
        if (Claim(f->PendingRead))
            Add(c, f->PendingRead, STATUS_CANCELLED, 0);
        /* Cleared even when Claim fails, because CancelPending then completes the IRP. */
        f->PendingRead = NULL;
    }
    for (j = 0; j < MAX_HELD_RUNS; j++)
    {
        HeldRun *h = &HeldRuns[j];
        if (h->Irp == NULL)
            continue;
        /* With file NULL, held runs are taken whatever file they belong to. */
        if (file != NULL && h->FileId != file->Id)
            continue;
        if (c->Count == BATCH)
            return TRUE;
        if (Claim(h->Irp))
            Add(c, h->Irp, STATUS_CANCELLED, 0);
        /* The run's event is not stamped, so a run cancelled here keeps Answered 0 in the record. */
        h->Irp = NULL;
    }
    return FALSE;
}

/* Answers the oldest held run request; false when none is held. */
static BOOLEAN AnswerOneRun(Completions *c)
{
    /* MAX_HELD_RUNS stands for "none found yet". Within one generation of the record, offsets grow
       with arrival, so of runs at 480 and 120 the one at 120 is answered first. */
    ULONG i, oldest = MAX_HELD_RUNS;
    for (i = 0; i < MAX_HELD_RUNS; i++)
        if (HeldRuns[i].Irp != NULL &&
            (oldest == MAX_HELD_RUNS || HeldRuns[i].EventOffset < HeldRuns[oldest].EventOffset))
            oldest = i;
    if (oldest == MAX_HELD_RUNS)
        return FALSE;
    StampAnswered(&HeldRuns[oldest]);
    if (Claim(HeldRuns[oldest].Irp))
        Add(c, HeldRuns[oldest].Irp, STATUS_SUCCESS, 0);
    HeldRuns[oldest].Irp = NULL;
    return TRUE;
}

static ULONG RunsHeld(void)
{
    ULONG i, n = 0;
    for (i = 0; i < MAX_HELD_RUNS; i++)
        n += HeldRuns[i].Irp != NULL;
    return n;
}

/* ---- The hypervisor device ------------------------------------------------------------------ */

static NTSTATUS Finish(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    /* The IRP may be gone once IoCompleteRequest returns, so the status handed back comes from the
       parameter and not from the IRP. */
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

static NTSTATUS HypervisorCreate(PIRP irp, PIO_STACK_LOCATION sp)
{
    KIRQL irql;
    QvTestEvent e;
    NTSTATUS status;
    TestFile *f;
    KeAcquireSpinLock(&Lock, &irql);
    /* The number is taken for good only when the open succeeds; a failed open is recorded under
       the number that the next open uses again. */
    InitEvent(&e, QV_TEST_EVENT_OPEN, NextFileNumber, TRUE);
    if (sp->Parameters.Create.SecurityContext != NULL)
    {
        e.Access = sp->Parameters.Create.SecurityContext->DesiredAccess;
        /* Tells a recorded Access of 0 from one that was not available. */
        e.Seen |= QV_TEST_SEEN_ACCESS;
    }
    e.Share = sp->Parameters.Create.ShareAccess;
    e.Options = sp->Parameters.Create.Options;
    e.Attributes = sp->Parameters.Create.FileAttributes;
    e.FileFlags = sp->FileObject != NULL ? sp->FileObject->Flags : 0;
    status = Scripted(QV_TEST_FAIL_OPEN, 0);
    /* The slot is looked for before the event is appended, because running out of slots changes
       the recorded status. */
    f = status == STATUS_SUCCESS ? NewFile() : NULL;
    if (status == STATUS_SUCCESS && f == NULL)
        status = STATUS_INSUFFICIENT_RESOURCES;
    e.Status = (ULONG)status;
    Append(&e, NULL, 0);
    if (f != NULL)
    {
        /* Clears what an earlier file left in the slot, such as Stale, Attached and FailNext. */
        RtlZeroMemory(f, sizeof(*f));
        f->Id = NextFileId++;
        f->Number = NextFileNumber++;
        sp->FileObject->FsContext = (PVOID)(ULONG_PTR)f->Id;
    }
    KeReleaseSpinLock(&Lock, irql);
    return Finish(irp, status, 0);
}

static NTSTATUS HypervisorClose(PIRP irp, PIO_STACK_LOCATION sp)
{
    KIRQL irql;
    Completions c;
    BOOLEAN more = TRUE;
    TestFile *f;
    c.Count = 0;
    KeAcquireSpinLock(&Lock, &irql);
    f = FindFile(sp->FileObject);
    if (f != NULL && !f->Stale)
    {
        QvTestEvent e;
        InitEvent(&e, QV_TEST_EVENT_CLOSE, f->Number, TRUE);
        Append(&e, NULL, 0);
    }
    KeReleaseSpinLock(&Lock, irql);
    /* Takes the pending IRPs in rounds of at most BATCH and completes each round with Lock
       released. The slot stays in use until the last round. */
    while (f != NULL && more)
    {
        KeAcquireSpinLock(&Lock, &irql);
        more = TakePending(f, FALSE, &c);
        if (!more)
        {
            /* Done under the same hold of Lock that found nothing left to take, so Deliver cannot
               queue a chunk between the freeing of the list and the release of the slot. */
            FreeReady(f);
            f->Id = 0;
        }
        KeReleaseSpinLock(&Lock, irql);
        CompleteAll(&c);
    }
    return Finish(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS HypervisorControl(PIRP irp, PIO_STACK_LOCATION sp)
{
    ULONG code = sp->Parameters.DeviceIoControl.IoControlCode;
    ULONG inSize = sp->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outSize = sp->Parameters.DeviceIoControl.OutputBufferLength;
    UCHAR *buffer = (UCHAR *)irp->AssociatedIrp.SystemBuffer;
    KIRQL irql;
    QvTestEvent e;
    NTSTATUS status;
    ULONG_PTR information = 0;
    ULONG offset;
    BOOLEAN hold;
    TestFile *f;

    KeAcquireSpinLock(&Lock, &irql);
    f = FindFile(sp->FileObject);
    /* A stale file's requests succeed without a trace, so a handle left open by an earlier test
       cannot disturb the present record. */
    if (f == NULL || f->Stale)
    {
        KeReleaseSpinLock(&Lock, irql);
        return Finish(irp, STATUS_SUCCESS, 0);
    }
    /* A run is held if the script asks for it and no earlier release is waiting to be used. */
    hold = code == IOCTL_VM_RUN && HoldRuns && Releases == 0;
    InitEvent(&e, QV_TEST_EVENT_CONTROL, f->Number, !hold);
    e.Code = code;
    e.InSize = inSize;
    e.OutSize = outSize;
    status = Scripted(QV_TEST_FAIL_CONTROL, code);
    /* A scripted failure goes before holding: the run fails at once. */
    if (status != STATUS_SUCCESS)
        hold = FALSE;
    /* A run that was to be held but fails has no answer time yet and gets it here: arrived at 7
       and unanswered, it is stamped 8. */
    if (hold)
        e.Answered = 0;
    else if (e.Answered == 0)
        e.Answered = ++Clock;
    e.Status = (ULONG)status;
    /* Must come before any reply is written: input and output share the system buffer, and the
       record is to show the bytes as they were sent. */
    offset = Append(&e, buffer, buffer != NULL ? inSize : 0);
    if (status != STATUS_SUCCESS)
    {
        KeReleaseSpinLock(&Lock, irql);
        return Finish(irp, status, 0);
    }

    if (code == IOCTL_VM_CREATE && outSize >= sizeof(VmCreateRequest))
    {
        /* Fills in the VmId field alone; the input lies in the same buffer and goes back with it. */
        RtlCopyMemory(buffer + offsetof(VmCreateRequest, VmId), &VmId, sizeof(VmId));
        information = outSize;
    }
    else if (code == IOCTL_VM_CAN_RECEIVE_POWER_MESSAGES && outSize >= sizeof(VmPowerQuery))
    {
        RtlCopyMemory(buffer, PowerReply, sizeof(PowerReply));
        information = outSize;
    }
    else if (code == IOCTL_IO_ATTACH && inSize >= sizeof(ULONG))
    {
        /* From now on Deliver and the read failures find this file under the VM id in the first
           four bytes of the request. */
        f->Attached = TRUE;
        RtlCopyMemory(&f->VmId, buffer, sizeof(f->VmId));
    }
    else if (code == IOCTL_VM_RUN && HoldRuns && Releases != 0)
    {
        Releases--; /* released before it arrived */
    }
    else if (hold)
    {
        ULONG i;
        for (i = 0; i < MAX_HELD_RUNS && HeldRuns[i].Irp != NULL; i++)
            ;
        /* The slot is tested first, so an IRP is not made pending without a place to keep it. */
        if (i < MAX_HELD_RUNS && KeepPending(irp))
        {
            HeldRuns[i].Irp = irp;
            HeldRuns[i].FileId = f->Id;
            HeldRuns[i].EventOffset = offset;
            HeldRuns[i].Generation = RecordGeneration;
            KeReleaseSpinLock(&Lock, irql);
            /* The IRP is not touched after the unlock, as a release or a cancel may complete it at
               any moment. */
            return STATUS_PENDING;
        }
        KeReleaseSpinLock(&Lock, irql);
        return Finish(irp, i < MAX_HELD_RUNS ? STATUS_CANCELLED : STATUS_INSUFFICIENT_RESOURCES, 0);
    }
    KeReleaseSpinLock(&Lock, irql);
    return Finish(irp, STATUS_SUCCESS, information);
}

static NTSTATUS HypervisorWrite(PIRP irp, PIO_STACK_LOCATION sp)
{
    ULONG length = sp->Parameters.Write.Length;
    KIRQL irql;
    QvTestEvent e;
    NTSTATUS status;
    TestFile *f;
    KeAcquireSpinLock(&Lock, &irql);
    f = FindFile(sp->FileObject);
    if (f == NULL || f->Stale)
    {
        KeReleaseSpinLock(&Lock, irql);
        return Finish(irp, STATUS_SUCCESS, length);
    }
    InitEvent(&e, QV_TEST_EVENT_WRITE, f->Number, TRUE);
    status = Scripted(QV_TEST_FAIL_WRITE, 0);
    e.Status = (ULONG)status;
    /* The bytes are recorded even when the script makes the write fail. */
    Append(&e, irp->AssociatedIrp.SystemBuffer, irp->AssociatedIrp.SystemBuffer != NULL ? length : 0);
    KeReleaseSpinLock(&Lock, irql);
    return Finish(irp, status, status == STATUS_SUCCESS ? length : 0);
}

static NTSTATUS HypervisorRead(PIRP irp, PIO_STACK_LOCATION sp)
{
    ULONG length = sp->Parameters.Read.Length;
    KIRQL irql;
    QvTestEvent e;
    TestFile *f;
    KeAcquireSpinLock(&Lock, &irql);
    f = FindFile(sp->FileObject);
    if (f == NULL || f->Stale)
    {
        KeReleaseSpinLock(&Lock, irql);
        return Finish(irp, STATUS_CANCELLED, 0);
    }
    /* A read's event is stamped as answered on arrival even if the read then stays pending; Status
       tells the two cases apart. */
    InitEvent(&e, QV_TEST_EVENT_READ, f->Number, TRUE);
    e.ReadSize = length;
    /* An armed failure goes before chunks that are already waiting, which stay queued for later
       reads. */
    if (f->FailNext != STATUS_SUCCESS)
    {
        NTSTATUS status = f->FailNext;
        f->FailNext = STATUS_SUCCESS;
        e.Status = (ULONG)status;
        Append(&e, NULL, 0);
        KeReleaseSpinLock(&Lock, irql);
        return Finish(irp, status, 0);
    }
    if (f->ReadyHead != NULL)
    {
        Blob *b = f->ReadyHead;
        /* One read takes one chunk, and what does not fit is dropped: of a chunk of 100 bytes, a
           read of 64 gets 64 and the next read starts with the next chunk. */
        ULONG n = b->Size < length ? b->Size : length;
        f->ReadyHead = b->Next;
        if (f->ReadyHead == NULL)
            f->ReadyTail = NULL;
        Append(&e, NULL, 0);
        KeReleaseSpinLock(&Lock, irql);
        /* Needs no lock: the chunk is off the list and belongs to this call until it is freed
           below. */
        if (n != 0)
            RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, b->Data, n);
        ExFreePoolWithTag(b, QV_POOL_TAG);
        return Finish(irp, STATUS_SUCCESS, n);
    }
    e.Status = (ULONG)STATUS_PENDING;
    Append(&e, NULL, 0);
    if (f->PendingRead == NULL && KeepPending(irp))
    {
        f->PendingRead = irp;
        KeReleaseSpinLock(&Lock, irql);
        return STATUS_PENDING;
    }
    KeReleaseSpinLock(&Lock, irql);
    /* A second read while one is pending: the library never makes one. */
    return Finish(irp, f->PendingRead != NULL ? STATUS_DEVICE_BUSY : STATUS_CANCELLED, 0);
}

/* ---- The control device --------------------------------------------------------------------- */

static void SetLink(BOOLEAN present)
{
    /* To be called without Lock, since the symbolic link routines need PASSIVE_LEVEL and a spin
       lock raises the level. */
    UNICODE_STRING link = String(HYPERVISOR_KERNEL_LINK_NAME);
    UNICODE_STRING name = String(HYPERVISOR_KERNEL_DEVICE_NAME);
    /* LinkPresent follows the outcome, so a creation or deletion that failed is tried again by the
       next call. */
    if (present && !LinkPresent)
        LinkPresent = NT_SUCCESS(IoCreateSymbolicLink(&link, &name));
    else if (!present && LinkPresent)
        LinkPresent = !NT_SUCCESS(IoDeleteSymbolicLink(&link));
}

/* To be called with Lock held. It leaves the pending IRPs in their slots; the caller takes them
   out with TakePending afterwards. */
static void ResetScript(void)
{
    ULONG i;
    VmId = 1;
    RtlZeroMemory(PowerReply, sizeof(PowerReply));
    RtlZeroMemory(Failures, sizeof(Failures));
    HoldRuns = FALSE;
    Releases = 0;
    RecordBytes = 0;
    RecordGeneration++;
    RecordOverflowed = FALSE;
    Clock = 0;
    NextFileNumber = 1;
    /* The slots are marked and not freed, since their handles are still open and the close of each
       must find its slot. */
    for (i = 0; i < MAX_FILES; i++)
        if (Files[i].Id != 0)
        {
            Files[i].Stale = TRUE;
            Files[i].Attached = FALSE;
            Files[i].FailNext = STATUS_SUCCESS;
            FreeReady(&Files[i]);
        }
}

static NTSTATUS Deliver(const QvTestChannel *channel, const UCHAR *bytes, ULONG *taken)
{
    KIRQL irql;
    Completions c;
    ULONG i;
    c.Count = 0;
    *taken = 0;
    KeAcquireSpinLock(&Lock, &irql);
    for (i = 0; i < MAX_FILES; i++)
    {
        TestFile *f = &Files[i];
        if (f->Id == 0 || f->Stale || !f->Attached || f->VmId != channel->VmId)
            continue;
        /* Counts the attached files of the VM, whether the chunk answers a waiting read or is
           queued. Each file gets its own copy. */
        ++*taken;
        /* A waiting read is answered directly if no older chunk is queued, which keeps the chunks
           in order. */
        if (f->PendingRead != NULL && f->ReadyHead == NULL && c.Count < BATCH)
        {
            PIRP irp = f->PendingRead;
            ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
            ULONG n = channel->Size < length ? channel->Size : length;
            f->PendingRead = NULL;
            if (Claim(irp))
            {
                /* The system buffer is written after a successful Claim, as before it the IRP
                   could be completed by CancelPending. */
                if (n != 0)
                    RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, bytes, n);
                Add(&c, irp, STATUS_SUCCESS, n);
            }
        }
        else
        {
            Blob *b = (Blob *)ExAllocatePoolWithTag(NonPagedPool, sizeof(Blob) + channel->Size, QV_POOL_TAG);
            if (b == NULL)
            {
                KeReleaseSpinLock(&Lock, irql);
                /* Reads already claimed have no cancel routine left and are in no slot, so they
                   must be completed even though the delivery fails. */
                CompleteAll(&c);
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            b->Next = NULL;
            b->Size = channel->Size;
            if (channel->Size != 0)
                RtlCopyMemory(b->Data, bytes, channel->Size);
            if (f->ReadyTail != NULL)
                f->ReadyTail->Next = b;
            else
                f->ReadyHead = b;
            f->ReadyTail = b;
        }
    }
    KeReleaseSpinLock(&Lock, irql);
    CompleteAll(&c);
    return STATUS_SUCCESS;
}

static NTSTATUS FailPendingRead(const QvTestChannel *channel, ULONG *failed)
{
    KIRQL irql;
    Completions c;
    ULONG i;
    c.Count = 0;
    *failed = 0;
    KeAcquireSpinLock(&Lock, &irql);
    /* Stops after one failed read. A read whose cancellation is already under way does not count,
       and the search goes on. */
    for (i = 0; i < MAX_FILES && *failed == 0; i++)
    {
        TestFile *f = &Files[i];
        if (f->Id == 0 || f->Stale || !f->Attached || f->VmId != channel->VmId || f->PendingRead == NULL)
            continue;
        if (Claim(f->PendingRead))
        {
            Add(&c, f->PendingRead, (NTSTATUS)channel->Status, 0);
            *failed = 1;
        }
        f->PendingRead = NULL;
    }
    KeReleaseSpinLock(&Lock, irql);
    CompleteAll(&c);
    return STATUS_SUCCESS;
}

static NTSTATUS ControlRequest(PIRP irp, PIO_STACK_LOCATION sp)
{
    ULONG code = sp->Parameters.DeviceIoControl.IoControlCode;
    ULONG inSize = sp->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outSize = sp->Parameters.DeviceIoControl.OutputBufferLength;
    UCHAR *buffer = (UCHAR *)irp->AssociatedIrp.SystemBuffer;
    /* Read before a reply can overwrite the buffer; 0 when the input is shorter than a ULONG. */
    ULONG value = inSize >= sizeof(ULONG) ? *(ULONG *)buffer : 0;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    KIRQL irql;
    Completions c;
    ULONG i;
    c.Count = 0;

    switch (code)
    {
    case QV_TEST_RESET:
    {
        BOOLEAN more = TRUE;
        KeAcquireSpinLock(&Lock, &irql);
        /* Comes before the taking of IRPs: it marks the files stale, which TakePending looks for,
           and stops the holding of new runs. */
        ResetScript();
        KeReleaseSpinLock(&Lock, irql);
        /* With 40 pending reads and 3 held runs, the first round completes 32 reads and the second
           the other 8 and the runs. */
        while (more)
        {
            KeAcquireSpinLock(&Lock, &irql);
            more = TakePending(NULL, TRUE, &c);
            KeReleaseSpinLock(&Lock, irql);
            CompleteAll(&c);
        }
        SetLink(TRUE);
        break;
    }
    case QV_TEST_SET_VM_ID:
        if (inSize < sizeof(ULONG))
            return Finish(irp, STATUS_INVALID_PARAMETER, 0);
        KeAcquireSpinLock(&Lock, &irql);
        VmId = value;
        KeReleaseSpinLock(&Lock, irql);
        break;
    case QV_TEST_SET_POWER_REPLY:
        if (inSize != sizeof(PowerReply))
            return Finish(irp, STATUS_INVALID_PARAMETER, 0);
        KeAcquireSpinLock(&Lock, &irql);
        RtlCopyMemory(PowerReply, buffer, sizeof(PowerReply));
        KeReleaseSpinLock(&Lock, irql);
        break;
    case QV_TEST_FAIL:
    {
        const QvTestFailure *failure = (const QvTestFailure *)buffer;
        /* The size is tested before the fields are read. Nth 0 is refused because the countdown
           would wrap instead of reaching 0, and What 0 because it marks a free slot. */
        if (inSize != sizeof(QvTestFailure) || failure->Nth == 0 || failure->What == 0 ||
            failure->What > QV_TEST_FAIL_WRITE)
            return Finish(irp, STATUS_INVALID_PARAMETER, 0);
        /* Stands unless the loop finds a free slot. */
        status = STATUS_INSUFFICIENT_RESOURCES;
        KeAcquireSpinLock(&Lock, &irql);
        for (i = 0; i < MAX_FAILURES; i++)
            if (Failures[i].What == 0)
            {
                Failures[i].What = failure->What;
                Failures[i].Code = failure->Code;
                Failures[i].Status = (NTSTATUS)failure->Status;
                Failures[i].Countdown = failure->Nth;
                status = STATUS_SUCCESS;
                break;
            }
        KeReleaseSpinLock(&Lock, irql);
        break;
    }
    case QV_TEST_HOLD_RUN:
        KeAcquireSpinLock(&Lock, &irql);
        HoldRuns = value != 0;
        /* Ending the hold answers the runs still held, oldest first. One round is enough, as
           MAX_HELD_RUNS is below BATCH. */
        if (!HoldRuns)
            while (c.Count < BATCH && AnswerOneRun(&c))
                ;
        KeReleaseSpinLock(&Lock, irql);
        CompleteAll(&c);
        break;
    case QV_TEST_RELEASE_RUN:
        KeAcquireSpinLock(&Lock, &irql);
        /* With no run held, the release is kept for a run that arrives later while holding is on. */
        if (!AnswerOneRun(&c))
            Releases++;
        KeReleaseSpinLock(&Lock, irql);
        CompleteAll(&c);
        break;
    case QV_TEST_DELIVER:
    {
        const QvTestChannel *channel = (const QvTestChannel *)buffer;
        ULONG taken = 0;
        /* The order matters: once the input is known to hold the header, the subtraction cannot
           wrap. The bytes must then match Size exactly. */
        if (inSize < sizeof(QvTestChannel) || channel->Size > QV_TEST_DELIVER_MAX ||
            inSize - sizeof(QvTestChannel) != channel->Size || outSize < sizeof(ULONG))
            return Finish(irp, STATUS_INVALID_PARAMETER, 0);
        /* The channel and its bytes lie in the same buffer as the reply, so the count is written
           after Deliver is done with them. */
        status = Deliver(channel, buffer + sizeof(QvTestChannel), &taken);
        *(ULONG *)buffer = taken;
        information = sizeof(ULONG);
        break;
    }
    case QV_TEST_FAIL_PENDING_READ:
    {
        ULONG failed = 0;
        if (inSize != sizeof(QvTestChannel) || outSize < sizeof(ULONG))
            return Finish(irp, STATUS_INVALID_PARAMETER, 0);
        status = FailPendingRead((const QvTestChannel *)buffer, &failed);
        *(ULONG *)buffer = failed;
        information = sizeof(ULONG);
        break;
    }
    case QV_TEST_FAIL_NEXT_READ:
    {
        const QvTestChannel *channel = (const QvTestChannel *)buffer;
        if (inSize != sizeof(QvTestChannel))
            return Finish(irp, STATUS_INVALID_PARAMETER, 0);
        KeAcquireSpinLock(&Lock, &irql);
        for (i = 0; i < MAX_FILES; i++)
            if (Files[i].Id != 0 && !Files[i].Stale && Files[i].Attached && Files[i].VmId == channel->VmId)
                Files[i].FailNext = (NTSTATUS)channel->Status;
        KeReleaseSpinLock(&Lock, irql);
        break;
    }
    case QV_TEST_QUERY:
    {
        QvTestState state;
        if (outSize < sizeof(state))
            return Finish(irp, STATUS_INVALID_PARAMETER, 0);
        RtlZeroMemory(&state, sizeof(state));
        KeAcquireSpinLock(&Lock, &irql);
        /* Counts the held runs of all files, while PendingReads below is limited to the VM id
           given as input. */
        state.RunsHeld = RunsHeld();
        for (i = 0; i < MAX_FILES; i++)
        {
            TestFile *f = &Files[i];
            if (f->Id == 0 || f->Stale)
                continue;
            state.OpenFiles++;
            if (f->Attached && f->VmId == value && f->PendingRead != NULL)
                state.PendingReads++;
        }
        state.RecordBytes = RecordBytes;
        state.Overflowed = RecordOverflowed;
        KeReleaseSpinLock(&Lock, irql);
        RtlCopyMemory(buffer, &state, sizeof(state));
        information = sizeof(state);
        break;
    }
    case QV_TEST_GET_RECORD:
        KeAcquireSpinLock(&Lock, &irql);
        /* A record that does not fit is not copied in part. Reading does not empty it either. */
        if (outSize < RecordBytes)
            status = STATUS_BUFFER_TOO_SMALL;
        else
        {
            RtlCopyMemory(buffer, Record, RecordBytes);
            information = RecordBytes;
        }
        KeReleaseSpinLock(&Lock, irql);
        break;
    case QV_TEST_CLEAR_RECORD:
        KeAcquireSpinLock(&Lock, &irql);
        /* Unlike a reset, this keeps the clock, the file numbers and the script, so later events
           still sort after those already fetched. */
        RecordBytes = 0;
        RecordGeneration++;
        RecordOverflowed = FALSE;
        KeReleaseSpinLock(&Lock, irql);
        break;
    case QV_TEST_SET_PRESENT:
        if (inSize < sizeof(ULONG))
            return Finish(irp, STATUS_INVALID_PARAMETER, 0);
        /* Affects opening by name; files already open go on working. */
        SetLink(value != 0);
        break;
    default:
        status = STATUS_INVALID_DEVICE_REQUEST;
        break;
    }
    return Finish(irp, status, status == STATUS_SUCCESS ? information : 0);
}

/* ---- Dispatch ------------------------------------------------------------------------------- */

static NTSTATUS NTAPI Dispatch(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    /* The dispatch table belongs to the driver object and serves both devices, so the device
       decides here. */
    if (device == ControlDevice)
    {
        if (sp->MajorFunction == IRP_MJ_DEVICE_CONTROL)
            return ControlRequest(irp, sp);
        if (sp->MajorFunction == IRP_MJ_CREATE || sp->MajorFunction == IRP_MJ_CLOSE ||
            sp->MajorFunction == IRP_MJ_CLEANUP)
            return Finish(irp, STATUS_SUCCESS, 0);
        return Finish(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    switch (sp->MajorFunction)
    {
    case IRP_MJ_CREATE:
        return HypervisorCreate(irp, sp);
    case IRP_MJ_CLOSE:
        return HypervisorClose(irp, sp);
    case IRP_MJ_CLEANUP:
        /* Pending IRPs are left alone here; HypervisorClose ends them. */
        return Finish(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_DEVICE_CONTROL:
        return HypervisorControl(irp, sp);
    case IRP_MJ_WRITE:
        return HypervisorWrite(irp, sp);
    case IRP_MJ_READ:
        return HypervisorRead(irp, sp);
    default:
        return Finish(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

static VOID NTAPI Unload(PDRIVER_OBJECT driver)
{
    UNICODE_STRING control = String(QV_TEST_CONTROL_LINK);
    ULONG i;
    (void)driver;
    /* The links go first so that no new open can come in by name, then the devices, and last the
       memory that the requests use. */
    SetLink(FALSE);
    IoDeleteSymbolicLink(&control);
    if (ControlDevice != NULL)
        IoDeleteDevice(ControlDevice);
    if (HypervisorDevice != NULL)
        IoDeleteDevice(HypervisorDevice);
    for (i = 0; i < MAX_FILES; i++)
        FreeReady(&Files[i]);
    if (Record != NULL)
        ExFreePoolWithTag(Record, QV_POOL_TAG);
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    UNICODE_STRING name = String(HYPERVISOR_KERNEL_DEVICE_NAME);
    UNICODE_STRING controlName = String(QV_TEST_CONTROL_NAME);
    UNICODE_STRING controlLink = String(QV_TEST_CONTROL_LINK);
    NTSTATUS status;
    ULONG i;
    (void)registryPath;

    KeInitializeSpinLock(&Lock);
    /* Non-paged because Append writes to it with the spin lock held, where a page fault is not
       allowed. */
    Record = (UCHAR *)ExAllocatePoolWithTag(NonPagedPool, QV_TEST_RECORD_CAPACITY, QV_POOL_TAG);
    if (Record == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    /* IRP_MJ_MAXIMUM_FUNCTION is the last valid index, hence the <=. Dispatch refuses the
       functions that it does not serve. */
    for (i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; i++)
        driver->MajorFunction[i] = Dispatch;
    driver->DriverUnload = Unload;

    status = IoCreateDevice(driver, 0, &name, QV_DEVICE_TYPE, 0, FALSE, &HypervisorDevice);
    if (NT_SUCCESS(status))
    {
        /* Makes the I/O manager pass read and write data through SystemBuffer, where
           HypervisorRead, HypervisorWrite and Deliver expect it. */
        HypervisorDevice->Flags |= DO_BUFFERED_IO;
        HypervisorDevice->Flags &= ~DO_DEVICE_INITIALIZING;
        status = IoCreateDevice(driver, 0, &controlName, QV_TEST_CONTROL_TYPE, 0, FALSE, &ControlDevice);
    }
    if (NT_SUCCESS(status))
    {
        ControlDevice->Flags |= DO_BUFFERED_IO;
        ControlDevice->Flags &= ~DO_DEVICE_INITIALIZING;
        status = IoCreateSymbolicLink(&controlLink, &controlName);
    }
    if (NT_SUCCESS(status))
    {
        SetLink(TRUE);
        /* SetLink returns nothing, so the flag tells whether the link was made. */
        if (!LinkPresent)
        {
            IoDeleteSymbolicLink(&controlLink);
            status = STATUS_UNSUCCESSFUL;
        }
    }
    /* Unload is not called when DriverEntry fails, so everything made so far is undone here. A
       device pointer is still NULL if that step was not reached. */
    if (!NT_SUCCESS(status))
    {
        if (ControlDevice != NULL)
            IoDeleteDevice(ControlDevice);
        if (HypervisorDevice != NULL)
            IoDeleteDevice(HypervisorDevice);
        ExFreePoolWithTag(Record, QV_POOL_TAG);
        Record = NULL;
        return status;
    }
    return STATUS_SUCCESS;
}
