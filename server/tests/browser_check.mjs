// Drives headless Chromium over its DevTools protocol (on a pipe, Node built-ins only) through the server's web
// pages and checks what they show against what the server and its world hold.
//   node browser_check.mjs <port> <world folder> <scratch folder>
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

const [port, world, scratch] = process.argv.slice(2);
const base = `http://127.0.0.1:${port}`;
const hostileDomain = '<img src=x onerror=alert(5)>';
const documentId = '3000000001';
const confirmText = 'Do you realy want to delete this document ?';
const limitMs = 30000; // only keeps a broken run from hanging

let failures = 0;
function check(ok, what) {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`);
  if (!ok) failures += 1;
}
function equal(actual, expected, what) {
  const ok = JSON.stringify(actual) === JSON.stringify(expected);
  check(ok, ok ? what : `${what}: ${JSON.stringify(actual)} is not ${JSON.stringify(expected)}`);
}

function get(url) {
  return new Promise((resolve, reject) => {
    http.get(url, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => { body += chunk; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
    }).on('error', reject);
  });
}

// --- the browser and its protocol ---------------------------------------------------------------------------------
fs.mkdirSync(path.join(scratch, 'profile'), { recursive: true });
const browser = spawn('chromium', [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--disable-features=Translate,MediaRouter', '--password-store=basic', '--use-mock-keychain',
  `--user-data-dir=${path.join(scratch, 'profile')}`, '--remote-debugging-pipe', 'about:blank',
], { stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'] });
let browserErrors = '';
browser.stderr.on('data', (d) => { browserErrors += d; });
const toBrowser = browser.stdio[3];
const fromBrowser = browser.stdio[4];

let nextId = 1;
const pending = new Map();
const listeners = [];
let buffered = Buffer.alloc(0);
fromBrowser.on('data', (chunk) => {
  buffered = Buffer.concat([buffered, chunk]);
  for (let end; (end = buffered.indexOf(0)) >= 0;) {
    const message = JSON.parse(buffered.subarray(0, end).toString('utf8'));
    buffered = buffered.subarray(end + 1);
    if (message.id && pending.has(message.id)) {
      const { resolve, reject } = pending.get(message.id);
      pending.delete(message.id);
      if (message.error) reject(new Error(`${message.error.message} (${message.error.code})`));
      else resolve(message.result);
    } else if (message.method) {
      for (const listener of listeners) listener(message);
    }
  }
});

function send(method, params = {}, sessionId = undefined) {
  const id = nextId++;
  const message = { id, method, params };
  if (sessionId) message.sessionId = sessionId;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    toBrowser.write(JSON.stringify(message) + '\0');
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

let session;
const unexpectedDialogs = [];
async function openTab() {
  const { targetId } = await send('Target.createTarget', { url: 'about:blank' });
  ({ sessionId: session } = await send('Target.attachToTarget', { targetId, flatten: true }));
  listeners.push((message) => {
    if (message.sessionId !== session || message.method !== 'Page.javascriptDialogOpening') return;
    const expected = message.params.type === 'confirm' && message.params.message === confirmText;
    if (!expected) unexpectedDialogs.push(message.params.message);
    send('Page.handleJavaScriptDialog', { accept: expected }, session).catch(() => {});
  });
  await send('Page.enable', {}, session);
  await send('Runtime.enable', {}, session);
}

// Evaluates an expression in the page; its value.
async function evaluate(expression) {
  const result = await send('Runtime.evaluate', { expression, returnByValue: true, awaitPromise: true }, session);
  if (result.exceptionDetails) throw new Error(`${expression}: ${result.exceptionDetails.text}`);
  return result.result.value;
}

// Waits until a page whose path is pathname has loaded completely (through redirects and form posts).
async function waitForPage(pathname) {
  const end = Date.now() + limitMs;
  for (;;) {
    try {
      if (await evaluate(`location.pathname === ${JSON.stringify(pathname)} && document.readyState === 'complete'`)) {
        await sleep(50); // let handlers that a hostile value might have added run, if any could
        return;
      }
    } catch (e) {
      // the page is being replaced
    }
    if (Date.now() > end) throw new Error(`page ${pathname} did not load; at ${await evaluate('location.href')}`);
    await sleep(50);
  }
}

async function navigate(url, pathname) {
  await send('Page.navigate', { url }, session);
  await waitForPage(pathname);
}

// Clicks the first element that selector and text select, then waits for the page at pathname.
async function click(selector, text, pathname) {
  const found = await evaluate(`(() => {
    const e = [...document.querySelectorAll(${JSON.stringify(selector)})]
      .find((x) => (x.textContent || x.value) === ${JSON.stringify(text)});
    if (!e) return false;
    e.click();
    return true;
  })()`);
  check(found, `"${text}" (${selector}) is on the page`);
  if (!found) throw new Error(`no "${text}" to click`);
  await waitForPage(pathname);
}

// No hostile value ran: no flag set, no element it would have made, no dialog but the delete confirmation.
async function nothingRan(where) {
  const state = await evaluate(`({ pwned: typeof window.pwned, images: document.images.length,
    bolds: document.querySelectorAll('b').length })`);
  equal(state, { pwned: 'undefined', images: 0, bolds: 0 }, `${where}: no hostile value became markup or ran`);
  equal(unexpectedDialogs, [], `${where}: no dialog opened`);
}

const texts = (selector) =>
  evaluate(`[...document.querySelectorAll(${JSON.stringify(selector)})].map((e) => e.textContent)`);

// --- a page of another origin that tries to use the session -------------------------------------------------------
const attackerPage = `<!DOCTYPE html><html><body><form id="f" method="post"
  action="${base}/auth/delete-document"><input name="name" value="demo"><input name="docid" value="${documentId}">
  <input name="token" value="guessed"></form><script>
  window.readResult = 'pending';
  fetch('${base}/auth/detail?name=demo&docid=${documentId}', { credentials: 'include' })
    .then((r) => r.text()).then((t) => { window.readResult = t; }, () => { window.readResult = 'blocked'; });
  </script></body></html>`;
const attacker = http.createServer((req, res) => {
  res.writeHead(200, { 'Content-Type': 'text/html' });
  res.end(attackerPage);
});

async function run() {
  await openTab();
  const inbox = path.join(world, 'domains', 'demo', 'inbox', documentId, 'document.xml');
  const removed = path.join(world, 'domains', 'demo', 'removed', documentId, 'document.xml');

  // Login.
  await navigate(`${base}/login`, '/login');
  equal(await evaluate('document.title'), 'Zeltrova Server (Login)', 'login page title');
  await evaluate(`document.forms.mainForm.name.value = 'admin'; document.forms.mainForm.pass.value = 'sample'`);
  await click('a', 'Log In', '/auth/status');

  // Status: the application line and each domain with its state, names as text.
  const nagios = (await get(`${base}/nagios`)).body;
  equal(nagios, '1 0', 'the application runs and both domains are connected');
  equal(await texts('.content p'), ['Zeltrova Status: Running'], 'status page shows the application state');
  equal(await texts('.content li'), ['demo - Connected', `${hostileDomain} - Connected`],
    'status page lists the domains with their states');
  await nothingRan('status page');

  // The hostile domain's own page, through its link.
  await click('.content a', hostileDomain, '/auth/domain');
  equal(await evaluate('document.title'), `ZeltrovaServer [${hostileDomain}]`, 'hostile domain page title as text');
  equal(await texts('h1'), [`ZeltrovaServer [${hostileDomain}]`], 'hostile domain page heading as text');
  equal(await texts('.content p'), ['State : Connected'], 'hostile domain page state');
  await nothingRan('hostile domain page');

  // demo's page: its failed document with the detail link.
  await click('a', 'Status', '/auth/status');
  await click('.content a', 'demo', '/auth/domain');
  const line = (await get(`${base}/nagios/domain?name=demo`)).body;
  equal(line, '1 1 2 1', 'demo holds one failed document');
  const items = await texts('.content li');
  equal(items.slice(0, 1), ['Status : Failed'], 'domain page shows the failed document');
  equal(items.filter((t) => t.startsWith('Pending documents')), ['Pending documents : 1'], 'pending count');
  await nothingRan('domain page');

  // The detail page: every attribute as the world holds it, shown as text.
  await click('.content a', 'Detail (more information)', '/auth/detail');
  equal(await evaluate('location.search'), `?name=demo&docid=${documentId}`, 'detail link carries the full id');
  equal((await texts('.content p')).filter((t) => t.startsWith('Document ID')), [`Document ID : ${documentId}`],
    'detail page shows the id');
  equal(await texts('.content li'), [
    '<b onmouseover=alert(4)>Kind = invoice',
    'Customer = <script>window.pwned=1</script>Miller & Sons',
    'Note = "><img src=x onerror="window.pwned=2">',
    "Quote = ' onmouseover='window.pwned=3' x='",
  ], 'detail page shows the attributes as text');
  await evaluate(`document.querySelectorAll('.content *')
    .forEach((e) => e.dispatchEvent(new MouseEvent('mouseover')))`);
  await nothingRan('detail page');

  // Another origin can neither read the detail page nor delete through the session.
  await new Promise((resolve) => attacker.listen(0, '127.0.0.1', resolve));
  const attackerBase = `http://127.0.0.1:${attacker.address().port}`;
  await navigate(`${attackerBase}/`, '/');
  const end = Date.now() + limitMs;
  while ((await evaluate('window.readResult')) === 'pending' && Date.now() < end) await sleep(50);
  equal(await evaluate('window.readResult'), 'blocked', 'another origin cannot read a page of the session');
  await evaluate(`document.getElementById('f').submit()`);
  await waitForPage('/auth/delete-document');
  equal(await evaluate('document.body.textContent'), 'Refused: the request came from another site.',
    'another origin cannot delete');
  check(fs.existsSync(inbox), 'the document is still in the inbox');

  // The delete through the detail page's form, confirmed.
  await navigate(`${base}/auth/detail?name=demo&docid=${documentId}`, '/auth/detail');
  await click('input[type=submit]', 'Delete', '/auth/delete-document');
  equal(await texts('.content p'), ['Document was deleted.'], 'delete page');
  check(!fs.existsSync(inbox) && fs.existsSync(removed), 'the application removed the document with its full id');
  await nothingRan('delete page');

  // Logout ends the session.
  await click('a', 'Logout', '/login');
  await navigate(`${base}/auth/status`, '/login');
  equal(await evaluate('document.title'), 'Zeltrova Server (Login)', 'after logout the status page asks for a login');
}

const timer = setTimeout(() => {
  console.log('FAIL the browser check did not end');
  browser.kill('SIGKILL');
  process.exit(1);
}, 4 * limitMs);
let code = 0;
try {
  await run();
} catch (e) {
  console.log(`FAIL ${e.message}`);
  code = 1;
}
if (failures > 0) code = 1;
clearTimeout(timer);
attacker.close();
await send('Browser.close').catch(() => {});
await new Promise((resolve) => {
  if (browser.exitCode !== null) resolve();
  else browser.on('exit', resolve);
  setTimeout(() => { browser.kill('SIGKILL'); resolve(); }, 5000).unref();
});
if (code !== 0 && browserErrors) console.log(`browser said:\n${browserErrors.slice(-2000)}`);
process.exit(code);
