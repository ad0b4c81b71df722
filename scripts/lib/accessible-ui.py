#!/usr/bin/python3
"""Drives the program's windows through the accessibility tree (AT-SPI), as an assistive tool does.

Controls are found by their accessible names and roles, never by pixel positions, and every step
waits for a state (a window, a control, a text) until a deadline instead of sleeping for a fixed
time. A control is pressed through its accessible action when it has one, else clicked with
xdotool at the centre of the area it reports. The program must run with
QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 on the same session bus (DBUS_SESSION_BUS_ADDRESS).

  accessible-ui.py wait-window <title>                       a window of the program named <title>
  accessible-ui.py press <window> <name> [<role>]            presses the control named <name>
  accessible-ui.py wait-text <window> <pattern>              until some text of the window matches
  accessible-ui.py wait-no-text <window> <pattern>           until no text of the window matches
  accessible-ui.py texts <window>                            prints the window's texts
  accessible-ui.py tree <window>                             prints the window's tree

<window> and <pattern> are Python regular expressions (matched with re.search, <window> against
the whole title with re.fullmatch); <name> is matched exactly. The deadline is
TANDREL_UI_TIMEOUT seconds (default 90); on a loaded machine everything just takes longer.
Exit status 0 when the state was reached, 1 at the deadline (with what the window showed).
"""

import os
import re
import subprocess
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

APPLICATION = os.environ.get("TANDREL_UI_APPLICATION", "Tandrel")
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


def text_of(node):
    parts = [name_of(node)]
    try:
        parts.append(node.get_description() or "")
    except Exception:
        pass
    try:
        text = node.get_text_iface()
        if text is not None:
            parts.append(text.get_text(0, text.get_character_count()) or "")
    except Exception:
        pass
    return " ".join(part for part in parts if part)


def windows(pattern):
    desktop = Atspi.get_desktop(0)
    for application in children(desktop):
        if name_of(application) != APPLICATION:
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


def texts(window):
    return [text_of(node) for node, _ in walk(window) if showing(node) and text_of(node)]


def press(node):
    try:
        action = node.get_action_iface()
        if action is not None:
            for index in range(action.get_n_actions()):
                if action.get_action_name(index) in ("Press", "press", "click", "Click", "SetFocus", "Toggle", "toggle"):
                    if action.do_action(index):
                        return True
    except Exception:
        pass
    extents = node.get_extents(Atspi.CoordType.SCREEN)
    if extents.width <= 0 or extents.height <= 0:
        return False
    x, y = extents.x + extents.width // 2, extents.y + extents.height // 2
    subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y), "click", "1"], check=True)
    return True


def find_control(window_pattern, name, role):
    for window in windows(window_pattern):
        for node, _ in walk(window):
            if name_of(node) == name and showing(node) and (role is None or role_of(node) == role):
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
        control = until(lambda: find_control(window, name, role), "%r in %r" % (name, window))
        if control is None:
            for found in windows(window):
                sys.stderr.write("\n".join(texts(found)) + "\n")
            return 1
        return 0 if press(control) else 1
    if command in ("wait-text", "wait-no-text"):
        pattern = re.compile(arguments[2])
        wanted = command == "wait-text"

        def step():
            found = [w for w in windows(window)]
            if not found:
                return False
            matched = any(pattern.search(text) for w in found for text in texts(w))
            return matched == wanted

        if until(step, "%s %r in %r" % ("a text" if wanted else "no text", arguments[2], window)):
            return 0
        for found in windows(window):
            sys.stderr.write("\n".join(texts(found)) + "\n")
        return 1
    if command == "texts":
        for found in windows(window):
            print("\n".join(texts(found)))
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
