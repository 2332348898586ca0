// The terminal view: a shell on the host ("terminal.open" with target
// host), a terminal in a runtime (target runtime), or a runtime's console
// ("runtime.console"), through the devplane's WebSocket.
//
// The screen is xterm.js when the page could load it, else a small screen
// of its own that shows text and line editing and drops other escape
// sequences: enough for a shell, not for full-screen programs.
'use strict';

// A plain-text screen with the subset of a terminal a line-oriented shell
// uses: carriage return, line feed, backspace, erase to end of line.
class TextScreen {
  constructor(parent, onData) {
    this.el = document.createElement('pre');
    this.el.className = 'screen';
    this.el.tabIndex = 0;
    parent.replaceChildren(this.el);
    this.lines = [''];
    this.col = 0;
    this.pending = '';  // an escape sequence cut between two writes
    this.keep = 2000;
    this.el.addEventListener('keydown', (ev) => {
      const bytes = TextScreen.keyBytes(ev);
      if (bytes === null) return;
      ev.preventDefault();
      onData(bytes);
    });
    this.el.addEventListener('paste', (ev) => {
      ev.preventDefault();
      onData(ev.clipboardData.getData('text'));
    });
  }

  static keyBytes(ev) {
    const named = {Enter: '\r', Backspace: '\x7f', Tab: '\t', Escape: '\x1b', ArrowUp: '\x1b[A',
      ArrowDown: '\x1b[B', ArrowRight: '\x1b[C', ArrowLeft: '\x1b[D', Home: '\x1b[H', End: '\x1b[F',
      Delete: '\x1b[3~'};
    if (ev.ctrlKey && !ev.altKey && ev.key.length === 1) {
      const c = ev.key.toUpperCase().charCodeAt(0);
      return c >= 64 && c < 96 ? String.fromCharCode(c - 64) : null;
    }
    if (named[ev.key]) return named[ev.key];
    if (ev.key.length === 1 && !ev.metaKey) return ev.key;
    return null;
  }

  focus() { this.el.focus(); }

  size() {
    const probe = document.createElement('span');
    probe.textContent = 'M';
    this.el.append(probe);
    const w = probe.getBoundingClientRect().width || 8, h = probe.getBoundingClientRect().height || 17;
    probe.remove();
    return {cols: Math.max(20, Math.floor(this.el.clientWidth / w) - 1),
      rows: Math.max(5, Math.floor(this.el.clientHeight / h))};
  }

  write(text) {
    text = this.pending + text;
    this.pending = '';
    let i = 0;
    while (i < text.length) {
      const c = text[i];
      if (c === '\x1b') {
        // CSI ... final byte, OSC ... BEL or ESC \, or ESC and one byte.
        const m = /^\x1b(\[[0-?]*[ -\/]*[@-~]|\][^\x07\x1b]*(\x07|\x1b\\)|[^\[\]])/.exec(text.slice(i));
        if (!m) {
          if (text.length - i < 256) this.pending = text.slice(i);
          break;
        }
        if (m[0] === '\x1b[K' || m[0] === '\x1b[0K') this.cut();
        i += m[0].length;
        continue;
      }
      if (c === '\r') this.col = 0;
      else if (c === '\n') { this.lines.push(''); this.col = 0; }
      else if (c === '\b') this.col = Math.max(0, this.col - 1);
      else if (c >= ' ' || c === '\t') this.put(c);
      i++;
    }
    while (this.lines.length > this.keep) this.lines.shift();
    this.el.textContent = this.lines.join('\n');
    this.el.scrollTop = this.el.scrollHeight;
  }

  put(c) {
    const line = this.lines[this.lines.length - 1].padEnd(this.col);
    this.lines[this.lines.length - 1] = line.slice(0, this.col) + c + line.slice(this.col + 1);
    this.col++;
  }

  cut() {
    const last = this.lines.length - 1;
    this.lines[last] = this.lines[last].slice(0, this.col);
  }

  dispose() {}
}

// xterm.js 3.x behind the same small interface.
class XtermScreen {
  constructor(parent, onData) {
    parent.replaceChildren();
    this.term = new window.Terminal({rendererType: 'dom', cols: 100, rows: 28});
    this.term.open(parent);
    this.term.on('data', onData);
  }
  focus() { this.term.focus(); }
  size() { return {cols: this.term.cols, rows: this.term.rows}; }
  write(text) { this.term.write(text); }
  dispose() { this.term.destroy(); }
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
    const encoder = new TextEncoder();
    const send = (text) => { if (terminal.session) terminal.session.sendData(encoder.encode(text)); };
    const parent = document.getElementById('term-screen');
    const screen = typeof window.Terminal === 'function' ? new XtermScreen(parent, send) : new TextScreen(parent, send);
    terminal.screen = screen;
    const size = screen.size();
    let method = 'terminal.open';
    let params = {target: 'host', cols: size.cols, rows: size.rows};
    if (target === 'runtime') params = {target: 'runtime', type: type, id: id, cols: size.cols, rows: size.rows};
    if (target === 'console') {
      method = 'runtime.console';
      params = {type: type, id: id, tail: 50};
    }
    const state = document.getElementById('term-state');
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
};
