#!/usr/bin/env python3
"""platinit-sim boot --interactive driven through a pseudo-terminal: the memory population
prompt of the reference board answered from the keyboard, the terminal restored however the
run ends, and the option refused without a terminal."""
import os
import pty
import select
import signal
import subprocess
import sys
import termios
import time

SIM = sys.argv[1]
PROMPT = b"Press <Y> to Continue. <N> to Shutdown"
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def spawn(*args):
    pid, fd = pty.fork()
    if pid == 0:
        os.execv(SIM, [SIM, "boot", "--interactive", *args])
    return pid, fd


def read_until(fd, out, pattern, seconds=30):
    end = time.time() + seconds
    while pattern not in out and time.time() < end:
        ready, _, _ = select.select([fd], [], [], 0.1)
        if ready:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                break
            if not chunk:
                break
            out.extend(chunk)
    return pattern in out


def finish(pid, fd, out):
    read_until(fd, out, b"\0never\0", 30)  # everything up to the end of the run
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


def canonical(fd):
    lflag = termios.tcgetattr(fd)[3]
    return bool(lflag & termios.ICANON) and bool(lflag & termios.ECHO)


def answer(keys, name):
    pid, fd = spawn()
    out = bytearray()
    check(read_until(fd, out, PROMPT), name + ": the prompt is shown at the terminal")
    for key in keys:
        os.write(fd, key)
        time.sleep(0.3)  # one key at a time, as typed
    status = finish(pid, fd, out)
    text = out.decode("utf-8", "replace")
    check(canonical(fd), name + ": the terminal is back in canonical mode with echo")
    os.close(fd)
    return status, text


# "x", Enter, an arrow key and F5 and F12 (as xterm sends them) are ignored; "y" continues
# the boot.
status, text = answer([b"x", b"\r", b"\x1b[A", b"\x1b[15~", b"\x1b[24~", b"y"], "y")
check(status == 0, "y: exit status 0 (%d)" % status)
for line in ["ReadKeyStroke x ", "ReadKeyStroke Enter ", "ReadKeyStroke Up ", "ReadKeyStroke F5 ",
             "ReadKeyStroke F12 ", "ReadKeyStroke y ",
             "6 key(s) read (x, Enter, Up, F5, F12, y); the boot went on after y",
             "the boot ran to virtual-address-change"]:
    check(line in text, "y: the report says '%s'" % line)

# "N" powers the machine off.
status, text = answer([b"N"], "N")
check(status == 0, "N: exit status 0 (%d)" % status)
check("the machine powered off in end-of-dxe after the key N" in text,
      "N: the report says the machine powered off after N")
check("was reset in end-of-dxe" in text, "N: the verdict says the boot ended in end-of-dxe")

# A signal while the prompt waits: the terminal is restored before the process ends.
pid, fd = spawn()
out = bytearray()
check(read_until(fd, out, PROMPT), "signal: the prompt is shown")
time.sleep(0.3)
check(not canonical(fd), "signal: raw mode while the prompt waits")
os.kill(pid, signal.SIGTERM)
_, wait = os.waitpid(pid, 0)
check(os.WIFSIGNALED(wait) and os.WTERMSIG(wait) == signal.SIGTERM,
      "signal: the run ends by the signal")
check(canonical(fd), "signal: the terminal is restored")
os.close(fd)

# Without a terminal the option is refused.
run = subprocess.run([SIM, "boot", "--interactive"], stdin=subprocess.DEVNULL,
                     capture_output=True, text=True, timeout=60)
check(run.returncode == 2, "no terminal: exit status 2 (%d)" % run.returncode)
check("platinit-sim: boot: --interactive: standard input is not a terminal" in run.stderr,
      "no terminal: a clear message")

print("interactive: %d check(s) failed" % len(failures) if failures else
      "interactive: every check passed")
sys.exit(1 if failures else 0)
