"""Text the session writes to the controller as a line, whichever method it comes from: comments
are stripped as a job's lines are, and a byte the controller would act on at once as a realtime
command (`?`, `!`, `~`, 0x18, anything from 0x80 up) left outside a comment refuses the call
with ValueError before anything is written. What reaches the wire is read back from the virtual
controller."""

import asyncio

import pytest

from grbl_emulator import GrblEmulator
from session_helpers import Rig, run, until

QUIET = {"status_poll_interval": 30}  # no status polls among the bytes under test

ACTS = "which GRBL acts on wherever it appears"
NON_ASCII = "a non-ASCII byte that GRBL reads as a realtime command wherever it appears"


class Controller(GrblEmulator):
    """The virtual controller with homing enabled, left unlocked (so that `$H` is answered)."""

    def __post_init__(self):
        super().__post_init__()
        self.settings[22] = "1"
        self.state = "Idle"


class Wire:
    """What the session writes from now on, status queries left out, and the realtime bytes the
    controller acted on."""

    def __init__(self, rig):
        self.rig = rig
        self.at = len(self._bytes())
        self.realtime_at = len(rig.device.realtime)

    def _bytes(self):
        return b"".join(w for w in self.rig.written() if w != b"?")

    def bytes(self):
        return self._bytes()[self.at:]

    def realtime(self):
        return [b for b in self.rig.device.realtime[self.realtime_at:] if b != ord("?")]


def overrides(device):
    return device.feed_override, device.rapid_override, device.spindle_override


async def outcome(future):
    """The exception a call ended with, or None."""
    try:
        await future
    except Exception as e:  # noqa: BLE001 - the class is what is compared
        return e
    return None


# (method, args, bytes written): comments go, the rest of the line is written as it stands
CLEANED = [
    ("execute_command", ("G4 P0 (ÚÚ)",), b"G4 P0\n"),
    ("execute_interactive_command", ("  G4 P0 (Ä) ; ¡fin!",), b"G4 P0\n"),
    ("write_setting", ("N0", "G4 P0 (!)"), b"$N0=G4 P0\n"),
    ("home", (["X"], "G55 (~)"), b"$HX\nG4 P0.01\nG54\nG55\n"),
    # A comment-only command is an empty line, which GRBL answers with "ok".
    ("execute_command", ("(only a comment ?)",), b"\n"),
]


@pytest.mark.parametrize("method, args, written", CLEANED)
def test_comments_are_stripped_before_a_command_is_written(method, args, written):
    async def main():
        async with Rig(QUIET, device=Controller()) as rig:
            await rig.connected()
            wire = Wire(rig)
            failed = await outcome(getattr(rig.session, method)(*args))
            assert (wire.bytes(), wire.realtime(), failed) == (written, [], None)
            assert overrides(rig.device) == (100, 100, 100)

    run(main())


# (method, args, message): a realtime byte outside a comment writes nothing at all
REFUSED = [
    ("execute_command", ("G4 P0 ÚÚ",), f"command holds the byte 0xC3, {NON_ASCII}"),
    ("execute_command", ("G4 P0 (Ä) Ä",), f"command holds the byte 0xC3, {NON_ASCII}"),
    ("execute_command", ("G1 X" + "1" * 200,),
     "command is 205 bytes long with its line feed; the controller's receive buffer holds 128"),
    ("execute_interactive_command", ("$X ?",),
     f"command holds the byte '?' (0x3F), the status-query realtime command, {ACTS}"),
    ("write_setting", ("N0", "G4 P0 !"),
     f"setting value holds the byte '!' (0x21), the feed-hold realtime command, {ACTS}"),
    ("write_setting", ("1~", "5"),
     f"setting key holds the byte '~' (0x7E), the cycle-start realtime command, {ACTS}"),
    ("home", (["X", "Y\x18"],),
     f"axis name holds the byte 0x18, the soft-reset realtime command, {ACTS}"),
    ("home", (None, "G54 (a) !"),
     f"active_wcs holds the byte '!' (0x21), the feed-hold realtime command, {ACTS}"),
    ("jog", (100, [("X", 1), ("YÄ", 2)]), f"axis name holds the byte 0xC3, {NON_ASCII}"),
    ("run_probe_cycle", ("z~", -5, 50),
     f"axis name holds the byte '~' (0x7E), the cycle-start realtime command, {ACTS}"),
    ("set_wcs_offset", ("G54!", 1, 2, None),
     f"wcs_slot holds the byte '!' (0x21), the feed-hold realtime command, {ACTS}"),
]


@pytest.mark.parametrize("method, args, message", REFUSED)
def test_a_realtime_byte_outside_a_comment_refuses_the_call_and_writes_nothing(
        method, args, message):
    async def main():
        async with Rig(QUIET, device=Controller()) as rig:
            await rig.connected()
            wire = Wire(rig)
            refused = await outcome(getattr(rig.session, method)(*args))
            await asyncio.sleep(0.05)  # a write, had there been one, would have reached it
            assert (wire.bytes(), wire.realtime()) == (b"", [])
            assert type(refused) is ValueError and str(refused) == message
            assert rig.events.named("probe_status_changed") == []
            assert (rig.device.state, overrides(rig.device)) == ("Idle", (100, 100, 100))
            # Nothing is owed: the next command goes out and is answered.
            assert await rig.session.execute_command("G4 P0") == ["ok"]

    run(main())


def test_dialect_templates_are_cleaned_and_refused_like_commands():
    async def main():
        dialect = {"laser_off": "M5 (off!)", "safety_off_commands": ["M9 (¡)", "M5"]}
        async with Rig(QUIET, device=Controller()) as rig:
            rig.session.update_dialect(dialect)
            await rig.connected()
            wire = Wire(rig)
            await rig.session.set_power(None)
            assert wire.bytes() == b"M5\n"
            # The safety commands of a cancel follow its soft reset.
            wire = Wire(rig)
            await rig.session.cancel()
            await until(lambda: wire.bytes().endswith(b"M5\n"), what="the safety commands")
            assert wire.bytes() == b"\x18M9\nM5\n" and wire.realtime() == [0x18]

            # A template that would write a realtime byte is refused when it is handed over,
            # and the templates in use stay.
            for bad, message in [
                ({"laser_off": "M5 !"}, "dialect template 'laser_off' holds the byte '!' "
                                        f"(0x21), the feed-hold realtime command, {ACTS}"),
                ({"safety_off_commands": ["M5", "M9 ¡"]},
                 f"dialect 'safety_off_commands' entry holds the byte 0xC2, {NON_ASCII}"),
            ]:
                with pytest.raises(ValueError) as refused:
                    rig.session.update_dialect(bad)
                assert str(refused.value) == message
            wire = Wire(rig)
            await rig.session.set_power(None)
            assert wire.bytes() == b"M5\n"

    run(main())


@pytest.mark.parametrize("text", [
    "G0 X1\nG0 X2 (fine) !\n",
    "(Ä is fine here)\nG0 XÄ\n",
    "G0 X1\n\nG1 X" + "1" * 200,
])
def test_run_and_check_refuse_the_same_program_alike(text):
    async def main():
        async with Rig(QUIET) as rig:
            await rig.connected()
            wire = Wire(rig)
            by_run = await outcome(rig.session.run(text))
            by_check = await outcome(rig.session.check(text))
            assert (type(by_run), type(by_check)) == (ValueError, ValueError)
            assert str(by_run) == str(by_check)
            assert wire.bytes() == b""

    run(main())
