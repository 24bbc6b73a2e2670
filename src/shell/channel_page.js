// The command channel's page-world entry point: window.__ovInvoke(command, args,
// options). JSON calls go to the shell through the relay in the channel's own
// script world; raw bodies and byte answers go through fetch() to the channel
// scheme. Runs before any page script, so it keeps its own references.
(() => {
  // A page opened with window.open shares its opener's start-up scripts, but it
  // is a popup, not an app window: it gets no way to the shell.
  if (window.top !== window || window.opener || typeof window.__ovInvoke === 'function') return;
  const rawAnswers = new Set(__OV_RAW_ANSWER_COMMANDS__);
  const base = 'orvane-ipc://localhost/';
  const fetch_ = window.fetch.bind(window);
  const dispatch = EventTarget.prototype.dispatchEvent;
  const listen = EventTarget.prototype.addEventListener;
  const Custom = CustomEvent;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const pending = new Map();
  let next = 1;

  const onAnswer = (event) => {
    const text = event.detail;
    if (typeof text !== 'string') return;
    const cut = text.indexOf('\n');
    const id = Number(text.slice(0, cut));
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (text[cut + 1] === '0') call.resolve(parse(text.slice(cut + 2)));
    else call.reject(text.slice(cut + 2));
  };
  listen.call(window, '__ov-answer', onAnswer);
  // document.open() drops every listener of the window, the relay's too: when
  // the document is emptied, both sides listen again (adding a listener twice
  // is nothing).
  const relisten = () => listen.call(window, '__ov-answer', onAnswer);
  const Observer = MutationObserver;
  const observe = Observer.prototype.observe;
  observe.call(new Observer(relisten), document, { childList: true });
  const later = window.setTimeout.bind(window);

  const isBytes = (v) => v instanceof ArrayBuffer || ArrayBuffer.isView(v);
  const Bytes = Uint8Array;

  const post = async (url, init) => {
    try {
      return await fetch_(url, init);
    } catch (e) {
      throw 'the shell could not be reached: ' + (e && e.message ? e.message : String(e));
    }
  };

  // A large byte answer comes in pieces: the first tells the whole size and
  // how to ask for the next; each piece goes into one array of the whole size.
  async function bytesOf(response) {
    const first = new Bytes(await response.arrayBuffer());
    let more = response.headers.get('x-ov-more');
    if (more === null) return first;
    const size = Number(response.headers.get('x-ov-size'));
    let whole;
    try {
      whole = new Bytes(size);
    } catch (e) {
      throw 'not enough memory for an answer of ' + size + ' bytes';
    }
    whole.set(first);
    let filled = first.length;
    while (more !== null) {
      const next = await post(base, { method: 'POST', headers: { 'x-ov-more': more } });
      if (next.headers.get('x-ov-kind') !== 'bytes') throw await next.text();
      const piece = new Bytes(await next.arrayBuffer());
      whole.set(piece, filled);
      filled += piece.length;
      more = next.headers.get('x-ov-more');
    }
    // A file that shrank while it was read: what was there.
    return filled === size ? whole : whole.slice(0, filled);
  }

  async function viaScheme(command, args, options) {
    const headers = Object.assign({}, options && options.headers);
    let body;
    if (isBytes(args)) {
      body = args;
      headers['x-ov-body'] = 'raw';
      headers['x-ov-length'] = String(args.byteLength);
    } else {
      body = stringify(args === undefined ? {} : args);
      headers['x-ov-body'] = 'json';
    }
    const response = await post(base + encodeURIComponent(command), { method: 'POST', body, headers });
    const kind = response.headers.get('x-ov-kind');
    if (kind === 'bytes') return bytesOf(response);
    const text = await response.text();
    if (kind === 'json') return parse(text);
    throw text;
  }

  function invoke(command, args, options) {
    if (isBytes(args) || rawAnswers.has(command)) return viaScheme(command, args, options);
    return new Promise((resolve, reject) => {
      const id = next++;
      pending.set(id, { resolve, reject });
      // The command name as JSON text (so it holds no line break), a line break, the arguments.
      const payload = stringify(String(command)) + '\n' + (stringify(args === undefined ? {} : args) || '{}');
      // The relay takes a call by cancelling its event. Right after
      // document.open() it may not listen yet: once more, after a turn.
      const send = () => !dispatch.call(window, new Custom('__ov-call', { detail: id + '\n' + payload, cancelable: true }));
      if (send()) return;
      relisten();
      later(() => {
        if (send()) return;
        pending.delete(id);
        reject('the page can no longer reach the shell after it rewrote itself; reload it');
      }, 0);
    });
  }

  Object.defineProperty(window, '__ovInvoke', { value: invoke, writable: false, enumerable: false, configurable: false });

  // The native confirm box answers through a promise, like the app's other dialogs.
  const nativeConfirm = window.confirm;
  window.confirm = function confirm(message) {
    return Promise.resolve(nativeConfirm.call(window, message));
  };
})();
