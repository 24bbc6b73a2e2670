// The Halden suite's viewer: shows the files the hub handed to this window,
// pictures as pictures and everything else as text.
const desktop = window.orvaneDesktop;
const $ = (id) => document.getElementById(id);
const pictures = { png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', gif: 'image/gif', webp: 'image/webp', svg: 'image/svg+xml' };
const textLimit = 64 * 1024;

async function show(path) {
  const figure = document.createElement('figure');
  const caption = document.createElement('figcaption');
  caption.textContent = path;
  figure.append(caption);
  $('shown').append(figure);
  try {
    const bytes = await desktop.readFile(path);
    const type = pictures[path.split('.').pop().toLowerCase()];
    if (type) {
      const img = document.createElement('img');
      img.src = URL.createObjectURL(new Blob([bytes], { type }));
      img.alt = path;
      figure.append(img);
    } else {
      const pre = document.createElement('pre');
      pre.textContent = new TextDecoder().decode(bytes.subarray(0, textLimit)) + (bytes.length > textLimit ? '\n…' : '');
      figure.append(pre);
    }
  } catch (e) {
    const p = document.createElement('p');
    p.className = 'status error';
    p.textContent = e.message;
    figure.append(p);
  }
}

$('search').textContent = location.search;
$('hub').addEventListener('click', () => desktop.windows.focusHub());
$('close').addEventListener('click', () => desktop.windows.closeSelf());

desktop.launchFiles().then((paths) => {
  $('shown').replaceChildren();
  if (paths.length === 0) {
    const p = document.createElement('p');
    p.className = 'muted';
    p.textContent = 'Nothing was handed to this window. Pick files in Halden and open them here.';
    $('shown').append(p);
  }
  if (paths.length) document.title = `${paths[0].split('/').pop()} — Viewer`;
  for (const path of paths) show(path);
}, (e) => { $('shown').textContent = e.message; });
