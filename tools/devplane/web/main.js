// Wires the views together: tabs, the agent selector, periodic refresh.
'use strict';

const main = {
  view: 'agents',
  failed: false,  // whether the last tick failed

  show(view) {
    main.view = view;
    for (const b of document.querySelectorAll('nav button')) b.classList.toggle('active', b.dataset.view === view);
    for (const s of document.querySelectorAll('.view')) s.classList.toggle('active', s.id === 'view-' + view);
    main.refreshView();
  },

  async refreshView() {
    try {
      if (main.view === 'agents') await agents.drawCharts();
      if (main.view === 'runtimes') await runtimes.refresh();
      // A failure of an earlier tick is over; other messages stay.
      if (main.failed) api.status('');
      main.failed = false;
    } catch (err) {
      api.status(err.message);
      main.failed = true;
    }
  },

  // Every two seconds: the agents, and the view on show when it lists
  // something that changes by itself (heartbeats, runtime states).
  async tick() {
    try {
      await agents.refresh();
    } catch (err) {
      api.status(err.message);
      main.failed = true;
      return;
    }
    await main.refreshView();
  },

  start() {
    for (const b of document.querySelectorAll('nav button')) b.onclick = () => main.show(b.dataset.view);
    document.getElementById('agent-select').onchange = (ev) => {
      api.agent = ev.target.value;
      main.refreshView();
    };
    document.getElementById('runtimes-refresh').onclick = () => main.refreshView();
    document.getElementById('logs-form').onsubmit = (ev) => { ev.preventDefault(); logs.follow(); };
    document.getElementById('logs-stop').onclick = () => logs.halt();
    document.getElementById('term-form').onsubmit = (ev) => { ev.preventDefault(); terminal.open(); };
    document.getElementById('term-close').onclick = () => terminal.close();
    document.getElementById('term-sessions-refresh').onclick = () => terminal.listSessions();
    document.getElementById('files-form').onsubmit = (ev) => { ev.preventDefault(); files.list(); };
    document.getElementById('files-up').onclick = () => files.up();
    document.getElementById('files-upload').onclick = () => files.upload();
    let resizing = null;
    window.addEventListener('resize', () => {
      clearTimeout(resizing);
      resizing = setTimeout(terminal.resize, 200);
    });
    main.tick();
    setInterval(main.tick, 2000);
  },
};

main.start();
