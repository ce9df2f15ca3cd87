// One Chromium for the whole suite, the built page served on loopback with
// its policy as a header, and a recorded bridge in place of the console.
import { mkdirSync, mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { createServer } from "node:http";
import { extname, join, normalize, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before } from "node:test";
import { chromium } from "playwright-core";

const here = fileURLToPath(new URL(".", import.meta.url));
export const dist = resolve(process.env.QUARRIX_DIST ?? join(here, "..", "dist"));
export const CSP =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'";

const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css" };

export function serve() {
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname));
    const file = join(dist, path === "/" ? "index.html" : path);
    if (file !== dist && !file.startsWith(dist + sep)) return res.writeHead(403).end();
    try {
      const body = readFileSync(file);
      res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream", "content-security-policy": CSP });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

// The browser and the page's server for one test file.
export function suite() {
  const env = { browser: null, server: null, base: "" };
  before(async () => {
    env.server = await serve();
    env.base = `http://127.0.0.1:${env.server.address().port}/`;
    env.browser = await launch();
  });
  after(async () => {
    await env.browser?.close();
    env.server?.close();
  });
  return env;
}

export function launch() {
  return chromium.launch({
    executablePath: process.env.QUARRIX_CHROMIUM ?? "/usr/bin/chromium",
    args: ["--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run"],
  });
}

// Method names as the generated declarations give them.
const declarations = readFileSync(join(here, "..", "..", "internal", "desktop", "bindings", "access.d.ts"), "utf8");
const accessBody = declarations.slice(declarations.indexOf("export interface DesktopAccess {"));
export const METHODS = [...accessBody.slice(0, accessBody.indexOf("\n}\n")).matchAll(/^  (\w+)\(/gm)].map((m) => m[1]);

export const fixture = JSON.parse(readFileSync(join(here, "bridge.json"), "utf8"));

// Runs in the page before its scripts: window.go and window.runtime answer
// from the recording; every call, opened link and policy violation is kept.
function installBridge({ methods, answers, noWebGL2, omit }) {
  const b = { calls: [], opened: [], violations: [], answers: { ...answers }, listeners: new Map(), pending: [] };
  window.__bridge = b;
  document.addEventListener("securitypolicyviolation", (e) => b.violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  const answer = (name, args) => {
    b.calls.push([name, args]);
    let a = b.answers[name];
    if (Array.isArray(a)) a = a.length > 1 ? a.shift() : a[0];
    if (a === undefined) return Promise.reject(`not-built: this row is not recorded (${name})`);
    if (a === "pending") return new Promise((resolve, reject) => b.pending.push({ name, resolve, reject }));
    if (Object.prototype.hasOwnProperty.call(a, "error")) return Promise.reject(a.error);
    return Promise.resolve(JSON.parse(JSON.stringify(a.result ?? null)));
  };
  const Access = {};
  for (const m of methods) if (!omit.includes(m)) Access[m] = (...args) => answer(m, args);
  window.go = { desktop: { Access } };
  window.runtime = {
    EventsOn(name, cb) {
      if (!b.listeners.has(name)) b.listeners.set(name, new Set());
      b.listeners.get(name).add(cb);
      return () => b.listeners.get(name).delete(cb);
    },
    BrowserOpenURL(url) {
      b.opened.push(String(url));
    },
  };
  // The shell hands each payload over as JSON text parsed in the page.
  b.emit = (name, payloadText) => {
    for (const cb of b.listeners.get(name) ?? []) cb(JSON.parse(payloadText));
  };
  if (noWebGL2) {
    const get = HTMLCanvasElement.prototype.getContext;
    HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {
      return kind === "webgl2" ? null : get.call(this, kind, ...rest);
    };
  }
}

// A fresh page with the recorded bridge; answers overrides rows.
// The owner's time zone is fixed (UTC unless given), so times read the same on every machine.
export async function open(browser, base, { answers = {}, storage = {}, session = {}, noWebGL2 = false, omit = [], clock = false, locale, timezoneId = "UTC" } = {}) {
  const context = await browser.newContext({ timezoneId, ...(locale ? { locale } : {}) });
  const page = await context.newPage();
  page.on("pageerror", (e) => {
    throw e;
  });
  // The recording's time: timers run on a fake clock (clock: true), on the
  // real one with the date fixed (default), or untouched (clock: "real").
  if (clock === true) await page.clock.install({ time: new Date(fixture.now) });
  else if (clock !== "real") await page.clock.setFixedTime(new Date(fixture.now));
  await page.addInitScript(
    ({ storage, session }) => {
      if (sessionStorage.getItem("__seeded")) return;
      for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
      for (const [k, v] of Object.entries(session)) sessionStorage.setItem(k, v);
      sessionStorage.setItem("__seeded", "1");
    },
    { storage, session },
  );
  await page.addInitScript(installBridge, { methods: METHODS, answers: { ...fixture.answers, ...answers }, noWebGL2, omit });
  await page.goto(base);
  return page;
}

export async function unlock(page) {
  await page.click("#unlock");
  await page.waitForSelector("header.titlebar");
  await page.waitForFunction(() => window.__bridge.calls.some(([m]) => m === "GetInstallationServiceLabel"));
}

export const WEB = "agent-web/aaaa1111";
export const DB = "agent-db/bbbb2222";

export async function openDevice(page, instance = WEB) {
  await page.dblclick(`article.device[data-instance="${instance}"]`);
  await page.waitForSelector('main[data-view="overview"]');
}

// Waits until a notice with exactly this text shows.
export const noticeShown = (page, text) =>
  page.waitForFunction((t) => [...document.querySelectorAll(".notice .text")].some((e) => e.textContent === t), text);
// Calls of one method, their arguments in order.
export const argsOf = async (page, method) => (await calls(page)).filter(([m]) => m === method).map(([, a]) => a);

export const calls = (page) => page.evaluate(() => window.__bridge.calls);
export const names = async (page) => (await calls(page)).map(([m]) => m);
export const notices = (page) => page.$$eval(".notice .text", (els) => els.map((e) => e.textContent));
export const emit = (page, name, payload) => page.evaluate(([n, p]) => window.__bridge.emit(n, p), [name, JSON.stringify(payload)]);

// Ends a page's test: the policy was never violated, whatever the page did.
export async function done(page) {
  const v = await page.evaluate(() => window.__bridge.violations);
  await page.context().close();
  if (v.length) throw new Error(`policy violations: ${v.join("; ")}`);
}

// Screenshots of the views, for a person to look at what the tests saw:
// beside the built page in the build tree, else in a temporary folder.
let shots = "";
export async function screenshot(page, name) {
  if (!shots) {
    shots = process.env.QUARRIX_DIST ? join(dist, "..", "page-screenshots") : mkdtempSync(join(tmpdir(), "quarrix-page-"));
    mkdirSync(shots, { recursive: true });
    console.log(`page screenshots: ${shots}`);
  }
  await page.screenshot({ path: join(shots, `${name}.png`) });
}
