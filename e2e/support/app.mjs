// Starts the executable in browser mode with its own data folder, and prepares that folder's
// database where a test needs a given state (installed plugins, downloaded models).

import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

export function binary() {
  const bin = process.env.ORVANE_BIN;
  if (!bin) throw new Error("ORVANE_BIN names the executable under test (e2e/run.sh sets it)");
  return bin;
}

// Starts orvane; `ready` resolves with the launch URL once it printed its launch line.
// cwd matters in development mode (VS_DEV=1), whose data and AI folders are relative to it.
export function startApp({ env = {}, args = ["--browser", "--no-open"], home, cwd } = {}) {
  const ownHome = !home;
  home ??= mkdtempSync(join(tmpdir(), "orvane-e2e-"));
  const child = spawn(binary(), args, {
    // The update check goes to a closed loopback port: a test never looks up or reaches the
    // real update server.
    env: {
      ...process.env,
      XDG_CONFIG_HOME: home,
      VS_DEV: "",
      ORVANE_TEST_HOOKS: "1",
      ORVANE_UPDATE_URL: "http://127.0.0.1:9/version.json",
      ...env,
    },
    stdio: ["ignore", "pipe", "pipe"],
    cwd,
  });
  let out = "";
  let err = "";
  child.stderr.on("data", (d) => (err += d));
  child.stdout.on("data", (d) => (out += d));
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no launch line within 60 s; stderr:\n${err}`)), 60000);
    const look = () => {
      const m = out.match(/Orvane is running at (http:\/\/127\.0\.0\.1:(\d+)\/\?token=([0-9a-f]+))\n/);
      if (m) {
        clearTimeout(timer);
        resolve({ url: m[1], origin: `http://127.0.0.1:${m[2]}`, token: m[3] });
      }
    };
    child.stdout.on("data", look);
    child.on("exit", () => reject(new Error(`orvane ended before it was ready; stderr:\n${err}`)));
  });
  return {
    home,
    child,
    ready,
    exited,
    stdout: () => out,
    stderr: () => err,
    dataRoot: () => err.match(/Data root: (.*)\n/)?.[1],
    async stop({ keepHome = false } = {}) {
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
      const status = await exited;
      if (ownHome && !keepHome) rmSync(home, { recursive: true, force: true });
      return status;
    },
  };
}

// The real AI services listen on fixed ports, so only one application on this machine may run
// them at a time. A lock folder holds the owner's pid; one left by a process that died is taken
// over. Resolves to the function that releases it.
export async function lockFixedPorts({ timeoutMs = 30 * 60_000 } = {}) {
  const dir = join(tmpdir(), "orvane-e2e-fixed-ports.lock");
  const alive = (pid) => {
    try {
      process.kill(pid, 0);
      return true;
    } catch (e) {
      return e.code === "EPERM";
    }
  };
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    try {
      mkdirSync(dir);
      writeFileSync(join(dir, "pid"), String(process.pid));
      return () => rmSync(dir, { recursive: true, force: true });
    } catch (e) {
      if (e.code !== "EEXIST") throw e;
    }
    let owner = 0;
    try {
      owner = Number(readFileSync(join(dir, "pid"), "utf8"));
    } catch {}
    if (owner > 0 && owner !== process.pid && !alive(owner)) {
      rmSync(dir, { recursive: true, force: true });
      continue;
    }
    if (Date.now() > deadline) throw new Error(`the fixed service ports stayed taken (${dir}, pid ${owner})`);
    await new Promise((r) => setTimeout(r, 500));
  }
}

// Runs SQL against the data folder's database with Debian's Python (its sqlite3 module).
export function sql(dataRoot, statements) {
  const script = [
    "import sqlite3, sys",
    "c = sqlite3.connect(sys.argv[1])",
    "c.executescript(sys.argv[2])",
    "c.commit()",
  ].join("\n");
  execFileSync("/usr/bin/python3.11", ["-c", script, join(dataRoot, "voice_cloner.db"), statements]);
}

// A data folder whose database holds the given plugin rows and settings: the application is
// started once to create and migrate it, then the rows are written while it is stopped. With
// runtime, the AI runtime counts as installed (no installation at start, so the job scheduler
// runs at once), every installed plugin is fully installed, and its service is a placeholder
// process: the tests reach their stand-in services through ORVANE_QWEN_URL and the like.
// Without interpreter, the runtime's Python is removed, so a plugin install fails at its venv.
// health gives a plugin's placeholder service the JSON body of its health answer.
export async function prepareHome({ plugins = {}, settings = {}, runtime = false, interpreter = true, health = {} } = {}) {
  const home = mkdtempSync(join(tmpdir(), "orvane-e2e-"));
  const first = startApp({ home });
  await first.ready;
  await first.stop();
  const root = first.dataRoot();
  if (!root) throw new Error(`no data root line; stderr:\n${first.stderr()}`);
  const q = (s) => `'${String(s).replaceAll("'", "''")}'`;
  const lines = [];
  for (const [name, { installed, enabled }] of Object.entries(plugins)) {
    lines.push(`UPDATE plugins SET installed = ${installed ? 1 : 0}, enabled = ${enabled ? 1 : 0} WHERE name = ${q(name)};`);
    if (runtime && installed) lines.push(`UPDATE plugins SET install_status = 'installed' WHERE name = ${q(name)};`);
  }
  for (const [key, value] of Object.entries(settings)) {
    lines.push(`INSERT OR REPLACE INTO settings (key, value) VALUES (${q(key)}, ${q(value)});`);
  }
  if (lines.length) sql(root, lines.join("\n"));
  if (!interpreter) rmSync(join(root, "runtime", "python311"), { recursive: true, force: true });
  if (runtime) {
    const installRoot = join(root, "runtime");
    mkdirSync(join(installRoot, "services"), { recursive: true });
    // Answers its health check on a free port, so the front-end sees the service running.
    // The body is the file health_PORT.json beside it, when there is one.
    const placeholder = [
      "import http.server, os, sys",
      "port = int(sys.argv[0].rsplit('_', 1)[1].split('.')[0])",
      "body_path = os.path.join(os.path.dirname(os.path.abspath(sys.argv[0])), f'health_{port}.json')",
      "class H(http.server.BaseHTTPRequestHandler):",
      "    def do_GET(self):",
      "        body = open(body_path, 'rb').read() if os.path.exists(body_path) else b''",
      "        self.send_response(200); self.send_header('Content-Length', str(len(body))); self.end_headers()",
      "        self.wfile.write(body)",
      "    def log_message(self, *a): pass",
      "http.server.ThreadingHTTPServer(('127.0.0.1', port), H).serve_forever()",
    ].join("\n");
    const service = async (name) => {
      const port = await freePort();
      writeFileSync(join(installRoot, "services", `placeholder_${port}.py`), placeholder);
      if (health[name]) writeFileSync(join(installRoot, "services", `health_${port}.json`), JSON.stringify(health[name]));
      return { python: "/usr/bin/python3.11", entry: `placeholder_${port}.py`, port };
    };
    writeFileSync(
      join(installRoot, "runtime_manifest.json"),
      JSON.stringify({ install_root: installRoot, plugins: { qwen: await service("qwen"), whisper: await service("whisper") } }),
    );
  }
  return home;
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// The qwen plugin installed and enabled over an installed runtime.
export const ttsInstalled = { plugins: { qwen: { installed: true, enabled: true } }, runtime: true };

// The state in which the dashboard lists projects and the generation views may send.
export const readyState = {
  plugins: { whisper: { installed: true, enabled: true }, qwen: { installed: true, enabled: true } },
  settings: { qwen_models_downloaded: "1" },
};

export function writeDialogScript(answers) {
  const dir = mkdtempSync(join(tmpdir(), "orvane-dialogs-"));
  const file = join(dir, "answers.json");
  writeFileSync(file, JSON.stringify(answers));
  return file;
}

// A short tone made by sox: the test fixture for uploads and playback.
export function makeWav(dir, name, seconds = 1, { rate = 44100, channels = 2 } = {}) {
  const path = join(dir, name);
  execFileSync("sox", ["-n", "-r", String(rate), "-c", String(channels), "-b", "16", path, "synth", String(seconds), "sine", "440"]);
  return path;
}

// Starts a scripted stand-in service (a script of tests/fixtures taking --script and --record) on
// an ephemeral port. Resolves to { url, requests(), rescript(script), stop() }; requests() lists
// what it received, in order; rescript replaces the answers for the requests that follow.
export async function startStandin(fixtureName, script) {
  const dir = mkdtempSync(join(tmpdir(), "orvane-standin-"));
  const scriptFile = join(dir, "script.json");
  const record = join(dir, "record.jsonl");
  writeFileSync(scriptFile, JSON.stringify(script));
  writeFileSync(record, "");
  const fixture = new URL(`../../tests/fixtures/${fixtureName}`, import.meta.url).pathname;
  const child = spawn("/usr/bin/python3.11", [fixture, "--script", scriptFile, "--record", record], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const port = await new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      if (out.includes("\n")) resolve(Number(out.trim()));
    });
    child.on("exit", () => reject(new Error(`${fixtureName} ended before it listened`)));
  });
  return {
    url: `http://127.0.0.1:${port}`,
    rescript: (next) => writeFileSync(scriptFile, JSON.stringify(next)),
    requests: () =>
      readFileSync(record, "utf8")
        .split("\n")
        .filter((l) => l)
        .map((l) => JSON.parse(l)),
    stop() {
      child.kill("SIGKILL");
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The stand-in TTS service (tests/fixtures/fake_tts.py).
export const startFakeTTS = (script) => startStandin("fake_tts.py", script);
