"""window.orvaneDesktop as the app's pages see it: its surface in each build,
how rejections reach the page, the open-files queue and control replies."""

import pytest

SURFACE = """
  const o = window.orvaneDesktop;
  const d = (target, name) => {
    const p = Object.getOwnPropertyDescriptor(target, name);
    return p && { w: p.writable, e: p.enumerable, c: p.configurable, f: typeof p.value };
  };
  const groups = {};
  for (const g of ['account', 'cloud', 'windows', 'control', 'updates'])
    groups[g] = o[g] === undefined ? null : { frozen: Object.isFrozen(o[g]), keys: Object.keys(o[g]) };
  return {
    version: o.version, frozen: Object.isFrozen(o), keys: Object.keys(o), groups,
    desktop: d(window, 'orvaneDesktop'),
    listeners: ['__ovDesktopOpen', '__ovDesktopAccount', '__ovDesktopWindows', '__ovDesktopControl']
      .map((n) => [n, typeof window[n]]),
    open: d(window, '__ovDesktopOpen'),
    flags: window.__ovShellFlags,
  };
"""

TOP = ["version", "openDialog", "saveDialog", "openFolderDialog", "readFile", "writeFile", "stat",
       "listDir", "launchFiles", "onOpenFiles", "info"]


@pytest.mark.parametrize("shell_json, groups", [
    ({"account": False}, ["updates"]),
    (None, ["account", "cloud", "updates"]),
    ({"suite": True, "account": None}, ["account", "cloud", "windows", "control", "updates"]),
], ids=["no-account", "default", "suite"])
def test_surface_follows_the_build(launch, shell_json, groups):
    shell = launch(shell_json=shell_json)
    s = shell.eval(SURFACE)
    assert s["version"] == 1 and s["frozen"]
    assert s["keys"] == TOP + groups
    for name, group in s["groups"].items():
        assert (group is not None) == (name in groups), name
        if group:
            assert group["frozen"], name
    assert s["groups"]["cloud"] is None or s["groups"]["cloud"]["keys"] == ["request"]
    assert s["desktop"] == {"w": False, "e": True, "c": False, "f": "object"}
    assert s["open"] == {"w": False, "e": False, "c": False, "f": "function"}
    assert all(kind == "function" for _, kind in s["listeners"])
    # The page cannot replace or extend the object.
    assert shell.eval("""
        'use strict';
        try { window.orvaneDesktop = 1; } catch (_) {}
        try { window.orvaneDesktop.info = null; } catch (_) {}
        return typeof window.orvaneDesktop.info;""") == "function"


def test_rejections_carry_a_code(launch):
    shell = launch(shell_json={"suite": True})
    errors = shell.eval("""
      const caught = async (p) => { try { await p; return null; } catch (e) {
        return { name: e.name, code: e.code, message: e.message }; } };
      return {
        refused: await caught(orvaneDesktop.stat('/etc/hostname')),
        plain: await caught(orvaneDesktop.windows.focus('app-none-1')),
        bytes: await caught(orvaneDesktop.writeFile('/tmp/x', 'not bytes')),
      };""")
    assert errors["refused"]["code"] == "not_allowed"
    assert errors["refused"]["message"].startswith("not_allowed: ")
    assert errors["plain"]["code"] == "error"
    assert (errors["bytes"]["name"], errors["bytes"]["message"]) == ("TypeError", "writeFile needs bytes (Uint8Array)")


def test_unusable_arguments_reject_and_never_throw(launch):
    shell = launch(shell_json={"suite": True})
    outcomes = shell.eval("""
      const o = orvaneDesktop;
      const bad = { toString() { throw new Error('no text'); } };
      const calls = {
        openDialog: () => o.openDialog(null),
        saveDialog: () => o.saveDialog(null),
        openFolderDialog: () => o.openFolderDialog(null),
        readFile: () => o.readFile(bad),
        writeFile: () => o.writeFile(bad, new Uint8Array(1)),
        writeFileNull: () => o.writeFile('/tmp/x', null),
        stat: () => o.stat(Symbol('s')),
        listDir: () => o.listDir(),
        cloud: () => o.cloud.request(null),
        windowsOpen: () => o.windows.open(null),
        windowsFocus: () => o.windows.focus(bad),
        dropSession: () => o.control.dropSession(bad),
      };
      const out = {};
      for (const [name, make] of Object.entries(calls)) {
        let promise;
        try { promise = make(); } catch (e) { out[name] = 'threw: ' + e.message; continue; }
        out[name] = promise instanceof Promise
          ? await promise.then(() => 'resolved', (e) => 'rejected')
          : 'no promise';
      }
      return out;""")
    assert outcomes == {name: "rejected" for name in outcomes}, outcomes
    assert len(outcomes) == 12
    # Nothing was asked of the person.
    assert [w.title for w in shell.windows()] == [shell.window().title]


def test_write_file_with_a_string_sends_nothing(shell):
    sent = shell.eval("""
      const calls = [];
      window.addEventListener('__ov-call', (e) => calls.push(e.detail));
      const before = performance.getEntriesByType('resource').length;
      try { await orvaneDesktop.writeFile('/tmp/x', 'text'); } catch (e) {
        const fetched = performance.getEntriesByType('resource').slice(before)
          .filter((r) => r.name.startsWith('orvane-ipc:'));
        return [e.name, calls, fetched.length];
      }
      return 'resolved';""")
    assert sent == ["TypeError", [], 0]


def test_open_file_batches_wait_for_the_listener(shell):
    got = shell.eval("""
      window.__ovDesktopOpen(['/a/one.dxf']);
      window.__ovDesktopOpen([]);
      window.__ovDesktopOpen('not a list');
      window.__ovDesktopOpen(['/b/two.dxf', '/b/three.dxf']);
      const calls = [];
      orvaneDesktop.onOpenFiles((paths) => calls.push(paths));
      window.__ovDesktopOpen(['/c/four.dxf']);
      orvaneDesktop.onOpenFiles('not a function');
      window.__ovDesktopOpen(['/d/five.dxf']);
      const later = [];
      orvaneDesktop.onOpenFiles((paths) => later.push(paths));
      return [calls, later];""")
    assert got == [[["/a/one.dxf"], ["/b/two.dxf", "/b/three.dxf"], ["/c/four.dxf"]], [["/d/five.dxf"]]]


def test_control_replies_go_out_once(launch):
    shell = launch(shell_json={"suite": True})
    sent = shell.eval("""
      const sent = [];
      window.addEventListener('__ov-call', (e) => {
        const [, name, args] = e.detail.split('\\n');
        sent.push({ c: JSON.parse(name), a: JSON.parse(args) });
      });
      window.__ovDesktopControl(1, { jsonrpc: '2.0', id: 9, method: 'x' }, { id: 's' });
      orvaneDesktop.control.onRequest((message, session, reply) => { reply({ ok: message.id, s: session.id }); reply('again'); });
      window.__ovDesktopControl(2, { jsonrpc: '2.0', id: 10, method: 'y' }, { id: 's' });
      orvaneDesktop.control.onRequest(() => { throw new Error('boom'); });
      window.__ovDesktopControl(3, { jsonrpc: '2.0', id: 11 }, { id: 's' });
      window.__ovDesktopControl(4, 'not an object', { id: 's' });
      orvaneDesktop.control.onRequest((m, s, reply) => reply(undefined));
      window.__ovDesktopControl(5, {}, { id: 's' });
      return sent;""")
    internal = {"code": -32603, "message": "Internal error"}
    assert sent == [
        {"c": "ov_control_reply", "a": {"id": 1, "answer": None, "missing": True}},
        {"c": "ov_control_reply", "a": {"id": 2, "answer": {"ok": 10, "s": "s"}}},
        {"c": "ov_control_reply", "a": {"id": 3, "answer": {"jsonrpc": "2.0", "id": 11, "error": internal}}},
        {"c": "ov_control_reply", "a": {"id": 4, "answer": {"jsonrpc": "2.0", "id": None, "error": internal}}},
        {"c": "ov_control_reply", "a": {"id": 5, "answer": None}},
    ]


def test_bridge_is_absent_in_inner_frames(shell):
    assert shell.eval("""
      const frame = document.createElement('iframe');
      frame.srcdoc = '<p>inner</p>';
      document.body.append(frame);
      await new Promise((r) => frame.addEventListener('load', r, { once: true }));
      return [typeof frame.contentWindow.orvaneDesktop, typeof frame.contentWindow.__ovInvoke,
              typeof frame.contentWindow.__ovDesktopOpen];""") == ["undefined", "undefined", "undefined"]
