import { Copy, RefreshCw } from "lucide-react";
import { useEffect, useState } from "react";
import { GetAPIKey, GetAPISettings, RenewAPIKey, SetSetting, type APISettings } from "../bridge";
import { ConfirmDialog, type ConfirmRequest } from "./ConfirmDialog";
import { Button } from "./ui/button";
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from "./ui/card";
import { Input } from "./ui/input";
import { Switch } from "./ui/switch";
import { toast } from "./ui/toaster";

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

// The speech API other programs call (OpenAI's speech routes and MCP). Off until turned on; it
// listens on this machine alone unless the user confirms that other machines may connect.
export function SpeechAPISettings() {
  const [s, setS] = useState<APISettings | null>(null);
  const [draft, setDraft] = useState<Record<string, string>>({});
  const [key, setKey] = useState("");
  const [shown, setShown] = useState(false);
  const [confirm, setConfirm] = useState<ConfirmRequest | null>(null);

  const load = () =>
    GetAPISettings()
      .then((v) => {
        setS(v);
        setDraft({ api_port: v.api_port, api_allowed_origins: v.api_allowed_origins, api_allowed_hosts: v.api_allowed_hosts, api_project: v.api_project });
      })
      .catch((e) => console.error("load API settings:", e));
  useEffect(() => void load(), []);

  const set = async (k: string, v: string) => {
    try {
      await SetSetting(k, v);
      await load();
      toast.success("Setting updated");
    } catch (e) {
      toast.error(errorText(e));
      await load();
    }
  };
  const saveDraft = (k: string) => {
    if (s && draft[k] !== (s as unknown as Record<string, string>)[k]) void set(k, draft[k].trim());
  };
  const reveal = async () => {
    try {
      setKey(await GetAPIKey());
      setShown(true);
    } catch (e) {
      toast.error(errorText(e));
    }
  };
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(key || (await GetAPIKey()));
      toast.success("API key copied");
    } catch (e) {
      toast.error(errorText(e));
    }
  };
  const renew = () =>
    setConfirm({
      title: "Renew the API key?",
      description: "Programs that use the current key stop working until they get the new one.",
      action: async () => {
        try {
          setKey(await RenewAPIKey());
          setShown(true);
          toast.success("A new API key is in use");
        } catch (e) {
          toast.error(errorText(e));
        }
      },
    });
  const chooseBind = (bind: string) => {
    if (bind === "127.0.0.1") return void set("api_bind", bind);
    setConfirm({
      title: "Let other machines connect?",
      description:
        "The API will listen on every network this computer is on. Anyone on them who has the key can generate speech with your voices. Add the names they use to reach this computer under Allowed hosts.",
      action: () => set("api_bind", bind),
    });
  };

  if (!s) return null;
  const on = s.api_enabled === "1";
  const field = (k: string, label: string, hint: string) => (
    <label className="flex flex-col gap-1 text-sm">
      {label}
      <Input value={draft[k] ?? ""} aria-label={label} onChange={(e) => setDraft((d) => ({ ...d, [k]: e.target.value }))} onBlur={() => saveDraft(k)} onKeyDown={(e) => e.key === "Enter" && saveDraft(k)} />
      <span className="text-xs text-slate-400">{hint}</span>
    </label>
  );

  return (
    <Card data-testid="speech-api">
      <CardHeader>
        <CardTitle>Speech API for other programs</CardTitle>
        <CardDescription>
          OpenAI-compatible speech (POST /v1/audio/speech, GET /v1/audio/voices, POST /v1/audio/transcriptions) and MCP at
          /mcp. Every request is a job in the queue and needs the key below as "Authorization: Bearer".
        </CardDescription>
      </CardHeader>
      <CardContent className="flex flex-col gap-4">
        <div className="flex items-center gap-2">
          <Switch id="api-enabled" checked={on} onCheckedChange={(v) => void set("api_enabled", v ? "1" : "0")} label="Serve the speech API" />
          <label htmlFor="api-enabled" className="text-sm">
            Serve the speech API
          </label>
        </div>
        <p className="text-xs text-slate-400" data-testid="api-address">
          {s.listening_port ? `Listening on http://${s.api_bind === "0.0.0.0" ? "this computer's addresses" : "127.0.0.1"}:${s.listening_port}/v1` : "Not listening."}
        </p>
        <div className="grid gap-3 md:grid-cols-2">
          {field("api_port", "Port", "1 to 65535; 12806 unless you change it.")}
          {field("api_project", "Project for outputs", "Made on first use.")}
        </div>
        <div className="flex flex-wrap items-center gap-2" role="group" aria-label="Who may connect">
          <Button variant={s.api_bind === "127.0.0.1" ? "default" : "outline"} aria-pressed={s.api_bind === "127.0.0.1"} onClick={() => chooseBind("127.0.0.1")}>
            This computer only
          </Button>
          <Button variant={s.api_bind === "0.0.0.0" ? "default" : "outline"} aria-pressed={s.api_bind === "0.0.0.0"} onClick={() => chooseBind("0.0.0.0")}>
            Other machines too
          </Button>
        </div>
        <div className="flex items-center gap-2">
          <Switch id="api-keep" checked={s.api_keep_outputs === "1"} onCheckedChange={(v) => void set("api_keep_outputs", v ? "1" : "0")} label="Keep the audio in the project" />
          <label htmlFor="api-keep" className="text-sm">
            Keep the audio in the project
          </label>
        </div>
        <div className="flex flex-col gap-1 text-sm">
          API key
          <div className="flex flex-wrap items-center gap-2">
            <code className="rounded bg-slate-900 px-2 py-1 font-mono text-xs" data-testid="api-key">
              {shown ? key : "•••••••••••••••••••••"}
            </code>
            <Button variant="outline" size="sm" onClick={() => void (shown ? setShown(false) : reveal())}>
              {shown ? "Hide" : "Show"}
            </Button>
            <Button variant="outline" size="sm" onClick={() => void copy()} aria-label="Copy the API key">
              <Copy className="h-4 w-4" /> Copy
            </Button>
            <Button variant="outline" size="sm" onClick={renew}>
              <RefreshCw className="h-4 w-4" /> Renew
            </Button>
          </div>
        </div>
        {field("api_allowed_origins", "Allowed web pages (origins)", "Pages that may call from a browser, e.g. https://chat.example:3000; others are refused.")}
        {field("api_allowed_hosts", "Allowed hosts", "Names besides localhost and 127.0.0.1 that clients use to reach this computer, e.g. studio.lan.")}
      </CardContent>
      <ConfirmDialog request={confirm} onClose={() => setConfirm(null)} />
    </Card>
  );
}
