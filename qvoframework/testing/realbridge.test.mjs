// The shipped road, over build/lib: node loads the add-on, the add-on the bridge
// (libemberframework.so), the bridge the account library (libtallylite.so, from app.prebuildsPath)
// and the account library the device library (libgatelite.so). The account library's signing then
// runs inside node, whose own exported OpenSSL is in the process beside the machine's.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createPublicKey, verify } from 'node:crypto';
import { readdirSync, readFileSync, realpathSync } from 'node:fs';
import path from 'node:path';
import { addonPath, answer, bridgeDir, bridgeKind, fileTempDir, initJson, loadAddon, runScript, tempDir } from './harness.mjs';

assert.equal(bridgeKind, 'real', 'these tests need the real bridge');
const o = loadAddon().Create();
// The bridge's data folder: one test starts the bridge, a later one stops it.
const storage = fileTempDir();

// The payload of a bridge answer that wraps the account library's own result.
function payload(text) {
  const a = answer(text);
  assert.equal(a.result, 'ok', text);
  assert.equal(a.data.result, 'ok', text);
  return a.data.data;
}
const base64url = (text) => Buffer.from(text, 'base64url');

function loadedLibraries() {
  const names = new Set();
  for (const line of readFileSync('/proc/self/maps', 'utf8').split('\n')) {
    const file = line.split(/\s+/).slice(5).join(' ');
    if (/\/lib(emberframework|tallylite|gatelite)\.so$/.test(file)) names.add(file);
  }
  return [...names].sort();
}

test('init loads the bridge, which loads the account library from the prebuilds folder', () => {
  assert.equal(o.init(initJson(storage), bridgeDir), true);
  const dir = realpathSync(bridgeDir);
  assert.deepEqual(loadedLibraries().filter((f) => !f.endsWith('/libgatelite.so')),
    [path.join(dir, 'libemberframework.so'), path.join(dir, 'libtallylite.so')]);
});

test('the account library signs inside node, and node verifies what it signed', () => {
  // The public key: a P-256 JWK text (the bridge hands the bytes on as they came).
  let jwkText = payload(o.call('account.getJwkPublicKeyStr', '{}'));
  if (!jwkText.startsWith('{')) jwkText = Buffer.from(jwkText, 'base64').toString('utf8');
  const jwk = JSON.parse(jwkText);
  assert.equal(jwk.kty, 'EC');
  assert.equal(jwk.crv, 'P-256');
  const key = createPublicKey({ key: jwk, format: 'jwk' });
  const es256 = (data, signature) => verify('sha256', Buffer.from(data), { key, dsaEncoding: 'ieee-p1363' },
    base64url(signature));

  const signature = payload(o.call('account.signLoginData', JSON.stringify({ signData: 'login challenge' })));
  assert.equal(es256('login challenge', signature), true);
  assert.equal(es256('another challenge', signature), false);

  const before = Math.floor(Date.now() / 1000);
  const token = payload(o.call('account.signPopToken',
    JSON.stringify({ method: 'POST', uri: 'https://account.invalid/api/v1/token', cv: 'cv-1' })));
  const [header, body, tokenSignature] = token.split('.');
  assert.deepEqual(JSON.parse(base64url(header)), { alg: 'ES256', typ: 'JWT' });
  const claims = JSON.parse(base64url(body));
  assert.deepEqual({ ...claims, iat: undefined },
    { htm: 'POST', htu: 'https://account.invalid/api/v1/token', cv: 'cv-1', iat: undefined });
  assert.ok(claims.iat >= before - 1 && claims.iat <= Math.floor(Date.now() / 1000) + 1);
  assert.equal(es256(`${header}.${body}`, tokenSignature), true);

  // The key storage went through the device library: the whole road came from the one folder.
  const dir = realpathSync(bridgeDir);
  assert.deepEqual(loadedLibraries(), ['libemberframework.so', 'libgatelite.so', 'libtallylite.so']
    .map((f) => path.join(dir, f)));
});

test('uninit stops the bridge', () => {
  assert.equal(o.uninit(), true);
  assert.equal(o.call('account.getJwkPublicKeyStr', '{}'), '');
});

test('init parameters the bridge refuses make init false, and init stays refused until uninit', (t) => {
  const home = tempDir(t);
  const run = runScript(`
    import { createRequire } from 'node:module';
    const o = createRequire(import.meta.url)(${JSON.stringify(addonPath)}).Create();
    console.log('lacking', o.init('{}', ${JSON.stringify(bridgeDir)}));
    console.log('again', o.init(${JSON.stringify(initJson(home))}, ${JSON.stringify(bridgeDir)}));
    o.uninit();
    console.log('retry', o.init(${JSON.stringify(initJson(home))}, ${JSON.stringify(bridgeDir)}));
    o.uninit();
  `, home);
  assert.equal(run.signal, null, 'node did not end by itself');
  assert.equal(run.status, 0, run.stderr);
  assert.equal(run.stdout, 'lacking false\nagain false\nretry true\n');
});

// node exports an OpenSSL of its own, unversioned, and the loader binds a library's references to
// the executable's exports before the library's own dependencies. The three libraries of the road
// must take none of node's OpenSSL functions (the C and C++ runtime's few symbols node carries,
// such as its copy of stderr, are the same for everyone): every reference is bound at load
// (LD_BIND_NOW) and listed.
const openSslName = /^(EVP|EC|ECDSA|BN|RSA|PEM|BIO|OPENSSL|ERR|CRYPTO|SHA\d*|MD5|HMAC|RAND|X509|ASN1|d2i|i2d|OSSL|SSL|OBJ|AES|DH|DSA|ENGINE|PKCS\d*)_/;
test('the bridge, the account library and the device library bind no OpenSSL function to node', (t) => {
  const home = tempDir(t);
  const debug = tempDir(t);
  const run = runScript(`
    import { createRequire } from 'node:module';
    const o = createRequire(import.meta.url)(${JSON.stringify(addonPath)}).Create();
    if (!o.init(${JSON.stringify(initJson(home))}, ${JSON.stringify(bridgeDir)})) process.exit(3);
    const signed = JSON.parse(o.call('account.signLoginData', '{"signData":"x"}'));
    console.log(signed.data.result);
    o.uninit();
  `, home, { LD_DEBUG: 'bindings', LD_DEBUG_OUTPUT: `${debug}/ld`, LD_BIND_NOW: '1' });
  assert.equal(run.status, 0, run.stderr);
  assert.equal(run.stdout, 'ok\n');
  const bound = new Map();
  const toNode = [];
  for (const file of readdirSync(debug)) {
    for (const line of readFileSync(path.join(debug, file), 'utf8').split('\n')) {
      const m = /binding file (\S*\/lib(emberframework|tallylite|gatelite)\.so) \[0\] to (\S+) \[0\]: normal symbol `([^']+)'/.exec(line);
      if (!m) continue;
      bound.set(m[2], (bound.get(m[2]) ?? 0) + 1);
      if (path.basename(m[3]) === path.basename(process.execPath) && openSslName.test(m[4])) {
        toNode.push(`${m[2]}: ${m[4]}`);
      }
    }
  }
  // The listing covers all three (a loader that printed nothing would prove nothing).
  assert.deepEqual([...bound.keys()].sort(), ['emberframework', 'gatelite', 'tallylite']);
  assert.deepEqual(toNode, []);
});
