#!/usr/bin/python3
"""The whole program with its window, driven as a user would.

tarn-manager runs on a private X display under openbox beside emulated devices announced
through the run's own avahi-daemon. The window is read through the accessibility tree
(AT-SPI), clicked and keyed with xdotool, and the program's stdout log is read as it comes.
run-window-test.sh provides the desktop; CTest starts it inside netns/with-avahi.sh.

    window_test.py TARN_MANAGER EMULATOR SCREENSHOT

Waits are bounds that catch a hang, not measurements: a slow (sanitizer) build only waits
longer.
"""

import os
import re
import subprocess
import sys
import tempfile
import threading
import time
import traceback

import pyatspi
from gi.repository import GLib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from sanitizer_reports import read_lines, sanitizer_reports  # noqa: E402

PATIENCE = 60.0
# A device that closes every connection fails after three attempts with waits of 5 s and 10 s.
FAILURE_PATIENCE = 120.0

BANNER = [
    "=" * 40,
    "🟢🟢🟢 APP IS STARTING 🟢🟢🟢",
    "=" * 40,
]

# The TCP device is announced under a service name of its own, so that its row can only show
# the device's name if that name was read over OCP.1.
FOH_SERVICE = "tarn-foh"
FOH = "Tarn FOH Rack"
MONITOR = "Tarn Monitor Desk"  # announced as _oca._udp only
BROKEN = "Tarn Broken Amp"  # closes every connection: its probe fails
DEVICES = {FOH, MONITOR, BROKEN}

class Failure(Exception):
    pass


class Output:
    """Every line a child writes to a pipe, collected on a thread, to wait on."""

    def __init__(self, stream):
        self.lines = []
        self.ended = False
        self._cond = threading.Condition()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for raw in stream:
            with self._cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self.ended = True
            self._cond.notify_all()

    def mark(self):
        with self._cond:
            return len(self.lines)

    def wait_for(self, start, patience=PATIENCE, prefix=None, pattern=None):
        """Index of the first line from `start` on that begins with `prefix` (or matches `pattern`)."""
        match = (lambda line: line.startswith(prefix)) if prefix is not None else \
            (lambda line: re.fullmatch(pattern, line) is not None)
        what = prefix if prefix is not None else pattern
        deadline = time.monotonic() + patience
        i = start
        with self._cond:
            while True:
                while i < len(self.lines):
                    if match(self.lines[i]):
                        return i
                    i += 1
                if self.ended:
                    raise Failure(f"the output ended without a line like '{what}' after line {start}")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Failure(f"no line like '{what}' after line {start} within {patience:.0f} s")
                self._cond.wait(left)


def run(*args):
    subprocess.run(args, check=True, timeout=30, stdout=subprocess.DEVNULL)


def poll(what, attempt, patience=PATIENCE, now=None):
    """attempt() until it returns something true. The accessibility tree changes under us
    (rows are rebound, objects go away mid-walk), so a failing read is tried again.
    now() describes the state when the patience runs out."""
    deadline = time.monotonic() + patience
    last = None
    while True:
        try:
            result = attempt()
            if result:
                return result
        except GLib.GError as e:
            last = e
        if time.monotonic() > deadline:
            raise Failure(f"{what}: not so within {patience:.0f} s" + (f"; now: {now()}" if now else "")
                          + (f" (last error: {last})" if last else ""))
        time.sleep(0.2)


# --- the accessibility tree -----------------------------------------------------------

def find_app():
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.name == "tarn-manager":
            # Read afresh each time: nothing here runs the loop that would keep a cache current.
            app.set_cache_mask(0)
            return app
    return None


def fresh(app):
    app.clear_cache()
    return app


def rows(app):
    """Device rows by accessible name (the row's title)."""
    found = pyatspi.findAllDescendants(
        fresh(app), lambda a: a.getRole() == pyatspi.ROLE_PUSH_BUTTON and a.parent is not None
        and a.parent.getRole() == pyatspi.ROLE_LIST_ITEM)
    return {row.name: row for row in found}


def status_of(row):
    """The row's status icon as assistive technology reads it: pending, success or failure."""
    image = pyatspi.findDescendant(row, lambda a: a.getRole() == pyatspi.ROLE_IMAGE)
    return image.name if image is not None else None


def button(app, name):
    return pyatspi.findDescendant(fresh(app), lambda a: a.getRole() == pyatspi.ROLE_PUSH_BUTTON and a.name == name)


def describe_rows(app):
    try:
        return ", ".join(f"{name} [{status_of(row)}]" for name, row in sorted(rows(app).items())) or "none"
    except GLib.GError as e:
        return f"unreadable ({e})"


def wait_listed(app, statuses):
    """Waits until the rows are exactly DEVICES, the given ones with the given status."""
    def listed():
        current = rows(app)
        return set(current) == DEVICES and all(status_of(current[n]) == s for n, s in statuses.items())
    poll(f"rows {sorted(DEVICES)} with {statuses}", listed, FAILURE_PATIENCE, now=lambda: describe_rows(app))


# --- the run --------------------------------------------------------------------------

class Run:
    def __init__(self, program, emulator, screenshot):
        self.program_path = program
        self.emulator_path = emulator
        self.screenshot = screenshot
        self.work = tempfile.mkdtemp(prefix="tarn-window-", dir=os.environ.get("XDG_RUNTIME_DIR"))
        self.children = []
        self.emulator = self.publisher = self.process = self.accessible = None
        self.log = self.emulator_out = None
        self.stderr_path = os.path.join(self.work, "tarn-manager.stderr")

    def start(self, args, **kwargs):
        child = subprocess.Popen(args, **kwargs)
        self.children.append(child)
        return child

    def start_devices(self):
        self.emulator = self.start(
            [self.emulator_path,
             "--device", FOH,
             "--device", MONITOR, "--publish", "_oca._udp", "--txt", "model=TARN-8",
             "--device", BROKEN, "--behaviour", "close", "--publish", "_oca._tcp", "--txt", "model=TARN-8"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.emulator_out = Output(self.emulator.stdout)
        ready = self.emulator_out.wait_for(0, prefix="ready")
        listening = [line.split("\t") for line in self.emulator_out.lines[:ready]]
        foh_port = next(fields[4] for fields in listening if fields[0] == "listening" and fields[2] == FOH)
        self.emulator_out.wait_for(0, pattern="published\t1\t_oca._udp")
        self.emulator_out.wait_for(0, pattern="published\t2\t_oca._tcp")

        self.publisher = self.start(["avahi-publish", "-s", FOH_SERVICE, "_oca._tcp", foh_port, "model=TARN-8"],
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        Output(self.publisher.stdout).wait_for(0, prefix=f"Established under name '{FOH_SERVICE}'")

    def start_program(self):
        env = dict(os.environ)
        # GTK, fontconfig, GLib, JavaScriptCore and unloaded GIO modules leave allocations
        # behind at exit. Their stacks end in the first library frame (the libraries have no
        # frame pointers, and full unwinding stalls the program), so a suppressions file
        # cannot tell them from ours: sanitizer_reports() judges each leak instead, and the
        # leak check must not decide the exit status. Every report still fails the run.
        env["LSAN_OPTIONS"] = ":".join(filter(None, [env.get("LSAN_OPTIONS"), "exitcode=0"]))
        with open(self.stderr_path, "wb") as stderr:
            self.process = self.start([self.program_path], stdout=subprocess.PIPE, stderr=stderr, env=env)
        self.log = Output(self.process.stdout)

    def window(self):
        def visible():
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^TarnManager$"],
                                   capture_output=True, text=True, timeout=30).stdout.split()
            return found[0] if len(found) == 1 else None
        return poll("one visible TarnManager window", visible)

    def click(self, accessible, window):
        # Screen coordinates from AT-SPI are wrong on GTK 4.8; window coordinates are right.
        extents = accessible.queryComponent().getExtents(pyatspi.WINDOW_COORDS)
        geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window],
                                  capture_output=True, text=True, check=True, timeout=30).stdout
        origin = dict(line.split("=", 1) for line in geometry.split())
        x = int(origin["X"]) + extents.x + extents.width // 2
        y = int(origin["Y"]) + extents.y + extents.height // 2
        run("xdotool", "mousemove", "--sync", str(x), str(y), "click", "1")

    def take_screenshot(self, path):
        subprocess.run(["import", "-window", "root", path], timeout=60, check=False)

    def check(self):
        log = self.log

        # The banner comes first; the server is ready before discovery starts.
        log.wait_for(2, pattern=".*")
        if log.lines[:3] != BANNER:
            raise Failure(f"the log does not begin with the banner: {log.lines[:3]}")
        task = log.wait_for(3, prefix="🟢 .task modifier called - starting server...")
        ready = log.wait_for(task + 1, prefix="✅ Server ready at http://127.0.0.1:")
        port = int(re.fullmatch(r"✅ Server ready at http://127\.0\.0\.1:(\d+)", log.lines[ready]).group(1))
        if not 8080 <= port <= 8180:
            raise Failure(f"the server listens on port {port}, outside 8080-8180")
        log.wait_for(ready + 1, prefix="🟢 Starting mDNS discovery...")
        shown = log.wait_for(3, prefix="🔄 ScenePhase changed: inactive → active")
        log.wait_for(shown + 1, prefix="▶️ App became active!")

        # The devices are listed under the names read over OCP.1; the one whose probe fails
        # stays listed under its announced name.
        self.accessible = poll("tarn-manager on the accessibility bus", find_app)
        wait_listed(self.accessible, {FOH: "success", MONITOR: "success"})
        log.wait_for(3, prefix=f"⚠️ Device name probe failed for {BROKEN} after 3 attempts", patience=FAILURE_PATIENCE)
        wait_listed(self.accessible, {FOH: "success", MONITOR: "success", BROKEN: "failure"})
        if button(self.accessible, "Add Device") is None:
            raise Failure("no 'Add Device' button")
        remove = button(self.accessible, "Remove Device")
        if remove is None:
            raise Failure("no 'Remove Device' button")
        if remove.getState().contains(pyatspi.STATE_SENSITIVE):
            raise Failure("'Remove Device' can be pressed with no device added by hand selected")

        # Clicking a device opens its page from the program's own server.
        window = self.window()
        run("xdotool", "windowactivate", "--sync", window)
        mark = log.mark()
        self.click(rows(self.accessible)[FOH], window)
        log.wait_for(mark, prefix="✅ Serving: assets/manage.html")
        def selected():
            row = rows(self.accessible).get(FOH)
            return row is not None and row.getState().contains(pyatspi.STATE_SELECTED)
        poll(f"'{FOH}' shown as selected", selected)
        time.sleep(1)  # lets the page paint for the picture; nothing is checked on it
        self.take_screenshot(self.screenshot)

        activations = sum(line.startswith("▶️ App became active!") for line in log.lines)
        if activations != 1:
            raise Failure(f"{activations} activations before the window was ever left; expected one")

        # The program's own dialog taking the focus and giving it back is no phase change:
        # an activation there would restart discovery and clear every device. The focus comes
        # back through openbox, which run-window-test.sh runs ahead of other processes so that
        # it does so at once on a busy machine too.
        mark = log.mark()
        button(self.accessible, "Add Device").queryAction().doAction(0)
        def dialog(active=False):
            return any(child is not None and child.name == "Add Device" and
                       (not active or child.getState().contains(pyatspi.STATE_ACTIVE))
                       for child in fresh(self.accessible))
        # Escape goes to the window that has the focus: the dialog, once it has it.
        poll("the 'Add Device' dialog with the focus", lambda: dialog(active=True))
        run("xdotool", "key", "Escape")
        poll("the 'Add Device' dialog closed", lambda: not dialog())
        time.sleep(1)  # well past the time focus must stay put to count as a phase
        changes = [line for line in log.lines[mark:] if line.startswith("🔄 ScenePhase changed")]
        if changes:
            raise Failure("the entry dialog changed the application's phase:\n  " + "\n  ".join(changes))

        # Minimized and back: an activation that checks the server and discovers afresh.
        mark = log.mark()
        run("xdotool", "windowminimize", window)
        log.wait_for(mark, prefix="🔄 ScenePhase changed: active → ")
        log.wait_for(mark, pattern=r"🔄 ScenePhase changed: \w+ → background")
        mark = log.mark()
        run("xdotool", "windowactivate", "--sync", window)
        back = log.wait_for(mark, prefix="▶️ App became active!")
        check = log.wait_for(back + 1, prefix="🔄 App became active - checking server status...")
        restart = log.wait_for(check + 1, prefix="🔄 Restarting mDNS discovery...")
        cleared = log.wait_for(restart + 1, prefix="🗑️ Cleared all discovered devices")
        log.wait_for(cleared + 1, prefix=f"✅ OCA device name: {FOH} for {FOH_SERVICE}")
        log.wait_for(cleared + 1, prefix=f"✅ OCA device name: {MONITOR} for {MONITOR}")
        wait_listed(self.accessible, {FOH: "success", MONITOR: "success"})

        # Nothing in this session is a fault of the program's: it logs no error.
        errors = [line for line in log.lines if line.startswith("❌")]
        if errors:
            raise Failure("errors logged:\n  " + "\n  ".join(errors))

        # Closing the window as a user does (the window manager's close) ends the program.
        run("xdotool", "windowactivate", "--sync", window)
        run("xdotool", "key", "alt+F4")
        try:
            status = self.process.wait(timeout=PATIENCE)
        except subprocess.TimeoutExpired:
            raise Failure(f"still running {PATIENCE:.0f} s after its window was closed")
        # Before the status: a sanitizer's report says more than the status it leads to.
        reports = self.sanitizer_reports()
        if reports:
            raise Failure("sanitizer reports on stderr:\n  " + "\n  ".join(reports))
        if status != 0:
            raise Failure(f"exited with status {status} after its window was closed")

    def sanitizer_reports(self):
        """Sanitizer errors, and leaks with a frame outside the system's libraries (ours)."""
        return sanitizer_reports(read_lines(self.stderr_path))

    def stop(self):
        for child in reversed(self.children):
            if child.poll() is None:
                child.terminate()
                try:
                    child.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.wait()

    def transcript(self):
        text = "--- tarn-manager stdout ---\n"
        text += "\n".join(self.log.lines if self.log else []) + "\n"
        text += "--- tarn-manager stderr (last 200 lines) ---\n"
        try:
            with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
                text += "".join(f.readlines()[-200:])
        except OSError:
            pass
        text += "--- emulator stdout ---\n" + "\n".join(self.emulator_out.lines if self.emulator_out else []) + "\n"
        return text


def main():
    if len(sys.argv) != 4:
        print(f"usage: {sys.argv[0]} TARN_MANAGER EMULATOR SCREENSHOT", file=sys.stderr)
        return 2
    started = time.monotonic()
    test = Run(*sys.argv[1:4])
    failed_screenshot = os.path.splitext(test.screenshot)[0] + "-failed.png"
    if os.path.exists(failed_screenshot):
        os.remove(failed_screenshot)  # from an earlier run
    try:
        test.start_devices()
        test.start_program()
        test.check()
    except Exception as failure:
        if test.process is not None and test.process.poll() is None:
            test.take_screenshot(failed_screenshot)
        test.stop()
        reason = str(failure) if isinstance(failure, Failure) else traceback.format_exc()
        print(f"FAILED: {reason}\n{test.transcript()}", file=sys.stderr)
        return 1
    finally:
        test.stop()
    print(f"passed in {time.monotonic() - started:.1f} s; screenshot: {test.screenshot}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
