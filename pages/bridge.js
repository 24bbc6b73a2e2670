// The page object of the Orvane desktop shell: window.orvaneDesktop, version 1.
// Runs in the top frame of every app window before the page's own scripts, after
// the flags script. The page reaches the shell only through this object.
(() => {
  'use strict';
  if (window.top !== window) return;
  if (window.orvaneDesktop !== undefined) return;
  const invoke = window.__ovInvoke;
  if (typeof invoke !== 'function') return;

  // A command's error string becomes an Error whose code is its leading
  // "[a-z_]+: ", or "error" when it has none.
  function fail(reason) {
    let message;
    if (typeof reason === 'string') message = reason;
    else if (reason !== null && reason !== undefined && reason.message !== undefined) message = String(reason.message);
    else message = String(reason);
    const error = new Error(message);
    const match = /^([a-z_]+): /.exec(message);
    error.code = match ? match[1] : 'error';
    return error;
  }

  async function call(command, args, options) {
    try {
      return await invoke(command, args, options);
    } catch (reason) {
      throw fail(reason);
    }
  }

  function bytesOf(data) {
    if (data instanceof Uint8Array) return data;
    if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    if (data instanceof ArrayBuffer) return new Uint8Array(data);
    throw new TypeError('writeFile needs bytes (Uint8Array)');
  }

  const isBytes = (v) => v instanceof ArrayBuffer || ArrayBuffer.isView(v);
  const listenerOf = (cb) => (typeof cb === 'function' ? cb : null);
  const text = (v) => (v === undefined || v === null ? '' : String(v));

  let openListener = null;
  let accountListener = null;
  let windowsListener = null;
  let controlListener = null;
  const openQueue = [];

  function deliverQueuedFiles() {
    while (openListener && openQueue.length > 0) openListener(openQueue.shift());
  }

  Object.defineProperty(window, '__ovDesktopOpen', {
    value: function (paths) {
      if (!Array.isArray(paths) || paths.length === 0) return;
      if (openListener) openListener(paths.slice());
      else openQueue.push(paths.slice());
    },
    writable: false,
    enumerable: false,
    configurable: false,
  });

  window.__ovDesktopAccount = function (status) {
    if (accountListener) accountListener(status);
  };

  window.__ovDesktopWindows = function (event) {
    if (windowsListener) windowsListener(event);
  };

  window.__ovDesktopControl = function (id, message, session) {
    const send = (args) => {
      try {
        Promise.resolve(invoke('ov_control_reply', args)).catch(() => {});
      } catch (_) {
        // A reply that cannot be sent is dropped; the control server times out.
      }
    };
    if (!controlListener) {
      send({ id, answer: null, missing: true });
      return;
    }
    let replied = false;
    const reply = (answer) => {
      if (replied) return;
      replied = true;
      send({ id, answer: answer === undefined ? null : answer });
    };
    try {
      controlListener(message, session, reply);
    } catch (_) {
      const hasId = message !== null && typeof message === 'object' && 'id' in message;
      reply({ jsonrpc: '2.0', id: hasId ? message.id : null, error: { code: -32603, message: 'Internal error' } });
    }
  };

  // The shell may hand the body over as an array of its own, after the head:
  // then it is the new Uint8Array already, and nothing is copied.
  function decodeCloudAnswer(raw) {
    const parted = Array.isArray(raw) && raw.length === 2;
    const bytes = parted ? raw[0] : raw instanceof Uint8Array ? raw : new Uint8Array(raw);
    if (bytes.byteLength < 6) throw new RangeError('the cloud answer is truncated');
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    const status = view.getUint16(0);
    const length = view.getUint32(2);
    if (6 + length > bytes.byteLength) throw new RangeError('the cloud answer is truncated');
    const headers = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(bytes.subarray(6, 6 + length)));
    const body = parted ? raw[1] : bytes.slice(6 + length);
    return {
      status,
      headers,
      body,
      json() {
        return JSON.parse(new TextDecoder('utf-8').decode(body));
      },
    };
  }

  // Every method that answers does so with a promise, also when its arguments
  // are unusable (null options, a value whose conversion throws): those reject,
  // never throw at the caller. Hence async wherever an argument is looked into.
  const desktop = {
    version: 1,
    async openDialog(o = {}) {
      return call('ov_open_dialog', { opts: { multiple: Boolean(o.multiple), filters: o.filters || [], title: o.title || null } });
    },
    async saveDialog(o = {}) {
      return call('ov_save_dialog', { opts: { defaultPath: o.defaultPath || null, filters: o.filters || [], title: o.title || null } });
    },
    async openFolderDialog(o = {}) {
      return call('ov_open_folder_dialog', { opts: { title: o.title || null } });
    },
    async readFile(path) {
      const answer = await call('ov_read_file', { path: String(path) });
      return answer instanceof Uint8Array ? answer : new Uint8Array(answer);
    },
    async writeFile(path, data) {
      const body = bytesOf(data);
      await call('ov_write_file', body, { headers: { 'x-ov-path': encodeURIComponent(String(path)) } });
    },
    stat(path) {
      return call('ov_stat', { path });
    },
    listDir(path) {
      return call('ov_list_dir', { path });
    },
    launchFiles() {
      return call('ov_launch_files', {});
    },
    onOpenFiles(cb) {
      openListener = listenerOf(cb);
      deliverQueuedFiles();
    },
    info() {
      return call('ov_info', {});
    },
    account: Object.freeze({
      status: () => call('ov_account_status', {}),
      signIn: () => call('ov_account_sign_in', {}),
      cancel: () => call('ov_account_cancel', {}),
      signOut: () => call('ov_account_sign_out', {}),
      openDevicePage: () => call('ov_account_open_device', {}),
      open: () => call('ov_account_window', {}),
      closeWindow: () => call('ov_close_window', {}),
      onChange(cb) {
        accountListener = listenerOf(cb);
      },
    }),
    cloud: Object.freeze({
      async request(o = {}) {
        const method = String(o.method || 'GET').toUpperCase();
        let body;
        let type;
        if (o.body === undefined || o.body === null) {
          body = new Uint8Array(0);
          type = o.contentType || 'application/octet-stream';
        } else if (typeof o.body === 'string') {
          body = new TextEncoder().encode(o.body);
          type = o.contentType || 'text/plain; charset=utf-8';
        } else if (isBytes(o.body)) {
          body = bytesOf(o.body);
          type = o.contentType || 'application/octet-stream';
        } else {
          body = new TextEncoder().encode(JSON.stringify(o.body));
          type = 'application/json';
        }
        // Request headers arrive trimmed and only in Latin-1: the values go
        // escaped, so the shell judges exactly the text given here.
        const escape = (v) => Array.from(new TextEncoder().encode(text(v)), (b) =>
          (b > 32 && b < 127 && b !== 37 ? String.fromCharCode(b) : '%' + b.toString(16).padStart(2, '0'))).join('');
        const raw = await call('ov_cloud_request', body, {
          headers: {
            'x-ov-escaped': '1',
            'x-ov-method': escape(method),
            'x-ov-path': escape(o.path),
            'x-ov-content-type': escape(type),
          },
        });
        return decodeCloudAnswer(raw);
      },
    }),
    windows: Object.freeze({
      async open(o = {}) {
        return call('ov_windows_open', {
          args: { app: text(o.app), paths: Array.from(o.paths || [], (p) => String(p)), search: text(o.search) },
        });
      },
      list: () => call('ov_windows_list', {}),
      focus: async (id) => call('ov_windows_focus', { id: String(id) }),
      focusHub: () => call('ov_windows_focus_hub', {}),
      closeSelf: () => call('ov_close_window', {}),
      onChange(cb) {
        windowsListener = listenerOf(cb);
      },
    }),
    control: Object.freeze({
      start: () => call('ov_control_start', {}),
      stop: () => call('ov_control_stop', {}),
      server: () => call('ov_control_server', {}),
      newToken: () => call('ov_control_new_token', {}),
      dropSession: async (id) => call('ov_control_drop_session', { id: String(id) }),
      onRequest(cb) {
        controlListener = listenerOf(cb);
      },
    }),
    updates: Object.freeze({
      status: () => call('ov_updates_status', {}),
      check: () => call('ov_updates_check', {}),
      setAuto: (on) => call('ov_updates_set_auto', { on: Boolean(on) }),
    }),
  };

  const flags = window.__ovShellFlags || {};
  if (flags.account === false) {
    delete desktop.account;
    delete desktop.cloud;
  }
  if (flags.suite !== true) {
    delete desktop.windows;
    delete desktop.control;
  }
  Object.freeze(desktop);
  Object.defineProperty(window, 'orvaneDesktop', { value: desktop, enumerable: true, writable: false, configurable: false });

  // The window follows element fullscreen.
  document.addEventListener('fullscreenchange', () => {
    try {
      Promise.resolve(invoke('ov_set_fullscreen', { on: Boolean(document.fullscreenElement) })).catch(() => {});
    } catch (_) {
      // Nothing to do: the window simply keeps its state.
    }
  });
})();
