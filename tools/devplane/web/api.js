// The devplane's HTTP API as the console uses it. Every request goes to the
// page's own origin, which is the only one the API accepts from a browser.
'use strict';

const api = {
  // The agent the views work on: an id from /agents.
  agent: null,

  agentPath(rest) {
    return '/agents/' + encodeURIComponent(api.agent || 'any') + rest;
  },

  async getJSON(path) {
    const res = await fetch(path);
    const body = await res.json();
    if (!res.ok) throw new Error(body.error || res.statusText);
    return body;
  },

  // A call: resolves with the response's payload, rejects with the agent's
  // error ("code: message") or the devplane's.
  async call(method, params, roots) {
    const body = {method: method, params: params || {}};
    if (roots && roots.length) body.roots = roots.map((path) => ({path: path}));
    const res = await fetch(api.agentPath('/call'), {method: 'POST', body: JSON.stringify(body)});
    const env = await res.json();
    if (!res.ok) throw new Error(env.error || res.statusText);
    if (env.error) throw new Error(env.error.code + ': ' + env.error.message);
    return env.payload;
  },

  // A stream read as NDJSON: onFrame gets each envelope until the close.
  // Returns a function that stops reading.
  stream(method, params, onFrame, onEnd) {
    const abort = new AbortController();
    (async () => {
      const res = await fetch(api.agentPath('/stream'), {
        method: 'POST', body: JSON.stringify({method: method, params: params}), signal: abort.signal});
      if (!res.ok) throw new Error((await res.json()).error || res.statusText);
      const reader = res.body.getReader();
      const decoder = new TextDecoder();
      let pending = '';
      for (;;) {
        const {value, done} = await reader.read();
        if (done) break;
        pending += decoder.decode(value, {stream: true});
        let nl;
        while ((nl = pending.indexOf('\n')) >= 0) {
          const line = pending.slice(0, nl);
          pending = pending.slice(nl + 1);
          if (line.trim() !== '') onFrame(JSON.parse(line));
        }
      }
    })().then(() => onEnd(null), (err) => onEnd(abort.signal.aborted ? null : err));
    return () => abort.abort();
  },

  // A two-way stream over the devplane's WebSocket. handlers: open(),
  // frame(envelope), end(errorText or null). Returns {sendData(bytes),
  // sendCtrl(obj), close()}.
  socket(method, params, handlers) {
    const url = (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + api.agentPath('/socket');
    const ws = new WebSocket(url);
    let ended = false;
    const end = (err) => { if (!ended) { ended = true; handlers.end(err); } };
    ws.onopen = () => { ws.send(JSON.stringify({method: method, params: params})); handlers.open(); };
    ws.onmessage = (ev) => {
      const env = JSON.parse(ev.data);
      if (env.op === 'close') {
        end(env.error ? env.error.code + ': ' + env.error.message : null);
        ws.close();
        return;
      }
      handlers.frame(env);
    };
    ws.onclose = () => end(null);
    const send = (env) => { if (ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(env)); };
    return {
      sendData(bytes) { send({type: 'stream', op: 'data', data: api.toBase64(bytes)}); },
      sendCtrl(obj) { send({type: 'stream', op: 'ctrl', payload: obj}); },
      close() { send({type: 'stream', op: 'close'}); },
    };
  },

  toBase64(bytes) {
    let s = '';
    for (let i = 0; i < bytes.length; i++) s += String.fromCharCode(bytes[i]);
    return btoa(s);
  },

  fromBase64(text) {
    const s = atob(text || '');
    const bytes = new Uint8Array(s.length);
    for (let i = 0; i < s.length; i++) bytes[i] = s.charCodeAt(i);
    return bytes;
  },

  status(text) {
    document.getElementById('status').textContent = text || '';
  },
};
