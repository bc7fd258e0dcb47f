"""What the integration suites share for running the built server: free loopback
ports, port checks, log reading, memory and stopping a process."""
import socket
import subprocess


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def read_log(log):
    """The whole text of a log file that a child process writes to."""
    log.flush()
    with open(log.name, errors="replace") as f:
        return f.read()


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def stop_process(proc, grace=10):
    """Ends the process: SIGTERM and up to `grace` seconds (SIGKILL at once when grace is
    0), then SIGKILL."""
    if proc.poll() is None:
        if grace:
            proc.terminate()
            try:
                proc.wait(grace)
            except subprocess.TimeoutExpired:
                proc.kill()
        else:
            proc.kill()
    proc.wait()
