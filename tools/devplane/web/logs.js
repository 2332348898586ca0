// The logs view: follows one runtime's log through the NDJSON stream.
'use strict';

const logs = {
  stop: null,
  // Lines kept on screen; older ones are dropped.
  keep: 2000,

  open(type, id) {
    document.getElementById('logs-type').value = type;
    document.getElementById('logs-id').value = id;
    main.show('logs');
    logs.follow();
  },

  follow() {
    logs.halt();
    const out = document.getElementById('logs-output');
    out.textContent = '';
    const params = {
      type: document.getElementById('logs-type').value.trim(),
      id: document.getElementById('logs-id').value.trim(),
      follow: true,
      tail: parseInt(document.getElementById('logs-tail').value, 10) || 0,
    };
    const decoder = new TextDecoder();
    const stop = api.stream('runtime.logs', params, (env) => {
      if (env.op === 'data') {
        const line = JSON.parse(decoder.decode(api.fromBase64(env.data)));
        logs.append(out, new Date(line.timestamp).toLocaleTimeString() + ' ' + (line.source || '-') + ' ' + line.line);
      } else if (env.op === 'close') {
        logs.append(out, env.error ? '-- ' + env.error.code + ': ' + env.error.message : '-- end of log');
      } else if (env.error) {
        logs.append(out, '-- ' + env.error);
      }
    }, (err) => {
      if (err) logs.append(out, '-- ' + err.message);
      if (logs.stop === stop) logs.stop = null;
    });
    logs.stop = stop;
  },

  append(out, text) {
    const atEnd = out.scrollTop + out.clientHeight >= out.scrollHeight - 4;
    const div = document.createElement('div');
    div.textContent = text;
    out.append(div);
    while (out.childElementCount > logs.keep) out.firstElementChild.remove();
    if (atEnd) out.scrollTop = out.scrollHeight;
  },

  halt() {
    if (logs.stop) logs.stop();
    logs.stop = null;
  },
};
