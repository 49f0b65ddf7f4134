import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { inflateSync } from "node:zlib";
import { binary } from "../support/app.mjs";
import { expect, test } from "../support/fixtures.mjs";

const assert = (cond, message) => expect(cond, message).toBe(true);

// Reads an 8-bit, non-interlaced RGB or RGBA PNG (what cairo writes) into { width, height, at(x, y) }.
function readPNG(file) {
  const buf = readFileSync(file);
  let pos = 8;
  let width = 0;
  let height = 0;
  let channels = 0;
  const data = [];
  while (pos < buf.length) {
    const length = buf.readUInt32BE(pos);
    const type = buf.toString("latin1", pos + 4, pos + 8);
    const body = buf.subarray(pos + 8, pos + 8 + length);
    if (type === "IHDR") {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      if (body[8] !== 8 || body[12] !== 0) throw new Error("unexpected PNG depth or interlace");
      channels = { 2: 3, 6: 4 }[body[9]];
      if (!channels) throw new Error(`unexpected PNG colour type ${body[9]}`);
    } else if (type === "IDAT") {
      data.push(body);
    }
    pos += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const px = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const src = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    const row = px.subarray(y * stride, (y + 1) * stride);
    const prev = y > 0 ? px.subarray((y - 1) * stride, y * stride) : Buffer.alloc(stride);
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? row[i - channels] : 0;
      const b = prev[i];
      const c = i >= channels ? prev[i - channels] : 0;
      const p = a + b - c;
      const paeth = Math.abs(p - a) <= Math.abs(p - b) && Math.abs(p - a) <= Math.abs(p - c) ? a : Math.abs(p - b) <= Math.abs(p - c) ? b : c;
      row[i] = (src[i] + [0, a, b, (a + b) >> 1, paeth][filter]) & 0xff;
    }
  }
  return { width, height, at: (x, y) => [...px.subarray(y * stride + x * channels, y * stride + x * channels + 3)] };
}

const hex = ([r, g, b]) => `#${[r, g, b].map((v) => v.toString(16).padStart(2, "0")).join("")}`;

// Starts Xvfb on a free display and resolves with its number.
function startXvfb() {
  const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "ignore", "pipe"],
  });
  const display = new Promise((resolve, reject) => {
    let text = "";
    const timer = setTimeout(() => reject(new Error("Xvfb did not start")), 30000);
    xvfb.stdio[3].on("data", (d) => {
      text += d;
      if (text.includes("\n")) {
        clearTimeout(timer);
        resolve(`:${text.trim()}`);
      }
    });
    xvfb.on("exit", () => reject(new Error("Xvfb ended")));
  });
  return { xvfb, display };
}

// Starts the application in window mode on the display; it writes a picture of the window to
// snapshot and says so on standard output. Resolves once that line appears or it gives up.
async function startWindowApp(bin, display, home, snapshot) {
  const env = {
    ...process.env,
    DISPLAY: display,
    XDG_CONFIG_HOME: home,
    VS_DEV: "",
    ORVANE_WINDOW_SNAPSHOT: snapshot,
    GSETTINGS_BACKEND: "memory",
    NO_AT_BRIDGE: "1",
    // GTK and fontconfig keep process-lifetime caches that a sanitizer build reports as leaks
    // at exit; the back-end's own leak checks run in the browser-mode tests.
    ASAN_OPTIONS: `${process.env.ASAN_OPTIONS ?? ""}:detect_leaks=0`,
  };
  delete env.WAYLAND_DISPLAY;
  const app = spawn(bin, [], { env, stdio: ["ignore", "pipe", "pipe"] });
  const logs = { out: "", err: "" };
  app.stdout.on("data", (d) => (logs.out += d));
  app.stderr.on("data", (d) => (logs.err += d));
  const exited = new Promise((resolve) => app.on("exit", (code, signal) => resolve({ code, signal })));
  const deadline = Date.now() + 90000;
  while (!/window snapshot: .* rendered=(true|false)/.test(logs.out) && Date.now() < deadline && app.exitCode === null) {
    await new Promise((r) => setTimeout(r, 200));
  }
  return { app, exited, logs };
}

test("the window under Xvfb shows the dashboard and closes cleanly", async () => {
  const bin = binary();
  const { xvfb, display } = startXvfb();
  const home = mkdtempSync(join(tmpdir(), "orvane-window-"));
  const snapshot = join(home, "window.png");
  try {
    const { app, exited, logs } = await startWindowApp(bin, await display, home, snapshot);
    app.kill("SIGTERM");
    const status = await exited;
    assert(/window snapshot: .* rendered=true/.test(logs.out), `front-end not rendered in the window:\n${logs.out}\n${logs.err}`);
    // The page's own report: the dashboard is the view drawn.
    expect(logs.out.match(/window snapshot: .* heading="(.*)"/)?.[1]).toBe("Dashboard");
    assert(existsSync(snapshot) && statSync(snapshot).size > 1000, "no window picture");
    // The picture goes into the report, where a person can look at the dashboard it shows.
    await test.info().attach("window", { path: snapshot, contentType: "image/png" });
    // And the picture itself: the sidebar's panel colour on the left, the page background on the
    // right, and light text where the heading stands (not the splash's one grey line).
    const png = readPNG(snapshot);
    expect(png.width).toBeGreaterThan(600);
    expect(hex(png.at(120, png.height - 120))).toBe("#1b2636");
    expect(hex(png.at(png.width - 40, png.height - 40))).toBe("#0f182b");
    let light = 0;
    for (let y = 24; y < 80; y++) for (let x = 280; x < 420; x++) if (Math.min(...png.at(x, y)) > 180) light++;
    expect(light, "light heading pixels").toBeGreaterThan(100);
    assert(status.code === 0, `window exit ${JSON.stringify(status)}:\n${logs.err}`);
    assert(logs.err.includes("AI services stopped"), `shutdown hook did not run:\n${logs.err}`);
  } finally {
    xvfb.kill("SIGTERM");
    if (process.env.ORVANE_KEEP_SNAPSHOT) {
      console.log(`     window picture kept in ${snapshot}`);
    } else {
      rmSync(home, { recursive: true, force: true });
    }
  }
});

test("losing the X server runs the shutdown hook and exits 0", async () => {
  const bin = binary();
  const { xvfb, display } = startXvfb();
  const home = mkdtempSync(join(tmpdir(), "orvane-window-"));
  try {
    const { app, exited, logs } = await startWindowApp(bin, await display, home, join(home, "window.png"));
    // The session ends: the display goes away under the running window.
    xvfb.kill("SIGKILL");
    const timeout = new Promise((resolve) => setTimeout(() => resolve("still running"), 60000));
    const status = await Promise.race([exited, timeout]);
    if (status === "still running") app.kill("SIGKILL");
    assert(status !== "still running", "orvane kept running without its display");
    assert(status.code === 0, `exit ${JSON.stringify(status)}:\n${logs.err}`);
    assert(logs.err.includes("AI services stopped"), `shutdown hook did not run:\n${logs.err}`);
  } finally {
    xvfb.kill("SIGKILL");
    rmSync(home, { recursive: true, force: true });
  }
});
