"""One bounded poll for what another process makes true without telling us
(a file appearing, a log line, a server answering): checks the condition
again each time a short wait on an event that nobody sets runs out, and
returns as soon as it holds. The caller asserts the outcome."""
import threading
import time

_never = threading.Event()


def until(cond, timeout, step=0.02):
    """True once cond() holds, False when `timeout` seconds pass first."""
    deadline = time.monotonic() + timeout
    while True:
        if cond():
            return True
        if time.monotonic() >= deadline:
            return False
        _never.wait(step)
