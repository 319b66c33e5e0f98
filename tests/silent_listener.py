"""A TCP listener on 127.0.0.1 that takes connections and never answers: whatever connects to it
(a git clone, a question to a language model) waits there until the test ends it."""

import socket
import threading


class Silent:
    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.held = []
        self._arrived = threading.Condition()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self._arrived:
                self.held.append(conn)
                self._arrived.notify_all()

    def wait_for(self, count, seconds):
        """Whether `count` connections came within `seconds` (woken as each comes)."""
        with self._arrived:
            return self._arrived.wait_for(lambda: len(self.held) >= count, seconds)

    def close(self):
        self.sock.close()
        for conn in self.held:
            conn.close()
