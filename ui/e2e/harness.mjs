// Runs the real program for the page's browser tests: a private PulseAudio
// daemon with a null "speakers" sink and a null microphone, the program in a
// temporary home on a free port, and headless Debian chromium.
import { spawn, execFile } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, existsSync, rmSync, readFileSync, symlinkSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { chromium } from 'playwright-core';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function until(what, check, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(100);
  }
}

export class Harness {
  constructor(exe) {
    this.exe = resolve(exe);
    this.children = [];
    this.dir = mkdtempSync(join(tmpdir(), 'rech-page-'));
  }

  spawn(cmd, args, opts, name) {
    const child = spawn(cmd, args, { stdio: ['ignore', 'ignore', 'pipe'], ...opts });
    child.log = '';
    child.stderr.on('data', (d) => {
      child.log += d;
    });
    child.label = name;
    this.children.push(child);
    return child;
  }

  pulseEnv() {
    const env = { ...process.env };
    for (const k of Object.keys(env)) if (k.startsWith('PULSE_') || k === 'DBUS_SESSION_BUS_ADDRESS') delete env[k];
    const d = this.dir;
    return {
      ...env,
      HOME: join(d, 'pulse-home'),
      XDG_RUNTIME_DIR: join(d, 'pulse-run'),
      XDG_CONFIG_HOME: join(d, 'pulse-home', '.config'),
      PULSE_RUNTIME_PATH: join(d, 'pulse-run'),
      PULSE_STATE_PATH: join(d, 'pulse-state'),
      PULSE_SERVER: 'unix:' + this.socket,
    };
  }

  async startPulse() {
    const d = this.dir;
    for (const sub of ['pulse-home/.config', 'pulse-run', 'pulse-state']) mkdirSync(join(d, sub), { recursive: true });
    this.socket = join(d, 'pulse-run', 'native');
    const config = join(d, 'daemon.pa');
    writeFileSync(config, [
      `load-module module-native-protocol-unix auth-anonymous=1 socket=${this.socket}`,
      'load-module module-null-sink sink_name=speakers rate=48000 channels=2',
      'load-module module-null-sink sink_name=micsink rate=48000 channels=1',
      'set-default-sink speakers',
      'set-default-source micsink.monitor',
      '',
    ].join('\n'));
    const env = this.pulseEnv();
    this.spawn('pulseaudio', ['--daemonize=no', '-n', '-F', config, '--exit-idle-time=-1', '--use-pid-file=no',
      '--disallow-exit', '--log-target=stderr', '--log-level=warning'], { env }, 'pulseaudio');
    await until('the PulseAudio socket', () => existsSync(this.socket), 20000);
    // Something must play into both sinks, or their monitors stall.
    for (const [sink, ch] of [['speakers', 2], ['micsink', 1]]) {
      this.spawn('pacat', ['--playback', '--raw', '-d', sink, '--format=s16le', '--rate=48000', `--channels=${ch}`, '/dev/zero'], { env }, 'pacat');
    }
    await sleep(500);
  }

  // extraConfig: lines appended to .env.rechev (a later key wins);
  // dataDir: the data directory (RECH_DATA_DIR), by default one in the
  // temporary folder.
  async startProgram({ extraConfig = '', dataDir = null } = {}) {
    this.port = await freePort();
    const cwd = join(this.dir, 'cwd');
    const home = join(this.dir, 'home');
    mkdirSync(cwd, { recursive: true });
    mkdirSync(home, { recursive: true });
    // RECH_PAGE_DIR: serve a built page from disk (the program's dev mode)
    // instead of the one compiled in, for a program built before the page.
    if (process.env.RECH_PAGE_DIR) symlinkSync(process.env.RECH_PAGE_DIR, join(cwd, 'web'));
    this.records = join(this.dir, 'records');
    writeFileSync(join(cwd, '.env.rechev'), `ports.server = ${this.port}\nrecords.dir = ${this.records}\nmodels.mirror = http://127.0.0.1:9/\n${extraConfig}`);
    this.dataDir = dataDir || join(this.dir, 'data');
    this.programEnv = { ...this.pulseEnv(), HOME: home, RECH_DATA_DIR: this.dataDir, DISPLAY: '', WAYLAND_DISPLAY: '' };
    this.programCwd = cwd;
    this.url = `http://127.0.0.1:${this.port}/`;
    await this.runProgram();
  }

  async runProgram() {
    this.program = this.spawn(this.exe, [], { cwd: this.programCwd, env: this.programEnv }, 'rechevik');
    await until('the program to answer', async () => {
      if (this.program.exitCode !== null) throw new Error('rechevik exited: ' + this.program.log);
      try {
        return (await fetch(this.url + 'api/version')).ok;
      } catch {
        return false;
      }
    }, 60000);
  }

  // fakeMedia: the browser answers microphone and tab-capture requests
  // itself, with generated sound, and picks this tab without asking.
  async startBrowser({ fakeMedia = false } = {}) {
    if (this.browser) await this.browser.close().catch(() => {});
    const args = ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--autoplay-policy=no-user-gesture-required'];
    if (fakeMedia) {
      args.push('--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream', '--auto-accept-this-tab-capture',
        '--auto-select-desktop-capture-source=rechevik');
    }
    this.browser = await chromium.launch({ executablePath: process.env.RECH_CHROMIUM || '/usr/bin/chromium', headless: true, args });
    return this.browser;
  }

  // A page of a new browser context (options as for newContext) that may
  // use the clipboard; script errors and alerts (dismissed) are collected
  // in `errors`.
  async openPage(options = {}) {
    const context = await this.browser.newContext(options);
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: this.url.replace(/\/$/, '') });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    page.on('dialog', (d) => {
      errors.push('alert: ' + d.message());
      d.dismiss();
    });
    return { context, page, errors };
  }

  async stopProgram() {
    if (this.program && this.program.exitCode === null && this.program.signalCode === null) {
      this.program.kill('SIGTERM');
      await until('the program to end', () => this.program.exitCode !== null || this.program.signalCode !== null, 20000).catch(() => this.program.kill('SIGKILL'));
    }
  }

  async stop() {
    if (this.browser) await this.browser.close().catch(() => {});
    await this.stopProgram();
    for (const c of this.children) if (c.exitCode === null && c.signalCode === null) c.kill('SIGKILL');
    rmSync(this.dir, { recursive: true, force: true });
  }
}

// A command-line client's request: curl with no Origin or Sec-Fetch-Site,
// as a user would type it. Resolves to { status, body }.
export function curl(args) {
  return new Promise((resolve, reject) => {
    execFile('curl', ['-sS', '-o', '-', '-w', '\n%{http_code}', ...args], (err, stdout, stderr) => {
      if (err) return reject(new Error('curl: ' + (stderr || err.message)));
      const cut = stdout.lastIndexOf('\n');
      resolve({ status: Number(stdout.slice(cut + 1)), body: stdout.slice(0, cut) });
    });
  });
}

// Steps of one test script: each check is printed at the end, the first
// failed one ends the script.
export class Steps {
  constructor() {
    this.steps = [];
  }

  check(ok, what) {
    this.steps.push([ok, what]);
    if (!ok) throw new Error('failed: ' + what);
  }

  // Runs body with a harness for exe, prints the steps and exits.
  static async run(name, exe, body) {
    if (!exe) {
      console.error(`usage: node e2e/${name}.mjs <path to rechevik>`);
      process.exit(2);
    }
    const t = new Steps();
    const h = new Harness(exe);
    let failed = false;
    try {
      await body(h, t);
    } catch (err) {
      failed = true;
      reportFailure(h, err);
    } finally {
      await h.stop();
    }
    report(name, t.steps, failed);
  }
}

// What went wrong, with the end of the program's log.
export function reportFailure(h, err) {
  console.error(String(err && err.stack ? err.stack : err));
  if (h.program) console.error('--- rechevik stderr (tail)\n' + h.program.log.slice(-3000));
}

// Prints every step and the count, and ends the process.
export function report(name, steps, failed) {
  for (const [ok, what] of steps) console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`);
  const passed = steps.filter(([ok]) => ok).length;
  console.log(`e2e${name ? ' ' + name : ''}: ${passed} passed, ${failed ? 1 : 0} failed`);
  process.exit(failed ? 1 : 0);
}

// The 44-byte header of a 16 kHz mono 16-bit WAV holding `seconds` of audio.
export function wavHeader(seconds) {
  const n = 16000 * seconds;
  const h = Buffer.alloc(44);
  h.write('RIFF', 0);
  h.writeUInt32LE(36 + 2 * n, 4);
  h.write('WAVEfmt ', 8);
  h.writeUInt32LE(16, 16);
  h.writeUInt16LE(1, 20);
  h.writeUInt16LE(1, 22);
  h.writeUInt32LE(16000, 24);
  h.writeUInt32LE(32000, 28);
  h.writeUInt16LE(2, 32);
  h.writeUInt16LE(16, 34);
  h.write('data', 36);
  h.writeUInt32LE(2 * n, 40);
  return h;
}

// `seconds` of silence as a whole WAV file's bytes.
export function silentWav(seconds) {
  return Buffer.concat([wavHeader(seconds), Buffer.alloc(2 * 16000 * seconds)]);
}

// Speech the small models recognise: each word is a tone of its own.
// words: [text, start second] pairs, each word 0.2 s of its tone every
// 0.4 s; 16-bit samples of `seconds`.
export function speech(models, words, seconds) {
  const ids = new Map();
  for (const line of readFileSync(join(models, 'v3_e2e_rnnt_vocab.txt'), 'utf8').split('\n')) {
    const cut = line.lastIndexOf(' ');
    if (cut > 0) ids.set(Number(line.slice(cut + 1)), line.slice(0, cut).replace(/^\u2581/, ''));
  }
  const tone = new Map();
  for (const line of readFileSync(join(models, 'tones.txt'), 'utf8').split('\n')) {
    const [id, k] = line.split(' ').map(Number);
    if (line) tone.set(ids.get(id), k);
  }
  const pcm = new Int16Array(16000 * seconds);
  for (const [text, at] of words) {
    let t = at;
    for (const w of text.split(' ')) {
      const k = tone.get(w);
      for (let i = Math.round(t * 16000); i < Math.round((t + 0.2) * 16000); i++) {
        pcm[i] = Math.round(0.5 * 32767 * Math.sin((2 * Math.PI * k * 50 * i) / 16000));
      }
      t += 0.4;
    }
  }
  return Buffer.from(pcm.buffer);
}

// The serious and critical WCAG 2.2 A/AA violations axe-core finds on the
// page as it is now, each as "rule: target" lines; [] when none.
export async function axeViolations(page) {
  const loaded = await page.evaluate(() => typeof window.axe === 'object');
  if (!loaded) await page.addScriptTag({ path: new URL('../node_modules/axe-core/axe.min.js', import.meta.url).pathname });
  const found = await page.evaluate(async () => {
    const r = await window.axe.run(document, { runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa'] } });
    return r.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => v.id + ': ' + v.nodes.slice(0, 3).map((n) => n.target.join(' ') + (n.failureSummary ? ' (' + n.failureSummary.replace(/\s+/g, ' ').slice(0, 160) + ')' : '')).join('; '));
  });
  return found;
}

export { sleep, until, readFileSync };
