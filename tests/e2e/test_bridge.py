"""window.orvaneDesktop as the app's pages see it: its surface in each build,
how rejections reach the page, the open-files queue and control replies."""

import os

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


def test_write_file_with_a_string_sends_nothing(shell, session):
    target = os.path.join(session.root, "never.txt")
    sent = shell.eval("""
      try { await orvaneDesktop.writeFile(args, 'text'); } catch (e) { return e.name; }
      return 'resolved';""", args=target)
    assert sent == "TypeError"
    assert not os.path.exists(target)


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


def test_bridge_is_absent_in_inner_frames(shell):
    # A frame the app made has the app's origin: it gets the invoke function, not the page object.
    assert shell.eval("""
      const frame = document.createElement('iframe');
      frame.srcdoc = '<p>inner</p>';
      document.body.append(frame);
      await new Promise((r) => frame.addEventListener('load', r, { once: true }));
      return [typeof frame.contentWindow.orvaneDesktop, typeof frame.contentWindow.__ovInvoke,
              typeof frame.contentWindow.__ovDesktopOpen];""") == ["undefined", "function", "undefined"]
