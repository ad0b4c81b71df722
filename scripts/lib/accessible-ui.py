#!/usr/bin/python3
"""Drives the program's windows through the accessibility tree (AT-SPI), as an assistive tool does.

Controls are found by their accessible names and roles, never by pixel positions, and every step
waits for a state (a window, a control, a text) until a deadline instead of sleeping for a fixed
time. A control is pressed through its accessible action when it has one, else clicked with
xdotool at the centre of the area it reports. The program must run with
QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 on the same session bus (DBUS_SESSION_BUS_ADDRESS).

  accessible-ui.py wait-window <title>                       a window of the program named <title>
  accessible-ui.py press <window> <name> [<role> [<within>]] presses the control named <name>
                                                             (of <role>, inside the group named <within>)
                                                             once it is shown and enabled
  accessible-ui.py wait-text <window> <pattern> [<within>]   until some text of the window (of the group
                                                             named <within>) matches
  accessible-ui.py wait-no-text <window> <pattern> [<within>]
                                                             until no text of the window (of the group
                                                             named <within>) matches
  accessible-ui.py texts <window> [<within>]                 prints the window's texts (the group's)
  accessible-ui.py tree <window>                             prints the window's tree

<window> and <pattern> are Python regular expressions (matched with re.search, <window> against
the whole accessible name of the window with re.fullmatch; a settings window is named after its
open section); <name>, <role> and <within> are matched exactly. The deadline is
TANDREL_UI_TIMEOUT seconds (default 90); on a loaded machine everything just takes longer. With
TANDREL_UI_PID only the program of that process id counts: one that has just ended may linger
on the bus. With TANDREL_UI_CLICK=1 press clicks the middle of the control's area with xdotool
in place of its accessible action.
Exit status 0 when the state was reached, 1 at the deadline (with what the window showed).
"""

import os
import re
import subprocess
import sys
import time
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

# An action's name is read with get_action_name: marked deprecated in favour of an Action.get_name
# that this Python binding does not offer.
warnings.filterwarnings("ignore", r"Atspi\.Action\.get_action_name", DeprecationWarning)

APPLICATION = os.environ.get("TANDREL_UI_APPLICATION", "Tandrel")
PROCESS = int(os.environ.get("TANDREL_UI_PID", "0"))
TIMEOUT = float(os.environ.get("TANDREL_UI_TIMEOUT", "90"))


def children(node):
    try:
        count = node.get_child_count()
    except Exception:
        return []
    result = []
    for index in range(count):
        try:
            child = node.get_child_at_index(index)
        except Exception:
            continue
        if child is not None:
            result.append(child)
    return result


def walk(node, depth=0):
    yield node, depth
    if depth > 60:
        return
    for child in children(node):
        yield from walk(child, depth + 1)


def name_of(node):
    try:
        return node.get_name() or ""
    except Exception:
        return ""


def role_of(node):
    try:
        return node.get_role_name() or ""
    except Exception:
        return ""


def showing(node):
    try:
        states = node.get_state_set()
        return states.contains(Atspi.StateType.SHOWING) and states.contains(Atspi.StateType.VISIBLE)
    except Exception:
        return False


def enabled(node):
    try:
        return node.get_state_set().contains(Atspi.StateType.ENABLED)
    except Exception:
        return False


def texts_of(node):
    """The node's name, description and text, each on its own: a label shows as its name."""
    parts = [name_of(node)]
    try:
        parts.append(node.get_description() or "")
    except Exception:
        pass
    try:
        if "Text" in node.get_interfaces():
            parts.append(Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node)) or "")
    except Exception:
        pass
    return [part for part in dict.fromkeys(parts) if part]


def windows(pattern):
    desktop = Atspi.get_desktop(0)
    for application in children(desktop):
        if name_of(application) != APPLICATION:
            continue
        try:
            if PROCESS and application.get_process_id() != PROCESS:
                continue
        except Exception:
            continue
        for window in children(application):
            if re.fullmatch(pattern, name_of(window)) and showing(window):
                yield window


def until(step, what):
    deadline = time.monotonic() + TIMEOUT
    while True:
        found = step()
        if found:
            return found
        if time.monotonic() > deadline:
            sys.stderr.write("accessible-ui: gave up after %gs waiting for %s\n" % (TIMEOUT, what))
            return None
        time.sleep(0.2)


def scopes(window, within):
    """The window, or the shown groups in it named <within>."""
    if within is None:
        return [window]
    return [node for node, _ in walk(window) if name_of(node) == within and showing(node)]


def texts(window, within=None):
    return [text for scope in scopes(window, within) for node, _ in walk(scope) if showing(node) for text in texts_of(node)]


def press(node):
    if os.environ.get("TANDREL_UI_CLICK") != "1":
        try:
            if "Action" in node.get_interfaces():
                for index in range(node.get_n_actions()):
                    if node.get_action_name(index).lower() in ("press", "click", "toggle"):
                        if node.do_action(index):
                            return True
        except Exception as error:
            sys.stderr.write("accessible-ui: the control's action failed (%s); clicking it instead\n" % error)
    extents = node.get_extents(Atspi.CoordType.SCREEN)
    if extents.width <= 0 or extents.height <= 0:
        return False
    x, y = extents.x + extents.width // 2, extents.y + extents.height // 2
    subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y), "click", "1"], check=True)
    return True


def find_control(window_pattern, name, role, within):
    for window in windows(window_pattern):
        for scope in scopes(window, within):
            for node, _ in walk(scope):
                if name_of(node) == name and showing(node) and enabled(node) and role in (None, "", role_of(node)):
                    return node
    return None


def main(arguments):
    if len(arguments) < 2:
        sys.stderr.write(__doc__)
        return 64
    command, window = arguments[0], arguments[1]
    if command == "wait-window":
        return 0 if until(lambda: next(windows(window), None), "a window named %r" % window) else 1
    if command == "press":
        name = arguments[2]
        role = arguments[3] if len(arguments) > 3 else None
        within = arguments[4] if len(arguments) > 4 else None
        control = until(lambda: find_control(window, name, role, within), "%r in %r" % (name, window))
        if control is None:
            for found in windows(window):
                sys.stderr.write("\n".join(texts(found)) + "\n")
            return 1
        return 0 if press(control) else 1
    if command in ("wait-text", "wait-no-text"):
        pattern = re.compile(arguments[2])
        within = arguments[3] if len(arguments) > 3 else None
        wanted = command == "wait-text"

        def step():
            # A group that is not shown yet has no texts to judge: the state is not reached.
            found = [scope for w in windows(window) for scope in scopes(w, within)]
            if not found:
                return False
            matched = any(pattern.search(text) for scope in found for node, _ in walk(scope) if showing(node)
                          for text in texts_of(node))
            return matched == wanted

        if until(step, "%s %r in %r" % ("a text" if wanted else "no text", arguments[2], within or window)):
            return 0
        for found in windows(window):
            sys.stderr.write("\n".join(texts(found, within)) + "\n")
        return 1
    if command == "texts":
        within = arguments[2] if len(arguments) > 2 else None
        for found in windows(window):
            print("\n".join(texts(found, within)))
        return 0
    if command == "tree":
        for found in windows(window):
            for node, depth in walk(found):
                print("%s%s %r%s" % ("  " * depth, role_of(node), name_of(node), "" if showing(node) else " (hidden)"))
        return 0
    sys.stderr.write(__doc__)
    return 64


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
