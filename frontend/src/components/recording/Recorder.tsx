import { Check, Circle, Square, Trash2, X } from "lucide-react";
import { useEffect, useReducer, useRef } from "react";
import { uploadDroppedFile } from "../../bridge";
import { AudioPlayer } from "../AudioPlayer";
import { Button } from "../ui/button";
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from "../ui/card";
import { IconButton } from "../ui/icon-button";
import { toast } from "../ui/toaster";
import { cn } from "../../lib/utils";
import { takeAsWav } from "./wav";
import { MAX_RECORDING_SECONDS, formatTimer, initialRecorder, meterLevel, recorderReducer, recordingName } from "./recorderReducer";

// Containers in the order they are tried; Chromium records WebM, WebKit builds may offer others.
const containers = ["audio/webm;codecs=opus", "audio/ogg;codecs=opus", "audio/webm", "audio/mp4"];

function chooseMimeType(): string {
  if (typeof MediaRecorder === "undefined" || typeof MediaRecorder.isTypeSupported !== "function") return "";
  return containers.find((t) => MediaRecorder.isTypeSupported(t)) ?? "";
}

function microphoneError(e: unknown): string {
  const name = e instanceof DOMException ? e.name : "";
  if (name === "NotAllowedError" || name === "SecurityError") return "The microphone was not allowed for this page";
  if (name === "NotFoundError" || name === "OverconstrainedError") return "No microphone was found";
  if (name === "NotReadableError") return "The microphone is in use by another program";
  if (!navigator.mediaDevices?.getUserMedia) return "This window cannot record";
  return `The microphone could not be opened: ${e instanceof Error ? e.message : String(e)}`;
}

// Everything one take holds on to while it is being recorded.
interface Session {
  stream: MediaStream;
  recorder: MediaRecorder;
  context: AudioContext | null;
  timer: ReturnType<typeof setInterval> | null;
  chunks: Blob[];
  startedAt: number;
  startedDate: Date;
}

function release(s: Session | null) {
  if (!s) return;
  if (s.timer !== null) clearInterval(s.timer);
  s.timer = null;
  for (const t of s.stream.getTracks()) t.stop();
  void s.context?.close().catch(() => undefined);
  s.context = null;
}

// Records a reference with the microphone in the page: a level meter and a timer while it
// records, then the take to listen to, keep (uploaded like a dropped file, so it lands in the
// library as any upload does) or throw away.
export function Recorder({ projectId, onKept, onClose }: { projectId: string; onKept: (name: string) => void; onClose: () => void }) {
  const [state, dispatch] = useReducer(recorderReducer, initialRecorder);
  const session = useRef<Session | null>(null);
  const take = useRef<{ blob: Blob; url: string; name: string } | null>(null);
  const mounted = useRef(true);

  const dropTake = () => {
    if (take.current) URL.revokeObjectURL(take.current.url);
    take.current = null;
  };

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      const s = session.current;
      session.current = null;
      if (s && s.recorder.state !== "inactive") {
        s.recorder.onstop = null;
        s.recorder.stop();
      }
      release(s);
      dropTake();
    };
  }, []);

  // The reducer decides when a take stops (the button, or the time limit); the recorder follows.
  useEffect(() => {
    const s = session.current;
    if (state.phase === "stopping" && s && s.recorder.state === "recording") s.recorder.stop();
  }, [state.phase]);

  const start = async () => {
    dropTake();
    dispatch({ type: "start" });
    let stream: MediaStream;
    try {
      // Raw input: the browser's voice processing would colour the reference the model copies.
      stream = await navigator.mediaDevices.getUserMedia({ audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false } });
    } catch (e) {
      dispatch({ type: "denied", error: microphoneError(e) });
      return;
    }
    if (!mounted.current) {
      for (const t of stream.getTracks()) t.stop();
      return;
    }
    const mimeType = chooseMimeType();
    let recorder: MediaRecorder;
    try {
      recorder = mimeType ? new MediaRecorder(stream, { mimeType }) : new MediaRecorder(stream);
    } catch (e) {
      for (const t of stream.getTracks()) t.stop();
      dispatch({ type: "denied", error: `This window cannot record: ${e instanceof Error ? e.message : String(e)}` });
      return;
    }
    let context: AudioContext | null = null;
    let analyser: AnalyserNode | null = null;
    try {
      context = new AudioContext();
      analyser = context.createAnalyser();
      analyser.fftSize = 2048;
      context.createMediaStreamSource(stream).connect(analyser);
    } catch (e) {
      // The take is still recorded; only the meter stays dark.
      console.error("level meter:", e);
    }
    const s: Session = { stream, recorder, context, timer: null, chunks: [], startedAt: performance.now(), startedDate: new Date() };
    session.current = s;
    recorder.ondataavailable = (e) => {
      if (e.data.size > 0) s.chunks.push(e.data);
    };
    recorder.onstop = () => {
      const seconds = (performance.now() - s.startedAt) / 1000;
      release(s);
      if (session.current === s) session.current = null;
      if (!mounted.current) return;
      const type = recorder.mimeType || mimeType || "audio/webm";
      const blob = new Blob(s.chunks, { type });
      if (blob.size === 0) {
        dispatch({ type: "stopped", take: null });
        return;
      }
      const url = URL.createObjectURL(blob);
      take.current = { blob, url, name: recordingName(s.startedDate, type) };
      dispatch({ type: "stopped", take: { url, mimeType: type, bytes: blob.size, seconds } });
    };
    const samples = new Float32Array(analyser?.fftSize ?? 0);
    s.timer = setInterval(() => {
      if (analyser) analyser.getFloatTimeDomainData(samples);
      dispatch({ type: "tick", elapsed: (performance.now() - s.startedAt) / 1000, level: analyser ? meterLevel(samples) : 0 });
    }, 50);
    // Chunks every second, so a take cut short by a closed window still holds what was said.
    recorder.start(1000);
    dispatch({ type: "granted" });
  };

  const keep = async () => {
    const t = take.current;
    if (!t) return;
    dispatch({ type: "keep" });
    // Sent as WAV when the page can decode its own take, so the stored length is exact; else as
    // recorded, for the back-end to probe.
    let file = new File([t.blob], t.name, { type: t.blob.type });
    try {
      file = new File([await takeAsWav(t.blob)], t.name.replace(/\.\w+$/, ".wav"), { type: "audio/wav" });
    } catch (e) {
      console.error("decode recording:", e);
    }
    try {
      const stored = await uploadDroppedFile(projectId, file);
      if (!mounted.current) return;
      dropTake();
      const name = stored?.filename ?? t.name;
      dispatch({ type: "kept", name });
      toast.success(`Recording kept as "${name}"`);
      onKept(name);
    } catch (e) {
      console.error("keep recording:", e);
      const error = typeof e === "string" ? e.replace(/^upload: /, "") : "The recording could not be stored";
      dispatch({ type: "keepFailed", error });
      toast.error(error);
    }
  };

  const discard = () => {
    dropTake();
    dispatch({ type: "discard" });
  };

  const { phase } = state;
  const live = phase === "recording" || phase === "stopping";
  const level = Math.round(state.level * 100);

  return (
    <Card role="region" aria-label="Recorder" data-phase={phase}>
      <CardHeader className="flex flex-row items-start justify-between gap-2 space-y-0">
        <div className="space-y-1.5">
          <CardTitle>Record a reference</CardTitle>
          <CardDescription>Read a few sentences in a quiet room, close to the microphone. 5 to 20 seconds make a good reference.</CardDescription>
        </div>
        <IconButton label="Close recorder" disabled={live || phase === "uploading"} onClick={onClose}>
          <X className="h-4 w-4" />
        </IconButton>
      </CardHeader>
      <CardContent className="space-y-4">
        <div className="flex flex-wrap items-center gap-4">
          {live ? (
            <Button variant="destructive" onClick={() => dispatch({ type: "stop" })} disabled={phase === "stopping"}>
              <Square className="h-4 w-4 fill-current" aria-hidden />
              Stop
            </Button>
          ) : (
            <Button onClick={() => void start()} disabled={phase === "requesting" || phase === "uploading"}>
              <Circle className="h-4 w-4 fill-red-500 text-red-500" aria-hidden />
              {phase === "recorded" ? "Record again" : "Start recording"}
            </Button>
          )}
          <span
            role="timer"
            aria-label="Recording time"
            className={cn("font-mono text-2xl tabular-nums", live ? "text-slate-100" : "text-slate-500")}
          >
            {formatTimer(state.elapsed)}
          </span>
          {live && (
            <span className="flex items-center gap-2 text-xs text-red-400">
              <span className="h-2 w-2 animate-pulse rounded-full bg-red-500" aria-hidden />
              Recording (stops by itself at {formatTimer(MAX_RECORDING_SECONDS)})
            </span>
          )}
          {phase === "requesting" && <span className="text-sm text-slate-400">Waiting for the microphone…</span>}
        </div>
        <div
          role="meter"
          aria-label="Input level"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={level}
          className="h-2 overflow-hidden rounded-full bg-slate-800"
        >
          <div
            className={cn("h-full rounded-full transition-[width] duration-75", state.level > 0.92 ? "bg-red-500" : state.level > 0.75 ? "bg-amber-400" : "bg-green-500")}
            style={{ width: `${live ? level : 0}%` }}
          />
        </div>
        {state.error && (
          <p role="alert" className="text-sm text-red-400">
            {state.error}
          </p>
        )}
        {state.take && (phase === "recorded" || phase === "uploading") && (
          <div className="space-y-3 rounded-lg border border-slate-800 bg-surface p-3" data-testid="recorded-take">
            <AudioPlayer url={state.take.url} label="the recording" />
            <div className="flex justify-end gap-2">
              <Button variant="outline" onClick={discard} disabled={phase === "uploading"}>
                <Trash2 className="h-4 w-4" aria-hidden />
                Discard
              </Button>
              <Button onClick={() => void keep()} disabled={phase === "uploading"}>
                <Check className="h-4 w-4" aria-hidden />
                {phase === "uploading" ? "Keeping…" : "Keep"}
              </Button>
            </div>
          </div>
        )}
        {phase === "idle" && state.kept && <p className="text-sm text-slate-400">Kept as “{state.kept}”. It is in the list below.</p>}
      </CardContent>
    </Card>
  );
}
