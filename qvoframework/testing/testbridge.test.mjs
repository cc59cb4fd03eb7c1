// The add-on's thread hops, over the tests' own bridge (test_bridge.cpp): answers come from the
// bridge's answer thread, events from threads of their own, and each reaches its script function
// on the script thread.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { answer, bridgeDir, bridgeKind, fileTempDir, initJson, loadAddon, waitFor } from './harness.mjs';

assert.equal(bridgeKind, 'test', 'these tests need the test bridge');
const o = loadAddon().Create();
// The bridge's data folder: one test starts the bridge, a later one stops it.
const storage = fileTempDir();
const stats = () => answer(o.call('test.stats', '{}')).data;

// Resolves once the listener's next delivery came.
function nextEvent(events) {
  return waitFor('event', (done) => events.waiters.push(done));
}
function recorder() {
  const events = { texts: [], waiters: [] };
  events.listener = (...args) => {
    events.texts.push(args);
    for (const done of events.waiters.splice(0)) done(args);
  };
  return events;
}

test('init', () => {
  assert.equal(o.init(initJson(storage), bridgeDir), true);
});

test('answers from another thread reach each answer function once, with its own text', async () => {
  const before = stats();
  const n = 200;
  const got = new Map();
  await waitFor('answers', (done) => {
    for (let i = 0; i < n; i++) {
      assert.equal(o.asynCall('test.echo', JSON.stringify({ i }), (text) => {
        assert.equal(got.has(i), false, `answer ${i} twice`);
        got.set(i, answer(text));
        if (got.size === n) done();
      }), true);
    }
  });
  for (const [i, a] of got) assert.deepEqual(a, { data: { i }, result: 'ok' });
  const after = stats();
  assert.equal(after.answered - before.answered, n);
  // Every answer was made on the bridge's thread, none on the script's.
  assert.equal(after.foreignThreadAnswers - before.foreignThreadAnswers, n);
});

test('an event emitted on another thread reaches the listener on the script thread', async () => {
  const events = recorder();
  const id = o.addListener('account.cookieUpdated', events.listener);
  assert.ok(id > 2 ** 32, 'the bridge hands out ids beyond 32 bits');
  const first = nextEvent(events);
  assert.equal(answer(o.call('test.emitLater', '{}')).result, 'ok');
  assert.deepEqual(await first, ['{}']);
  const second = nextEvent(events);
  o.call('test.emit', '{"n":2}');
  assert.equal(events.texts.length, 1, 'the delivery waits for the script thread');
  assert.deepEqual(await second, ['{"n":2}']);
  // The id came back unchanged: the bridge removed exactly this listener.
  const listeners = stats().listeners;
  assert.equal(o.removeListener(id), true);
  assert.equal(stats().listeners, listeners - 1);
});

test('no delivery starts after removeListener, even one queued before it', async () => {
  const removed = recorder();
  const kept = recorder();
  const removedId = o.addListener('account.cookieUpdated', removed.listener);
  const keptId = o.addListener('account.cookieUpdated', kept.listener);
  const queued = nextEvent(kept);
  // Both deliveries are queued when emit returns; the first listener goes before either runs.
  o.call('test.emit', '{"queued":true}');
  o.removeListener(removedId);
  assert.deepEqual(await queued, ['{"queued":true}']);
  const later = nextEvent(kept);
  o.call('test.emitLater', '{"later":true}');
  await later;
  await new Promise((resolve) => setImmediate(resolve));
  assert.deepEqual(removed.texts, []);
  assert.equal(kept.texts.length, 2);
  o.removeListener(keptId);
});

test('a registered callback function is called on the script thread for each invocation', async () => {
  const calls = recorder();
  assert.equal(o.registerCallbackFunc('', calls.listener), false);
  assert.equal(o.registerCallbackFunc('meetingDataChangeTask', calls.listener), true);
  const first = nextEvent(calls);
  o.call('test.invoke', '{"k":1}');
  assert.deepEqual(await first, ['{"k":1}']);
  const second = nextEvent(calls);
  o.call('test.invoke', '{"k":2}');
  assert.deepEqual(await second, ['{"k":2}']);
});

test('uninit stops the bridge', () => {
  assert.equal(o.uninit(), true);
  assert.equal(o.call('test.stats', '{}'), '');
});
