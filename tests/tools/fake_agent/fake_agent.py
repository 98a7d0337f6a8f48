#!/usr/bin/python3
"""A scriptable agent service for end-to-end tests (started by start_agent.sh).

On start it records how it was started (arguments, working directory,
environment, process group, signal state, open-file limit) in $FAKE_AGENT_DIR/start-<pid>.json,
then connects to the test's Unix socket $FAKE_AGENT_SOCKET and bridges:
every byte the host writes to its standard input goes to the socket, and the
test drives it with framed commands on the socket:

  data <n>\\n<n bytes>   write the bytes to standard output as they are
  ignore-term            ignore SIGTERM from now on
  spawn-child <file>     start a child in the agent's process group that
                         writes "TERM" to <file> when it receives SIGTERM
  close-stdout           close standard output (the host sees the end)
  exit <code>            end at once
  stop-reading           stop reading standard input (after the read under way)
  resume-reading         read it again
  note <file>            create <file> once every command before it is done
                         (a "data" write has returned)
  unread <file>          write to <file> how many bytes wait unread on standard
                         input and how many the pipe holds: "<unread> <capacity>"
                         (in whole pages: a full pipe may leave part of one unused)
"""
import fcntl
import json
import os
import resource
import signal
import socket
import struct
import subprocess
import sys
import termios
import threading

# Set while standard input is read; cleared by "stop-reading".
READING = threading.Event()
READING.set()


CHILD = """
import os, signal, sys, time
def on_term(*_):
    # Whole or absent: the test reads the file as soon as it exists.
    with open(sys.argv[1] + ".part", "w") as f:
        f.write("TERM")
    os.rename(sys.argv[1] + ".part", sys.argv[1])
    sys.exit(0)
signal.signal(signal.SIGTERM, on_term)
open(sys.argv[1] + ".ready", "w").write("ready")
time.sleep(300)
"""


def read_signals(folder):
    try:
        with open(os.path.join(folder, "signals-%d.txt" % os.getpid())) as f:
            return dict(line.strip().split(":\t") for line in f if line.strip())
    except OSError:
        return {}


def record_start(folder):
    info = {
        "pid": os.getpid(),
        "pgid": os.getpgid(0),
        "argv": sys.argv,
        "cwd": os.getcwd(),
        "env": dict(os.environ),
        # As the shell that exec'd us saw them: python changes SIGPIPE itself.
        "signals": read_signals(folder),
        "open_files": list(resource.getrlimit(resource.RLIMIT_NOFILE)),
        "open_fds": {n: os.readlink("/proc/self/fd/" + n) for n in os.listdir("/proc/self/fd")
                     if os.path.exists("/proc/self/fd/" + n)},
    }
    path = os.path.join(folder, "start-%d.json" % os.getpid())
    with open(path + ".tmp", "w") as f:
        json.dump(info, f)
    os.rename(path + ".tmp", path)


def pump_stdin(sock):
    while True:
        READING.wait()
        chunk = os.read(0, 1 << 16)
        if not chunk:
            break
        sock.sendall(chunk)
    try:
        sock.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def read_exact(stream, n):
    data = stream.read(n)
    if len(data) != n:
        raise EOFError
    return data


def main():
    record_start(os.environ["FAKE_AGENT_DIR"])
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(os.environ["FAKE_AGENT_SOCKET"])
    threading.Thread(target=pump_stdin, args=(sock,), daemon=True).start()
    commands = sock.makefile("rb")
    stdout = os.fdopen(1, "wb", buffering=0)
    children = []
    while True:
        header = commands.readline()
        if not header:
            break
        word, _, rest = header.decode().strip().partition(" ")
        if word == "data":
            stdout.write(read_exact(commands, int(rest)))
        elif word == "ignore-term":
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
        elif word == "spawn-child":
            # Its output goes elsewhere, so that closing ours ends the host's view of it.
            child = subprocess.Popen([sys.executable, "-c", CHILD, rest], stdout=subprocess.DEVNULL)
            children.append(child)
        elif word == "close-stdout":
            stdout.close()
        elif word == "exit":
            os._exit(int(rest))
        elif word == "stop-reading":
            READING.clear()
        elif word == "resume-reading":
            READING.set()
        elif word == "note":
            open(rest, "w").close()
        elif word == "unread":
            unread = struct.unpack("i", fcntl.ioctl(0, termios.FIONREAD, b"\0\0\0\0"))[0]
            capacity = fcntl.fcntl(0, fcntl.F_GETPIPE_SZ)
            with open(rest + ".tmp", "w") as f:
                f.write("%d %d" % (unread, capacity))
            os.rename(rest + ".tmp", rest)
    # The test went away: stay alive until the host ends us.
    signal.pause()


if __name__ == "__main__":
    main()
