// The files view: directories of the host within the roots typed in (the
// agent refuses anything outside them), with download and upload through
// the devplane's transfer routes.
'use strict';

const files = {
  roots() {
    return document.getElementById('files-roots').value.split('\n').map((s) => s.trim()).filter((s) => s !== '');
  },

  // The query that confines a transfer to the roots.
  rootQuery() {
    return files.roots().map((r) => '&root=' + encodeURIComponent(r)).join('');
  },

  join(dir, name) {
    return dir.endsWith('/') ? dir + name : dir + '/' + name;
  },

  async list(path) {
    if (path !== undefined) document.getElementById('files-path').value = path;
    path = document.getElementById('files-path').value.trim() || '/';
    const state = document.getElementById('files-state');
    state.textContent = '';
    let result;
    try {
      result = await api.call('fs.list', {path: path}, files.roots());
    } catch (err) {
      state.textContent = err.message;
      return;
    }
    document.getElementById('files-path').value = result.path;
    const entries = result.entries.slice().sort((a, b) => (b.isDir - a.isDir) || a.name.localeCompare(b.name));
    const body = document.querySelector('#files-table tbody');
    body.replaceChildren(...entries.map((e) => {
      const tr = document.createElement('tr');
      tr.dataset.name = e.name;
      const name = document.createElement('td');
      if (e.isDir) {
        const a = document.createElement('a');
        a.className = 'dir';
        a.textContent = e.name + '/';
        a.onclick = () => files.list(e.path);
        name.append(a);
      } else {
        name.textContent = e.name + (e.isSymlink ? ' @' : '');
      }
      const cells = [name];
      for (const text of [e.isDir ? '' : e.size, e.mode, new Date(e.modTime).toLocaleString()]) {
        const td = document.createElement('td');
        td.textContent = text;
        cells.push(td);
      }
      const link = document.createElement('td');
      const a = document.createElement('a');
      a.textContent = e.isDir ? 'download .tar.gz' : 'download';
      a.className = 'download';
      a.href = api.agentPath('/download?path=' + encodeURIComponent(e.path) + files.rootQuery());
      a.download = e.isDir ? e.name + '.tar.gz' : e.name;
      link.append(a);
      cells.push(link);
      tr.append(...cells);
      return tr;
    }));
  },

  up() {
    const path = document.getElementById('files-path').value.trim();
    const parent = path.replace(/\/+$/, '').replace(/\/[^\/]*$/, '') || '/';
    files.list(parent);
  },

  async upload() {
    const input = document.getElementById('files-upload-input');
    const state = document.getElementById('files-state');
    if (!input.files.length) {
      state.textContent = 'choose a file first';
      return;
    }
    const file = input.files[0];
    const path = files.join(document.getElementById('files-path').value.trim() || '/', file.name);
    state.textContent = 'uploading ' + file.name + '...';
    const res = await fetch(api.agentPath('/upload?path=' + encodeURIComponent(path) + files.rootQuery()),
      {method: 'POST', body: file});
    const body = await res.json();
    state.textContent = res.ok ? 'uploaded ' + body.uploaded : 'upload failed: ' + body.error;
    await files.list();
  },
};
