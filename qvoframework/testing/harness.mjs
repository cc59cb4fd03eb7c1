// What the add-on's script tests share: the built module, the bridge folder they drive and a way to
// run a script in a node process of its own (the add-on's state is process-wide).
import { createRequire } from 'node:module';
import { after } from 'node:test';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

export const addonPath = process.env.QVO_ADDON;
export const bridgeDir = process.env.QVO_BRIDGE_DIR;
// "test": the tests' own bridge; "real": build/lib's libemberframework.so.
export const bridgeKind = process.env.QVO_BRIDGE ?? 'test';
if (!addonPath || !bridgeDir) throw new Error('QVO_ADDON and QVO_BRIDGE_DIR name the module and the bridge folder');

// Every wait of the tests is bounded by this; nothing waits for a time to pass.
export const waitBound = 60_000;

export function loadAddon() {
  return createRequire(import.meta.url)(addonPath);
}

// A folder removed when the test ends.
export function tempDir(t, prefix = 'qvo-') {
  const dir = mkdtempSync(path.join(tmpdir(), prefix));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// A folder removed once every test of the file has ended (made at the file's top level, not in a
// test): the data folder of a bridge that one test starts and a later one stops, which writes there
// until it is stopped.
export function fileTempDir(prefix = 'qvo-') {
  const dir = mkdtempSync(path.join(tmpdir(), prefix));
  after(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// The init parameters of an application whose data lives in dir; the account library is looked for
// in the bridge folder.
export function initJson(dir, extra = {}) {
  return JSON.stringify({
    app: {
      appName: 'qvoAddonTest',
      productName: 'qvoAddonTest',
      version: '1.0.0',
      localStoragePath: dir,
      prebuildsPath: bridgeDir,
      ...extra,
    },
  });
}

// Resolves with the first value next() gives once the event came, rejects after the bound.
export function waitFor(what, register) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no ${what} within ${waitBound} ms`)), waitBound);
    register((value) => {
      clearTimeout(timer);
      resolve(value);
    });
  });
}

// Runs source as an ES module in a node process of its own, with the add-on's environment and
// HOME (for the bridge's run log) in home; resolves with its status and output. The process must
// end by itself: one that is still running at the bound is killed and the status is null.
export function runScript(source, home, env = {}) {
  const result = spawnSync(process.execPath, ['--input-type=module', '-e', source], {
    env: { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, 'data'), ...env },
    encoding: 'utf8',
    timeout: waitBound,
    killSignal: 'SIGKILL',
  });
  return { status: result.status, signal: result.signal, stdout: result.stdout, stderr: result.stderr };
}

export function answer(text) {
  return JSON.parse(text);
}
