// A Node host of the bridge for the whole-program tests: node loads the add-on (qvoframework.node),
// as the front end's runtime does, and drives the bridge of the folder it is given through it, by
// the commands of ember-host on standard input, each answered by the same line on standard output:
//
//   init <json>                    "init true|false"
//   call <method> <json>           "call <answer>" ("call " and nothing when there is no bridge)
//   asynCall <method> <json>       "asynCall true|false"; the answer later: "answer <method> <text>"
//   addListener <event>            "addListener <id>"; each event later: "event <event> <text>"
//   removeListener <id>            "removeListener"
//   registerCallbackFunc <name>    "registerCallbackFunc true|false"; each call later:
//                                  "callbackFunc <name> <text>"
//   uninit                         "uninit true|false"
//   ping TOKEN                     "pong TOKEN", after all before it
//   quit                           (or the end of input) stops reading: node then ends by itself
//
// Every answer, event and callback-function call must reach the script on its own thread, from the
// event loop: one that comes on another thread, or inside the call that caused it, is written as a
// line "misplaced <what>".
//
//   node ember_host.mjs ADDON FOLDER
import { createRequire } from 'node:module';
import { createInterface } from 'node:readline';
import { isMainThread } from 'node:worker_threads';

const [addonPath, folder] = process.argv.slice(2);
const o = createRequire(import.meta.url)(addonPath).Create();
const say = (line) => process.stdout.write(`${line}\n`);
say('loaded');

// Set while a command runs: a delivery then would not have come from the event loop.
let running = false;
const delivered = (what) => (text) => {
  if (!isMainThread || running) say(`misplaced ${what}`);
  say(`${what} ${text}`);
};

const word = (rest) => {
  const end = rest.indexOf(' ');
  return end < 0 ? [rest, ''] : [rest.slice(0, end), rest.slice(end + 1)];
};

function run(line) {
  const [command, rest] = word(line);
  switch (command) {
    case 'init': return `init ${o.init(rest, folder)}`;
    case 'uninit': return `uninit ${o.uninit()}`;
    case 'call': {
      const [method, params] = word(rest);
      return `call ${o.call(method, params)}`;
    }
    case 'asynCall': {
      const [method, params] = word(rest);
      return `asynCall ${o.asynCall(method, params, delivered(`answer ${method}`))}`;
    }
    case 'addListener': return `addListener ${o.addListener(rest, delivered(`event ${rest}`))}`;
    case 'removeListener':
      o.removeListener(Number(rest));
      return 'removeListener';
    case 'registerCallbackFunc':
      return `registerCallbackFunc ${o.registerCallbackFunc(rest, delivered(`callbackFunc ${rest}`))}`;
    case 'ping': return `pong ${rest}`;
    default: return `unknown ${command}`;
  }
}

const lines = createInterface({ input: process.stdin, terminal: false });
lines.on('line', (line) => {
  if (line === 'quit') {
    lines.close();
    return;
  }
  running = true;
  try {
    say(run(line));
  } finally {
    running = false;
  }
});
// Nothing more is read; whatever the add-on still holds must not keep node alive.
lines.on('close', () => {
  process.stdin.destroy();
  say('bye');
});
