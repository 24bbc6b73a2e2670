// The command channel's relay, in a script world of its own: only this world can
// post to the shell's message handler, so no page script and no inner frame can
// reach it directly. It carries the top frame's calls and their answers.
(() => {
  const handler = window.webkit.messageHandlers.ov;
  window.addEventListener('__ov-call', (event) => {
    const text = event.detail;
    if (typeof text !== 'string') return;
    const cut = text.indexOf('\n');
    if (cut < 0) return;
    const id = text.slice(0, cut);
    const answer = (reply) => window.dispatchEvent(new CustomEvent('__ov-answer', { detail: id + '\n' + reply }));
    handler.postMessage(text.slice(cut + 1)).then(
      (reply) => answer(String(reply)),
      (error) => answer('1' + (error && error.message ? error.message : String(error))));
  });
})();
