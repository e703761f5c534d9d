"""The application loop against signals sent from outside: SIGHUP reloads
and the loop waits again, SIGTERM and SIGINT end it with status 0, SIGPIPE
is ignored, and a second shutdown request sends nothing.

The driver is the AppDriver.Signals case of the omu_app_test program, run
alone with OMU_APP_DRIVER=1; it reports on standard output."""
import os
import select
import signal
import subprocess
import time

import pytest

TIMEOUT = 20.0


class Driver:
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

    def expect(self, want):
        """Reads driver lines until `want` comes; fails after TIMEOUT."""
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.proc.stdout], [], [], 0.5)
            if not ready:
                if self.proc.poll() is not None:
                    break
                continue
            line = self.proc.stdout.readline()
            if line == "":
                break
            line = line.rstrip("\n")
            if line.startswith("driver: "):
                self.lines.append(line[len("driver: "):])
                if self.lines[-1] == want:
                    return
        pytest.fail(f"no {want!r} from the driver; got {self.lines}")

    def finish(self):
        try:
            out, err = self.proc.communicate(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate()
            pytest.fail("driver did not end")
        self.lines += [l[len("driver: "):] for l in out.splitlines()
                       if l.startswith("driver: ")]
        return self.proc.returncode, err

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()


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
