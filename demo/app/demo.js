// The demo tries every feature of the shell by hand. It talks to the shell only
// through window.orvaneDesktop.
const desktop = window.orvaneDesktop;
const $ = (id) => document.getElementById(id);
const drawings = [{ name: 'Drawings', extensions: ['dxf', 'txt'] }, { name: 'Sheet sets', extensions: ['ovsheets'] }];
let current = null;

function say(id, text, failed = false) {
  $(id).textContent = text;
  $(id).classList.toggle('error', failed);
}

async function showInfo() {
  const list = $('info');
  try {
    const info = await desktop.info();
    list.replaceChildren();
    for (const [key, value] of Object.entries(info)) {
      const dt = document.createElement('dt');
      dt.textContent = key;
      const dd = document.createElement('dd');
      dd.textContent = JSON.stringify(value);
      list.append(dt, dd);
    }
  } catch (e) {
    list.textContent = 'The shell did not answer: ' + e.message;
  }
  const groups = $('groups');
  for (const group of ['account', 'cloud', 'windows', 'control', 'updates']) {
    const li = document.createElement('li');
    li.textContent = group;
    if (!(group in desktop)) li.className = 'off';
    groups.append(li);
  }
}

// Recent files live in the app's own storage, which the shell keeps across runs.
function recent() {
  try {
    return JSON.parse(localStorage.getItem('recent') || '[]');
  } catch (_) {
    return [];
  }
}

function remember(path) {
  const list = [path, ...recent().filter((p) => p !== path)].slice(0, 8);
  localStorage.setItem('recent', JSON.stringify(list));
  showRecent();
}

function showRecent() {
  const list = $('recent');
  const paths = recent();
  list.replaceChildren();
  if (paths.length === 0) list.innerHTML = '<li class="muted">Nothing yet.</li>';
  for (const path of paths) {
    const li = document.createElement('li');
    li.textContent = path;
    const open = document.createElement('button');
    open.textContent = 'Open';
    open.onclick = () => load(path);
    li.append(open);
    list.append(li);
  }
}

async function load(path) {
  try {
    const bytes = await desktop.readFile(path);
    $('editor').value = new TextDecoder().decode(bytes);
    current = path;
    $('file-name').textContent = path;
    remember(path);
    say('file-status', `Opened ${bytes.length} bytes.`);
  } catch (e) {
    say('file-status', `${e.code}: ${e.message}`, true);
  }
}

async function saveTo(path) {
  try {
    await desktop.writeFile(path, new TextEncoder().encode($('editor').value));
    current = path;
    $('file-name').textContent = path;
    remember(path);
    const stat = await desktop.stat(path);
    say('file-status', `Saved ${stat.size} bytes at ${new Date(stat.mtime).toLocaleTimeString()}.`);
  } catch (e) {
    say('file-status', `${e.code}: ${e.message}`, true);
  }
}

$('open').onclick = async () => {
  const paths = await desktop.openDialog({ filters: drawings });
  if (paths) await load(paths[0]);
};
$('save-as').onclick = async () => {
  const path = await desktop.saveDialog({ defaultPath: current || 'drawing.dxf', filters: drawings });
  if (path) await saveTo(path);
};
$('save').onclick = () => (current ? saveTo(current) : $('save-as').onclick());
$('open-folder').onclick = async () => {
  const folder = await desktop.openFolderDialog({ title: 'Choose a folder of drawings' });
  if (!folder) return;
  const entries = await desktop.listDir(folder);
  $('folder-title').hidden = false;
  $('folder-title').textContent = folder;
  const list = $('folder');
  list.replaceChildren();
  for (const entry of entries) {
    const li = document.createElement('li');
    li.textContent = entry.name;
    if (entry.dir) li.className = 'dir';
    else {
      const open = document.createElement('button');
      open.textContent = 'Open';
      open.onclick = () => load(folder + '/' + entry.name);
      li.append(open);
    }
    list.append(li);
  }
};
$('download').onclick = () => {
  const a = document.createElement('a');
  a.href = URL.createObjectURL(new Blob([$('editor').value], { type: 'text/plain' }));
  a.download = (current ? current.split('/').pop() : 'drawing') + '.copy.txt';
  a.click();
};

// Files the desktop hands over, at start or from a later launch: every one is
// listed, and the first of each batch opens.
function receive(paths, when) {
  if (!paths.length) return;
  const list = $('handed');
  if (list.querySelector('.muted')) list.replaceChildren();
  for (const path of paths) {
    const li = document.createElement('li');
    li.textContent = path;
    const tag = document.createElement('span');
    tag.className = 'tag';
    tag.textContent = when;
    const open = document.createElement('button');
    open.textContent = 'Open';
    open.onclick = () => load(path);
    li.append(tag, open);
    list.append(li);
  }
  load(paths[0]);
}

desktop.onOpenFiles((paths) => receive(paths, 'launched later'));

// Element fullscreen: the shell makes the window follow it.
$('fullscreen').onclick = () =>
  document.fullscreenElement ? document.exitFullscreen() : document.documentElement.requestFullscreen();
$('popup').onclick = () => window.open('popup.html', '', 'width=520,height=360');
$('alert').onclick = () => alert('Hello from Draxel.');
$('confirm').onclick = async () => {
  const ok = await confirm('Do you like it?');
  say('answer', ok ? 'You pressed OK.' : 'You pressed Cancel.');
};

showInfo();
showRecent();
desktop.launchFiles().then((paths) => receive(paths, 'at start'));
