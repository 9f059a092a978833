import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { cmakeRelayUrl, webDir } from './harness.mjs';

test('the page uses the relay address the host is built with by default', async () => {
  const script = await readFile(path.join(webDir, 'main.js'), 'utf8');
  const match = script.match(/^const RELAY_BASE_URL = '([^']*)';$/m);
  assert.ok(match, 'main.js defines RELAY_BASE_URL');
  assert.equal(match[1], cmakeRelayUrl());
});
