import { AlertTriangle, CheckCircle2 } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { DownloadQwenModels, GetSettings, ListPlugins, SetSetting, onEvent, type PluginRow } from "../bridge";
import { ChunkSize } from "../components/ChunkSize";
import { QualitySettings } from "../components/quality/QualitySettings";
import { InstallOverlay } from "../components/InstallOverlay";
import { RemoteEngines } from "../components/RemoteEngines";
import { SpeechAPISettings } from "../components/SpeechAPISettings";
import { Button } from "../components/ui/button";
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from "../components/ui/card";
import { toast } from "../components/ui/toaster";
import { type InstallEvent, type InstallerState, initialInstallerState } from "../lib/installer";
import { applyDownloadEvent, modelChoices, overlayOpen, settingValues } from "../lib/plugins";

const HIDE_AFTER_DONE_MS = 800;

export default function SettingsView() {
  const [plugins, setPlugins] = useState<PluginRow[]>([]);
  const [values, setValues] = useState<Record<string, string>>(settingValues(null));
  const [downloaded, setDownloaded] = useState(false);
  const [downloading, setDownloading] = useState(false);
  const [overlay, setOverlay] = useState<InstallerState>(initialInstallerState);
  const overlayRef = useRef(overlay);
  const downloadingRef = useRef(false);
  const hideTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const show = (next: InstallerState) => {
    overlayRef.current = next;
    setOverlay(next);
  };
  const hideSoon = () => {
    if (hideTimer.current) return;
    hideTimer.current = setTimeout(() => {
      hideTimer.current = null;
      show({ ...overlayRef.current, visible: false });
    }, HIDE_AFTER_DONE_MS);
  };

  const load = useCallback(async () => {
    try {
      setPlugins((await ListPlugins()) ?? []);
      const settings = (await GetSettings()) as unknown as Record<string, unknown>;
      setValues(settingValues(settings));
      setDownloaded(settings?.qwen_models_downloaded === "1");
    } catch (e) {
      console.error("load settings:", e);
    }
  }, []);

  useEffect(() => {
    void load();
    const off = onEvent<InstallEvent>("plugin_install_event", (e) => {
      if (!downloadingRef.current) return;
      const r = applyDownloadEvent(overlayRef.current, e);
      show(r.state);
      if (r.hide) hideSoon();
      // The back-end records the models as downloaded itself, and only when the download worked.
      if (r.outcome === "completed") {
        downloadingRef.current = false;
        setDownloading(false);
        setDownloaded(true);
        hideSoon();
        void load();
      } else if (r.outcome === "failed") {
        downloadingRef.current = false;
        setDownloading(false);
        toast.error("Model download failed");
        hideSoon();
      }
    });
    return () => {
      off();
      if (hideTimer.current) clearTimeout(hideTimer.current);
    };
  }, [load]);

  const download = async () => {
    downloadingRef.current = true;
    setDownloading(true);
    show(overlayOpen("Downloading", "Starting model download..."));
    try {
      await DownloadQwenModels();
    } catch (e) {
      console.error("download models:", e);
      downloadingRef.current = false;
      setDownloading(false);
      show({ ...overlayRef.current, visible: false });
      toast.error("Model download failed");
    }
  };

  const choose = async (key: string, value: string) => {
    const previous = values[key];
    if (previous === value) return;
    setValues((v) => ({ ...v, [key]: value }));
    toast.success("Setting updated");
    try {
      await SetSetting(key, value);
    } catch (e) {
      console.error("set setting:", e);
      setValues((v) => ({ ...v, [key]: previous }));
      toast.error("Failed to update setting");
    }
  };

  const qwenInstalled = plugins.some((p) => p.Name === "qwen" && p.Installed);

  return (
    <div className="flex flex-col gap-6">
      <div>
        <h1 className="text-2xl font-semibold">Settings</h1>
        <p className="text-sm text-slate-400">Configure AI models and behavior.</p>
      </div>

      {qwenInstalled &&
        (downloaded ? (
          <Card data-testid="models-card">
            <CardHeader>
              <CardTitle className="flex items-center gap-2">
                <CheckCircle2 className="h-4 w-4 text-green-400" /> Models Installed
              </CardTitle>
              <CardDescription>Models are installed. You can reinstall if needed.</CardDescription>
            </CardHeader>
            <CardContent>
              <Button variant="outline" disabled={downloading} onClick={() => void download()}>
                Reinstall
              </Button>
            </CardContent>
          </Card>
        ) : (
          <Card data-testid="models-card" className="border-amber-700 bg-amber-950/30">
            <CardHeader>
              <CardTitle className="flex items-center gap-2 text-amber-300">
                <AlertTriangle className="h-4 w-4" /> Model Download Required
              </CardTitle>
              <CardDescription>Qwen models are required for voice synthesis.</CardDescription>
            </CardHeader>
            <CardContent className="flex flex-col items-start gap-3">
              <p className="text-sm text-amber-200/80">This will download several GB of data depending on selected models.</p>
              <Button disabled={downloading} onClick={() => void download()}>
                Download
              </Button>
            </CardContent>
          </Card>
        ))}

      <div className="grid gap-4 lg:grid-cols-2">
        {modelChoices.map((m) => (
          <Card key={m.key} data-testid="model-choice" data-key={m.key}>
            <CardHeader>
              <CardTitle>{m.title}</CardTitle>
              <CardDescription>{m.description}</CardDescription>
            </CardHeader>
            <CardContent>
              <div className="flex flex-wrap gap-2" role="group" aria-label={m.title}>
                {m.options.map((o) => {
                  const current = values[m.key] === o.value;
                  return (
                    <Button key={o.value} variant={current ? "default" : "outline"} aria-pressed={current} title={o.value} onClick={() => void choose(m.key, o.value)}>
                      {o.label}
                    </Button>
                  );
                })}
              </div>
              <p className="mt-2 truncate font-mono text-xs text-slate-500">{values[m.key]}</p>
              <p className="mt-1 text-xs text-slate-400">A change applies after the current job.</p>
            </CardContent>
          </Card>
        ))}
      </div>
      <ChunkSize />
      <QualitySettings />
      <RemoteEngines />
      <SpeechAPISettings />
      <InstallOverlay state={overlay} title="Downloading Qwen Models" />
    </div>
  );
}
