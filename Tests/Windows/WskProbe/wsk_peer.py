"""The Linux peer of the WSK probe driver: a TCP echo server on 127.0.0.1 that the driver connects
to through Wine. It listens on a port the system picks, echoes every byte of every connection,
and, given close_after, closes a connection a while (linger seconds) after it has echoed that many
bytes, so that the driver's next receive is waiting when the close comes.

Run alone it prints its port and serves until it is ended:
    python3 wsk_peer.py [--close-after K] [--linger S]
"""

import argparse
import socket
import threading
import time


class Peer:
    def __init__(self, close_after=None, linger=0.0):
        self.close_after = close_after
        self.linger = linger
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.connections = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        self.listener.close()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.connections += 1
            # As a server of small messages would: each echo goes out at once.
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        echoed = 0
        with conn:
            while self.close_after is None or echoed < self.close_after:
                want = 1 << 20 if self.close_after is None else self.close_after - echoed
                try:
                    data = conn.recv(want)
                except OSError:
                    return
                if not data:
                    return
                conn.sendall(data)
                echoed += len(data)
            # Everything the driver sent was read: the close is a plain FIN, not a reset.
            time.sleep(self.linger)


def stalled_listener():
    """A listener whose accept queue is full, and the connection that fills it: Linux drops the
    SYN of any further connect, which then neither completes nor fails."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    fillers = []
    for _ in range(2):
        filler = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        filler.setblocking(False)
        filler.connect_ex(listener.getsockname())
        fillers.append(filler)
    time.sleep(0.2)
    return listener, fillers


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--close-after", type=int)
    parser.add_argument("--linger", type=float, default=0.0)
    args = parser.parse_args()
    peer = Peer(args.close_after, args.linger)
    print(peer.port, flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
