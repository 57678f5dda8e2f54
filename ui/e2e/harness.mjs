// Runs the real program for the page's browser tests: a private PulseAudio
// daemon with a null "speakers" sink and a null microphone, the program in a
// temporary home on a free port, and headless Debian chromium.
import { spawn } from 'node:child_process';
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

  async startProgram() {
    this.port = await freePort();
    const cwd = join(this.dir, 'cwd');
    const home = join(this.dir, 'home');
    mkdirSync(cwd, { recursive: true });
    mkdirSync(home, { recursive: true });
    // RECH_PAGE_DIR: serve a built page from disk (the program's dev mode)
    // instead of the one compiled in, for a program built before the page.
    if (process.env.RECH_PAGE_DIR) symlinkSync(process.env.RECH_PAGE_DIR, join(cwd, 'web'));
    this.records = join(this.dir, 'records');
    writeFileSync(join(cwd, '.env.rechev'), `ports.server = ${this.port}\nrecords.dir = ${this.records}\nmodels.mirror = http://127.0.0.1:9/\n`);
    this.programEnv = { ...this.pulseEnv(), HOME: home, RECH_DATA_DIR: join(this.dir, 'data'), DISPLAY: '', WAYLAND_DISPLAY: '' };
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

export { sleep, until, readFileSync };
