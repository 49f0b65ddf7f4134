import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { binary } from "../support/app.mjs";
import { expect, test } from "../support/fixtures.mjs";

const assert = (cond, message) => expect(cond, message).toBe(true);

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

test("the window under Xvfb shows the front-end and closes cleanly", async () => {
  const bin = binary();
  const { xvfb, display } = startXvfb();
  const home = mkdtempSync(join(tmpdir(), "orvane-window-"));
  const snapshot = join(home, "window.png");
  try {
    const { app, exited, logs } = await startWindowApp(bin, await display, home, snapshot);
    app.kill("SIGTERM");
    const status = await exited;
    assert(/window snapshot: .* rendered=true/.test(logs.out), `front-end not rendered in the window:\n${logs.out}\n${logs.err}`);
    assert(existsSync(snapshot) && statSync(snapshot).size > 1000, "no window picture");
    // The picture goes into the report, where a person can look at the dashboard it shows.
    await test.info().attach("window", { path: snapshot, contentType: "image/png" });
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
