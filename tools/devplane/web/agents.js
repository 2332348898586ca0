// The agents view: each connected agent's host facts from its hello, and
// charts of the selected agent's recent heartbeats.
'use strict';

const agents = {
  list: [],

  mib(bytes) {
    return Math.round(bytes / 1048576);
  },

  async refresh() {
    agents.list = await api.getJSON('/agents');
    const select = document.getElementById('agent-select');
    const ids = agents.list.map((a) => a.id);
    if (!ids.includes(api.agent)) api.agent = ids.length ? ids[ids.length - 1] : null;
    select.replaceChildren(...agents.list.map((a) => {
      const o = new Option(a.id + ' ' + a.hostname, a.id);
      o.selected = a.id === api.agent;
      return o;
    }));
    const body = document.querySelector('#agents-table tbody');
    body.replaceChildren(...agents.list.map((a) => {
      const tr = document.createElement('tr');
      tr.dataset.agent = a.id;
      const i = a.info;
      const cells = [a.id, i.hostname, i.os + ' ' + i.osVersion, i.kernelVersion, i.architecture, i.cpuCores,
        agents.mib(i.memoryTotal) + ' MiB', i.agentVersion, null, (a.features || []).join(', '),
        new Date(a.connectedAt).toLocaleTimeString()];
      cells.forEach((text, k) => {
        const td = document.createElement('td');
        if (k === 8) {
          for (const p of a.providers) {
            const span = document.createElement('span');
            span.textContent = p.type + (p.version ? ' ' + p.version : '') + ' ';
            if (!p.available) {
              span.className = 'unavailable';
              span.title = p.message || 'unavailable';
            }
            td.append(span);
          }
        } else {
          td.textContent = text;
        }
        tr.append(td);
      });
      return tr;
    }));
    if (!agents.list.length) api.status('No agent is connected.');
  },

  async drawCharts() {
    if (!api.agent) return;
    const beats = await api.getJSON(api.agentPath('/heartbeats'));
    const m = beats.map((b) => b.metrics);
    const rate = (key) => m.slice(1).map((x, i) => {
      const seconds = (new Date(beats[i + 1].at) - new Date(beats[i].at)) / 1000;
      return seconds > 0 ? Math.max(0, x[key] - m[i][key]) / 1024 / seconds : 0;
    });
    chart.draw(document.getElementById('chart-cpu'), [{label: 'cpu', values: m.map((x) => x.cpuPercent)}], {max: 100});
    chart.draw(document.getElementById('chart-memory'), [
      {label: 'used', values: m.map((x) => agents.mib(x.memoryUsed))},
      {label: 'swap', values: m.map((x) => agents.mib(x.swapUsed))},
    ], {max: m.length ? agents.mib(m[m.length - 1].memoryTotal) : undefined});
    chart.draw(document.getElementById('chart-load'), [
      {label: 'load1', values: m.map((x) => x.load1)},
      {label: 'load5', values: m.map((x) => x.load5)},
      {label: 'load15', values: m.map((x) => x.load15)},
    ], {digits: 1});
    chart.draw(document.getElementById('chart-net'), [
      {label: 'received', values: rate('netRxBytes')},
      {label: 'sent', values: rate('netTxBytes')},
    ], {digits: 1});
    document.getElementById('heartbeat-count').textContent =
      beats.length + ' heartbeats' + (beats.length ? ', the last at ' +
      new Date(beats[beats.length - 1].at).toLocaleTimeString() : '');
  },
};
