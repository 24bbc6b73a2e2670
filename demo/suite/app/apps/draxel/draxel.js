// A small drawing app of the Halden suite: draw with the pointer, save as PNG,
// open a PNG the hub handed to this window.
const desktop = window.orvaneDesktop;
const $ = (id) => document.getElementById(id);
const canvas = $('canvas');
const ink = canvas.getContext('2d');
let last = null;

function say(text, failed = false) {
  $('status').textContent = text;
  $('status').classList.toggle('error', failed);
}

function named(path) {
  const name = path ? path.split('/').pop() : 'Untitled';
  $('file-name').textContent = name;
  document.title = `${name} — Draxel`;
}

function fit() {
  // Keep the drawing when the window changes size.
  const kept = document.createElement('canvas');
  kept.width = canvas.width;
  kept.height = canvas.height;
  kept.getContext('2d').drawImage(canvas, 0, 0);
  canvas.width = canvas.clientWidth * devicePixelRatio;
  canvas.height = canvas.clientHeight * devicePixelRatio;
  ink.fillStyle = '#fff';
  ink.fillRect(0, 0, canvas.width, canvas.height);
  ink.drawImage(kept, 0, 0);
}

function point(e) {
  const box = canvas.getBoundingClientRect();
  return [(e.clientX - box.left) * devicePixelRatio, (e.clientY - box.top) * devicePixelRatio];
}

canvas.addEventListener('pointerdown', (e) => { last = point(e); canvas.setPointerCapture(e.pointerId); });
canvas.addEventListener('pointerup', () => { last = null; });
canvas.addEventListener('pointermove', (e) => {
  if (!last) return;
  const next = point(e);
  ink.strokeStyle = $('colour').value;
  ink.lineWidth = 3 * devicePixelRatio;
  ink.lineCap = 'round';
  ink.beginPath();
  ink.moveTo(...last);
  ink.lineTo(...next);
  ink.stroke();
  last = next;
});

$('clear').addEventListener('click', () => { ink.fillStyle = '#fff'; ink.fillRect(0, 0, canvas.width, canvas.height); });

$('save').addEventListener('click', async () => {
  try {
    const path = await desktop.saveDialog({ defaultPath: 'drawing.png', filters: [{ name: 'PNG images', extensions: ['png'] }] });
    if (!path) return;
    const blob = await new Promise((done) => canvas.toBlob(done, 'image/png'));
    await desktop.writeFile(path, new Uint8Array(await blob.arrayBuffer()));
    named(path);
    say('Saved.');
  } catch (e) {
    say(e.message, true);
  }
});

async function openPng(path) {
  try {
    const bytes = await desktop.readFile(path);
    const picture = await createImageBitmap(new Blob([bytes]));
    ink.fillStyle = '#fff';
    ink.fillRect(0, 0, canvas.width, canvas.height);
    ink.drawImage(picture, 0, 0);
    named(path);
    say('');
  } catch (e) {
    say(`Could not open ${path}: ${e.message}`, true);
  }
}

$('hub').addEventListener('click', () => desktop.windows.focusHub());
$('close').addEventListener('click', () => desktop.windows.closeSelf());
window.addEventListener('resize', fit);
fit();

// The files the hub handed to this window, given once.
desktop.launchFiles().then((paths) => { if (paths.length) openPng(paths[0]); }, () => {});
