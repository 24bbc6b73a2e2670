// The Halden hub. It talks to the shell only through window.orvaneDesktop.
const desktop = window.orvaneDesktop;
const $ = (id) => document.getElementById(id);
const files = [];

function say(text, failed = false) {
  $('open-status').textContent = text;
  $('open-status').classList.toggle('error', failed);
}

async function open(app, paths = []) {
  const search = $('search').value.trim();
  try {
    const { id } = await desktop.windows.open({ app, paths, search });
    say(`Opened ${id}.`);
  } catch (e) {
    say(`Could not open ${app}: ${e.message}`, true);
  }
}

function item(...children) {
  const li = document.createElement('li');
  li.append(...children);
  return li;
}

function button(text, action) {
  const b = document.createElement('button');
  b.textContent = text;
  b.addEventListener('click', action);
  return b;
}

function span(text, className) {
  const s = document.createElement('span');
  s.textContent = text;
  if (className) s.className = className;
  return s;
}

async function showWindows() {
  const list = $('windows');
  let windows;
  try {
    windows = await desktop.windows.list();
  } catch (e) {
    list.replaceChildren(item(span('The shell did not answer: ' + e.message, 'muted')));
    return;
  }
  list.replaceChildren();
  for (const w of windows) {
    const tag = span(w.focused ? 'focused' : w.app, w.focused ? 'tag on' : 'tag');
    const focus = w.id === 'main' ? button('Hub', () => desktop.windows.focusHub()) : button('Focus', () => desktop.windows.focus(w.id).catch((e) => say(e.message, true)));
    list.append(item(span(w.title || w.id, 'grow'), span(w.id, 'mono muted'), tag, focus));
  }
}

function logEvent(event) {
  const list = $('events');
  list.querySelector('.placeholder')?.remove();
  list.prepend(item(span(new Date().toLocaleTimeString(), 'muted'), span(event.type, 'tag'), span(event.id, 'mono grow')));
  while (list.children.length > 12) list.lastChild.remove();
  showWindows();
}

function showFiles() {
  const list = $('files');
  list.replaceChildren();
  for (const path of files) {
    list.append(item(span(path, 'mono grow'), button('Viewer', () => open('viewer', [path])), button('Draxel', () => open('draxel', [path]))));
  }
}

function addFiles(paths) {
  for (const path of paths) if (!files.includes(path)) files.push(path);
  showFiles();
}

for (const b of document.querySelectorAll('[data-open]')) b.addEventListener('click', () => open(b.dataset.open));
$('pick').addEventListener('click', async () => {
  const picked = await desktop.openDialog({ multiple: true, title: 'Files for a suite app' }).catch(() => null);
  if (picked) addFiles(picked);
});

if (desktop && desktop.windows) {
  desktop.windows.onChange(logEvent);
  desktop.onOpenFiles(addFiles);
  desktop.launchFiles().then(addFiles, () => {});
  showWindows();
  // Titles follow the apps' pages; focus moves without an event when the hub itself is chosen.
  setInterval(showWindows, 2000);
} else {
  $('windows').replaceChildren(item(span('This build is not the suite edition.', 'muted')));
}
