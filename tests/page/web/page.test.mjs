import { after, afterEach, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { NOW, cmakeRelayUrl, launchBrowser, openPage, startServer, waitUntil } from './harness.mjs';

const ALICE = {
  device_id: 'd-1',
  username: 'alice',
  token: 'tok/en+1&x=2',
  plan: 'free',
  tool_auth_modes: {},
  enabled_tools: [],
};
const registered = (extra = {}) => ({ get_config: { resolve: { ...ALICE, ...extra } } });
const RELAY = cmakeRelayUrl();
const endpointOf = (username) => `https://${username}.${new URL(RELAY).hostname}/mcp`;
const ENDPOINT = endpointOf('alice');
const tsAgo = (seconds) => new Date(NOW - seconds * 1000).toISOString().replace('Z', '+00:00');

let server;
let browser;
let current;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
});
afterEach(async () => {
  await current?.close();
  current = undefined;
});

async function open(answers, options) {
  current = await openPage(browser, server.origin, answers, options);
  return current;
}

describe('start-up', () => {
  test('a registered user sees the main screen with the stored modes', async () => {
    const p = await open(
      registered({
        tool_auth_modes: { write_file: 'disabled', desktop_control: 'sometimes' },
        // Session state is not shown: shell_exec stays "Ask me".
        enabled_tools: ['shell_exec'],
      }),
    );
    assert.equal(await p.isVisible('#main-screen'), true);
    assert.equal(await p.isVisible('#setup-screen'), false);
    assert.equal(await p.text('#endpoint-url'), ENDPOINT);
    assert.equal(await p.text('#status-text'), 'Connecting…');
    assert.equal(await p.page.getAttribute('#status-dot', 'class'), 'status-dot');
    assert.deepEqual(await p.buttonClasses('write_file'), [
      'auth-btn active-disabled',
      'auth-btn',
      'auth-btn',
    ]);
    assert.deepEqual(await p.buttonClasses('shell_exec'), [
      'auth-btn',
      'auth-btn active-require',
      'auth-btn',
    ]);
    assert.deepEqual(await p.buttonClasses('desktop_control'), ['auth-btn', 'auth-btn', 'auth-btn']);
    assert.equal(await p.isVisible('#warning-banner'), false);
    assert.equal(await p.text('#activity-empty'), 'No activity yet this session.');
    assert.equal(await p.text('#version-label'), 'v0.1.0');
    assert.deepEqual(await p.commands(), ['get_config']);
    assert.deepEqual(await p.listened(), ['connection-status', 'tool-enabled', 'tool-called']);
    assert.deepEqual(p.consoleErrors, []);
  });

  test('stored "Always on" shows the warning banner', async () => {
    const p = await open(registered({ tool_auth_modes: { shell_exec: 'pre_authorized' } }));
    assert.equal(await p.isVisible('#warning-banner'), true);
    assert.equal(
      await p.text('#warning-banner'),
      "⚠️ One or more tools are set to Always on. They'll be available to your AI without a per-session prompt.",
    );
    assert.equal(await p.text('#warning-banner strong'), 'Always on');
  });

  for (const [name, config] of [
    ['null settings', null],
    ['an empty user name', { ...ALICE, username: '' }],
  ]) {
    test(`${name} shows the setup screen and still subscribes`, async () => {
      const p = await open({ get_config: { resolve: config } });
      assert.equal(await p.isVisible('#setup-screen'), true);
      assert.equal(await p.isVisible('#main-screen'), false);
      assert.equal(await p.text('#setup-screen h1'), 'Connect your computer');
      assert.equal(
        await p.text('#setup-screen p'),
        'Corvane lets your AI assistant access tools on this computer — read files, take screenshots, and more — from anywhere.',
      );
      assert.equal(await p.text('#register-btn'), 'Get started');
      assert.equal(await p.text('#setup-status'), '');
      assert.deepEqual(await p.listened(), ['connection-status', 'tool-enabled', 'tool-called']);
    });
  }

  test('a failing get_config is logged and nothing is subscribed', async () => {
    const p = await open({ get_config: { reject: 'settings unavailable' } }, { subscribed: false });
    await waitUntil(() => p.consoleErrors.length > 0, 'console error');
    assert.match(p.consoleErrors[0], /settings unavailable/);
    assert.equal(await p.isVisible('#setup-screen'), true);
    assert.deepEqual(await p.listened(), []);
  });

  test('the page loads only its own two files', async () => {
    const p = await open(registered());
    await p.emit('tool-called', { tool: 'take_screenshot', summary: '', ok: true, ts: tsAgo(1) });
    const own = new URL(p.page.url()).origin;
    assert.deepEqual(p.requests, [`${own}/index.html`, `${own}/main.js`]);
  });
});

describe('registration', () => {
  test('success shows the main screen 800 ms later with every tool on "Ask me"', async () => {
    const p = await open({ get_config: { resolve: null }, register_device: { defer: true } });
    await p.page.click('#register-btn');
    assert.equal(await p.text('#setup-status'), 'Registering your device…');
    assert.equal(await p.page.isDisabled('#register-btn'), true);

    await p.settle('register_device', { resolve: { ...ALICE, username: 'bob' } });
    await p.flush();
    assert.equal(await p.text('#setup-status'), 'Connected! Setting up…');
    await p.page.clock.runFor(799);
    assert.equal(await p.isVisible('#setup-screen'), true);
    await p.page.clock.runFor(1);
    assert.equal(await p.isVisible('#main-screen'), true);
    assert.equal(await p.isVisible('#setup-screen'), false);
    assert.equal(await p.text('#endpoint-url'), endpointOf('bob'));
    assert.deepEqual(await p.activeModes(), {
      write_file: 'require_enable',
      shell_exec: 'require_enable',
      desktop_control: 'require_enable',
    });
    assert.deepEqual(await p.commands(), ['get_config', 'register_device']);
  });

  test('failure shows the error and lets the user try again', async () => {
    const p = await open({
      get_config: { resolve: null },
      register_device: { reject: 'error sending request for url' },
    });
    await p.page.click('#register-btn');
    await p.flush();
    assert.equal(await p.text('#setup-status'), 'Registration failed: error sending request for url');
    assert.equal(await p.page.isDisabled('#register-btn'), false);
    await p.page.clock.runFor(1000);
    assert.equal(await p.isVisible('#setup-screen'), true);

    await p.page.click('#register-btn');
    assert.deepEqual(await p.commands(), ['get_config', 'register_device', 'register_device']);
  });
});

describe('connection state', () => {
  const muted = 'rgb(139, 148, 158)';
  for (const [word, label, colour] of [
    ['connected', 'Connected', 'rgb(63, 185, 80)'],
    ['connecting', 'Connecting…', 'rgb(210, 153, 34)'],
    ['disconnected', 'Disconnected', 'rgb(248, 81, 73)'],
    ['reconnecting', 'reconnecting', muted],
  ]) {
    test(`"${word}" reads "${label}"`, async () => {
      const p = await open(registered());
      await p.emit('connection-status', word);
      assert.equal(await p.text('#status-text'), label);
      assert.equal(await p.page.getAttribute('#status-dot', 'class'), `status-dot ${word}`);
      // Skip the colour transition so the computed colour is the final one.
      await p.page.clock.runFor(1000);
      await p.page.$eval('#status-dot', (dot) => (dot.style.transition = 'none'));
      const background = await p.page.$eval('#status-dot', (dot) => getComputedStyle(dot).backgroundColor);
      assert.equal(background, colour);
    });
  }
});

describe('endpoint copy', () => {
  test('writes the address and reads "Copied!" until 2000 ms after each click', async () => {
    const p = await open(registered());
    await p.page.click('.copy-btn');
    await p.flush();
    assert.equal(await p.text('.copy-btn'), 'Copied!');
    await p.page.clock.runFor(1000);
    await p.page.click('.copy-btn');
    await p.flush();
    assert.equal(await p.text('.copy-btn'), 'Copied!');
    await p.page.clock.runFor(999);
    assert.equal(await p.text('.copy-btn'), 'Copied!');
    await p.page.clock.runFor(1);
    assert.equal(await p.text('.copy-btn'), 'Copy');
    await p.page.clock.runFor(1000);
    assert.equal(await p.text('.copy-btn'), 'Copy');
    assert.deepEqual(await p.clipboard(), [ENDPOINT, ENDPOINT]);
  });

  test('does nothing without a user name', async () => {
    const p = await open({ get_config: { resolve: null } });
    await p.page.evaluate(() => window.copyEndpoint());
    assert.deepEqual(await p.clipboard(), []);
    assert.equal(await p.text('.copy-btn'), 'Copy');
  });
});

describe('permission controls', () => {
  const CONFIRM = (name) =>
    `Set "${name}" to Always on?\n\n` +
    'The tool will be available to your AI immediately — without a per-session prompt.\n\n' +
    'Only do this if you fully trust your AI assistant and the sessions you run.';
  const button = (key, mode) => `#auth-${key} [data-mode="${mode}"]`;
  const savedModes = async (p) =>
    (await p.calls()).filter((c) => c.cmd === 'set_tool_auth_mode').map((c) => c.args);

  test('"Always on" asks first, then saves and reloads the settings', async () => {
    const p = await open({ ...registered(), set_tool_auth_mode: { resolve: null } });
    for (const [key, name] of [
      ['write_file', 'Write files'],
      ['shell_exec', 'Run commands'],
      ['desktop_control', 'Control mouse & keyboard'],
    ]) {
      await p.page.click(button(key, 'pre_authorized'));
      await p.flush();
      assert.deepEqual(p.dialogs.at(-1), { type: 'confirm', message: CONFIRM(name) });
      assert.deepEqual(await p.buttonClasses(key), ['auth-btn', 'auth-btn', 'auth-btn active-preauth']);
    }
    assert.equal(await p.isVisible('#warning-banner'), true);
    assert.deepEqual(await p.commands(), [
      'get_config',
      ...Array(3).fill(['set_tool_auth_mode', 'get_config']).flat(),
    ]);
    assert.deepEqual(await savedModes(p), [
      { tool: 'write_file', mode: 'pre_authorized' },
      { tool: 'shell_exec', mode: 'pre_authorized' },
      { tool: 'desktop_control', mode: 'pre_authorized' },
    ]);
  });

  test('Cancel on the confirmation changes and sends nothing', async () => {
    const p = await open({ ...registered({ tool_auth_modes: { write_file: 'pre_authorized' } }) });
    p.confirmAnswer = 'dismiss';
    await p.page.click(button('shell_exec', 'pre_authorized'));
    await p.flush();
    assert.equal(p.dialogs.length, 1);
    assert.deepEqual(await p.activeModes(), {
      write_file: 'pre_authorized',
      shell_exec: 'require_enable',
      desktop_control: 'require_enable',
    });
    assert.equal(await p.isVisible('#warning-banner'), true);
    assert.deepEqual(await p.commands(), ['get_config']);
  });

  test('the banner goes as soon as the last "Always on" is changed, before the host answers', async () => {
    const p = await open({
      ...registered({ tool_auth_modes: { shell_exec: 'pre_authorized' } }),
      set_tool_auth_mode: { defer: true },
    });
    assert.equal(await p.isVisible('#warning-banner'), true);
    await p.page.click(button('shell_exec', 'disabled'));
    assert.equal(await p.isVisible('#warning-banner'), false);
    assert.deepEqual(await p.buttonClasses('shell_exec'), ['auth-btn active-disabled', 'auth-btn', 'auth-btn']);
    assert.deepEqual(await p.commands(), ['get_config', 'set_tool_auth_mode']);

    await p.settle('set_tool_auth_mode', { resolve: null });
    await p.flush();
    assert.deepEqual(await p.commands(), ['get_config', 'set_tool_auth_mode', 'get_config']);
    assert.deepEqual(p.dialogs, []);
  });

  for (const [name, answers] of [
    ['set_tool_auth_mode', { set_tool_auth_mode: { reject: 'disk full' } }],
    ['the following get_config', { set_tool_auth_mode: { resolve: null } }],
  ]) {
    test(`a failing ${name} is logged and the choice stays`, async () => {
      const p = await open({ ...registered(), ...answers });
      // get_config answers the start-up call, then fails.
      await p.setAnswer('get_config', { reject: 'disk full' });
      await p.page.click(button('write_file', 'disabled'));
      await waitUntil(() => p.consoleErrors.length > 0, 'console error');
      assert.deepEqual(p.consoleErrors, ['Failed to save auth mode: disk full']);
      assert.deepEqual(await p.buttonClasses('write_file'), ['auth-btn active-disabled', 'auth-btn', 'auth-btn']);
    });
  }

  test('choosing the active button sends it again, with the confirmation for "Always on"', async () => {
    const p = await open({
      ...registered({ tool_auth_modes: { desktop_control: 'pre_authorized', write_file: 'disabled' } }),
      set_tool_auth_mode: { resolve: null },
    });
    await p.page.click(button('write_file', 'disabled'));
    await p.page.click(button('desktop_control', 'pre_authorized'));
    await p.flush();
    assert.equal(p.dialogs.length, 1);
    assert.deepEqual(await savedModes(p), [
      { tool: 'write_file', mode: 'disabled' },
      { tool: 'desktop_control', mode: 'pre_authorized' },
    ]);
  });

  test('"tool-enabled" shows "✓ Active" on "Ask me" for 3000 ms; unknown names are ignored', async () => {
    const p = await open(registered({ tool_auth_modes: { shell_exec: 'pre_authorized' } }));
    const toolList = () => p.page.innerHTML('#tool-list');
    const before = await toolList();
    await p.emit('tool-enabled', { tool: 'mouse_move' });
    assert.equal(await toolList(), before);

    await p.emit('tool-enabled', { tool: 'shell_exec' });
    assert.equal(await p.text(button('shell_exec', 'require_enable')), '✓ Active');
    assert.equal(await p.text(button('write_file', 'require_enable')), 'Ask me');
    assert.deepEqual(await p.activeModes(), {
      write_file: 'require_enable',
      shell_exec: 'pre_authorized',
      desktop_control: 'require_enable',
    });
    await p.page.clock.runFor(2999);
    assert.equal(await p.text(button('shell_exec', 'require_enable')), '✓ Active');
    await p.page.clock.runFor(1);
    assert.equal(await p.text(button('shell_exec', 'require_enable')), 'Ask me');
  });
});

describe('activity list', () => {
  const call = (tool, extra = {}) => ({ tool, summary: `${tool} summary`, ok: true, ts: tsAgo(0), ...extra });
  const rows = (p) =>
    p.page.locator('#activity-log .activity-item').evaluateAll((items) =>
      items.map((row) => ({
        cls: row.className,
        parts: [...row.children].map((part) => [part.className, part.textContent]),
      })),
    );

  test('keeps the newest 20 calls, newest first', async () => {
    const p = await open(registered());
    for (let i = 1; i <= 21; i += 1) {
      await p.emit('tool-called', call(`tool${i}`));
    }
    const shown = await rows(p);
    assert.equal(shown.length, 20);
    assert.deepEqual(
      shown.map((row) => row.parts[0][1]),
      Array.from({ length: 20 }, (_, i) => `tool${21 - i}`),
    );
    assert.deepEqual(shown[0].parts, [
      ['activity-tool', 'tool21'],
      ['activity-summary', 'tool21 summary'],
      ['activity-time', 'now'],
    ]);
    assert.equal(await p.isVisible('#activity-empty'), false);
  });

  test('a failed call is drawn at half opacity without its error', async () => {
    const p = await open(registered());
    await p.emit('tool-called', call('shell_exec', { ok: false, error: 'exit status 2' }));
    await p.emit('tool-called', call('read_file', { summary: undefined }));
    const shown = await rows(p);
    assert.deepEqual(
      shown.map((row) => row.cls),
      ['activity-item', 'activity-item activity-error'],
    );
    assert.deepEqual(shown[0].parts[1], ['activity-summary', '']);
    assert.doesNotMatch(await p.text('#activity-log'), /exit status/);
    const opacity = await p.page.$eval('.activity-error', (row) => getComputedStyle(row).opacity);
    assert.equal(opacity, '0.5');
  });

  test('markup in tool names and summaries is shown literally', async () => {
    const p = await open(registered());
    const tool = '<img src=x onerror="window.__pwned=1">';
    const summary = '<b>rm -rf</b> & "quotes"';
    await p.emit('tool-called', call(tool, { summary }));
    const [row] = await rows(p);
    assert.deepEqual(row.parts.slice(0, 2), [
      ['activity-tool', tool],
      ['activity-summary', summary],
    ]);
    assert.equal(await p.page.locator('#activity-log img, #activity-log b').count(), 0);
    assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
  });

  test('relative times', async () => {
    const p = await open(registered());
    const table = [
      [tsAgo(4), 'now'],
      [tsAgo(59), '59s'],
      [tsAgo(60), '1m'],
      [tsAgo(3599), '59m'],
      [tsAgo(3600), '1h'],
      [tsAgo(7199), '1h'],
      [tsAgo(-120), 'now'],
      // The host writes up to nine fraction digits; 59.88 s is still "59s".
      [new Date(NOW - 60000).toISOString().replace('.000Z', '.123456789+00:00'), '59s'],
    ];
    for (const [ts] of table) {
      await p.emit('tool-called', call('t', { ts }));
    }
    const shown = await p.page
      .locator('.activity-time')
      .evaluateAll((parts) => parts.map((part) => [part.dataset.ts, part.textContent]).reverse());
    assert.deepEqual(shown, table);
  });

  test('times are refreshed every 30 s', async () => {
    const p = await open(registered());
    await p.emit('tool-called', call('t', { ts: tsAgo(0) }));
    const time = () => p.text('.activity-time');
    assert.equal(await time(), 'now');
    await p.page.clock.runFor(29999);
    assert.equal(await time(), 'now');
    await p.page.clock.runFor(1);
    assert.equal(await time(), '30s');
    await p.page.clock.runFor(30000);
    assert.equal(await time(), '1m');
  });
});

describe('footer links', () => {
  test('"Account & billing" opens the account page with the token unchanged', async () => {
    const p = await open({ ...registered(), open_url: { resolve: null } });
    await p.page.click('text=Account & billing');
    await p.page.click('text=Help');
    const opened = (await p.calls()).filter((c) => c.cmd === 'open_url').map((c) => c.args);
    assert.deepEqual(opened, [
      { url: `${RELAY}/account?token=tok/en+1&x=2` },
      { url: RELAY },
    ]);
  });

  test('"Account & billing" does nothing without a token', async () => {
    const p = await open({ ...registered({ token: '' }), open_url: { resolve: null } });
    await p.page.click('text=Account & billing');
    await p.flush();
    assert.deepEqual(await p.commands(), ['get_config']);
  });
});
