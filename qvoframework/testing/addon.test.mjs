// The add-on's script interface over a bridge (the tests' own or the real one, QVO_BRIDGE): what
// every bridge answers the same. The tests of this file share one process, and with it the add-on's
// one framework state, so they run in order: before init, init, calls, listeners, uninit.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { answer, bridgeDir, fileTempDir, initJson, loadAddon, runScript, tempDir, waitFor, addonPath } from './harness.mjs';

const addon = loadAddon();
const o = addon.Create();
// The bridge's data folder: one test starts the bridge, a later one stops it.
const storage = fileTempDir();
const noop = () => {};

test('the module exports Create alone, and Create makes the seven methods', () => {
  assert.deepEqual(Object.keys(addon), ['Create']);
  assert.deepEqual(Object.keys(o), ['init', 'uninit', 'call', 'asynCall', 'addListener', 'removeListener',
    'registerCallbackFunc']);
  assert.notEqual(addon.Create(), o);
});

test('argument errors throw before anything is forwarded', () => {
  const wrongNumber = { name: 'TypeError', message: 'Wrong number of arguments' };
  const wrong = { name: 'TypeError', message: 'Wrong arguments' };
  const cases = [
    ['init', ['{}'], wrongNumber],
    ['call', [], wrongNumber],
    ['call', ['a'], wrongNumber],
    ['call', [1, '{}'], wrong],
    ['call', ['a.b', {}], wrong],
    ['asynCall', ['a.b', '{}'], wrongNumber],
    ['asynCall', ['a.b', '{}', 'not a function'], wrong],
    ['asynCall', [1, '{}', noop], wrong],
    ['addListener', ['account.cookieUpdated'], wrongNumber],
    ['addListener', ['account.cookieUpdated', 1], wrong],
    ['addListener', [1, noop], wrong],
    ['removeListener', [], wrongNumber],
    ['removeListener', ['1'], wrong],
    ['registerCallbackFunc', ['f'], wrongNumber],
    ['registerCallbackFunc', ['f', {}], wrong],
  ];
  for (const [method, args, error] of cases) {
    assert.throws(() => o[method](...args), error, `${method}(${args.map((a) => JSON.stringify(a)).join(', ')})`);
  }
  // A non-string init argument raises Node-API's own string error, and init did not start: the
  // initialised state is untouched (the init test below succeeds).
  assert.throws(() => o.init(1, bridgeDir), /string/i);
  assert.throws(() => o.init('{}', 2), /string/i);
});

test('before init nothing reaches a bridge', () => {
  let called = 0;
  assert.equal(o.call('account.logout', '{}'), '');
  assert.equal(o.asynCall('account.zzz', '{}', () => called++), false);
  assert.equal(o.addListener('account.cookieUpdated', () => called++), 0);
  assert.equal(o.registerCallbackFunc('meetingDataChangeTask', () => called++), false);
  assert.equal(o.removeListener(5), true);
  assert.equal(o.uninit(), true);
  assert.equal(called, 0);
});

test('init loads the bridge from the folder; a second init is refused', () => {
  const dir = storage;
  assert.equal(o.init(initJson(dir), bridgeDir), true);
  assert.equal(o.init(initJson(dir), bridgeDir), false);
  // Another object drives the same bridge.
  const other = addon.Create();
  assert.equal(other.init(initJson(dir), bridgeDir), false);
  assert.equal(answer(other.call('x', '{}')).msg, 'Wrong number of arguments');
});

test('call answers the envelope of the bridge on the script thread', () => {
  const cases = [
    ['x', 'Wrong number of arguments'],
    ['nope.m', 'nope not found'],
    ['Account.logout', 'Account not found'],
    ['account.logout', 'method:logout not support thread safe'],
    ['account.logout.more', 'method:logout not support thread safe'],
  ];
  for (const [name, msg] of cases) {
    assert.deepEqual(answer(o.call(name, '{}')), { msg, result: 'fail' }, name);
  }
});

test('an answer reaches the answer function once, after asynCall returned', async () => {
  const texts = [];
  let returned = false;
  const first = waitFor('answer', (done) => {
    assert.equal(o.asynCall('account.zzz', '{}', (...args) => {
      assert.equal(returned, true, 'the answer waits for the script to give the thread back');
      texts.push(args);
      done();
    }), true);
    returned = true;
  });
  await first;
  // A later answer of the same thread: had the first been delivered twice, it would show by now.
  const later = await waitFor('second answer', (done) => o.asynCall('nope.m', '{}', done));
  assert.deepEqual(answer(later), { msg: 'nope not found', result: 'fail' });
  assert.equal(texts.length, 1);
  assert.equal(texts[0].length, 1);
  assert.deepEqual(answer(texts[0][0]), { msg: 'method:zzz asynCall failed', result: 'fail' });
});

test('listeners are accepted for known account events only, and removed by their id', () => {
  for (const name of ['Account.cookieUpdated', 'account', 'account.nope', '']) {
    assert.equal(o.addListener(name, noop), 0, name);
  }
  const id = o.addListener('account.cookieUpdated', noop);
  assert.equal(typeof id, 'number');
  assert.notEqual(id, 0);
  assert.ok(Number.isSafeInteger(id));
  assert.equal(o.removeListener(id), true);
  // An id never handed out, and the same id again.
  assert.equal(o.removeListener(id), true);
  assert.equal(o.removeListener(424242), true);
});

test('after uninit the methods answer as before init, and init works again', (t) => {
  assert.equal(o.uninit(), true);
  assert.equal(o.call('x', '{}'), '');
  assert.equal(o.asynCall('account.zzz', '{}', noop), false);
  assert.equal(o.addListener('account.cookieUpdated', noop), 0);
  assert.equal(o.uninit(), true);
  assert.equal(o.init(initJson(tempDir(t)), bridgeDir), true);
  assert.equal(answer(o.call('x', '{}')).msg, 'Wrong number of arguments');
  assert.equal(o.uninit(), true);
});

test('a folder without the bridge prints the loader failure, and init stays refused until uninit', (t) => {
  const home = tempDir(t);
  const empty = tempDir(t);
  const run = runScript(`
    import { createRequire } from 'node:module';
    const o = createRequire(import.meta.url)(${JSON.stringify(addonPath)}).Create();
    const json = ${JSON.stringify(initJson(home))};
    console.log('missing', o.init(json, ${JSON.stringify(empty)}));
    console.log('again', o.init(json, ${JSON.stringify(bridgeDir)}));
    o.uninit();
    console.log('retry', o.init(json, ${JSON.stringify(bridgeDir)}));
    o.uninit();
  `, home);
  assert.equal(run.status, 0, run.stderr);
  assert.equal(run.stdout, 'Failed to load KLibrary instance.\nmissing false\nagain false\nretry true\n');
});

test('node ends by itself after uninit, with a listener, a callback function and an answer function left behind', (t) => {
  const home = tempDir(t);
  const run = runScript(`
    import { createRequire } from 'node:module';
    const o = createRequire(import.meta.url)(${JSON.stringify(addonPath)}).Create();
    if (!o.init(${JSON.stringify(initJson(home))}, ${JSON.stringify(bridgeDir)})) process.exit(3);
    const id = o.addListener('account.cookieUpdated', () => {});
    console.log('registered', o.registerCallbackFunc('meetingDataChangeTask', () => {}));
    o.asynCall('account.zzz', '{}', (text) => {
      console.log('answered', JSON.parse(text).msg);
      o.uninit();
      console.log('uninit', id !== 0);
    });
  `, home);
  assert.equal(run.signal, null, 'node did not end by itself');
  assert.equal(run.status, 0, run.stderr);
  assert.equal(run.stdout, 'registered true\nanswered method:zzz asynCall failed\nuninit true\n');
});
