"""The application loop against signals sent from outside: SIGHUP reloads
and the loop waits again, SIGTERM and SIGINT end it with status 0, SIGPIPE
is ignored, and a second shutdown request sends nothing.

The driver is the AppDriver.Signals case of the omu_app_test program, run
alone with OMU_APP_DRIVER=1; it reports on standard output."""
import os
import queue
import signal
import subprocess
import threading

import pytest

TIMEOUT = 20.0


class Driver:
    """The driver process, its standard output read line by line on a
    thread of its own (a select on the pipe does not see the lines a
    buffered read already took in, and the driver's lines come in bursts),
    its standard error kept whole."""

    def __init__(self, path):
        env = dict(os.environ, OMU_APP_DRIVER="1")
        self.proc = subprocess.Popen(
            [str(path), "--gtest_filter=AppDriver.Signals"],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=env,
            text=True,
        )
        self.lines = []
        self.pending = queue.Queue()  # driver lines, then None at the end
        self.err = []

        def out():
            for line in self.proc.stdout:
                if line.startswith("driver: "):
                    self.pending.put(line.rstrip("\n")[len("driver: "):])
            self.pending.put(None)

        self.readers = [threading.Thread(target=out, daemon=True),
                        threading.Thread(target=lambda: self.err.append(self.proc.stderr.read()),
                                         daemon=True)]
        for t in self.readers:
            t.start()

    def expect(self, want):
        """Takes driver lines until `want` comes; fails after TIMEOUT or
        when the driver's output ends first."""
        try:
            while True:
                line = self.pending.get(timeout=TIMEOUT)
                if line is None:
                    break
                self.lines.append(line)
                if line == want:
                    return
        except queue.Empty:
            pass
        pytest.fail(f"no {want!r} from the driver; got {self.lines}")

    def finish(self):
        try:
            self.proc.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.stop()
            pytest.fail("driver did not end")
        for t in self.readers:
            t.join(TIMEOUT)
        while True:
            line = self.pending.get_nowait() if not self.pending.empty() else None
            if line is None:
                break
            self.lines.append(line)
        return self.proc.returncode, "".join(self.err)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


@pytest.fixture
def driver(program):
    d = Driver(program("omu_app_test"))
    yield d
    d.stop()


@pytest.mark.parametrize("endsig", [signal.SIGTERM, signal.SIGINT])
def test_reload_then_end(driver, endsig):
    driver.expect("running")
    for _ in range(2):
        driver.proc.send_signal(signal.SIGHUP)
        driver.expect("reload")
    driver.proc.send_signal(endsig)
    code, err = driver.finish()
    assert code == 0, err
    assert driver.lines.count("reload") == 2
    assert driver.lines.count("running") == 1
    assert "sigpipe ignored" in driver.lines
    assert driver.lines[-3:] == [
        "shutdown",
        "first request sent SIGTERM",
        "second request sent nothing",
    ], driver.lines
    assert "ERROR: " not in err  # no sanitizer report


def test_sigpipe_does_not_end_it(driver):
    driver.expect("running")
    driver.proc.send_signal(signal.SIGPIPE)
    driver.proc.send_signal(signal.SIGHUP)
    driver.expect("reload")
    driver.proc.send_signal(signal.SIGTERM)
    code, err = driver.finish()
    assert code == 0, err
