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
