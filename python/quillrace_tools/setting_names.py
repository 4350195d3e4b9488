"""The `$N` settings with their names and units: GRBL 1.1's from its own table, grblHAL's from
what the controller says of itself (`$ES` gives each setting's name and unit, `$EG` the groups
they belong to)."""

from __future__ import annotations

from typing import Optional

# GRBL 1.1: number -> (name, unit or "").
GRBL_SETTINGS: dict[int, tuple[str, str]] = {
    0: ("Step pulse time", "microseconds"),
    1: ("Step idle delay", "milliseconds"),
    2: ("Step pulse invert", "mask"),
    3: ("Step direction invert", "mask"),
    4: ("Invert step enable pin", "boolean"),
    5: ("Invert limit pins", "boolean"),
    6: ("Invert probe pin", "boolean"),
    10: ("Status report options", "mask"),
    11: ("Junction deviation", "mm"),
    12: ("Arc tolerance", "mm"),
    13: ("Report in inches", "boolean"),
    20: ("Soft limits enable", "boolean"),
    21: ("Hard limits enable", "boolean"),
    22: ("Homing cycle enable", "boolean"),
    23: ("Homing direction invert", "mask"),
    24: ("Homing locate feed rate", "mm/min"),
    25: ("Homing search seek rate", "mm/min"),
    26: ("Homing switch debounce delay", "milliseconds"),
    27: ("Homing switch pull-off distance", "mm"),
    30: ("Maximum spindle speed", "RPM"),
    31: ("Minimum spindle speed", "RPM"),
    32: ("Laser mode enable", "boolean"),
}
for _i, _axis in enumerate("XYZ"):
    GRBL_SETTINGS[100 + _i] = (f"{_axis} steps per mm", "steps/mm")
    GRBL_SETTINGS[110 + _i] = (f"{_axis} max rate", "mm/min")
    GRBL_SETTINGS[120 + _i] = (f"{_axis} acceleration", "mm/s²")
    GRBL_SETTINGS[130 + _i] = (f"{_axis} max travel", "mm")


def parse_es(lines: list) -> dict:
    """grblHAL's `$ES` answer, `[SETTING:id|group|name|unit|type|format|min|max|...]`, as
    number -> (name, unit, group)."""
    out = {}
    for line in lines:
        if not line.startswith("[SETTING:") or not line.endswith("]"):
            continue
        fields = line[len("[SETTING:"):-1].split("|")
        if len(fields) < 4:
            continue
        try:
            out[int(fields[0])] = (fields[2], fields[3], fields[1])
        except ValueError:
            continue
    return out


def parse_eg(lines: list) -> dict:
    """grblHAL's `$EG` answer, `[SETTINGGROUP:id|parent|name]`, as group id -> name."""
    out = {}
    for line in lines:
        if line.startswith("[SETTINGGROUP:") and line.endswith("]"):
            fields = line[len("[SETTINGGROUP:"):-1].split("|")
            if len(fields) >= 3:
                out[fields[0]] = fields[2]
    return out


def describe(number: int, described: Optional[dict] = None) -> str:
    """"X max rate, mm/min": the name and unit of setting `number` (described: what `$ES`
    said, else GRBL 1.1's table); "" when neither knows it."""
    if described is not None and number in described:
        name, unit = described[number][:2]
    elif number in GRBL_SETTINGS:
        name, unit = GRBL_SETTINGS[number]
    else:
        return ""
    return f"{name}, {unit}" if unit else name


def format_settings(pairs: list, described: Optional[dict] = None,
                    groups: Optional[dict] = None) -> str:
    """One line per setting: `$110 = 5000.000  X max rate, mm/min`; the value as the controller
    gave it. With grblHAL's groups, a heading before each group's first setting."""
    rows = []
    for key, value in pairs:
        key = key if key.startswith("$") else f"${key}"
        try:
            number = int(key[1:])
        except ValueError:
            number = -1
        rows.append((key, value, describe(number, described), number))
    width = max((len(f"{k} = {v}") for k, v, _, _ in rows), default=0)
    out, heading = [], None
    for key, value, text, number in rows:
        if groups and described and number in described:
            group = groups.get(described[number][2])
            if group and group != heading:
                out.append(f"# {group}")
                heading = group
        left = f"{key} = {value}"
        out.append(f"{left:<{width}}  {text}".rstrip() if text else left)
    return "".join(line + "\n" for line in out)


async def named(session, current: dict) -> str:
    """The settings `current` ("$N" -> value) with their names: grblHAL describes its own
    (`$ES`, `$EG`); GRBL 1.1 refuses those commands and its table is used."""
    described = groups = None
    firmware = getattr(session, "firmware", None)
    if firmware is not None and firmware[0].lower() == "grblhal":
        try:
            described = parse_es(await session.execute_command("$ES")) or None
            if described:
                groups = parse_eg(await session.execute_command("$EG")) or None
        except (RuntimeError, OSError, ValueError):
            described = groups = None
    return format_settings(list(current.items()), described, groups)
