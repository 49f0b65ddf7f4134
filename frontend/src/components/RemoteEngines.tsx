import { AlertTriangle, CheckCircle2, XCircle } from "lucide-react";
import { useCallback, useEffect, useState } from "react";
import { GetSettings, SetRemoteAPIKey, SetSetting, TestRemoteEngine, type RemoteTestRow } from "../bridge";
import { Button } from "./ui/button";
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from "./ui/card";
import { Input } from "./ui/input";
import { toast } from "./ui/toaster";

type Service = "tts" | "stt";

interface Field {
  key: string;
  label: string;
  placeholder: string;
}

const engines: Array<{ service: Service; title: string; description: string; fields: Field[] }> = [
  {
    service: "tts",
    title: "Speech generation engine",
    description: "Generate on this machine, or on GPU servers that run vLLM-Omni with the Qwen3-TTS models.",
    fields: [
      { key: "tts_remote_custom_url", label: "Preset voices (CustomVoice model) servers", placeholder: "https://gpu1:8091" },
      { key: "tts_remote_design_url", label: "Voice design (VoiceDesign model) servers", placeholder: "https://gpu1:8092" },
      { key: "tts_remote_clone_url", label: "Voice cloning (Base model) servers", placeholder: "https://gpu1:8093" },
    ],
  },
  {
    service: "stt",
    title: "Transcription engine",
    description: "Transcribe on this machine, or on a server with the OpenAI transcription API.",
    fields: [
      { key: "stt_remote_url", label: "Transcription servers", placeholder: "https://gpu1:8000" },
      { key: "stt_remote_model", label: "Model", placeholder: "Systran/faster-whisper-large-v3" },
    ],
  },
];

const shared: Field[] = [
  { key: "remote_slots_per_server", label: "Jobs per server at once (1 to 16)", placeholder: "2" },
  { key: "remote_ca_file", label: "Certificate authorities (PEM file, optional)", placeholder: "/etc/ssl/our-ca.pem" },
];

function message(e: unknown) {
  return e instanceof Error ? e.message : String(e);
}

// The remote engines: where speech is generated and recordings transcribed, the servers, their
// API keys and a connection test.
export function RemoteEngines() {
  const [values, setValues] = useState<Record<string, string>>({});
  const [saved, setSaved] = useState<Record<string, string>>({});
  const [keys, setKeys] = useState<Record<Service, string>>({ tts: "", stt: "" });
  const [tests, setTests] = useState<Partial<Record<Service, RemoteTestRow[] | "testing">>>({});

  const load = useCallback(async () => {
    try {
      const s = (await GetSettings()) as unknown as Record<string, string>;
      setValues(s ?? {});
      setSaved(s ?? {});
    } catch (e) {
      console.error("load remote settings:", e);
    }
  }, []);
  useEffect(() => void load(), [load]);

  const save = async (key: string, value: string) => {
    if (saved[key] === value) return;
    try {
      await SetSetting(key, value);
      setSaved((v) => ({ ...v, [key]: value }));
      toast.success("Setting updated");
    } catch (e) {
      toast.error(message(e));
    }
  };

  const chooseEngine = async (service: Service, engine: string) => {
    const key = `${service}_engine`;
    setValues((v) => ({ ...v, [key]: engine }));
    await save(key, engine);
    void load();
  };

  const storeKey = async (service: Service, key: string) => {
    try {
      await SetRemoteAPIKey(service, key);
      setKeys((k) => ({ ...k, [service]: "" }));
      toast.success(key ? "API key stored" : "API key removed");
      void load();
    } catch (e) {
      toast.error(message(e));
    }
  };

  const test = async (service: Service) => {
    setTests((t) => ({ ...t, [service]: "testing" }));
    try {
      const rows = await TestRemoteEngine(service);
      setTests((t) => ({ ...t, [service]: rows ?? [] }));
    } catch (e) {
      setTests((t) => ({ ...t, [service]: undefined }));
      toast.error(message(e));
    }
  };

  const input = (f: Field) => {
    const value = values[f.key] ?? "";
    return (
      <label key={f.key} className="flex flex-col gap-1 text-xs text-slate-400">
        {f.label}
        <Input
          aria-label={f.label}
          data-key={f.key}
          value={value}
          placeholder={f.placeholder}
          onChange={(e) => setValues((v) => ({ ...v, [f.key]: e.target.value }))}
          onBlur={() => void save(f.key, value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") void save(f.key, value);
          }}
        />
        {value.toLowerCase().includes("insecure:") && (
          <span className="flex items-center gap-1 text-amber-300" data-testid="insecure-warning">
            <AlertTriangle className="h-3 w-3" /> Plain http: text, recordings and the API key travel unencrypted.
          </span>
        )}
      </label>
    );
  };

  return (
    <div className="grid gap-4 lg:grid-cols-2">
      {engines.map((e) => {
        const remote = (values[`${e.service}_engine`] ?? "local") === "remote";
        const keySet = values[`remote_${e.service}_key_set`] === "true";
        const result = tests[e.service];
        return (
          <Card key={e.service} data-testid="remote-engine" data-service={e.service}>
            <CardHeader>
              <CardTitle>{e.title}</CardTitle>
              <CardDescription>{e.description}</CardDescription>
            </CardHeader>
            <CardContent className="flex flex-col gap-3">
              <div className="flex gap-2" role="group" aria-label={e.title}>
                {(["local", "remote"] as const).map((engine) => (
                  <Button
                    key={engine}
                    variant={(remote ? "remote" : "local") === engine ? "default" : "outline"}
                    aria-pressed={(remote ? "remote" : "local") === engine}
                    onClick={() => void chooseEngine(e.service, engine)}
                  >
                    {engine === "local" ? "This computer" : "Remote servers"}
                  </Button>
                ))}
              </div>
              {e.fields.map(input)}
              <label className="flex flex-col gap-1 text-xs text-slate-400">
                API key {keySet ? "(a key is stored)" : "(none stored)"}
                <div className="flex gap-2">
                  <Input
                    type="password"
                    aria-label={`${e.title} API key`}
                    autoComplete="off"
                    value={keys[e.service]}
                    onChange={(ev) => setKeys((k) => ({ ...k, [e.service]: ev.target.value }))}
                  />
                  <Button variant="outline" disabled={!keys[e.service]} onClick={() => void storeKey(e.service, keys[e.service])}>
                    Save key
                  </Button>
                  {keySet && (
                    <Button variant="outline" onClick={() => void storeKey(e.service, "")}>
                      Remove key
                    </Button>
                  )}
                </div>
              </label>
              <div>
                <Button variant="outline" disabled={result === "testing"} onClick={() => void test(e.service)}>
                  Test connection
                </Button>
              </div>
              {Array.isArray(result) && (
                <ul className="flex flex-col gap-1 text-xs" data-testid="remote-test-results">
                  {result.length === 0 && <li className="text-slate-400">No server entered.</li>}
                  {result.map((r) => (
                    <li key={r.url} className="flex items-start gap-2" data-ok={r.ok}>
                      {r.ok ? <CheckCircle2 className="h-4 w-4 text-green-400" /> : <XCircle className="h-4 w-4 text-red-400" />}
                      <span className="font-mono">{r.url}</span>
                      <span className="text-slate-400">
                        {r.ok ? `reachable in ${r.millis} ms${r.models.length ? `: ${r.models.join(", ")}` : ""}` : r.error}
                      </span>
                    </li>
                  ))}
                </ul>
              )}
            </CardContent>
          </Card>
        );
      })}
      <Card data-testid="remote-shared">
        <CardHeader>
          <CardTitle>Remote servers</CardTitle>
          <CardDescription>Shared by both engines.</CardDescription>
        </CardHeader>
        <CardContent className="flex flex-col gap-3">{shared.map(input)}</CardContent>
      </Card>
    </div>
  );
}
