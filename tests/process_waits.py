"""Waiting for a process to end without polling, so the wait holds on a loaded machine."""

import os
import select


def ended_within(pid, seconds):
    """Whether the process has ended within `seconds` (a zombie waiting for its reaper counts),
    waiting on its pidfd: woken when it ends, however loaded the machine is."""
    try:
        fd = os.pidfd_open(pid)
    except ProcessLookupError:
        return True
    try:
        return bool(select.select([fd], [], [], seconds)[0])
    finally:
        os.close(fd)


def interrupted_when(process, reached, release):
    """Ctrl-C for the process once `reached` is set; its (stdout, stderr) once it ended, which it
    must within the minute (not the minutes a held fetch's own limits would take). `release` lets
    the server go whatever happens."""
    import signal

    try:
        assert reached.wait(120), "the process never reached the server"
        process.send_signal(signal.SIGINT)
        assert ended_within(process.pid, 60), "Ctrl-C did not end it"
        return process.communicate(timeout=60)
    finally:
        release.set()
        process.kill()
