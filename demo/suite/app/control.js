// The hub's side of the local control endpoint: a small MCP server answering the
// tools that reach the endpoint, and the panel that starts, stops and re-keys it.
// Self-contained: include it in the hub page with <script src="control.js">.
(() => {
  'use strict';
  const desktop = window.orvaneDesktop;
  const control = desktop && desktop.control;

  const SERVER_INFO = { name: 'halden-hub', version: '1.0.0' };
  const FALLBACK_PROTOCOL = '2025-06-18';

  const text = (value) => ({ content: [{ type: 'text', text: String(value) }] });
  const failure = (message) => ({ content: [{ type: 'text', text: String(message) }], isError: true });
  const reason = (e) => (e && e.message ? e.message : String(e));

  const TOOLS = [
    {
      name: 'list_windows',
      description: 'Lists the open suite windows: the hub and every app window, with its id, app, title and focus.',
      inputSchema: { type: 'object', properties: {} },
      async run() {
        return text(JSON.stringify(await desktop.windows.list()));
      },
    },
    {
      name: 'open_app',
      description: 'Opens a new window of a suite app, optionally with files the person already opened.',
      inputSchema: {
        type: 'object',
        properties: {
          app: { type: 'string', description: 'The app name, lower-case letters and digits' },
          paths: { type: 'array', items: { type: 'string' }, description: 'Files to open in it' },
          search: { type: 'string', description: 'A search string for its page, such as ?mode=view' },
        },
        required: ['app'],
      },
      async run(args) {
        const opened = await desktop.windows.open({ app: args.app, paths: args.paths || [], search: args.search });
        return text(JSON.stringify(opened));
      },
    },
    {
      name: 'focus_window',
      description: 'Brings a suite window to the front by its id (as listed by list_windows).',
      inputSchema: {
        type: 'object',
        properties: { id: { type: 'string', description: 'The window id' } },
        required: ['id'],
      },
      async run(args) {
        await desktop.windows.focus(args.id);
        return text(`Focused ${args.id}`);
      },
    },
    {
      name: 'echo',
      description: 'Answers with the text it was given.',
      inputSchema: {
        type: 'object',
        properties: { text: { type: 'string' } },
        required: ['text'],
      },
      async run(args) {
        return text(args.text);
      },
    },
  ];

  const rpcResult = (id, result) => ({ jsonrpc: '2.0', id, result });
  const rpcError = (id, code, message) => ({ jsonrpc: '2.0', id, error: { code, message } });

  async function answer(message) {
    const isRequest = message && typeof message === 'object' && 'id' in message && typeof message.method === 'string';
    // Notifications and the client's own responses need no answer.
    if (!isRequest) return null;
    const { id, method } = message;
    const params = message.params && typeof message.params === 'object' ? message.params : {};
    switch (method) {
      case 'initialize':
        return rpcResult(id, {
          protocolVersion: typeof params.protocolVersion === 'string' ? params.protocolVersion : FALLBACK_PROTOCOL,
          capabilities: { tools: { listChanged: false } },
          serverInfo: SERVER_INFO,
        });
      case 'ping':
        return rpcResult(id, {});
      case 'tools/list':
        return rpcResult(id, {
          tools: TOOLS.map(({ name, description, inputSchema }) => ({ name, description, inputSchema })),
        });
      case 'tools/call': {
        const tool = TOOLS.find((t) => t.name === params.name);
        if (!tool) return rpcError(id, -32602, `Unknown tool: ${params.name}`);
        const args = params.arguments && typeof params.arguments === 'object' ? params.arguments : {};
        for (const key of tool.inputSchema.required || []) {
          if (typeof args[key] !== 'string') return rpcError(id, -32602, `The tool ${tool.name} needs "${key}" as text`);
        }
        try {
          return rpcResult(id, await tool.run(args));
        } catch (e) {
          return rpcResult(id, failure(reason(e)));
        }
      }
      default:
        return rpcError(id, -32601, `Method not found: ${method}`);
    }
  }

  if (control) {
    control.onRequest((message, session, reply) => {
      answer(message).then(reply, (e) => reply(rpcError(message && 'id' in message ? message.id : null, -32603, reason(e))));
    });
  }

  // --- the panel -------------------------------------------------------------

  function el(tag, props, ...children) {
    const node = document.createElement(tag);
    Object.assign(node, props || {});
    for (const child of children) node.append(child);
    return node;
  }

  function render() {
    let panel = document.getElementById('control-panel');
    if (!panel) {
      panel = el('section', { id: 'control-panel' });
      (document.body || document.documentElement).append(panel);
    }
    panel.replaceChildren();
    panel.append(el('h2', { textContent: 'Local control' }));
    if (!control) {
      panel.append(el('p', { textContent: 'The local control endpoint is part of the suite edition only.' }));
      return;
    }
    const status = el('p', { className: 'control-status', id: 'control-status' });
    const address = el('code', { id: 'control-url' });
    const token = el('code', { id: 'control-token' });
    const toggle = el('button', { type: 'button', id: 'control-toggle' });
    const rekey = el('button', { type: 'button', id: 'control-new-token', textContent: 'New token' });
    const message = el('p', { className: 'control-message', id: 'control-message', role: 'status' });
    panel.append(
      status,
      el('dl', {}, el('dt', { textContent: 'Address' }), el('dd', {}, address), el('dt', { textContent: 'Token' }), el('dd', {}, token)),
      el('p', {}, toggle, ' ', rekey),
      message,
    );

    let running = false;
    function show(info) {
      running = Boolean(info && info.running);
      status.textContent = running ? 'Tools on this computer can connect.' : 'Stopped.';
      address.textContent = running ? info.url : '—';
      token.textContent = running ? info.token : '—';
      toggle.textContent = running ? 'Stop' : 'Start';
      panel.dataset.running = String(running);
    }
    async function act(work) {
      message.textContent = '';
      try {
        await work();
      } catch (e) {
        message.textContent = reason(e);
      }
      try {
        show(await control.server());
      } catch (e) {
        message.textContent = reason(e);
      }
    }
    toggle.addEventListener('click', () => act(() => (running ? control.stop() : control.start())));
    rekey.addEventListener('click', () => act(() => control.newToken()));
    show(null);
    act(async () => {});
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', render, { once: true });
  else render();
})();
