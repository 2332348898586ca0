// The terminal view: a shell on the host ("terminal.open" with target
// host), a terminal in a runtime (target runtime), or a runtime's console
// ("runtime.console"), through the devplane's WebSocket.
//
// The screen is xterm.js (installed by scripts/setup), sized to its box by
// the fit addon; the page says so when it could not be loaded.
'use strict';

class XtermScreen {
  constructor(parent, onData) {
    parent.replaceChildren();
    this.term = new window.Terminal({
      cursorBlink: true,
      fontSize: 13,
      scrollback: 5000,
      theme: {background: '#11151c', foreground: '#d8dee9'},
    });
    this.fit = new window.FitAddon.FitAddon();
    this.term.loadAddon(this.fit);
    this.term.open(parent);
    this.fit.fit();
    this.term.onData(onData);
  }
  focus() { this.term.focus(); }
  // The size that fits the box now; the terminal takes it on.
  size() {
    this.fit.fit();
    return {cols: this.term.cols, rows: this.term.rows};
  }
  write(text) { this.term.write(text); }
  // The text on screen and in the scrollback, for a person's copy or a test.
  text() {
    const buf = this.term.buffer.active;
    const lines = [];
    for (let i = 0; i < buf.length; i++) lines.push(buf.getLine(i).translateToString(true));
    return lines.join('\n');
  }
  dispose() { this.term.dispose(); }
}

const terminal = {
  session: null,
  screen: null,

  openFor(target, type, id) {
    document.getElementById('term-target').value = target;
    document.getElementById('term-type').value = type;
    document.getElementById('term-id').value = id;
    main.show('terminal');
    terminal.open();
  },

  open() {
    terminal.close();
    const target = document.getElementById('term-target').value;
    const type = document.getElementById('term-type').value.trim();
    const id = document.getElementById('term-id').value.trim();
    const sessionId = document.getElementById('term-session').value.trim();
    const encoder = new TextEncoder();
    const send = (text) => { if (terminal.session) terminal.session.sendData(encoder.encode(text)); };
    const parent = document.getElementById('term-screen');
    const state = document.getElementById('term-state');
    if (typeof window.Terminal !== 'function' || !window.FitAddon) {
      state.textContent = 'xterm.js is missing: run scripts/setup (it installs it with npm ci)';
      return;
    }
    if (terminal.screen) terminal.screen.dispose();
    const screen = new XtermScreen(parent, send);
    terminal.screen = screen;
    const size = screen.size();
    let method = 'terminal.open';
    let params = {target: 'host', cols: size.cols, rows: size.rows};
    if (target === 'runtime') params = {target: 'runtime', type: type, id: id, cols: size.cols, rows: size.rows};
    // A named session keeps running when the page leaves it.
    if (target !== 'console' && sessionId) params.sessionId = sessionId;
    if (target === 'console') {
      method = 'runtime.console';
      params = {type: type, id: id, tail: 50};
    }
    const decoder = new TextDecoder();
    state.textContent = 'connecting';
    const session = api.socket(method, params, {
      open() {
        state.textContent = 'open';
        screen.focus();
      },
      frame(env) {
        if (env.op === 'data') screen.write(decoder.decode(api.fromBase64(env.data), {stream: true}));
      },
      end(err) {
        // A host shell's exit ends its stream with the terminal's read
        // error: for a person that is the shell's normal end.
        if (err && err.endsWith('read: Input/output error') && method === 'terminal.open') err = null;
        state.textContent = err ? 'ended: ' + err : 'ended';
        if (terminal.session === session) terminal.session = null;
      },
    });
    terminal.session = session;
    terminal.resizes = method === 'terminal.open';
  },

  // The size last sent to the terminal.
  sentSize: null,

  // Window size changes reach a terminal (a console has no size).
  resize() {
    if (!terminal.session || !terminal.resizes || !terminal.screen) return;
    terminal.sentSize = terminal.screen.size();
    terminal.session.sendCtrl({resize: terminal.sentSize});
  },

  close() {
    if (terminal.session) terminal.session.close();
    terminal.session = null;
  },

  // The agent's named sessions ("terminal.sessions"), each with an attach
  // and a close ("terminal.close") button.
  async listSessions() {
    const body = document.querySelector('#term-sessions tbody');
    const state = document.getElementById('term-state');
    let list;
    try {
      list = await api.call('terminal.sessions', {});
    } catch (err) {
      state.textContent = 'sessions: ' + err.message;
      return;
    }
    body.replaceChildren();
    for (const s of list.sessions || []) {
      const row = document.createElement('tr');
      row.dataset.session = s.id;
      for (const text of [s.id, s.target, s.started, s.attached ? 'yes' : 'no', s.lastOutput || '-']) {
        const cell = document.createElement('td');
        cell.textContent = text;
        row.appendChild(cell);
      }
      const actions = document.createElement('td');
      const attach = document.createElement('button');
      attach.textContent = 'attach';
      attach.className = 'attach';
      attach.onclick = () => {
        document.getElementById('term-target').value = 'host';
        document.getElementById('term-session').value = s.id;
        terminal.open();
      };
      const end = document.createElement('button');
      end.textContent = 'close';
      end.className = 'end';
      end.onclick = async () => {
        try {
          await api.call('terminal.close', {id: s.id});
        } catch (err) {
          state.textContent = 'close: ' + err.message;
        }
        terminal.listSessions();
      };
      actions.append(attach, end);
      row.appendChild(actions);
      body.appendChild(row);
    }
  },
};
