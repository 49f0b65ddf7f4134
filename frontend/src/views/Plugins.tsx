import { Loader2 } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import {
  DisablePlugin,
  EnablePlugin,
  GetRemoteEngineStatus,
  GetServiceHealth,
  GetSettings,
  InstallPlugin,
  ListPlugins,
  onEvent,
  type PluginRow,
  type ServiceHealth,
  SetSetting,
} from "../bridge";
import { InstallOverlay } from "../components/InstallOverlay";
import { Badge } from "../components/ui/badge";
import { Button } from "../components/ui/button";
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from "../components/ui/card";
import { toast } from "../components/ui/toaster";
import { type InstallEvent, type InstallerState, initialInstallerState } from "../lib/installer";
import { CROSS, applyPluginInstallEvent, enabledBadge, healthSummary, overlayOpen, pluginTexts, shownStatus, statusDot } from "../lib/plugins";

const RELOAD_AFTER_INSTALL_MS = 750;
const HEALTH_POLL_MS = 2000;
const HIDE_AFTER_COMPLETE_MS = 1200;

interface Action {
  name: string;
  kind: "install" | "enable" | "disable";
}

const dotClass = { green: "bg-green-500", orange: "bg-orange-400", red: "bg-red-500" } as const;

// The remote engine that can take each plugin's work.
const remoteService: Record<string, string> = { qwen: "tts", whisper: "stt" };

export default function PluginsView() {
  const [rows, setRows] = useState<PluginRow[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [statuses, setStatuses] = useState<Record<string, string>>({});
  const [action, setAction] = useState<Action | null>(null);
  const [overlay, setOverlay] = useState<InstallerState>(initialInstallerState);
  const [overlayTitle, setOverlayTitle] = useState("");
  const [healths, setHealths] = useState<Record<string, ServiceHealth | null>>({});
  const [continueOnCPU, setContinueOnCPU] = useState(false);
  // "remote: reachable" or "remote: unreachable (reason)" for a service whose work goes to servers.
  const [remote, setRemote] = useState<Record<string, string>>({});
  useEffect(() => {
    GetRemoteEngineStatus()
      .then((r) => setRemote(r ?? {}))
      .catch(() => setRemote({}));
  }, []);
  const actionRef = useRef<Action | null>(null);
  const overlayRef = useRef<InstallerState>(initialInstallerState);
  const show = (next: InstallerState) => {
    overlayRef.current = next;
    setOverlay(next);
  };
  const timers = useRef<ReturnType<typeof setTimeout>[]>([]);

  const later = (ms: number, fn: () => void) => timers.current.push(setTimeout(fn, ms));
  const begin = (a: Action | null) => {
    actionRef.current = a;
    setAction(a);
  };

  const load = useCallback(async () => {
    try {
      setRows((await ListPlugins()) ?? []);
    } catch (e) {
      console.error("list plugins:", e);
    }
    setLoaded(true);
  }, []);

  // What each running service holds and how far a load has come, while the view is open.
  const running = rows.filter((r) => r.Installed && r.Enabled).map((r) => r.Name);
  const runningKey = running.join(",");
  useEffect(() => {
    if (!runningKey) return;
    let live = true;
    const poll = () =>
      runningKey.split(",").forEach((name) => {
        GetServiceHealth(name)
          .then((h) => live && setHealths((s) => ({ ...s, [name]: h })))
          .catch(() => live && setHealths((s) => ({ ...s, [name]: null })));
      });
    poll();
    const timer = setInterval(poll, HEALTH_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [runningKey]);

  useEffect(() => {
    GetSettings()
      .then((s) => setContinueOnCPU(s?.continue_on_cpu === "1"))
      .catch((e) => console.error("get settings:", e));
  }, []);

  const chooseContinueOnCPU = async (on: boolean) => {
    setContinueOnCPU(on);
    try {
      await SetSetting("continue_on_cpu", on ? "1" : "0");
    } catch (e) {
      console.error("set continue_on_cpu:", e);
      setContinueOnCPU(!on);
      toast.error("The choice could not be stored", { description: String(e) });
    }
  };

  useEffect(() => {
    void load();
    const offStatus = onEvent<Record<string, string>>("ai_service_status", (map) => {
      if (!map || typeof map !== "object") return;
      setStatuses((s) => ({ ...s, ...map }));
      const a = actionRef.current;
      if (a?.kind === "enable" && map[a.name] === "running") begin(null);
    });
    const offInstall = onEvent<InstallEvent>("plugin_install_event", (e) => {
      if (actionRef.current?.kind !== "install") return;
      const r = applyPluginInstallEvent(overlayRef.current, e);
      show(r.state);
      if (r.outcome === "completed") {
        void load();
        later(HIDE_AFTER_COMPLETE_MS, () => show({ ...overlayRef.current, visible: false }));
      } else if (r.outcome === "failed") {
        show({ ...r.state, visible: false });
        begin(null);
      }
    });
    return () => {
      offStatus();
      offInstall();
      timers.current.forEach(clearTimeout);
    };
  }, [load]);

  const install = async (row: PluginRow) => {
    begin({ name: row.Name, kind: "install" });
    setOverlayTitle(`Installing ${row.DisplayName}`);
    show(overlayOpen("Initializing", `Starting installation of ${row.DisplayName}...`));
    try {
      await InstallPlugin(row.Name);
      later(RELOAD_AFTER_INSTALL_MS, () => {
        void load();
        if (actionRef.current?.name === row.Name) begin(null);
      });
    } catch (e) {
      console.error("install plugin:", e);
      show({ ...overlayRef.current, visible: false, log: [...overlayRef.current.log, `${CROSS} Installation failed`] });
      // The overlay that held the failure line is gone; the toast keeps the reason in view.
      toast.error(`Installation of ${row.DisplayName} failed`, { description: String(e) });
      begin(null);
      void load();
    }
  };

  const enable = async (row: PluginRow) => {
    begin({ name: row.Name, kind: "enable" });
    setRows((rs) => rs.map((r) => (r.Name === row.Name ? { ...r, Enabled: true } : r)));
    setStatuses((s) => ({ ...s, [row.Name]: "loading" }));
    try {
      await EnablePlugin(row.Name);
      // a service that was already up may have reported "running" before the call returned
    } catch (e) {
      console.error("enable plugin:", e);
      toast.error(`Failed to enable ${row.DisplayName}`);
      setStatuses((s) => {
        const { [row.Name]: _, ...rest } = s;
        return rest;
      });
      begin(null);
    }
    await load();
  };

  const disable = async (row: PluginRow) => {
    begin({ name: row.Name, kind: "disable" });
    try {
      await DisablePlugin(row.Name);
    } catch (e) {
      // A service that was not running is disabled all the same; the reloaded row tells.
      console.error("disable plugin:", e);
    }
    await load();
    begin(null);
  };

  return (
    <div className="flex flex-col gap-6">
      <div>
        <h1 className="text-2xl font-semibold">Plugins</h1>
        <p className="text-sm text-slate-400">Manage AI plugins, installation and runtime.</p>
        <label className="mt-2 flex items-center gap-2 text-sm text-slate-300">
          <input type="checkbox" checked={continueOnCPU} onChange={(e) => void chooseContinueOnCPU(e.target.checked)} />
          Continue on the CPU when an install finds the GPU unusable
        </label>
      </div>
      {loaded && rows.length === 0 && <p className="text-sm text-slate-400">No plugins found</p>}
      <div className="grid gap-4 lg:grid-cols-2">
        {rows.map((row) => {
          const status = shownStatus(row, statuses);
          const text = pluginTexts[row.Name];
          const mine = action?.name === row.Name;
          const otherBusy = action !== null && !mine;
          const health = row.Installed && row.Enabled ? healthSummary(healths[row.Name]) : null;
          return (
            <Card key={row.Name} data-testid="plugin-card" data-plugin={row.Name} data-status={status}>
              <CardHeader>
                <div className="flex items-center gap-2">
                  <span className={`h-2.5 w-2.5 rounded-full ${dotClass[statusDot(status)]}`} role="img" aria-label={`Status ${status}`} />
                  <CardTitle>{row.DisplayName}</CardTitle>
                </div>
                <div className="flex flex-wrap gap-2">
                  <Badge tone={row.Installed ? "success" : "muted"}>{row.Installed ? "Installed" : "Not installed"}</Badge>
                  {row.Installed && (
                    <Badge tone={enabledBadge(row, status) === "Disabled" ? "muted" : enabledBadge(row, status) === "Starting" ? "warning" : "info"}>{enabledBadge(row, status)}</Badge>
                  )}
                </div>
                {text && <CardDescription>{text.description}</CardDescription>}
                {row.InstallStatus === "failed" && row.LastError?.String && (
                  <p className="break-words text-xs text-red-400" data-testid="install-error">
                    Last installation failed: {row.LastError.String}
                  </p>
                )}
              </CardHeader>
              <CardContent className="flex flex-col gap-4">
                {remote[remoteService[row.Name] ?? ""] && (
                  <p className="text-xs text-slate-300" data-testid="remote-status">
                    {remote[remoteService[row.Name] ?? ""]}
                  </p>
                )}
                {health && (
                  <div className="flex flex-col gap-1 text-xs text-slate-400" data-testid="service-health">
                    <p>Runs on {health.device}</p>
                    <p>{health.models.length ? `Loaded: ${health.models.join(", ")}` : "No model loaded"}</p>
                    {health.loading && (
                      <div>
                        <p>
                          {health.loading.text} ({health.loading.progress}%)
                        </p>
                        <div
                          className="h-1.5 w-full rounded bg-slate-700"
                          role="progressbar"
                          aria-label={`${row.DisplayName} loading`}
                          aria-valuenow={health.loading.progress}
                          aria-valuemin={0}
                          aria-valuemax={100}
                        >
                          <div className="h-1.5 rounded bg-orange-400" style={{ width: `${health.loading.progress}%` }} />
                        </div>
                      </div>
                    )}
                    {health.note && <p className="text-amber-400">{health.note}</p>}
                  </div>
                )}
                {text && (
                  <ul className="flex flex-wrap gap-1.5" aria-label="Tags">
                    {text.tags.map((t) => (
                      <li key={t}>
                        <Badge>{t}</Badge>
                      </li>
                    ))}
                  </ul>
                )}
                <div>
                  {!row.Installed ? (
                    <Button disabled={action !== null} onClick={() => void install(row)}>
                      {mine && action?.kind === "install" ? "Installing..." : "Install"}
                    </Button>
                  ) : mine && action?.kind === "enable" ? (
                    <Button disabled>
                      <Loader2 className="h-4 w-4 animate-spin" /> Starting service
                    </Button>
                  ) : row.Enabled ? (
                    <Button variant="outline" disabled={otherBusy || mine} onClick={() => void disable(row)}>
                      Disable
                    </Button>
                  ) : (
                    <Button disabled={otherBusy || mine} onClick={() => void enable(row)}>
                      Enable
                    </Button>
                  )}
                </div>
              </CardContent>
            </Card>
          );
        })}
      </div>
      <InstallOverlay state={overlay} title={overlayTitle} />
    </div>
  );
}
