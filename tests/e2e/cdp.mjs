// A minimal Chrome DevTools Protocol client for the page target of the shell's
// engine (Qt WebEngine's remote debugging has no browser-context management, so
// full browser clients cannot attach; a page session is all the tests need).
import WebSocket from 'ws';

const UNANSWERED = Symbol('unanswered');

export class PageSession {
  static async connect(port, { timeoutMs = 20000 } = {}) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      try {
        const list = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
        const target = list.find((t) => t.type === 'page');
        if (target) {
          const session = new PageSession(target.webSocketDebuggerUrl);
          await session.opened;
          return session;
        }
      } catch {
        // the engine is not listening yet
      }
      if (Date.now() > deadline) throw new Error(`no page target on port ${port}`);
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  constructor(url) {
    this.nextId = 1;
    this.pending = new Map();
    this.listeners = new Set();
    this.socket = new WebSocket(url, { perMessageDeflate: false });
    this.opened = new Promise((resolve, reject) => {
      this.socket.once('open', resolve);
      this.socket.once('error', reject);
    });
    this.socket.on('message', (data) => {
      const message = JSON.parse(data.toString());
      if (message.id && this.pending.has(message.id)) {
        const { resolve, reject } = this.pending.get(message.id);
        this.pending.delete(message.id);
        if (message.error) reject(new Error(`${message.error.message}`));
        else resolve(message.result);
      } else if (message.method) {
        for (const listener of this.listeners) listener(message);
      }
    });
    this.socket.on('close', () => {
      for (const { reject } of this.pending.values()) reject(new Error('devtools connection closed'));
      this.pending.clear();
    });
  }

  send(method, params = {}) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.socket.send(JSON.stringify({ id, method, params }));
    });
  }

  on(listener) {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  // Evaluates an expression in the top document's main world and returns its value.
  async evaluate(expression) {
    const result = await this.send('Runtime.evaluate', { expression, returnByValue: true, awaitPromise: true });
    if (result.exceptionDetails) throw new Error(result.exceptionDetails.exception?.description ?? 'evaluation failed');
    return result.result.value;
  }

  // Polls an expression until it is truthy. A page that stops answering fails
  // the wait at its deadline too.
  async waitFor(expression, { timeoutMs = 15000, what = expression } = {}) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      let timer;
      const unanswered = new Promise((resolve) => {
        timer = setTimeout(() => resolve(UNANSWERED), Math.max(deadline - Date.now(), 1000));
      });
      let value;
      try {
        value = await Promise.race([this.evaluate(expression), unanswered]);
      } catch {
        // navigation in progress
      } finally {
        clearTimeout(timer);
      }
      if (value === UNANSWERED) throw new Error(`timed out waiting for ${what}: the page did not answer`);
      if (value) return value;
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  async screenshot() {
    const { data } = await this.send('Page.captureScreenshot', { format: 'png' });
    return Buffer.from(data, 'base64');
  }

  close() {
    this.socket.close();
  }
}
