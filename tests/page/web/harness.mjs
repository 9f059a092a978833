// Serves web/ on loopback and opens it in headless Chromium with a scripted host bridge in place
// of window.__CORVANE__.
import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const sourceDir =
  process.env.CORVANE_SOURCE_DIR ??
  path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const webDir = path.join(sourceDir, 'web');

// The production relay address: the default of the CMake option the host is built with.
export function cmakeRelayUrl() {
  const cmake = readFileSync(path.join(sourceDir, 'CMakeLists.txt'), 'utf8');
  const match = cmake.match(/set\(CORVANE_RELAY_URL\s+"([^"]*)"\s+CACHE\s+STRING/);
  if (!match) throw new Error('CORVANE_RELAY_URL has no default in CMakeLists.txt');
  return match[1];
}

const CONTENT_TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript' };

// A fixed moment for the page's fake clock; the clock stays paused there until a test moves it.
export const NOW = Date.parse('2025-03-14T12:00:00Z');

export async function startServer() {
  const served = [];
  const server = createServer(async (req, res) => {
    const name = new URL(req.url, 'http://x').pathname;
    served.push(name);
    // Chromium asks for a favicon on its own; answering it keeps the console free of 404s.
    if (name === '/favicon.ico') {
      res.writeHead(204).end();
      return;
    }
    const type = CONTENT_TYPES[path.extname(name)];
    if (!type || name.includes('..')) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(path.join(webDir, name));
      res.writeHead(200, { 'Content-Type': type }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return { origin, served, close: () => new Promise((resolve) => server.close(resolve)) };
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: [
      '--headless=new',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// Runs in the page before its own scripts. `answers` maps a command to
// {resolve: value} | {reject: value} | {defer: true}; commands without an entry reject the way the
// host does for unknown names. Deferred calls wait in __host.pending until the test settles them.
function installHostBridge(answers) {
  const host = {
    answers,
    calls: [],
    listened: [],
    listeners: {},
    pending: [],
    clipboard: [],
  };
  window.__host = host;
  window.__CORVANE__ = {
    invoke(cmd, args = {}) {
      host.calls.push({ cmd, args: structuredClone(args) });
      const answer = host.answers[cmd];
      if (answer === undefined) {
        return Promise.reject(`Command ${cmd} not found`);
      }
      if (answer.defer) {
        return new Promise((resolve, reject) => host.pending.push({ cmd, resolve, reject }));
      }
      if ('reject' in answer) {
        return Promise.reject(answer.reject);
      }
      return Promise.resolve(structuredClone(answer.resolve));
    },
    listen(event, handler) {
      host.listened.push(event);
      (host.listeners[event] ??= []).push(handler);
      return Promise.resolve(() => {
        host.listeners[event] = host.listeners[event].filter((h) => h !== handler);
        return Promise.resolve();
      });
    },
  };
  Object.defineProperty(navigator, 'clipboard', {
    value: { writeText: async (text) => void host.clipboard.push(text) },
  });
}

export class PageUnderTest {
  constructor(page) {
    this.page = page;
    this.requests = [];
    this.consoleErrors = [];
    this.dialogs = [];
    // How the next confirmation dialogs are answered: 'accept' or 'dismiss'.
    this.confirmAnswer = 'accept';
    page.on('request', (request) => this.requests.push(request.url()));
    page.on('console', (message) => {
      if (message.type() === 'error') this.consoleErrors.push(message.text());
    });
    page.on('dialog', async (dialog) => {
      this.dialogs.push({ type: dialog.type(), message: dialog.message() });
      await (this.confirmAnswer === 'accept' ? dialog.accept() : dialog.dismiss());
    });
  }

  close() {
    return this.page.context().close();
  }

  calls() {
    return this.page.evaluate(() => window.__host.calls);
  }

  commands() {
    return this.page.evaluate(() => window.__host.calls.map((c) => c.cmd));
  }

  listened() {
    return this.page.evaluate(() => window.__host.listened);
  }

  clipboard() {
    return this.page.evaluate(() => window.__host.clipboard);
  }

  setAnswer(cmd, answer) {
    return this.page.evaluate(([c, a]) => void (window.__host.answers[c] = a), [cmd, answer]);
  }

  // Settles the oldest deferred call of `cmd`.
  async settle(cmd, outcome) {
    await this.page.evaluate(
      ([c, o]) => {
        const index = window.__host.pending.findIndex((p) => p.cmd === c);
        if (index < 0) throw new Error(`no deferred ${c} call`);
        const [call] = window.__host.pending.splice(index, 1);
        if ('reject' in o) call.reject(o.reject);
        else call.resolve(o.resolve);
      },
      [cmd, outcome],
    );
  }

  async emit(event, payload) {
    const delivered = await this.page.evaluate(
      ([e, p]) => {
        const handlers = window.__host.listeners[e] ?? [];
        for (const handler of handlers) handler({ event: e, payload: p });
        return handlers.length;
      },
      [event, payload],
    );
    if (delivered === 0) throw new Error(`page does not listen to ${event}`);
  }

  // Lets the page's pending promise callbacks run without moving the fake clock.
  flush() {
    return this.page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));
  }

  text(selector) {
    return this.page.locator(selector).innerText();
  }

  isVisible(selector) {
    return this.page.locator(selector).isVisible();
  }

  // Class list of each button of a permission control, e.g. ['auth-btn', 'auth-btn active-require', ...].
  buttonClasses(key) {
    return this.page
      .locator(`#auth-${key} .auth-btn`)
      .evaluateAll((buttons) => buttons.map((b) => b.className));
  }

  activeModes() {
    return this.page.evaluate(() =>
      Object.fromEntries(
        ['write_file', 'shell_exec', 'desktop_control'].map((key) => {
          const active = document.querySelectorAll(`#auth-${key} .auth-btn:not([class="auth-btn"])`);
          return [key, [...active].map((b) => b.dataset.mode).join(',') || null];
        }),
      ),
    );
  }
}

// Polls `condition` (a node-side function) until it holds; page events arrive asynchronously.
export async function waitUntil(condition, what) {
  const deadline = Date.now() + 5000;
  while (!(await condition())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

// Opens the page in a fresh context with the given command answers. The page starts with its fake
// clock paused at NOW; only the test moves it. Unless `subscribed` is false, returns once the page
// has subscribed to its last event.
export async function openPage(browser, origin, answers, { subscribed = true } = {}) {
  const context = await browser.newContext({ viewport: { width: 380, height: 560 } });
  const page = await context.newPage();
  const under = new PageUnderTest(page);
  await page.clock.install({ time: NOW - 1000 });
  await page.clock.pauseAt(NOW);
  await page.addInitScript(installHostBridge, answers);
  await page.goto(`${origin}/index.html`);
  if (subscribed) {
    await page.waitForFunction(() => window.__host.listened.includes('tool-called'));
  }
  await under.flush();
  return under;
}
