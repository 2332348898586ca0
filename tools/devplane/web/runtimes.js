// The runtimes view: every runtime of every available provider with its
// state, and a button for each action its provider offers.
'use strict';

const runtimes = {
  // Capability names that are actions of "runtime.action", in button order;
  // "pause" also brings "resume".
  actions: ['start', 'stop', 'restart', 'kill', 'pause', 'resume', 'reload'],

  async refresh() {
    const result = await api.call('runtime.list', {});
    const body = document.querySelector('#runtimes-table tbody');
    body.replaceChildren(...result.runtimes.map(runtimes.row));
  },

  row(info) {
    const d = info.descriptor;
    const caps = info.capabilities || [];
    const tr = document.createElement('tr');
    tr.dataset.runtime = d.type + '/' + d.id;
    tr.dataset.name = d.name;
    for (const text of [d.type, d.name, d.id.length > 24 ? d.id.slice(0, 12) : d.id]) {
      const td = document.createElement('td');
      td.textContent = text;
      tr.append(td);
    }
    const state = document.createElement('td');
    state.className = 'state state-' + d.status.state;
    state.textContent = d.status.state + (d.status.message ? ' (' + d.status.message + ')' : '');
    const health = document.createElement('td');
    health.textContent = d.status.health;
    const actions = document.createElement('td');
    const button = (label, onClick) => {
      const b = document.createElement('button');
      b.textContent = label;
      b.dataset.action = label;
      b.onclick = onClick;
      actions.append(b);
    };
    for (const a of runtimes.actions) {
      const offered = caps.includes(a) || (a === 'resume' && caps.includes('pause'));
      if (offered) button(a, () => runtimes.act(d, a));
    }
    if (caps.includes('logs')) button('logs', () => logs.open(d.type, d.id));
    if (caps.includes('terminal')) button('terminal', () => terminal.openFor('runtime', d.type, d.id));
    if (caps.includes('console')) button('console', () => terminal.openFor('console', d.type, d.id));
    if (caps.includes('remove')) {
      button('remove', () => {
        if (confirm('Remove ' + d.type + '/' + d.name + ' (stopping it first)?')) runtimes.remove(d);
      });
    }
    tr.append(state, health, actions);
    return tr;
  },

  async act(d, action) {
    api.status(action + ' ' + d.name + '...');
    try {
      await api.call('runtime.action', {type: d.type, id: d.id, action: action});
      api.status('');
    } catch (err) {
      api.status(action + ' ' + d.name + ': ' + err.message);
    }
    await runtimes.refresh();
  },

  async remove(d) {
    try {
      await api.call('runtime.remove', {type: d.type, id: d.id, force: true});
      api.status('');
    } catch (err) {
      api.status('remove ' + d.name + ': ' + err.message);
    }
    await runtimes.refresh();
  },
};
