#!/usr/bin/python3
"""The desktop's file chooser for the end-to-end test of the page.

GTK's native file dialog asks the desktop portal (org.freedesktop.portal.FileChooser)
when GTK_USE_PORTAL=1. This stand-in owns the portal's name on a private session
bus and plays the user: every OpenFile call takes the next answer line from stdin
(a JSON list of paths; an empty list closes the dialog) and reports the request on
stdout as one JSON line, so the test sees what the page asked for.
"""
import json
import sys
import urllib.parse

import gi

gi.require_version('Gio', '2.0')
gi.require_version('GLib', '2.0')
from gi.repository import Gio, GLib  # noqa: E402

PORTAL_NAME = 'org.freedesktop.portal.Desktop'
PORTAL_PATH = '/org/freedesktop/portal/desktop'
INTERFACE_XML = """
<node>
  <interface name="org.freedesktop.portal.FileChooser">
    <method name="OpenFile">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="s" name="title" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="SaveFile">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="s" name="title" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""

answers = []    # answer lines not yet used
waiting = []    # calls that came before their answer


def report(record):
    sys.stdout.write(json.dumps(record, ensure_ascii=False) + '\n')
    sys.stdout.flush()


def request_path(sender, token):
    # The path the caller expects: its unique name without ':' and with '_' for '.'.
    return f'{PORTAL_PATH}/request/{sender[1:].replace(".", "_")}/{token}'


def respond(connection, sender, handle, paths):
    uris = [urllib.parse.urlunsplit(('file', '', urllib.parse.quote(p), '', '')) for p in paths]
    # 0 = the user chose, 1 = the user closed the dialog.
    body = GLib.Variant('(ua{sv})', (0 if uris else 1, {'uris': GLib.Variant('as', uris)}))
    connection.emit_signal(sender, handle, 'org.freedesktop.portal.Request', 'Response', body)


def serve_waiting():
    while waiting and answers:
        connection, sender, handle = waiting.pop(0)
        respond(connection, sender, handle, answers.pop(0))


def serve_once():
    serve_waiting()
    return False  # run once


def on_method_call(connection, sender, _path, _interface, method, parameters, invocation):
    parent_window, title, options = parameters.unpack()
    handle = request_path(sender, options.get('handle_token', 'kelm'))
    report({'method': method, 'title': title, 'parent': parent_window,
            'multiple': bool(options.get('multiple', False)),
            'directory': bool(options.get('directory', False)),
            'filters': [{'name': name, 'patterns': [p for _, p in rules]}
                        for name, rules in options.get('filters', [])]})
    invocation.return_value(GLib.Variant('(o)', (handle,)))
    waiting.append((connection, sender, handle))
    # After the reply, so the caller has the handle before the answer.
    GLib.idle_add(serve_once)


def on_property(_connection, _sender, _path, _interface, name):
    return GLib.Variant('u', 3) if name == 'version' else None


def on_stdin(channel, condition):
    if condition & GLib.IOCondition.IN:
        line = channel.readline()
        if line:
            if line.strip():
                answers.append(json.loads(line))
                serve_waiting()
            return True
    loop.quit()  # the test has gone
    return False


def on_bus(connection, _name):
    node = Gio.DBusNodeInfo.new_for_xml(INTERFACE_XML)
    connection.register_object(PORTAL_PATH, node.interfaces[0], on_method_call, on_property, None)


def on_name(_connection, name):
    report({'ready': name})


def on_name_lost(_connection, name):
    sys.stderr.write(f'could not own {name}\n')
    loop.quit()


loop = GLib.MainLoop()
Gio.bus_own_name(Gio.BusType.SESSION, PORTAL_NAME, Gio.BusNameOwnerFlags.NONE,
                 on_bus, on_name, on_name_lost)
stdin = GLib.IOChannel.unix_new(sys.stdin.fileno())
GLib.io_add_watch(stdin, GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN | GLib.IOCondition.HUP, on_stdin)
loop.run()
