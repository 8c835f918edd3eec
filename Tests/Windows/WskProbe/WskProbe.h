/*
 * The request of the WSK probe driver (wskprobe.sys) and its test program: one control request
 * runs one scenario of the kernel stream (Source/Platform/SimHypervisor/Common/WskStream.h) on
 * the driver's system thread and answers with what happened. The same record goes in and comes
 * back (METHOD_BUFFERED). Fixed-width fields only; C or C++.
 */
#ifndef QV_WSK_PROBE_H
#define QV_WSK_PROBE_H

#include <stdint.h>

#define QV_WSK_PROBE_DEVICE_NAME L"\\Device\\QvWskProbe"
#define QV_WSK_PROBE_LINK_NAME L"\\DosDevices\\QvWskProbe"
#define QV_WSK_PROBE_PATH "\\\\.\\QvWskProbe"
/* CTL_CODE(0x8301, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS) */
#define QV_WSK_PROBE_IOCTL_RUN 0x83012400u

enum QvWskProbeScenario
{
    /* Connects, sends Bytes patterned bytes from one buffer while a second thread receives them
     * back; Status is the first failure, Mismatch the first offset that differs. */
    QV_WSK_PROBE_ECHO = 1,
    /* Connects within TimeoutMs and closes again; Status is the connect's. */
    QV_WSK_PROBE_CONNECT = 2,
    /* Sends Bytes, receives them back, then receives again until the peer has closed: Status is
     * that last receive's, Received what came before it, Last what it gave. */
    QV_WSK_PROBE_PEER_CLOSE = 3,
    /* A second thread waits in a receive that no byte comes for; the stream is closed under it:
     * Status is that receive's. */
    QV_WSK_PROBE_CLOSE_WHILE_RECEIVING = 4,
    /* Repeat round trips of Bytes bytes (send, receive them all back). */
    QV_WSK_PROBE_ROUND_TRIPS = 5
};

typedef struct QvWskProbeRequest
{
    /* In */
    uint32_t Scenario;
    uint32_t Port; /* 0: the peer's port of the service key's Parameters */
    uint32_t Bytes;
    uint32_t Repeat;
    uint32_t TimeoutMs; /* the connect's time limit */
    /* Out */
    uint32_t Status;      /* NTSTATUS */
    uint32_t Sent;        /* bytes */
    uint32_t Received;    /* bytes */
    uint32_t Last;        /* bytes of the last receive (PEER_CLOSE) */
    uint32_t Mismatch;    /* first offset whose byte came back changed, 0xFFFFFFFF for none */
    uint32_t Outstanding; /* IRPs, MDLs and blocks of the stream module left after the scenario */
    uint32_t Reserved;
    uint64_t Elapsed100ns; /* from the connect's end to the scenario's */
} QvWskProbeRequest;

#ifdef __cplusplus
static_assert(sizeof(QvWskProbeRequest) == 56, "the probe's request record");
#endif

/* The byte at Offset of the patterned stream: changes with every offset, and differs between
 * offsets a multiple of 256 or of a chunk apart, so that a lost, repeated or reordered piece shows. */
static inline uint8_t QvWskProbePattern(uint32_t Offset)
{
    return (uint8_t)((Offset * 2654435761u) >> 24) ^ (uint8_t)Offset;
}

#endif /* QV_WSK_PROBE_H */
