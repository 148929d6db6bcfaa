// Which documents the overlay starts in. Chromium under test can only load the
// https form of the local origin, so the decision for the custom-scheme form
// (qmapp://localhost, served by the Qt shell) is checked here by running the
// script against the location and frame a document would have.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import vm from 'node:vm';
import { OVERLAY } from './harness.mjs';

function runIn(href, { topFrame = true } = {}) {
  const url = new URL(href);
  const listeners = [];
  const window = {
    location: { protocol: url.protocol, host: url.host, pathname: url.pathname },
    addEventListener: (type) => listeners.push(type),
  };
  window.self = window;
  window.top = topFrame ? window : {};
  window.document = {
    readyState: 'loading',
    visibilityState: 'visible',
    addEventListener: (type) => listeners.push(type),
  };
  const context = vm.createContext(window);
  context.window = context;
  vm.runInContext(OVERLAY, context);
  return { hook: typeof context.__quillmoorNativeUpdate, listeners };
}

test('the overlay starts only in the top frame of the local origin', () => {
  const cases = [
    ['qmapp://localhost/', true],
    ['qmapp://localhost/settings', true],
    ['https://qmapp.localhost/', true],
    ['qmapp://localhost:8443/', false],
    ['https://qmapp.localhost:8443/', false],
    ['http://qmapp.localhost/', false],
    ['qmapp://qmapp.localhost/', false],
    ['https://localhost/', false],
    ['https://qmapp.localhost.example/', false],
    ['about:blank', false],
  ];
  for (const [href, starts] of cases) {
    const { hook, listeners } = runIn(href);
    assert.equal(hook, starts ? 'function' : 'undefined', href);
    assert.equal(listeners.length > 0, starts, href);
  }
  const framed = runIn('qmapp://localhost/', { topFrame: false });
  assert.deepEqual(framed, { hook: 'undefined', listeners: [] });
});
