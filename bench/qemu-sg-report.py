#!/usr/bin/env python3
"""Turns the @@ lines of the QEMU benchmark guest (bench/guest-bench.sh, on standard input)
into figures: per scsi_debug setting and image size, fwdl's step 4 (its WRITE BUFFER's line
in the packet trace) against a whole sg_write_buffer run, the SG_IO call of each (strace
-T), and the system calls per command.

Usage: qemu-sg-report.py ACCEL <guest log"""
import re
import statistics
import sys

accel = sys.argv[1] if len(sys.argv) > 1 else "?"
text = sys.stdin.read().replace("\r", "")
nodes, fwdl, sgwb, calls, straces = {}, {}, {}, {}, {}
for line in text.splitlines():
    f = line.split()
    if not f:
        continue
    if f[0] == "@@NODE" and len(f) >= 5:
        nodes[f[1]] = (f[2], f[3], f[4])
    elif f[0] == "@@FWDL" and len(f) >= 7 and f[5] == "1":
        # exit 1 is expected: the UNIT ATTENTION after the WRITE BUFFER fails a later step
        fwdl.setdefault((f[1], int(f[2])), []).append(float(f[6]) * 1000)
    elif f[0] == "@@SGWB" and len(f) >= 6 and f[5] == "0":
        sgwb.setdefault((f[1], int(f[2])), []).append(int(f[4]) / 1000)
    elif f[0] == "@@CALLS" and len(f) >= 6 and f[4].isdigit():
        calls[(f[1], f[2], int(f[3]))] = (int(f[4]), int(f[5]))
for m in re.finditer(r"^@@STRACE (\S+) (\S+) (\d+)\n(.*?)^@@END", text, re.M | re.S):
    straces[(m.group(1), m.group(2), int(m.group(3)))] = m.group(4).splitlines()

TRACE_WRITE = re.compile(r'^write\(\d+, " +\d+\.\d{6} ')
LINE = re.compile(r"^(?:(\d+) +)?(?:(\d+):(\d+):(\d+\.\d+) +)?(.*)$")
DURATION = re.compile(r"<(\d+\.\d+)>$")


def calls_of(lines):
    """strace's lines as calls (start in seconds or None, duration or None, text of the call
    with its arguments), a call that another thread interrupted joined with its end."""
    calls, open_calls = [], {}
    for line in lines or []:
        m = LINE.match(line)
        pid, body = m.group(1), m.group(5)
        start = (int(m.group(2)) * 3600 + int(m.group(3)) * 60 + float(m.group(4))
                 if m.group(2) else None)
        if body.startswith("<... "):
            i = open_calls.pop(pid, None)
            d = DURATION.search(body)
            if i is not None and d:
                calls[i][1] = float(d.group(1))
            continue
        d = DURATION.search(body)
        calls.append([start, float(d.group(1)) if d else None, body])
        if "<unfinished ...>" in body:
            open_calls[pid] = len(calls) - 1
    return calls


def is_write_buffer_io(call):
    return call[2].startswith("ioctl(") and "SG_IO" in call[2] and 'cmdp="\\x3b\\x05' in call[2]


def sg_io_ms(lines):
    """The duration of the WRITE BUFFER's SG_IO call, in ms."""
    for c in calls_of(lines):
        if is_write_buffer_io(c) and c[1] is not None:
            return c[1] * 1000
    return None


def step_parts(lines):
    """fwdl's WRITE BUFFER from its strace -tt -T: ms from the trace line before it to the
    SG_IO call (the data phase through the adapter), in SG_IO, and from SG_IO's end to the
    WRITE BUFFER's own trace line (until the core sees the status)."""
    before = io = None
    for c in calls_of(lines):
        if c[0] is None:
            continue
        if TRACE_WRITE.search(c[2]):
            if " 3B 05" in c[2] and io is not None and before is not None:
                return ((io[0] - before) * 1000, io[1] * 1000, (c[0] - io[0] - io[1]) * 1000)
            if io is None:
                before = c[0]
        elif is_write_buffer_io(c) and c[1] is not None and before is not None:
            io = c
    return None


def calls_in_write_buffer(lines):
    """System calls of fwdl between the trace line before the WRITE BUFFER's and its own."""
    last = None
    for i, c in enumerate(calls_of(lines)):
        if TRACE_WRITE.search(c[2]):
            if " 3B 05" in c[2]:
                return i - last - 1 if last is not None else None
            last = i
    return None


def median(values):
    return statistics.median(values) if values else None


def ms(v):
    return "-" if v is None else f"{v:.1f} ms"


print(f"== The pass-through against sg_write_buffer: one WRITE BUFFER to scsi_debug (ptype=5)"
      f" in a QEMU guest ({accel.upper()})")
for name in ("immediate", "default", "4ms"):
    if name not in nodes:
        print(f"scsi_debug {name}: no device")
        continue
    node, delay, ndelay = nodes[name]
    print(f"scsi_debug delay={delay} ndelay={ndelay} ({node}):")
    for size in (65536, 294912):
        a, b = fwdl.get((name, size), []), sgwb.get((name, size), [])
        fa, sb = median(a), median(b)
        fio = sg_io_ms(straces.get(("fwdl", name, size)))
        sio = sg_io_ms(straces.get(("sg_write_buffer", name, size)))
        ratio = f"{fa / sb:.1f}" if fa and sb else "-"
        ratio_io = f"{fa / sio:.1f}" if fa and sio else "-"
        print(f"  {size:,} bytes: fwdl step 4 {ms(fa)} (median of {len(a)}), sg_write_buffer "
              f"{ms(sb)} (whole run, median of {len(b)}); ratio {ratio}")
        print(f"    the SG_IO call (strace -T): fwdl {ms(fio)}, sg_write_buffer {ms(sio)}; "
              f"fwdl's step 4 / sg_write_buffer's SG_IO: {ratio_io}")
        cf, cs = calls.get(("fwdl", name, size)), calls.get(("sg_write_buffer", name, size))
        inside = calls_in_write_buffer(straces.get(("fwdl", name, size)))
        parts = []
        if cf:
            parts.append(f"fwdl {cf[0]} in the pass for {cf[1]} commands "
                         f"({cf[0] / max(cf[1], 1):.0f} per command; "
                         f"{'-' if inside is None else inside} during its WRITE BUFFER)")
        if cs:
            parts.append(f"sg_write_buffer {cs[0]} for its one command")
        print("    system calls: " + ("; ".join(parts) if parts else "-"))
        p = step_parts(straces.get(("fwdl", name, size)))
        if p:
            print(f"    fwdl's step 4 under strace: {p[0]:.1f} ms to the SG_IO call (the data "
                  f"phase through the adapter), {p[1]:.1f} ms in it, {p[2]:.1f} ms until the "
                  f"core sees its status")
