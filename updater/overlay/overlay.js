// Quillmoor update overlay.
//
// Injected by the desktop shell into every document before the document's own
// scripts run. In the top frame of a local document it defines the update hook
// `window.__quillmoorNativeUpdate` at once, asks for background checks when the
// page becomes visible or the network returns, and, once the document has been
// parsed, adds the desktop control bar and the update dialog.
//
// The shell pushes the update status with
//   window.__quillmoorNativeUpdate?.(<record JSON>,<true|false>);
// and the overlay answers only with page messages through `window.ipc`, which it
// touches inside event handlers only, so the order of the shell's document
// scripts does not matter.
//
// Plain ES5-level script with no imports: it is embedded verbatim.
(function () {
  'use strict';

  // 1. Only the top frame of the local origin gets the overlay.
  if (!isTopFrame() || !isLocalOrigin(window.location)) return;
  // A second copy of this script in the same document leaves the first in charge.
  if (Object.prototype.hasOwnProperty.call(window, '__quillmoorNativeUpdate')) return;

  // "check_failed": the check itself did not get through; "error": an update
  // failed; "notice": the start-up's word that the saved server address was not used.
  var PHASES = ['idle', 'checking', 'current', 'available', 'downloading', 'installing', 'error', 'check_failed',
    'notice'];

  var TEXT = {
    titleIdle: 'Обновления Quillmoor',
    titleChecking: 'Проверяем обновления',
    titleCurrent: 'Установлена последняя версия',
    titleAvailable: 'Доступен Quillmoor ',
    titleBusy: 'Обновляем Quillmoor',
    titleError: 'Не удалось обновиться',
    titleCheckFailed: 'Не удалось проверить обновления',
    titleNotice: 'Используется стандартный сервер',
    messageAvailable: 'Новая версия готова к установке.',
    changesHeading: 'Что изменилось',
    noNotes: 'Список изменений для этой версии не указан.',
    progressLabel: 'Загрузка обновления',
    callNote: 'Приложение перезапустится, текущий звонок завершится. Настройки сохранятся.',
    later: 'Позже',
    close: 'Закрыть',
    installNow: 'Обновить сейчас',
    cancelDownload: 'Отменить',
    updates: 'Обновления',
    updatesAvailable: '● Обновление',
    updatesBusy: 'Обновляем…',
    server: 'Сервер',
    serverTooltip: 'Сменить сервер и завершить текущий звонок',
    labelPrefix: 'QM ',
    currentPrefix: 'Сейчас ',
    noVersion: '—',
    arrow: ' → ',
    sizeSeparator: ' · ',
    megabytes: ' МБ'
  };

  var STYLE = [
    '#quillmoor-desktop-controls{position:fixed;right:12px;bottom:12px;z-index:2147483646;',
    'display:flex;flex-direction:row;align-items:center;gap:6px;padding:5px;margin:0;box-sizing:border-box;',
    'border:1px solid var(--border,rgba(128,128,140,.28));border-radius:10px;',
    'background:var(--panel,rgba(24,24,30,.86));-webkit-backdrop-filter:blur(14px);backdrop-filter:blur(14px);',
    'font:12px "Segoe UI",system-ui,sans-serif;line-height:1.2;color:var(--text,#ececf1);',
    'box-shadow:0 6px 24px rgba(0,0,0,.25)}',
    '#quillmoor-desktop-controls>span{padding:7px;color:var(--muted,#8b8b98);white-space:nowrap}',
    '#quillmoor-desktop-controls>button{appearance:none;border:0;margin:0;background:transparent;',
    'color:var(--text-secondary,#b9b9c6);padding:7px 10px;border-radius:7px;font:inherit;cursor:pointer;white-space:nowrap}',
    '#quillmoor-desktop-controls>button:hover{background:var(--hover,rgba(128,128,140,.16));color:var(--text,#ececf1)}',
    '#quillmoor-desktop-controls>button:focus-visible{outline:2px solid var(--accent,#7c6cff);outline-offset:1px}',
    '#qm-update-dialog{box-sizing:border-box;width:min(450px,calc(100vw - 48px));max-width:none;',
    'max-height:calc(100vh - 32px);overflow:auto;padding:26px;border-radius:16px;',
    'border:1px solid var(--border,rgba(128,128,140,.28));background:var(--surface,#1c1c22);',
    'color:var(--text,#ececf1);font:14px "Segoe UI",system-ui,sans-serif;line-height:1.45;',
    'box-shadow:0 24px 64px rgba(0,0,0,.45)}',
    '#qm-update-dialog:focus{outline:none}',
    '#qm-update-dialog::backdrop{background:rgba(4,4,8,.62)}',
    '#qm-update-dialog [hidden]{display:none!important}',
    '#qm-update-title{margin:0 0 8px;font-size:19px;font-weight:600;color:var(--text,#ececf1)}',
    '#qm-update-message{margin:0 0 12px;color:var(--text-secondary,#b9b9c6)}',
    '#qm-update-version{margin:0 0 12px;color:var(--muted,#8b8b98)}',
    '#qm-update-changes{margin:0 0 14px}',
    '#qm-update-changes-title{margin:0 0 6px;font-size:14px;font-weight:600}',
    '#qm-update-notes{max-height:230px;overflow:auto;margin:0;padding:0 0 0 20px;',
    'white-space:pre-wrap;overflow-wrap:anywhere}',
    '#qm-update-notes li{margin:2px 0}',
    '#qm-update-notes li::marker{color:var(--accent,#7c6cff)}',
    '#qm-update-progress{display:block;box-sizing:border-box;width:100%;height:10px;margin:0 0 14px;',
    'appearance:none;-webkit-appearance:none;border:0;border-radius:5px;overflow:hidden;',
    'background:var(--accent-soft,rgba(124,108,255,.18));accent-color:var(--accent,#7c6cff);color:var(--accent,#7c6cff)}',
    '#qm-update-progress::-webkit-progress-bar{background:var(--accent-soft,rgba(124,108,255,.18))}',
    '#qm-update-progress::-webkit-progress-value{background:var(--accent,#7c6cff)}',
    '#qm-update-progress::-moz-progress-bar{background:var(--accent,#7c6cff)}',
    '#qm-update-call-note{margin:0 0 14px;font-size:13px;color:var(--warning,var(--muted,#8b8b98))}',
    '#qm-update-dialog .actions{display:flex;justify-content:flex-end;gap:10px;margin-top:6px}',
    '#qm-update-dialog .actions button{appearance:none;margin:0;padding:8px 16px;border-radius:9px;',
    'font:inherit;font-weight:600;cursor:pointer;border:1px solid var(--border,rgba(128,128,140,.28));',
    'background:var(--surface-raised,rgba(128,128,140,.12));color:var(--text,#ececf1)}',
    '#qm-update-dialog .actions button.primary{border-color:transparent;',
    'background:var(--accent,#7c6cff);color:var(--accent-ink,#ffffff)}',
    '#qm-update-dialog .actions button:disabled{opacity:.55;cursor:wait}',
    '#qm-update-dialog .actions button:focus-visible{outline:2px solid var(--accent,#7c6cff);outline-offset:2px}'
  ].join('');

  var state = {
    record: defaultRecord(),
    dialog: null,
    ui: null,
    opener: null,
    pendingShow: false,
    lastNotes: null
  };

  // 2. The hook and the background trigger exist before the document loads.
  Object.defineProperty(window, '__quillmoorNativeUpdate', {
    value: function __quillmoorNativeUpdate(next, show) {
      try {
        if (next === null || typeof next !== 'object' || Array.isArray(next)) return;
        state.record = toRecord(next);
        render(show === true);
      } catch (ignored) {
        // A malformed push must never throw into the shell's script.
      }
    },
    writable: false,
    configurable: false,
    enumerable: false
  });

  document.addEventListener('visibilitychange', requestBackgroundCheck);
  window.addEventListener('online', requestBackgroundCheck);

  // Escape while an update is downloading or installing must not close the
  // dialog. Cancelling the dialog's cancel event alone is not enough: the
  // browser makes repeated close requests without user activation
  // uncancelable, so the key itself is stopped before it becomes one.
  window.addEventListener('keydown', function (event) {
    if (event.key === 'Escape' && isBusy() && state.dialog && state.dialog.open) {
      event.preventDefault();
    }
  }, true);

  // 3. Install once the document has been parsed.
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', install, { once: true });
  } else {
    install();
  }

  function isTopFrame() {
    try {
      return window.top === window.self;
    } catch (ignored) {
      return false;
    }
  }

  // The shell serves the local origin as https://qmapp.localhost or, where the
  // web engine registers the custom scheme directly, as qmapp://localhost. An
  // explicit port or any other host is a different origin.
  function isLocalOrigin(location) {
    var protocol = location.protocol;
    var host = location.host;
    return (protocol === 'https:' && host === 'qmapp.localhost') ||
      (protocol === 'qmapp:' && host === 'localhost');
  }

  function defaultRecord() {
    return { phase: 'idle', version: '', notes: '', message: '', downloaded: 0, total: 0 };
  }

  // The default record overlaid with the members of next; a member of the
  // wrong type counts as missing.
  function toRecord(next) {
    var record = defaultRecord();
    if (PHASES.indexOf(next.phase) >= 0) record.phase = next.phase;
    if (typeof next.version === 'string') record.version = next.version;
    if (typeof next.notes === 'string') record.notes = next.notes;
    if (typeof next.message === 'string') record.message = next.message;
    record.downloaded = byteCount(next.downloaded);
    record.total = byteCount(next.total);
    return record;
  }

  function byteCount(value) {
    return typeof value === 'number' && isFinite(value) && value > 0 ? value : 0;
  }

  function isBusy() {
    return state.record.phase === 'downloading' || state.record.phase === 'installing';
  }

  function desktopVersion() {
    try {
      var config = window.__QUILLMOOR_DESKTOP__;
      var version = config && config.version;
      return typeof version === 'string' && version !== '' ? version : '';
    } catch (ignored) {
      return '';
    }
  }

  function post(action) {
    try {
      window.ipc.postMessage(JSON.stringify({ action: action }));
    } catch (ignored) {
      // Without the shell's channel there is nobody to tell.
    }
  }

  function requestBackgroundCheck() {
    if (document.visibilityState === 'visible') post('check_updates_background');
  }

  function install() {
    // 1. Installing twice in one document is harmless.
    if (document.getElementById('quillmoor-desktop-controls')) return;

    // 2. Style, desktop control bar, dialog.
    var style = element('style', { id: 'qm-update-style' });
    style.textContent = STYLE;
    (document.head || document.documentElement).appendChild(style);

    var parent = document.body || document.documentElement;

    var updatesButton = element('button', { id: 'qm-check-updates', type: 'button' }, TEXT.updates);
    var serverButton = element('button', { type: 'button', title: TEXT.serverTooltip }, TEXT.server);
    var version = desktopVersion();
    // A named region of its own: it lies outside the page's landmarks.
    var bar = element('div', { id: 'quillmoor-desktop-controls', role: 'region', 'aria-label': 'Quillmoor' }, null, [
      element('span', null, TEXT.labelPrefix + version),
      updatesButton,
      serverButton
    ]);
    parent.appendChild(bar);

    var dismissButton = element('button', { id: 'qm-update-dismiss', type: 'button' }, TEXT.later);
    var installButton = element('button', { id: 'qm-update-install', type: 'button', 'class': 'primary', hidden: '' }, TEXT.installNow);
    var cancelButton = element('button', { id: 'qm-update-cancel', type: 'button', hidden: '' }, TEXT.cancelDownload);
    var progress = element('progress', { id: 'qm-update-progress', max: '100', value: '0', 'aria-label': TEXT.progressLabel, hidden: '' });
    var dialog = element('dialog', { id: 'qm-update-dialog', 'aria-labelledby': 'qm-update-title' }, null, [
      element('h2', { id: 'qm-update-title' }, TEXT.titleIdle),
      element('p', { id: 'qm-update-message', role: 'status', 'aria-live': 'polite' }),
      element('p', { id: 'qm-update-version', hidden: '' }),
      element('section', { id: 'qm-update-changes', 'aria-labelledby': 'qm-update-changes-title', hidden: '' }, null, [
        element('h3', { id: 'qm-update-changes-title' }, TEXT.changesHeading),
        element('ul', { id: 'qm-update-notes' })
      ]),
      progress,
      element('p', { id: 'qm-update-call-note', hidden: '' }, TEXT.callNote),
      element('div', { 'class': 'actions' }, null, [cancelButton, dismissButton, installButton])
    ]);
    parent.appendChild(dialog);
    state.dialog = dialog;
    state.ui = {
      title: dialog.querySelector('#qm-update-title'),
      message: dialog.querySelector('#qm-update-message'),
      version: dialog.querySelector('#qm-update-version'),
      changes: dialog.querySelector('#qm-update-changes'),
      notes: dialog.querySelector('#qm-update-notes'),
      progress: progress,
      callNote: dialog.querySelector('#qm-update-call-note'),
      dismiss: dismissButton,
      install: installButton,
      cancel: cancelButton,
      updates: updatesButton
    };

    // 3. Wiring.
    updatesButton.addEventListener('click', function () { post('check_updates'); });
    serverButton.addEventListener('click', function () { post('settings'); });
    dismissButton.addEventListener('click', function () {
      if (dialog.open) dialog.close();
    });
    installButton.addEventListener('click', function () { post('install_update'); });
    cancelButton.addEventListener('click', function () { post('cancel_update'); });
    dialog.addEventListener('cancel', function (event) {
      if (isBusy()) event.preventDefault();
    });
    // The focus goes back to what had it when the dialog opened, unless the
    // user has moved it elsewhere meanwhile.
    dialog.addEventListener('close', function () {
      var opener = state.opener;
      state.opener = null;
      var active = document.activeElement;
      if (opener && opener.isConnected && typeof opener.focus === 'function' &&
          (!active || active === document.body || dialog.contains(active))) {
        opener.focus();
      }
    });

    // 4. Show what arrived before the dialog existed.
    var show = state.pendingShow;
    state.pendingShow = false;
    render(show);

    // 5. The settings page has no web client to report readiness.
    if (window.location.pathname === '/settings') post('desktop_ready');
  }

  function render(show) {
    var dialog = state.dialog;
    // 1. Before installation only the wish to show is remembered.
    if (!dialog) {
      state.pendingShow = state.pendingShow || show;
      return;
    }

    // 2.
    var record = state.record;
    var phase = record.phase;
    var busy = isBusy();
    var available = phase === 'available';

    var ui = state.ui;

    // 3. Title.
    var title;
    if (available) title = TEXT.titleAvailable + record.version;
    else if (phase === 'checking') title = TEXT.titleChecking;
    else if (busy) title = TEXT.titleBusy;
    else if (phase === 'current') title = TEXT.titleCurrent;
    else if (phase === 'error') title = TEXT.titleError;
    else if (phase === 'check_failed') title = TEXT.titleCheckFailed;
    else if (phase === 'notice') title = TEXT.titleNotice;
    else title = TEXT.titleIdle;
    ui.title.textContent = title;

    // 4. Message.
    ui.message.textContent =
      record.message !== '' ? record.message : (available ? TEXT.messageAvailable : '');

    // 5. Version line and the changes section. A failed check offers nothing.
    var hasRelease = record.version !== '' &&
      phase !== 'idle' && phase !== 'checking' && phase !== 'current' && phase !== 'check_failed' &&
      phase !== 'notice';
    ui.version.hidden = !hasRelease;
    ui.version.textContent = hasRelease ? describeVersion(record) : '';
    ui.changes.hidden = !hasRelease;

    // 6. Notes, rebuilt only when their text changes so that progress pushes
    // keep the list and its scroll position.
    var notes = record.notes.trim();
    if (notes !== state.lastNotes) {
      state.lastNotes = notes;
      renderNotes(ui.notes, parseNotes(notes));
    }

    // 7. Progress.
    ui.progress.hidden = !busy;
    ui.progress.value = record.total > 0 ? Math.min(100, record.downloaded / record.total * 100) : 0;

    // 8. Dismiss.
    ui.dismiss.disabled = busy;
    ui.dismiss.textContent = available ? TEXT.later : TEXT.close;

    // 9. Install and the call note.
    ui.install.hidden = !available;
    ui.install.disabled = busy;
    ui.callNote.hidden = !available;

    // The download alone can be stopped; the shell then pushes the offer again.
    ui.cancel.hidden = phase !== 'downloading';

    // 10. The bar's updates button.
    ui.updates.textContent = available ? TEXT.updatesAvailable : (busy ? TEXT.updatesBusy : TEXT.updates);

    // 11. Open without reopening.
    if (show && !dialog.open) {
      try {
        state.opener = document.activeElement;
        dialog.showModal();
      } catch (ignored) {
        // Detached by the page or blocked by another modal: nothing to open.
      }
    }
  }

  function describeVersion(record) {
    var line = TEXT.currentPrefix + (desktopVersion() || TEXT.noVersion) + TEXT.arrow + record.version;
    if (record.total > 0) {
      line += TEXT.sizeSeparator + (record.total / 1000000).toFixed(1) + TEXT.megabytes;
    }
    return line;
  }

  // One note per line; a leading list marker ("-", "*", "•", "1." or "1)")
  // counts only when whitespace follows it, so "-x" keeps its dash.
  function parseNotes(notes) {
    var lines = notes.split(/\r?\n/);
    var items = [];
    for (var i = 0; i < lines.length; i++) {
      var line = lines[i].replace(/^[ \t]*(?:[-*\u2022]|[0-9]+[.)])\s+/, '').trim();
      if (line !== '') items.push(line);
    }
    return items;
  }

  function renderNotes(list, items) {
    if (items.length === 0) items = [TEXT.noNotes];
    list.textContent = '';
    for (var i = 0; i < items.length; i++) {
      list.appendChild(element('li', null, items[i]));
    }
  }

  function element(tag, attributes, text, children) {
    var node = document.createElement(tag);
    if (attributes) {
      for (var name in attributes) {
        if (Object.prototype.hasOwnProperty.call(attributes, name)) node.setAttribute(name, attributes[name]);
      }
    }
    if (text !== null && text !== undefined) node.textContent = text;
    if (children) {
      for (var i = 0; i < children.length; i++) node.appendChild(children[i]);
    }
    return node;
  }

})();
