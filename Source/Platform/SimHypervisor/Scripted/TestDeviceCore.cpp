// The scriptable test device's core. Freestanding on purpose: own copy and fill, every table fixed
// in the QvTestCore that the shell owns, memory only from the host, no library call.

#include "TestDeviceCore.h"

#include <ByteOrder.h>

// ---- Small helpers ----------------------------------------------------------------------------

static void CoreCopy(void *To, const void *From, uint32_t Size)
{
    // Copies in ascending order, one byte at a time, so neither pointer needs alignment; offsets
    // into the record can therefore be used as they are.
    uint8_t *T = static_cast<uint8_t *>(To);
    const uint8_t *F = static_cast<const uint8_t *>(From);
    for (uint32_t i = 0; i < Size; i++)
        T[i] = F[i];
}

// Also serves to free a file slot: a zeroed QvTestFile has Id 0, which the lookups and CoreNewFile
// take as unused.
static void CoreZero(void *To, uint32_t Size)
{
    uint8_t *T = static_cast<uint8_t *>(To);
    for (uint32_t i = 0; i < Size; i++)
        T[i] = 0;
}

// ---- Files ------------------------------------------------------------------------------------

// The file the shell names, while it is recorded; null for an unknown or stale one.
static QvTestFile *CoreFile(QvTestCore *Core, uint32_t FileId)
{
    // Free slots hold Id 0, so without this test an id of 0 would match the first free slot.
    if (FileId == 0)
        return nullptr;
    for (uint32_t i = 0; i < QV_TEST_MAX_FILES; i++)
        if (Core->Files[i].Id == FileId)
            return Core->Files[i].Stale ? nullptr : &Core->Files[i];
    return nullptr;
}

// Finds stale files too, unlike CoreFile. Cancel and close need this: a handle from before a reset
// must still be able to drop its kept read and give its slot back.
static QvTestFile *CoreAnyFile(QvTestCore *Core, uint32_t FileId)
{
    for (uint32_t i = 0; FileId != 0 && i < QV_TEST_MAX_FILES; i++)
        if (Core->Files[i].Id == FileId)
            return &Core->Files[i];
    return nullptr;
}

static void CoreFreeReady(QvTestCore *Core, QvTestFile *File)
{
    while (File->ReadyHead != nullptr)
    {
        QvTestBlob *Blob = File->ReadyHead;
        // The link is read before the block is freed, since it lives inside that block.
        File->ReadyHead = Blob->Next;
        Core->Host.Free(Core->Host.Context, Blob);
    }
    // ScriptDeliver appends through ReadyTail whenever it is not null, so a tail left behind would
    // make it write into a freed block.
    File->ReadyTail = nullptr;
}

// A free slot; when every slot is taken, the slot of a stale file without a kept read (a handle an
// earlier test left open), whose later calls then go unrecorded.
static QvTestFile *CoreNewFile(QvTestCore *Core)
{
    for (uint32_t i = 0; i < QV_TEST_MAX_FILES; i++)
        if (Core->Files[i].Id == 0)
            return &Core->Files[i];
    for (uint32_t i = 0; i < QV_TEST_MAX_FILES; i++)
        if (Core->Files[i].Stale && !Core->Files[i].ReadKept)
        {
            CoreFreeReady(Core, &Core->Files[i]);
            // The slot still holds the old file's fields; TestCoreOpen zeroes it and assigns a new
            // id. The old handle's id then matches no slot, and its calls are treated as those of
            // an unknown file.
            return &Core->Files[i];
        }
    return nullptr;
}

// Decides which files the script's channel requests reach. The id compared is the one the file
// gave in IOCTL_IO_ATTACH, not the core's current VmId.
static int CoreAttachedTo(const QvTestFile *File, uint32_t VmId)
{
    return File->Id != 0 && !File->Stale && File->Attached && File->VmId == VmId;
}

// ---- Record and script ------------------------------------------------------------------------

static void CoreEvent(QvTestCore *Core, QvTestEvent *Event, uint32_t Kind, uint32_t Number, int Answered)
{
    // Fields the caller does not fill read as zero in the record. The clock ticks once for the
    // arrival and once more for an immediate answer: from clock 0, an answered event gets Arrived
    // 1 and Answered 2, and the next event arrives at 3. An unanswered event keeps Answered 0.
    CoreZero(Event, sizeof(*Event));
    Event->Kind = Kind;
    Event->File = Number;
    Event->Arrived = ++Core->Clock;
    if (Answered)
        Event->Answered = ++Core->Clock;
}

// Appends an event and its Count bytes, padded to a multiple of 4 (TestDriverProtocol.h); its
// offset, or QV_TEST_NO_EVENT when the record is full (which the record then says).
static uint32_t CoreRecord(QvTestCore *Core, const QvTestEvent *Event, const void *Bytes, uint32_t Count)
{
    // RecordBytes never exceeds the capacity, so this cannot wrap. In the test below, the
    // comparison of Count with the capacity comes first to keep the rounding of Count from
    // wrapping, and Room is known to hold the header before the header is subtracted from it.
    uint32_t Room = Core->Host.RecordCapacity - Core->RecordBytes;
    if (Count > Core->Host.RecordCapacity || Room < sizeof(QvTestEvent) ||
        Room - sizeof(QvTestEvent) < ((Count + 3u) & ~3u))
    {
        // The event is dropped whole, never cut short. The flag stays set until the record is
        // cleared, even if a smaller event still fits later.
        Core->RecordOverflowed = 1;
        return QV_TEST_NO_EVENT;
    }
    uint32_t Offset = Core->RecordBytes;
    QvTestEvent Head = *Event;
    // Size is the distance to the next event, padding included, while ByteCount is the true
    // length. With Count 5, the bytes take 8: Size is the header plus 8, ByteCount is 5, and three
    // zero bytes follow the data.
    Head.Size = static_cast<uint32_t>(sizeof(QvTestEvent)) + ((Count + 3u) & ~3u);
    Head.ByteCount = Count;
    CoreCopy(Core->Host.Record + Offset, &Head, sizeof(Head));
    if (Count != 0)
        CoreCopy(Core->Host.Record + Offset + sizeof(Head), Bytes, Count);
    // Clearing the record leaves its old bytes in memory, so the padding has to be zeroed here or
    // it would show remains of earlier events.
    CoreZero(Core->Host.Record + Offset + sizeof(Head) + Count, Head.Size - sizeof(Head) - Count);
    Core->RecordBytes += Head.Size;
    return Offset;
}

static void CoreClearRecord(QvTestCore *Core)
{
    // Emptying resets the counters alone. A held run remembers its event by offset, and after this
    // that offset may fall inside a different event; the new generation number keeps CoreAnswerRun
    // from writing there.
    Core->RecordBytes = 0;
    Core->RecordOverflowed = 0;
    Core->Generation++; // held runs of the emptied record are not stamped
}

// The status the armed failure of a kind that counts down to this call gives, or 0.
static uint32_t CoreScripted(QvTestCore *Core, uint32_t What, uint32_t Code)
{
    // Looking has a side effect: matching countdowns go down, so a device call must ask once. The
    // search ends at the first failure that fires, and later entries are not counted for that
    // call. Two failures of one kind, both armed with Nth 1, thus hit the first and the second
    // call.
    for (uint32_t i = 0; i < QV_TEST_MAX_FAILURES; i++)
    {
        QvTestArmed *Armed = &Core->Failures[i];
        if (Armed->What != What || (What == QV_TEST_FAIL_CONTROL && Armed->Code != Code))
            continue;
        // With Nth 3 the first two calls leave 2 and 1, and the third reaches 0 and fails.
        // TestCoreScript refuses Nth 0, which would wrap here.
        if (--Armed->Countdown == 0)
        {
            Armed->What = 0;
            return Armed->Status;
        }
    }
    return 0;
}

// ---- Kept reads and run requests --------------------------------------------------------------

static void CoreEndRead(QvTestCore *Core, QvTestFile *File, uint32_t Status)
{
    // The read is forgotten whatever the host answers. The driver's host returns 0 when it cannot
    // claim the IRP; a cancel routine that runs afterwards finds nothing kept and completes the
    // IRP itself.
    File->ReadKept = 0;
    Core->Host.CompleteRead(Core->Host.Context, File->Read, Status, nullptr, 0);
}

static void CoreAnswerRun(QvTestCore *Core, QvTestHeldRun *Held, uint32_t Status)
{
    // Only a successful answer is stamped, and only if the event was recorded and the record has
    // not been emptied since. A run ended by a close or a reset keeps Answered 0 in the record.
    if (Status == 0 && Held->Generation == Core->Generation && Held->Event != QV_TEST_NO_EVENT)
    {
        uint64_t Answered = ++Core->Clock;
        CoreCopy(Core->Host.Record + Held->Event + offsetof(QvTestEvent, Answered), &Answered,
                 sizeof(Answered));
    }
    Held->InUse = 0;
    Core->Host.CompleteRun(Core->Host.Context, Held->Run, Status);
}

// Answers the oldest held run request; 0 when none is held.
static int CoreAnswerOldestRun(QvTestCore *Core)
{
    // Age is judged by Arrived, not by position, because slots are reused: a newer request may sit
    // in slot 0 while an older one waits in slot 1.
    QvTestHeldRun *Oldest = nullptr;
    for (uint32_t i = 0; i < QV_TEST_MAX_HELD_RUNS; i++)
    {
        QvTestHeldRun *Held = &Core->HeldRuns[i];
        if (Held->InUse && (Oldest == nullptr || Held->Arrived < Oldest->Arrived))
            Oldest = Held;
    }
    if (Oldest == nullptr)
        return 0;
    CoreAnswerRun(Core, Oldest, 0);
    return 1;
}

// ---- The device's side ------------------------------------------------------------------------

void TestCoreInit(QvTestCore *Core, const QvTestHost *Host)
{
    // Ids start at 1 because 0 marks a free slot. The host table is copied, so the caller may pass
    // a local variable, but the record memory it points to must outlive the core.
    CoreZero(Core, sizeof(*Core));
    Core->Host = *Host;
    Core->NextFileId = 1;
    Core->NextFileNumber = 1;
    Core->VmId = 1;
}

uint32_t TestCoreOpen(QvTestCore *Core, const QvTestEvent *Open, uint32_t *FileId)
{
    QvTestEvent Event;
    // A refused open is recorded under the number the next file would get, without using it up: if
    // the first open fails, its event says 1, and so does that of the open that follows.
    CoreEvent(Core, &Event, QV_TEST_EVENT_OPEN, Core->NextFileNumber, 1);
    Event.Access = Open->Access;
    Event.Share = Open->Share;
    Event.Options = Open->Options;
    Event.Attributes = Open->Attributes;
    Event.FileFlags = Open->FileFlags;
    Event.Seen = Open->Seen;
    uint32_t Status = CoreScripted(Core, QV_TEST_FAIL_OPEN, 0);
    // A slot is sought only when no failure is scripted, since finding one may take over a stale
    // file's slot.
    QvTestFile *File = Status == 0 ? CoreNewFile(Core) : nullptr;
    if (Status == 0 && File == nullptr)
        Status = Core->Host.NoResources;
    Event.Status = Status;
    CoreRecord(Core, &Event, nullptr, 0);
    *FileId = 0;
    if (File == nullptr)
        return Status;
    CoreZero(File, sizeof(*File));
    // The id identifies the file to the shell and is not restarted by a reset, so an old handle
    // cannot be mistaken for a new file. The number is what the record shows; it restarts at 1
    // with a reset.
    File->Id = Core->NextFileId++;
    File->Number = Core->NextFileNumber++;
    *FileId = File->Id;
    return 0;
}

uint32_t TestCoreControl(QvTestCore *Core, uint32_t FileId, uint32_t Code, const void *In, uint32_t InSize,
                         void *Out, uint32_t OutSize, int SameBuffer, uint64_t Run, uint32_t *Returned)
{
    *Returned = 0;
    // A call on an unknown or stale file succeeds without effect, record or countdown, so handles
    // left from an earlier test do not disturb the current one.
    QvTestFile *File = CoreFile(Core, FileId);
    if (File == nullptr)
        return 0;
    // A run request waits for a release unless one arrived before it.
    int Hold = Code == IOCTL_VM_RUN && Core->HoldRuns && Core->Releases == 0;
    QvTestEvent Event;
    CoreEvent(Core, &Event, QV_TEST_EVENT_CONTROL, File->Number, 0);
    Event.Code = Code;
    Event.InSize = InSize;
    Event.OutSize = OutSize;
    Event.Seen = SameBuffer ? QV_TEST_SEEN_SAME_BUFFER : 0;
    // Scripted failures come before holding: a run request that is made to fail is answered at
    // once and uses neither a held slot nor a saved release.
    uint32_t Status = CoreScripted(Core, QV_TEST_FAIL_CONTROL, Code);
    QvTestHeldRun *Held = nullptr;
    if (Status == 0 && Hold)
    {
        for (uint32_t i = 0; i < QV_TEST_MAX_HELD_RUNS && Held == nullptr; i++)
            if (!Core->HeldRuns[i].InUse)
                Held = &Core->HeldRuns[i];
        if (Held == nullptr)
            Status = Core->Host.NoResources;
    }
    // A held run leaves Answered at 0 until CoreAnswerRun stamps it; other requests are answered
    // now, failures included.
    if (Held == nullptr)
        Event.Answered = ++Core->Clock;
    Event.Status = Status;
    // The input must be recorded before any output is written, because the driver passes one
    // buffer for both.
    uint32_t Recorded = CoreRecord(Core, &Event, In, In != nullptr ? InSize : 0);
    if (Status != 0)
        return Status;

    if (Held != nullptr)
    {
        // Run is the shell's own handle for the request, given back through CompleteRun or
        // TestCoreCancelRun. Event may be QV_TEST_NO_EVENT if the record was full; the run is held
        // all the same, just not stamped later.
        Held->InUse = 1;
        Held->Run = Run;
        Held->FileId = File->Id;
        Held->Arrived = Event.Arrived;
        Held->Event = Recorded;
        Held->Generation = Core->Generation;
        return Core->Host.Pending;
    }
    // An output buffer too small for the reply is no error here: the request falls through to
    // status 0 with Returned still 0.
    if (Code == IOCTL_VM_CREATE && OutSize >= sizeof(VmCreateRequest))
    {
        QvWrite32(static_cast<uint8_t *>(Out) + offsetof(VmCreateRequest, VmId), Core->VmId);
        *Returned = OutSize;
    }
    else if (Code == IOCTL_VM_CAN_RECEIVE_POWER_MESSAGES && OutSize >= sizeof(VmPowerQuery))
    {
        CoreCopy(Out, Core->PowerReply, sizeof(Core->PowerReply));
        *Returned = OutSize;
    }
    else if (Code == IOCTL_IO_ATTACH && In != nullptr && InSize >= sizeof(uint32_t))
    {
        // From here on the script's deliveries and read failures for this VmId reach the file.
        // Attaching again replaces the earlier id.
        File->Attached = 1;
        File->VmId = QvRead32(In);
    }
    else if (Code == IOCTL_VM_RUN && Core->HoldRuns)
    {
        // Cannot go below zero: with HoldRuns set, a run request gets this far only if Releases
        // was not 0 when it arrived.
        Core->Releases--; // released before it arrived
    }
    return 0;
}

uint32_t TestCoreWrite(QvTestCore *Core, uint32_t FileId, const void *Data, uint32_t Size, uint32_t *Written)
{
    *Written = Size;
    QvTestFile *File = CoreFile(Core, FileId);
    if (File == nullptr)
        return 0;
    QvTestEvent Event;
    CoreEvent(Core, &Event, QV_TEST_EVENT_WRITE, File->Number, 1);
    Event.Status = CoreScripted(Core, QV_TEST_FAIL_WRITE, 0);
    // The data is recorded even when the write is made to fail; the status in the event tells the
    // two apart.
    CoreRecord(Core, &Event, Data, Data != nullptr ? Size : 0);
    if (Event.Status != 0)
        *Written = 0;
    return Event.Status;
}

uint32_t TestCoreRead(QvTestCore *Core, uint32_t FileId, uint64_t Read, void *Buffer, uint32_t Size,
                      uint32_t *Bytes)
{
    *Bytes = 0;
    QvTestFile *File = CoreFile(Core, FileId);
    // Unlike the other calls, a read on an unknown or stale file is refused, as there is no data
    // to return and nothing would ever end it.
    if (File == nullptr)
        return Core->Host.Cancelled;
    QvTestEvent Event;
    CoreEvent(Core, &Event, QV_TEST_EVENT_READ, File->Number, 1);
    Event.ReadSize = Size;
    if (File->FailNext != 0)
    {
        // A scripted failure goes ahead of waiting deliveries and is used up by this read; the
        // deliveries stay queued for the next one.
        Event.Status = File->FailNext;
        File->FailNext = 0;
        CoreRecord(Core, &Event, nullptr, 0);
        return Event.Status;
    }
    if (File->ReadyHead != nullptr)
    {
        QvTestBlob *Blob = File->ReadyHead;
        File->ReadyHead = Blob->Next;
        if (File->ReadyHead == nullptr)
            File->ReadyTail = nullptr;
        CoreRecord(Core, &Event, nullptr, 0);
        // One read takes one delivery. A delivery of 100 bytes read with a 64-byte buffer gives
        // 64, and the other 36 are dropped with the block.
        uint32_t Count = Blob->Size < Size ? Blob->Size : Size;
        CoreCopy(Buffer, Blob->Data, Count);
        Core->Host.Free(Core->Host.Context, Blob);
        *Bytes = Count;
        return 0;
    }
    // The library never makes a second read while one is kept.
    Event.Status = File->ReadKept ? Core->Host.Busy : Core->Host.Pending;
    CoreRecord(Core, &Event, nullptr, 0);
    if (File->ReadKept)
        return Core->Host.Busy;
    // The size is kept to cap a later delivery. The buffer is not: the host finds it again from
    // the Read handle.
    File->ReadKept = 1;
    File->Read = Read;
    File->ReadSize = Size;
    return Core->Host.Pending;
}

void TestCoreCancelRead(QvTestCore *Core, uint32_t FileId, uint64_t Read)
{
    // The handle is compared too, because the read may have ended already and the file may keep a
    // newer one. The host is not called: whoever cancels completes the request.
    QvTestFile *File = CoreAnyFile(Core, FileId);
    if (File != nullptr && File->ReadKept && File->Read == Read)
        File->ReadKept = 0;
}

void TestCoreCancelRun(QvTestCore *Core, uint64_t Run)
{
    // The slot is freed without touching the record, so the event keeps Answered 0. The driver's
    // cancel routine calls this for reads as well, and a handle that matches no held run changes
    // nothing.
    for (uint32_t i = 0; i < QV_TEST_MAX_HELD_RUNS; i++)
        if (Core->HeldRuns[i].InUse && Core->HeldRuns[i].Run == Run)
            Core->HeldRuns[i].InUse = 0;
}

void TestCoreClose(QvTestCore *Core, uint32_t FileId)
{
    QvTestFile *File = CoreAnyFile(Core, FileId);
    if (File == nullptr)
        return;
    // Closing a stale file goes unrecorded but still has to run the rest, which frees its slot.
    if (!File->Stale)
    {
        QvTestEvent Event;
        CoreEvent(Core, &Event, QV_TEST_EVENT_CLOSE, File->Number, 1);
        CoreRecord(Core, &Event, nullptr, 0);
    }
    // Wine closes a file while its requests are still kept: they end here.
    if (File->ReadKept)
        CoreEndRead(Core, File, Core->Host.Cancelled);
    for (uint32_t i = 0; i < QV_TEST_MAX_HELD_RUNS; i++)
        if (Core->HeldRuns[i].InUse && Core->HeldRuns[i].FileId == FileId)
            CoreAnswerRun(Core, &Core->HeldRuns[i], Core->Host.Cancelled);
    CoreFreeReady(Core, File);
    // Must come last: it wipes the read handle and the list head that the steps above use, and
    // makes the slot free.
    CoreZero(File, sizeof(*File));
}

// ---- The test's side --------------------------------------------------------------------------

void TestCoreReset(QvTestCore *Core)
{
    // Host, NextFileId and Generation survive a reset. Restarting the clock is sound because every
    // held run is ended below, so no old arrival time is left to compare with new ones.
    CoreClearRecord(Core);
    Core->VmId = 1;
    CoreZero(Core->PowerReply, sizeof(Core->PowerReply));
    CoreZero(Core->Failures, sizeof(Core->Failures));
    Core->HoldRuns = 0;
    Core->Releases = 0;
    Core->Clock = 0;
    Core->NextFileNumber = 1;
    for (uint32_t i = 0; i < QV_TEST_MAX_FILES; i++)
    {
        QvTestFile *File = &Core->Files[i];
        if (File->Id == 0)
            continue;
        // The slot is not freed, since the shell's handle is still open and will be closed later.
        // Stale files are left out of the record, the deliveries and the query counts.
        File->Stale = 1;
        File->Attached = 0;
        File->FailNext = 0;
        CoreFreeReady(Core, File);
        if (File->ReadKept)
            CoreEndRead(Core, File, Core->Host.Cancelled);
    }
    for (uint32_t i = 0; i < QV_TEST_MAX_HELD_RUNS; i++)
        if (Core->HeldRuns[i].InUse)
            CoreAnswerRun(Core, &Core->HeldRuns[i], Core->Host.Cancelled);
}

static void ScriptSetVmId(QvTestCore *Core, uint32_t VmId)
{
    // Used for later VM create replies; files already attached keep the id they attached with.
    Core->VmId = VmId;
}

static void ScriptSetPowerReply(QvTestCore *Core, const uint8_t Reply[sizeof(VmPowerQuery)])
{
    // The size comes from the member because Reply, as an array parameter, is a pointer.
    // TestCoreScript has checked that the input is exactly this long.
    CoreCopy(Core->PowerReply, Reply, sizeof(Core->PowerReply));
}

static uint32_t ScriptFail(QvTestCore *Core, uint32_t What, uint32_t Code, uint32_t Status, uint32_t Nth)
{
    // What 0 marks a free entry. Code is stored for every kind, but CoreScripted compares it only
    // for control requests.
    for (uint32_t i = 0; i < QV_TEST_MAX_FAILURES; i++)
    {
        QvTestArmed *Armed = &Core->Failures[i];
        if (Armed->What != 0)
            continue;
        Armed->What = What;
        Armed->Code = Code;
        Armed->Status = Status;
        Armed->Countdown = Nth;
        return 0;
    }
    return Core->Host.NoResources;
}

static void ScriptHoldRun(QvTestCore *Core, int Hold)
{
    // Switching holding off answers the held runs with success, oldest first. Releases saved
    // earlier are not cleared and count again once holding is switched back on.
    Core->HoldRuns = Hold ? 1 : 0;
    if (!Hold)
        while (CoreAnswerOldestRun(Core))
            ;
}

static void ScriptReleaseRun(QvTestCore *Core)
{
    // A release that finds nothing held is saved. After two such releases, the next two run
    // requests under holding pass at once and the third is held.
    if (!CoreAnswerOldestRun(Core))
        Core->Releases++;
}

static uint32_t ScriptDeliver(QvTestCore *Core, uint32_t VmId, const void *Data, uint32_t Size,
                              uint32_t *Taken)
{
    *Taken = 0;
    for (uint32_t i = 0; i < QV_TEST_MAX_FILES; i++)
    {
        QvTestFile *File = &Core->Files[i];
        if (!CoreAttachedTo(File, VmId))
            continue;
        // Each attached file gets its own copy, and Taken counts the files. If an allocation fails
        // midway, the files before it keep their delivery, but the script receives the error
        // without the count.
        ++*Taken;
        if (File->ReadKept && File->ReadyHead == nullptr)
        {
            File->ReadKept = 0;
            // Capped to the size the read asked for: 100 bytes for a kept read of 64 complete it
            // with 64, and the rest is not queued.
            uint32_t Count = Size < File->ReadSize ? Size : File->ReadSize;
            Core->Host.CompleteRead(Core->Host.Context, File->Read, 0, Data, Count);
            continue;
        }
        // Header and data share one block, so a single Free releases both. The copy is needed
        // because Data lies in the script's input buffer, which is gone after the request.
        QvTestBlob *Blob = static_cast<QvTestBlob *>(
            Core->Host.Allocate(Core->Host.Context, static_cast<uint32_t>(sizeof(QvTestBlob)) + Size));
        if (Blob == nullptr)
            return Core->Host.NoResources;
        Blob->Next = nullptr;
        Blob->Size = Size;
        CoreCopy(Blob->Data, Data, Size);
        // Appending at the tail keeps deliveries in the order they were scripted, as reads take
        // from the head.
        if (File->ReadyTail != nullptr)
            File->ReadyTail->Next = Blob;
        else
            File->ReadyHead = Blob;
        File->ReadyTail = Blob;
    }
    return 0;
}

static uint32_t ScriptFailPendingRead(QvTestCore *Core, uint32_t VmId, uint32_t Status)
{
    for (uint32_t i = 0; i < QV_TEST_MAX_FILES; i++)
    {
        QvTestFile *File = &Core->Files[i];
        if (CoreAttachedTo(File, VmId) && File->ReadKept)
        {
            File->ReadKept = 0;
            // Ends one read at most, that of the first matching file in slot order. The result is
            // 1 if the host ended it, and 0 if it refused or no read was kept.
            return Core->Host.CompleteRead(Core->Host.Context, File->Read, Status, nullptr, 0) ? 1u : 0u;
        }
    }
    return 0;
}

static void ScriptFailNextRead(QvTestCore *Core, uint32_t VmId, uint32_t Status)
{
    // Applies to every attached file and replaces a failure not yet used. A read already kept is
    // unaffected, and a Status of 0 disarms, since TestCoreRead tests for nonzero.
    for (uint32_t i = 0; i < QV_TEST_MAX_FILES; i++)
        if (CoreAttachedTo(&Core->Files[i], VmId))
            Core->Files[i].FailNext = Status;
}

static void ScriptQuery(const QvTestCore *Core, uint32_t VmId, QvTestState *State)
{
    CoreZero(State, sizeof(*State));
    State->RecordBytes = Core->RecordBytes;
    State->Overflowed = Core->RecordOverflowed;
    // RunsHeld and OpenFiles cover the whole device; PendingReads is limited to files attached to
    // the VmId asked about.
    for (uint32_t i = 0; i < QV_TEST_MAX_HELD_RUNS; i++)
        State->RunsHeld += Core->HeldRuns[i].InUse ? 1u : 0u;
    for (uint32_t i = 0; i < QV_TEST_MAX_FILES; i++)
    {
        const QvTestFile *File = &Core->Files[i];
        if (File->Id == 0 || File->Stale)
            continue;
        State->OpenFiles++;
        if (File->Attached && File->VmId == VmId && File->ReadKept)
            State->PendingReads++;
    }
}

// ---- The script's one entry -------------------------------------------------------------------

uint32_t TestCoreScript(QvTestCore *Core, uint32_t Code, const void *In, uint32_t InSize, void *Out,
                        uint32_t OutSize, uint32_t *Returned)
{
    const uint8_t *Input = static_cast<const uint8_t *>(In);
    // The first field of every input; read before Out is written, which may be the same buffer.
    uint32_t Value = InSize >= sizeof(uint32_t) ? QvRead32(Input) : 0;
    *Returned = 0;

    switch (Code)
    {
    case QV_TEST_RESET:
        TestCoreReset(Core);
        // Brings the device's name back if the previous script had removed it.
        Core->Host.SetPresent(Core->Host.Context, 1);
        return 0;
    case QV_TEST_SET_VM_ID:
        if (InSize < sizeof(uint32_t))
            return Core->Host.InvalidParameter;
        ScriptSetVmId(Core, Value);
        return 0;
    case QV_TEST_SET_POWER_REPLY:
        if (InSize != sizeof(VmPowerQuery))
            return Core->Host.InvalidParameter;
        ScriptSetPowerReply(Core, Input);
        return 0;
    case QV_TEST_FAIL:
    {
        if (InSize != sizeof(QvTestFailure))
            return Core->Host.InvalidParameter;
        uint32_t What = Value;
        uint32_t FailCode = QvRead32(Input + offsetof(QvTestFailure, Code));
        uint32_t Status = QvRead32(Input + offsetof(QvTestFailure, Status));
        uint32_t Nth = QvRead32(Input + offsetof(QvTestFailure, Nth));
        // A failure of no call, or of one that never comes, would wait for ever unnoticed.
        if (Nth == 0 || What == 0 || What > QV_TEST_FAIL_WRITE)
            return Core->Host.InvalidParameter;
        return ScriptFail(Core, What, FailCode, Status, Nth);
    }
    case QV_TEST_HOLD_RUN:
        if (InSize < sizeof(uint32_t))
            return Core->Host.InvalidParameter;
        ScriptHoldRun(Core, Value != 0);
        return 0;
    case QV_TEST_RELEASE_RUN:
        ScriptReleaseRun(Core);
        return 0;
    case QV_TEST_DELIVER:
    {
        // Room for the count is checked before anything is delivered, so a refused request has no
        // effect.
        if (InSize < sizeof(QvTestChannel) || OutSize < sizeof(uint32_t))
            return Core->Host.InvalidParameter;
        uint32_t Size = QvRead32(Input + offsetof(QvTestChannel, Size));
        // The subtraction cannot wrap after the check above. The data must fill the rest of the
        // input exactly: with Size 10, InSize has to be the header plus 10.
        if (Size > QV_TEST_DELIVER_MAX || InSize - sizeof(QvTestChannel) != Size)
            return Core->Host.InvalidParameter;
        uint32_t Taken = 0;
        uint32_t Status = ScriptDeliver(Core, Value, Input + sizeof(QvTestChannel), Size, &Taken);
        if (Status != 0)
            return Status;
        // Written after the deliveries have been copied out of the input, which may share this
        // buffer.
        QvWrite32(Out, Taken);
        *Returned = sizeof(uint32_t);
        return 0;
    }
    case QV_TEST_FAIL_PENDING_READ:
    {
        if (InSize != sizeof(QvTestChannel) || OutSize < sizeof(uint32_t))
            return Core->Host.InvalidParameter;
        uint32_t Status = QvRead32(Input + offsetof(QvTestChannel, Status));
        QvWrite32(Out, ScriptFailPendingRead(Core, Value, Status));
        *Returned = sizeof(uint32_t);
        return 0;
    }
    case QV_TEST_FAIL_NEXT_READ:
        if (InSize != sizeof(QvTestChannel))
            return Core->Host.InvalidParameter;
        ScriptFailNextRead(Core, Value, QvRead32(Input + offsetof(QvTestChannel, Status)));
        return 0;
    case QV_TEST_QUERY:
    {
        if (InSize < sizeof(uint32_t) || OutSize < sizeof(QvTestState))
            return Core->Host.InvalidParameter;
        QvTestState State;
        ScriptQuery(Core, Value, &State);
        CoreCopy(Out, &State, sizeof(State));
        *Returned = sizeof(State);
        return 0;
    }
    case QV_TEST_GET_RECORD:
        // No partial copy is given; QV_TEST_QUERY tells how much room is needed. Reading the
        // record does not empty it.
        if (OutSize < Core->RecordBytes)
            return Core->Host.BufferTooSmall;
        CoreCopy(Out, Core->Host.Record, Core->RecordBytes);
        *Returned = Core->RecordBytes;
        return 0;
    case QV_TEST_CLEAR_RECORD:
        // Leaves files, armed failures, held runs and the clock as they are, so later events
        // continue the same time line.
        CoreClearRecord(Core);
        return 0;
    case QV_TEST_SET_PRESENT:
        if (InSize < sizeof(uint32_t))
            return Core->Host.InvalidParameter;
        // The shells only note the wish during this call and change the name after releasing their
        // lock. Files already open are not touched.
        Core->Host.SetPresent(Core->Host.Context, Value != 0);
        return 0;
    default:
        return Core->Host.InvalidRequest;
    }
}
