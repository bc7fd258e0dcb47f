"""A loopback TCP relay in front of a peer that a test can make silent: while shut, it
accepts connections and reads what they send, but passes nothing on and answers nothing,
as a peer that has stopped answering does; opened again, new connections are relayed.
It records when each connection the server under test made was closed by that server.

Without an upstream it is silent from the start and stays so (a peer that never answers).
"""
import select
import socket
import threading
import time


class Valve:
    def __init__(self, upstream_port=None):
        self.upstream_port = upstream_port
        self.lock = threading.Lock()
        self.is_open = upstream_port is not None
        self.conns = []  # [{"opened": t, "closed": t or None, "held": bool}]
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(256)
        self.port = self.listener.getsockname()[1]
        self.stopping = False
        self.threads = []
        t = threading.Thread(target=self._accept, daemon=True)
        t.start()
        self.threads.append(t)

    def shut(self):
        with self.lock:
            self.is_open = False

    def open(self):
        with self.lock:
            self.is_open = True

    def held(self):
        """Records of the connections that sent something while the valve was shut."""
        with self.lock:
            return [dict(c) for c in self.conns if c["held"]]

    def open_count(self):
        with self.lock:
            return sum(1 for c in self.conns if c["closed"] is None)

    def stop(self):
        self.stopping = True
        try:
            self.listener.close()
        except OSError:
            pass
        for t in self.threads:
            t.join(5)

    def _accept(self):
        while not self.stopping:
            try:
                self.listener.settimeout(0.2)
                client, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            rec = {"opened": time.monotonic(), "closed": None, "held": False}
            with self.lock:
                self.conns.append(rec)
            t = threading.Thread(target=self._serve, args=(client, rec), daemon=True)
            t.start()
            self.threads.append(t)

    def _serve(self, client, rec):
        upstream = None
        try:
            while not self.stopping:
                with self.lock:
                    is_open = self.is_open
                # While shut, whatever the upstream had begun to answer stays unread.
                socks = [client] + ([upstream] if upstream and is_open else [])
                ready, _, _ = select.select(socks, [], [], 0.05)
                if client in ready:
                    data = client.recv(65536)
                    if not data:
                        return
                    if not is_open:
                        rec["held"] = True  # swallowed: the peer is silent
                        continue
                    if upstream is None:
                        upstream = socket.create_connection(("127.0.0.1", self.upstream_port), timeout=10)
                    upstream.sendall(data)
                if upstream in ready and is_open:
                    data = upstream.recv(65536)
                    if not data:
                        return
                    client.sendall(data)
        except OSError:
            return
        finally:
            with self.lock:
                rec["closed"] = time.monotonic()
            client.close()
            if upstream:
                upstream.close()
