"""The case table: byte scripts and the answers GRBL 1.1h gives to them, recorded from its
simulator and normalised (see `casebook`). The firmware suite checks that the firmware still
gives them; the virtual controller must give them too, except where a case says why not.

Every case starts on a controller just powered up (its boot output not recorded). Regenerate
the answers with `python3 tests/firmware/record.py` (it needs `GRBL_SIM`) after adding a case.
"""

from casebook import Case, Pause, Send, Wait


SOFT_LIMITS = ("$22=1", "$20=1")  # soft limits need homing enabled; travel is -200..0
# A dwell is answered once the planner has run empty: the moves before it are done.
SYNC = b"G4 P0.01\n"
# The simulator reads its probe input high; inverted (`$6=1`) the probe is open, nothing wired.
OPEN_PROBE = {"probe_contact": False}


def line(text, differs=""):
    """One line on its own."""
    return Case(f"line {text}", [text.encode() + b"\n"], differs)


CASES = [
    # ---- lines and the parser -----------------------------------------------------------------
    Case("empty line", [b"\n"]),
    Case("CR and LF each end a line", [b"G0 X0\r\n"]),
    Case("comments, case and spaces", [b"g0 x0 (unclosed comment\n; only a comment\n"]),
    Case("a block delete slash is ignored", [b"/G0 X0\n"]),
    Case("79 characters after stripping", [b"G0X" + b"0" * 76 + b"\n"]),
    Case("80 characters after stripping", [b"G0X" + b"0" * 77 + b"\n"]),
    Case("several words in any order", [b"X0 Y0 G0 F100 G21\n"]),
    line("5 X1"),
    line("G1 X"),
    line("G1 F-5 X1"),
    line("G4 P-1"),
    line("S-1"),
    line("G5 X1"),
    line("G90.1"),
    line("G64"),
    line("G41"),
    line("G43"),
    line("M7"),
    line("M62"),
    line("G10 L3 P1 X1"),
    line("G17 G18"),
    line("G90 G91"),
    line("M3 M5"),
    line("G1 X1"),
    line("G93 G1 X1"),
    line("G38.2 Z-1"),
    line("G0 G1 X1"),
    line("G10 L2 P1 G0 X1"),
    line("G0 X1 X2"),
    line("G2 F100"),
    line("G4"),
    line("G10 L2 P7 X1"),
    line("G53 G2 X1 I1 F100"),
    line("G80 X1"),
    line("G2 X10 Y0 R1 F100"),
    line("G2 X10 Y0 I20 J0 F100"),
    line("G2 X1 Y1 F100"),
    line("G2 X1 Y1 R1 I1 F100"),
    line("G0 X1 P1"),
    line("G43.1 X1"),
    line("T300"),
    line("N99999999 G0 X1"),
    line("G0.5 X1"),
    line("G4.5 P1"),
    line("G17.1"),
    line("G28.2"),
    line("G38.6 Z-1 F10"),
    line("G61.1"),
    line("M3.5"),
    line("G1 G80"),
    line("G92 G1 X1 F10"),
    line("G43.1 Z1 G0 X1"),
    Case("G91.1 and G1.0 are accepted", [b"G91.1\nG1.0 X0 F10\n"]),
    Case("G61, G40, G49 and G80 alone are accepted", [b"G61\nG40\nG49\nG80\n"]),

    # ---- "$" commands -------------------------------------------------------------------------
    Case("$ prints the help", [b"$\n"]),
    Case("$I", [b"$I\n"]),
    Case("$I= stores the build info", [b"$I=bench 1\n$I\n"]),
    Case("$G at power-up", [b"$G\n"]),
    Case("$G after modal changes", [b"G20 G91 G55 G18 G93 M3 S100 M8 T2\n$G\n"]),
    Case("$G after a feed in millimetres, then G20", [b"G21 F254\nG20\n$G\n"]),
    Case("$G after a feed in inches", [b"G20 F100\n$G\n"]),
    Case("$# at power-up", [b"$#\n"]),
    Case("$# after G10 L2, G92 and G43.1",
         [b"G10 L2 P2 X1 Y2\nG92 X3\nG43.1 Z0.5\n$#\n"]),
    Case("$N at power-up", [b"$N\n"]),
    Case("a startup line runs after a reset",
         [b"$N0=G20\n$N\n", Send(b"\x18", until=("^Grbl",)), b"$G\n"]),
    Case("a startup line that is not valid is refused", [b"$N0=G1 X\n$N1=G4 P1\n"]),
    Case("$$ prints every setting", [b"$$\n"]),
    Case("a setting written and read back", [b"$110=600\n$100=80.5\n$$\n"]),
    line("$100=abc"),
    line("$100=-1"),
    line("$0=2"),
    line("$999=1"),
    line("$110"),
    line("$ABC"),
    line("$Q"),
    line("$H"),
    line("$RST=X"),
    line("$JX"),
    line("$20=1"),
    Case("$X when not in alarm", [b"$X\n"]),
    Case("$RST=$ restores the settings and resets",
         [b"$110=600\n", Send(b"$RST=$\n", until=("^Grbl",)), b"$110\n"]),
    Case("$RST=# clears the offsets", [b"G10 L2 P1 X5\n", Send(b"$RST=#\n", until=("^Grbl",)),
                                       b"$#\n"]),
    Case("$SLP sleeps; a reset wakes it in alarm",
         [b"$SLP\n", b"?", Send(b"\x18", until=("^Grbl",)), b"?"]),

    # ---- status reports -----------------------------------------------------------------------
    Case("the first reports", [b"?", b"?", b"?"]),
    Case("report right after M3", [b"?", b"M3 S100\n", b"?"]),
    Case("report right after M5", [b"?", b"M3 S100\n", b"?", b"?", b"M5\n", b"?"]),
    Case("report right after M8", [b"?", b"M8\n", b"?"]),
    Case("report with M4 and M8", [b"?", b"M4 S50 M8\n", b"?"]),
    Case("report after G92 carries WCO", [b"?", b"G92 X1\n", b"?", b"?"]),
    Case("buffer data with $10=2", [b"$10=2\n", b"?"]),
    Case("work position with $10=0", [b"G10 L2 P1 X1\n$10=0\n", b"?"]),
    Case("inch reports have four decimals", [b"$13=1\nG0 X2.54\n", SYNC, b"?"]),
    Case("inch offsets have four decimals", [b"$13=1\nG10 L2 P1 X25.4\n$#\n"]),
    Case("inch report of the feed", [b"$13=1\n$10=0\nG20 G1 X1 F10\n", Wait(("Run",)), b"?"]),

    # ---- motion -------------------------------------------------------------------------------
    Case("a rapid ends where it should", [b"G0 X1 Y2 Z-1\n", SYNC, b"?"]),
    Case("a report while moving", [b"G1 X2 F300\n", Wait(("Run",)), b"?"]),
    Case("relative moves", [b"G91 G0 X1\nX1\n", SYNC, b"?"]),
    Case("inch moves", [b"G20 G0 X0.1\n", SYNC, b"?"]),
    Case("an arc ends at its target", [b"G2 X2 Y0 I1 J0 F600\n", SYNC, b"?"]),
    Case("an R arc", [b"G3 X2 Y0 R1 F600\n", SYNC, b"?"]),
    Case("G53 moves in machine coordinates",
         [b"G10 L2 P1 X1\nG53 G0 X0.5\n", SYNC, b"?"]),
    Case("G28 goes to the stored position",
         [b"G0 X1\nG28.1\nG0 X0\nG28\n", SYNC, b"?", b"$#\n"]),
    Case("G10 L20 sets the offset from the position",
         [b"G0 X1\nG10 L20 P1 X0\n", SYNC, b"$#\n"]),
    Case("a dwell answers when it ends; Idle meanwhile",
         [Send(b"G4 P0.5\n", answers=0), b"?", Pause(1.0)]),
    Case("M0 pauses until a cycle start", [Send(b"M0\n", answers=0), Wait(("Hold",)), b"?",
                                           Send(b"~", answers=1), Wait(("Idle",)), b"?"]),
    Case("M2 resets the modes", [b"G91 G20 M3 S10 M8\nM2\n$G\n"]),
    Case("M30 in check mode", [b"$C\nG91 M3 S10\nM30\n$G\n"]),

    # ---- hold and resume ----------------------------------------------------------------------
    Case("hold and resume", [b"G1 X2 F300\n", Wait(("Run",)), b"!", Wait(("Hold:0",)), b"?",
                             b"~", Wait(("Idle",)), b"?"]),
    Case("hold in idle", [b"!", Pause(0.2), b"?", b"~", Pause(0.2), b"?"]),
    Case("cycle start in idle does nothing", [b"~", b"?"]),
    Case("$$ during a hold", [b"G1 X2 F300\n", Wait(("Run",)), b"!", Wait(("Hold:0",)),
                              Send(b"$$\n", answers=0), Pause(0.3), b"\x18"],
         positions=False),
    Case("lines during a hold wait for the resume",
         [b"G1 X2 F300\n", Wait(("Run",)), b"!", Wait(("Hold:0",)),
          Send(b"G1 X0\n", answers=0), Pause(0.3), b"?", b"~", Wait(("Idle",))]),
    Case("a reset after a complete hold keeps the position",
         [b"G1 X2 F300\n", Wait(("Run",)), b"!", Wait(("Hold:0",)),
          Send(b"\x18", until=("^Grbl",)), b"?"], positions=False),
    Case("safety door in idle", [b"\x84", Pause(0.2), b"?", b"~", Pause(0.3), b"?"]),

    # ---- overrides ----------------------------------------------------------------------------
    *[Case(f"override 0x{b:02X}", [b"?", bytes([b]), Pause(0.2), b"?", b"?"])
      for b in range(0x90, 0x9E)],
    # One byte at a time: identical bytes that reach the firmware together count once.
    Case("feed override limits", [b"?", *[b"\x91", Pause(0.2)] * 11, b"?",
                                  *[b"\x92", Pause(0.2)] * 20, b"?"]),
    Case("spindle stop during a hold",
         [b"M3 S100\nG1 X2 F300\n", Wait(("Run",)), b"!", Wait(("Hold:0",)), b"\x9e",
          Pause(0.3), b"?", b"~", Pause(0.3), b"?", b"\x18"], positions=False),
    Case("flood coolant toggle", [b"?", b"\xa0", Pause(0.2), b"?", b"\xa0", Pause(0.2), b"?",
                                  b"?"]),
    Case("mist coolant toggle is ignored", [b"?", b"\xa1", Pause(0.2), b"?", b"?", b"$G\n"]),

    # ---- jogging ------------------------------------------------------------------------------
    Case("a jog", [b"$J=G91 X1 F600\n", Pause(0.3), Wait(("Idle",)), b"?"]),
    Case("a jog in inches", [b"$J=G20 G90 X0.1 F10\n", Pause(0.3), Wait(("Idle",)), b"?"]),
    Case("a jog in machine coordinates", [b"G10 L2 P1 X1\n$J=G53 X0.5 F600\n",
                                           Pause(0.3), Wait(("Idle",)), b"?"]),
    Case("jog cancel", [b"$J=G91 X10 F300\n", Wait(("Jog",)), b"\x85", Wait(("Idle",)), b"?",
                        b"$G\n"], positions=False),
    Case("a hold ends a jog", [b"$J=G91 X10 F300\n", Wait(("Jog",)), b"!", Wait(("Idle",)),
                               b"?"], positions=False),
    Case("G-code during a jog", [b"$J=G91 X5 F300\n", Wait(("Jog",)), b"G0 X0\n", b"\x85",
                                 Wait(("Idle",))]),
    Case("jogs queue behind a jog", [b"$J=G91 X0.5 F600\n$J=G91 X0.5 F600\n",
                                     Pause(0.3), Wait(("Idle",)), b"?"]),
    Case("$J=F100 alone", [b"$J=F100\n"]),
    line("$J=G91 X1 F100 S100"),
    line("$J=G4 P1"),
    line("$J=G91 X1"),
    line("$J=G91 M3 F10 X1"),
    line("$J=G1 X1 F10"),
    Case("a jog during a cycle is refused", [b"G1 X2 F300\n", Wait(("Run",)),
                                             b"$J=G91 X1 F100\n", b"\x18"],
         positions=False),

    # ---- cancel and resets --------------------------------------------------------------------
    Case("a reset in idle", [Send(b"\x18", until=("^Grbl",)), b"?"]),
    Case("a reset mid-motion", [b"G1 X5 F300\n", Wait(("Run",)),
                                Send(b"\x18", until=("^Grbl", r"^\[MSG")), b"G0 X0\n", b"$X\n",
                                b"?"], positions=False),
    Case("the ok of the line in progress at a reset",
         [Send(b"G1 X10 F100\n" + b"G1 X0\nG1 X2\n" * 8, answers=15), Wait(("Run",)),
          Send(b"\x18", until=("^Grbl",))]),

    # ---- probing ------------------------------------------------------------------------------
    Case("G38.2 without contact", [b"G38.2 Z-1 F600\n", Pause(0.5), b"?", b"G0 X1\n",
                                   Send(b"\x18", until=("^Grbl",)), b"$#\n"],
         setup=("$6=1",), positions=False, virtual=OPEN_PROBE),
    Case("G38.3 without contact", [b"G38.3 Z-1 F600\n", b"?", b"$#\n"], setup=("$6=1",),
         virtual=OPEN_PROBE),
    Case("G38.2 in check mode", [b"$C\nG38.2 Z-1 F600\n$C\n"], setup=("$6=1",)),

    # ---- soft limits --------------------------------------------------------------------------
    Case("a jog beyond travel", [b"$J=G90 X10 F100\n$J=G91 X-300 F100\n", b"?"],
         setup=SOFT_LIMITS),
    Case("a move beyond travel", [Send(b"G0 X10\n", answers=0, until=("Reset to continue",)),
                                  Send(b"?G0 X0\n$X\n", answers=0), Pause(0.5),
                                  Send(b"\x18"), b"$X\n"], setup=SOFT_LIMITS),
    Case("a move within travel", [b"G0 X-1\n", SYNC, b"?"], setup=SOFT_LIMITS),
    Case("$22=0 turns soft limits off", [b"$22=0\n$20\n", b"$$\n"], setup=SOFT_LIMITS),
    Case("a move beyond travel in check mode",
         [b"$C\n", Send(b"G0 X10\n", answers=0, until=("Reset to continue",)),
          Send(b"?$C\n", answers=0), Pause(0.5), Send(b"\x18"), b"?"], setup=SOFT_LIMITS),

    # ---- check mode ---------------------------------------------------------------------------
    Case("check mode", [b"$C\nG0 X1000\nG1 X1\n", b"?", Send(b"$C\n", until=("^Grbl",)), b"?"]),
    Case("$C is refused in alarm", [b"G1 X5 F300\n", Wait(("Run",)),
                                    Send(b"\x18", until=("^Grbl",)), b"$C\n"]),
    Case("$H in check mode", [b"$C\n$H\n$22=1\n$H\n"]),

    # ---- alarms -------------------------------------------------------------------------------
    Case("in alarm: G-code refused, $ commands answered",
         [b"G1 X5 F300\n", Wait(("Run",)), Send(b"\x18", until=("^Grbl",)),
          b"G0 X0\n$G\n$#\n$H\n$J=G91 X1 F10\n", b"?"], positions=False),
    Case("homing enabled after power-up", [b"$22=1\n", Send(b"\x18", until=("^Grbl",)),
                                          b"G0 X1\n", b"?"]),
]
