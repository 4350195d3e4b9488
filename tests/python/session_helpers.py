"""Helpers for the session tests: short time-outs, an event recorder, and a session playing
against the emulated controller."""

import asyncio
import time

import quillrace

GrblSession = quillrace.grbl.GrblSession
MockTransport = quillrace.grbl.MockTransport

from grbl_emulator import GrblEmulator, MockPump

FAST = {
    "handshake_timeout": 0.5,
    "handshake_poll_interval": 0.1,
    "status_poll_interval": 0.05,
    "reconnect_delay": 0.05,
    "command_timeout": 1.0,
}


def run(coro, timeout=30):
    """Runs a test coroutine on a fresh event loop."""
    return asyncio.run(asyncio.wait_for(coro, timeout))


class Recorder:
    """An event_callback that keeps every (name, payload) in order."""

    def __init__(self):
        self.events = []

    def __call__(self, name, payload):
        self.events.append((name, payload))

    def named(self, name):
        return [p for n, p in self.events if n == name]

    def statuses(self):
        return self.named("connection_status_changed")


async def until(cond, timeout=5.0, what="condition"):
    """Waits on the loop (so events keep arriving) until `cond()` holds."""
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        await asyncio.sleep(0.005)


class Rig:
    """A mock-backed session, its recorder and the emulated controller behind it."""

    def __init__(self, config=None, device=None, **emulator):
        self.mock = MockTransport()
        self.device = device if device is not None else GrblEmulator(**emulator)
        self.pump = MockPump(self.mock, self.device)
        self.events = Recorder()
        cfg = dict(FAST)
        cfg.update(config or {})
        self.session = GrblSession.with_transport(self.mock, cfg, event_callback=self.events)

    async def __aenter__(self):
        self.pump.start()
        return self

    async def __aexit__(self, *exc):
        try:
            await self.session.disconnect()
        finally:
            self.pump.stop()

    async def connected(self):
        await self.session.connect()
        await until(lambda: ("CONNECTED", None) in self.events.statuses(), what="CONNECTED")

    def written(self):
        """Everything the session wrote so far, as one byte string per write."""
        return list(self.pump.writes)
