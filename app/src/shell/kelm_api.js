// Body of the script the shell injects at document start into the top frame of
// its own page (kelm://localhost/ only). The shell wraps it in a function whose
// one parameter `config` says which facilities were assembled:
// { opener: bool, interceptLinks: bool, dialogs: bool }.
'use strict';

if (Object.prototype.hasOwnProperty.call(window, 'kelm')) return;
const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kelm;
if (!channel) return;
const post = channel.postMessage.bind(channel);

// One call to the back end. The native side always answers with an envelope
// {ok, value} or {ok:false, error}; the promise is rejected with the bare text.
function invoke(cmd, args) {
  let message;
  try {
    const argsText = args === undefined || args === null ? '{}' : JSON.stringify(args);
    message = JSON.stringify({ cmd: String(cmd), args: argsText === undefined ? '{}' : argsText });
  } catch (error) {
    return Promise.reject(String(error && error.message ? error.message : error));
  }
  return post(message).then(
    (answer) => {
      if (typeof answer !== 'string') throw 'the back end gave no answer';
      const reply = JSON.parse(answer);
      if (reply.ok) return reply.value;
      throw reply.error;
    },
    (error) => {
      throw String(error && error.message ? error.message : error);
    });
}

// Event listeners by name, each map in registration order.
const listeners = new Map();
let nextListenerId = 1;

function listen(event, handler) {
  if (typeof handler !== 'function') return Promise.reject('listen needs a handler function');
  const name = String(event);
  const id = nextListenerId++;
  if (!listeners.has(name)) listeners.set(name, new Map());
  listeners.get(name).set(id, handler);
  const unlisten = () => {
    const forName = listeners.get(name);
    if (forName) forName.delete(id);
  };
  return Promise.resolve(unlisten);
}

function deliver(event, payloadText) {
  const forName = listeners.get(event);
  if (!forName || forName.size === 0) return;
  const payload = JSON.parse(payloadText);
  for (const [id, handler] of Array.from(forName)) {
    try {
      handler({ event, id, payload });
    } catch (error) {
      console.error(error);
    }
  }
}

function dialogOptions(options) {
  if (typeof options === 'string') return { title: options };
  return options && typeof options === 'object' ? options : {};
}

const dialog = Object.freeze({
  open: (options) => invoke('dialog.open', { options: dialogOptions(options) }),
  save: (options) => invoke('dialog.save', { options: dialogOptions(options) }),
  message: (message, options) =>
    invoke('dialog.message', { message: String(message), options: dialogOptions(options) }),
  ask: (message, options) =>
    invoke('dialog.ask', { message: String(message), options: dialogOptions(options) }),
  confirm: (message, options) =>
    invoke('dialog.confirm', { message: String(message), options: dialogOptions(options) }),
});

const opener = Object.freeze({
  openUrl: (url) => invoke('opener.open_url', { url: String(url) }),
  openPath: (path) => invoke('opener.open_path', { path: String(path) }),
  revealItemInDir: (path) => invoke('opener.reveal_item_in_dir', { path: String(path) }),
});

const api = { core: Object.freeze({ invoke }), event: Object.freeze({ listen }) };
if (config.dialogs) api.dialog = dialog;
if (config.opener) api.opener = opener;
Object.defineProperty(window, 'kelm', { value: Object.freeze(api), enumerable: true });
Object.defineProperty(window, '__KELM_INTERNAL__', { value: Object.freeze({ deliver }) });

if (config.dialogs) {
  // alert shows a native box and returns at once; confirm answers with a promise.
  window.alert = (message) => {
    dialog.message(message === undefined ? '' : String(message)).catch((error) => console.error(error));
  };
  window.confirm = (message) => dialog.confirm(message === undefined ? '' : String(message));
}

if (config.opener && config.interceptLinks) {
  const webSchemes = ['http:', 'https:', 'mailto:', 'tel:'];
  // Bubble phase on the window: the page's own handlers have had their say.
  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = event.composedPath().find(
      (node) => node instanceof Element && node.localName === 'a');
    if (!link) return;
    const href = link.getAttribute('href') !== null ? link.getAttribute('href')
      : link.getAttributeNS('http://www.w3.org/1999/xlink', 'href');
    if (!href) return;
    const target = link.getAttribute('target');
    if (!(target === '_blank' || event.ctrlKey || event.shiftKey)) return;
    let url;
    try {
      url = new URL(href, document.baseURI);
    } catch (error) {
      return;
    }
    if (!webSchemes.includes(url.protocol)) return;
    event.preventDefault();
    opener.openUrl(url.href).catch((error) => console.error(error));
  });
}
