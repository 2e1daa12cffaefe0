#!/usr/bin/env python3
"""Runs a command on an 80x25 pseudo-terminal as a person's terminal would, and tells in JSON
what it wrote there and what it cost: the bytes written to the terminal, the wall time, the exit
code, optionally the share of a core it used between two moments, and how long after an ESC
key it ended."""
import argparse, fcntl, json, os, select, struct, subprocess, sys, termios, time

parser = argparse.ArgumentParser()
parser.add_argument("--cpu-window", nargs=2, type=float, metavar=("FROM", "TO"))
parser.add_argument("--esc-at", type=float)
parser.add_argument("--timeout", type=float, default=600)
parser.add_argument("command", nargs=argparse.REMAINDER)
args = parser.parse_args()

master, slave = os.openpty()
fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))
env = dict(os.environ, TERM="xterm-256color", LANG="C.UTF-8")
start = time.monotonic()
proc = subprocess.Popen(args.command, stdin=slave, stdout=slave, stderr=slave, env=env,
                        start_new_session=True, close_fds=True)
os.close(slave)
tick = os.sysconf("SC_CLK_TCK")

def cpu_seconds():
    with open(f"/proc/{proc.pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / tick  # utime, stime

result = {"bytes": 0}
cpu_from = None
esc_sent = None
while True:
    now = time.monotonic() - start
    if args.cpu_window and cpu_from is None and now >= args.cpu_window[0]:
        cpu_from = (now, cpu_seconds())
    if args.cpu_window and cpu_from is not None and "cpu_percent" not in result \
            and now >= args.cpu_window[1]:
        used = cpu_seconds() - cpu_from[1]
        result["cpu_percent"] = round(100.0 * used / (now - cpu_from[0]), 2)
        result["cpu_window_s"] = round(now - cpu_from[0], 1)
    if args.esc_at is not None and esc_sent is None and now >= args.esc_at:
        os.write(master, b"\x1b")
        esc_sent = time.monotonic()
    if now > args.timeout:
        proc.kill()
        result["timed_out"] = True
    ready, _, _ = select.select([master], [], [], 0.0005 if esc_sent else 0.05)
    if ready:
        try:
            data = os.read(master, 65536)
        except OSError:
            data = b""
        if not data:
            break
        result["bytes"] += len(data)
    elif proc.poll() is not None:
        break
end = time.monotonic()
proc.wait()
result["exit"] = proc.returncode
result["wall_s"] = round(end - start, 3)
if esc_sent is not None:
    result["esc_to_exit_ms"] = round(1000 * (end - esc_sent), 2)
print(json.dumps(result))
