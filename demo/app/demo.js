// The demo talks to the shell through its page object when there is one, and
// through the shell's channel otherwise.
const shell = {
  call(command, args) {
    if (window.orvaneDesktop && command === 'ov_info') return window.orvaneDesktop.info();
    return window.__ovInvoke(command, args);
  },
};

async function showInfo() {
  const list = document.getElementById('info');
  try {
    const info = await shell.call('ov_info');
    list.replaceChildren();
    for (const [key, value] of Object.entries(info)) {
      const dt = document.createElement('dt');
      dt.textContent = key;
      const dd = document.createElement('dd');
      dd.textContent = JSON.stringify(value);
      list.append(dt, dd);
    }
  } catch (e) {
    list.textContent = 'The shell did not answer: ' + e;
  }
}

let fullscreen = false;
document.getElementById('fullscreen').addEventListener('click', async () => {
  fullscreen = !fullscreen;
  await shell.call('ov_set_fullscreen', { on: fullscreen });
});
document.getElementById('alert').addEventListener('click', () => alert('Hello from Draxel.'));
document.getElementById('confirm').addEventListener('click', async () => {
  const ok = await confirm('Do you like it?');
  document.getElementById('answer').textContent = ok ? 'You pressed OK.' : 'You pressed Cancel.';
});

showInfo();
