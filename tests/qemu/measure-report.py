#!/usr/bin/env python3
"""Reads the guest logs and QEMU's drive traces of measure-passthrough.sh and prints what
reached the drive in each step: the marker commands (INQUIRY with an allocation length of
200 or more) bound the steps.

Usage: measure-report.py CONTROLLER EMPTY_LOG EMPTY_TRACE ISO_LOG ISO_TRACE"""
import re
import sys
from collections import Counter

NAMES = {
    0x00: "TEST UNIT READY", 0x03: "REQUEST SENSE", 0x12: "INQUIRY", 0x1A: "MODE SENSE(6)",
    0x1B: "START STOP UNIT", 0x1E: "PREVENT ALLOW MEDIUM REMOVAL", 0x25: "READ CAPACITY",
    0x28: "READ(10)", 0x3B: "WRITE BUFFER", 0x3C: "READ BUFFER", 0x42: "READ SUB-CHANNEL",
    0x43: "READ TOC", 0x46: "GET CONFIGURATION", 0x4A: "GET EVENT STATUS NOTIFICATION",
    0x51: "READ DISC INFORMATION", 0x5A: "MODE SENSE(10)", 0xA0: "REPORT LUNS",
    0xAD: "READ DVD STRUCTURE", 0xBD: "MECHANISM STATUS", 0xCC: "vendor CCh (program change)",
    0xCF: "vendor CFh",
}
TOOL = {0x00, 0x03, 0x12, 0x3B, 0x3C, 0xCC, 0xCF}


def name(op):
    return f"{op:02X}h {NAMES.get(op, '')}".rstrip()


def read_trace(path):
    """Commands the device received: (seconds, opcode, allocation or transfer length, line)."""
    out = []
    try:
        lines = open(path, errors="replace").read().splitlines()
    except OSError:
        return out
    for line in lines:
        m = re.match(r"\d+@(\d+\.\d+):ide_atapi_cmd_packet .*packet: ([0-9a-f ]+)", line)
        if m:
            b = [int(x, 16) for x in m.group(2).split()]
            length = b[4] if b[0] == 0x12 else None
            out.append((float(m.group(1)), b[0], length, line))
            continue
        # A CDB that QEMU's SCSI layer cannot parse (the vendor commands) has its own event.
        m = re.match(r"\d+@(\d+\.\d+):scsi_req_(?:parsed|parse_bad) .* command (\d+)"
                     r"(?: dir \d+ length (\d+))?", line)
        if m:
            length = int(m.group(3)) if m.group(3) else None
            out.append((float(m.group(1)), int(m.group(2)), length, line))
    return out


def marker_at(cmds, n):
    for i, (_, op, length, _) in enumerate(cmds):
        if op == 0x12 and length == n:
            return i
    return None


def between(cmds, first, last):
    """The commands strictly between two markers, or None when a marker is missing."""
    a, b = marker_at(cmds, first), marker_at(cmds, last)
    if a is None or b is None:
        return None
    return cmds[a + 1:b]


def ops_text(cmds):
    if cmds is None:
        return "markers missing"
    if not cmds:
        return "nothing"
    return ", ".join(f"{name(op)} x{n}" for op, n in sorted(Counter(c[1] for c in cmds).items()))


def excerpt(cmds, t0, limit=12):
    for t, op, _, line in cmds[:limit]:
        print(f"      +{t - t0:8.3f} s  {line.split(':', 1)[1][:100]}")
    if len(cmds) > limit:
        print(f"      ... {len(cmds) - limit} more")


def log_text(path):
    try:
        return open(path, errors="replace").read().replace("\r", "")
    except OSError:
        return ""


def facts(text):
    f = {}
    for m in re.finditer(r"^@@FACT (\S+) ?(.*)$", text, re.M):
        f[m.group(1)] = m.group(2).strip()
    return f


def fwdl_trace(text):
    """fwdl's own packet trace from the guest log: (seconds, opcode) per command."""
    m = re.search(r"^@@FWDLTRACE\n(.*?)^@@END", text, re.M | re.S)
    out = []
    for line in (m.group(1).splitlines() if m else []):
        p = re.match(r"\s*(\d+\.\d+) \S+\s+([0-9A-F]{2})", line)
        if p:
            out.append((float(p.group(1)), int(p.group(2), 16)))
    return out


def poll_count(cmds):
    return None if cmds is None else sum(1 for c in cmds if c[1] == 0x4A)


def rate(cmds):
    if not cmds or len(cmds) < 2:
        return ""
    return f" over {cmds[-1][0] - cmds[0][0]:.1f} s"


def main():
    ctrl, empty_log, empty_trace, iso_log, iso_trace = sys.argv[1:6]
    text = log_text(empty_log)
    cmds = read_trace(empty_trace)
    f = facts(text)
    print(f"node {f.get('node', '?')} ({f.get('block', '?')}), {f.get('path', '?')}")
    print(f"  events_poll_msecs {f.get('events_poll_msecs', '?')}, "
          f"events_dfl_poll_msecs {f.get('events_dfl_poll_msecs', '?')}")

    print("(c) media-event polling (GET EVENT STATUS NOTIFICATION, 4Ah) in 3-second windows:")
    for label, a in (("default (-1)", 201), ("events_poll_msecs 100", 203), ("after writing 0", 207)):
        w = between(cmds, a, a + 1)
        print(f"  {label:22} 4Ah x{poll_count(w)}; all: {ops_text(w)}")

    print("(a) an -E -S pass with events_poll_msecs 100, from its CCh to its WRITE BUFFER:")
    w = between(cmds, 205, 206) or []
    own = fwdl_trace(text)
    cc = next((i for i, c in enumerate(w) if c[1] == 0xCC), None)
    wb = max((i for i, c in enumerate(w) if c[1] == 0x3B), default=None)
    m = re.search(r"^@@FWDL exit (\d+)", text, re.M)
    print(f"  fwdl exit {m.group(1) if m else '?'}; the whole pass: {len(own)} commands in its "
          f"own trace, {len(w)} at the drive: {ops_text(w)}")
    if cc is None:
        print("  no CCh at the drive")
    else:
        if wb is None:
            # The kernel refused the WRITE BUFFER: the window runs to the end of the pass.
            print("  the WRITE BUFFER never reached the drive; counted to the end of the pass")
            wb = len(w) - 1
            last = "the last command"
        else:
            last = "WRITE BUFFER"
        span = w[cc:wb + 1]
        own_cc = next((i for i, c in enumerate(own) if c[1] == 0xCC), 0)
        own_wb = max((i for i, c in enumerate(own) if c[1] == 0x3B), default=len(own) - 1)
        theirs = Counter(c[1] for c in span)
        ours = Counter(c[1] for c in own[own_cc:own_wb + 1])
        foreign = theirs - ours
        print(f"  {span[-1][0] - span[0][0]:.3f} s from CCh to {last} at the drive")
        print(f"  at the drive: {ops_text(span)}")
        print("  fwdl's own trace: " + ", ".join(f"{name(o)} x{n}" for o, n in sorted(ours.items())))
        print("  foreign: " + (", ".join(f"{name(o)} x{n}" for o, n in sorted(foreign.items()))
                               or "none"))
        local = ours - theirs
        if local:
            print("  fwdl's commands that did not reach the drive: " +
                  ", ".join(f"{name(o)} x{n}" for o, n in sorted(local.items())))
        print("  excerpt (QEMU's trace, seconds after the CCh):")
        excerpt(span, span[0][0], 16)

    print("(b) open() and close() with events_poll_msecs 0, empty drive:")
    for label, a in (("sr O_RDONLY|O_NONBLOCK", 210), ("sr O_RDONLY|O_NONBLOCK|O_EXCL", 213),
                     ("sr O_RDWR|O_NONBLOCK", 216), ("sg O_RDWR|O_NONBLOCK", 219),
                     ("sr O_RDONLY", 222)):
        print(f"  {label:30} open: {ops_text(between(cmds, a, a + 1))}; "
              f"close: {ops_text(between(cmds, a + 1, a + 2))}")
    for m in re.finditer(r"^open .*$", text, re.M):
        print(f"    guest: {m.group(0)}")

    text = log_text(iso_log)
    cmds = read_trace(iso_trace)
    print("(b) with an ISO 9660 disc in the drive:")
    for label, a in (("sr O_RDONLY|O_NONBLOCK", 230), ("sr O_RDONLY", 233),
                     ("mounted: sr O_EXCL", 236), ("mounted: sr O_RDONLY|O_NONBLOCK", 239)):
        print(f"  {label:30} open: {ops_text(between(cmds, a, a + 1))}; "
              f"close: {ops_text(between(cmds, a + 1, a + 2))}")
    for m in re.finditer(r"^(open .*|@@MOUNT.*|@@UMOUNT.*)$", text, re.M):
        print(f"    guest: {m.group(0)}")
    for case in ("mounted_sg", "mounted_sr"):
        m = re.search(rf"^@@CASE {case}\n@@EXIT (\d+)\n@@STDERR\n(.*?)@@SCREEN\n(.*?)^--", text,
                      re.M | re.S)
        if not m:
            print(f"  {case}: no result")
            continue
        rows = [r.rstrip() for r in m.group(3).splitlines()]
        steps = [r.strip() for r in rows if re.match(r"\s+[1-5]\. ", r)]
        print(f"  fwdl {case} (exit {m.group(1)}): " + " | ".join(steps))
        if m.group(2).strip():
            print(f"    stderr: {m.group(2).strip()[:160]}")
    w = between(cmds, 242, 243)
    print(f"  at the drive during the two runs: {ops_text(w)}")


main()
