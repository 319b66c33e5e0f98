"""A scriptable language-model backend for the composer's tests.

Replies are chosen by prompt: the first rule whose marker occurs in the prompt (or the system
prompt) wins. A rule's reply is a text, a list of stream pieces, an exception to raise, or a
callable taking the prompt. Every call is logged with its thread's name; `gates` hold a call
back until the test releases it, which fixes the order in which pooled calls finish.
"""

import threading
import time
from dataclasses import dataclass


@dataclass
class Response:
    text: str


@dataclass
class Call:
    kind: str
    prompt: str
    system: str
    thread: str


class FakeBackend:
    def __init__(self, rules=None, default="", model="fake-model", delay=0.0):
        self.rules = list(rules or [])
        self.default = default
        self.model = model
        self.delay = delay
        self.calls = []
        self.gates = {}
        self.active = 0
        self.most_active = 0
        self._lock = threading.Lock()

    def on(self, marker, reply):
        self.rules.append((marker, reply))
        return self

    def gate(self, marker):
        self.gates[marker] = threading.Event()
        return self.gates[marker]

    def _reply(self, prompt, system):
        for marker, reply in self.rules:
            if marker in prompt or marker in system:
                return reply(prompt) if callable(reply) and not isinstance(reply, type) else reply
        return self.default

    def _enter(self, kind, prompt, system):
        with self._lock:
            self.calls.append(Call(kind, prompt, system or "", threading.current_thread().name))
            self.active += 1
            self.most_active = max(self.most_active, self.active)
        for marker, event in self.gates.items():
            if marker in prompt:
                assert event.wait(10), f"gate {marker!r} never opened"
        if self.delay:
            time.sleep(self.delay)

    def _leave(self):
        with self._lock:
            self.active -= 1

    def generate(self, prompt, system=None):
        self._enter("generate", prompt, system)
        try:
            reply = self._reply(prompt, system or "")
            if isinstance(reply, BaseException) or isinstance(reply, type):
                raise reply
            return Response("".join(reply) if isinstance(reply, list) else reply)
        finally:
            self._leave()

    def stream(self, prompt, system=None):
        self._enter("stream", prompt, system)
        try:
            reply = self._reply(prompt, system or "")
            pieces = reply if isinstance(reply, list) else [reply]
            for piece in pieces:
                if isinstance(piece, BaseException):
                    raise piece
                yield piece
        finally:
            self._leave()

    def prompts(self, kind=None):
        return [c.prompt for c in self.calls if kind is None or c.kind == kind]
