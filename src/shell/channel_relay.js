// The command channel's relay, in a script world of its own: only this world can
// post to the shell's message handler, so no page script and no inner frame can
// reach it directly. It carries the top frame's calls and their answers.
//
// Windows opened by a page share this script and its world with their opener, so
// the world alone does not say which window calls. After each load the shell
// hands this document its window's key (or null where the window may not call);
// every call carries it, and calls made before it arrives wait for it.
(() => {
  const handler = window.webkit.messageHandlers.ov;
  const refusal = '1not_allowed: this page cannot call the shell';
  let key;  // undefined until the shell has spoken, then a string or null
  let waiting = [];

  const answer = (id, reply) => window.dispatchEvent(new CustomEvent('__ov-answer', { detail: id + '\n' + reply }));

  const send = (id, payload) => {
    if (key === null) return answer(id, refusal);
    handler.postMessage(key + '\n' + payload).then(
      (reply) => answer(id, String(reply)),
      (error) => answer(id, '1' + (error && error.message ? error.message : String(error))));
  };

  Object.defineProperty(window, '__ovChannelKey', {
    value: (given) => {
      key = typeof given === 'string' && given ? given : null;
      const calls = waiting;
      waiting = [];
      for (const [id, payload] of calls) send(id, payload);
    },
  });

  const onCall = (event) => {
    const text = event.detail;
    if (typeof text !== 'string') return;
    event.preventDefault();  // taken: the page world sees it
    const cut = text.indexOf('\n');
    if (cut < 0) return;
    const id = text.slice(0, cut);
    const payload = text.slice(cut + 1);
    if (key === undefined) waiting.push([id, payload]);
    else send(id, payload);
  };
  window.addEventListener('__ov-call', onCall);
  // document.open() removes every listener of the window: listen again once
  // the document has been emptied.
  new MutationObserver(() => window.addEventListener('__ov-call', onCall)).observe(document, { childList: true });
})();
