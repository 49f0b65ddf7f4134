import { useCallback, useEffect, useRef } from "react";
import { type AudioRecord, type JobEvent, ListGenerated, type ScriptData, type ScriptVoice, onEvent } from "../../bridge";
import { type GenerationVoice, type Settings, defaultSettings, designTuning, queueGeneration } from "../../lib/generation";
import type { CastChoice } from "./VoiceChooser";

// A cast voice as a generation job takes it, with the settings the back-end speaks the script's
// lines with: the views' defaults, the voice's language and speed, and for a designed voice the
// voice design view's tuning.
function generationOf(choice: CastChoice, audio: AudioRecord[]): { voice: GenerationVoice; settings: Settings } {
  if (!("mode" in choice)) {
    // A library voice speaks in its own language unless told otherwise.
    const { language: _language, ...settings } = defaultSettings;
    return { voice: { mode: "voice", voiceId: choice.voice_id }, settings: settings as Settings };
  }
  const voice: ScriptVoice = choice;
  const settings: Settings = { ...defaultSettings, language: voice.language ?? "en", ...(voice.speed ? { speed: voice.speed } : {}) };
  switch (voice.mode) {
    case "custom":
      return { voice: { mode: "custom", speaker: voice.speaker ?? "", instruct: voice.instruct ?? "" }, settings };
    case "design":
      return { voice: { mode: "design", instruct: voice.instruct ?? "" }, settings: { ...settings, ...designTuning } };
    case "clone": {
      const references = audio.filter((a) => voice.audio_ids?.includes(a.id)).map((a) => a.path);
      return { voice: { mode: "clone", references, refText: voice.ref_text ?? "" }, settings };
    }
  }
}

function play(url: string) {
  void new Audio(url).play().catch(() => undefined);
}

// A voice tried on its speaker's first line before it is saved: an ordinary generation job, whose
// take plays once the job completes.
export function useVoicePreview(projectId: string, script: ScriptData | null, audio: AudioRecord[]) {
  // The jobs of the previews still under way.
  const pending = useRef(new Set<string>());

  useEffect(
    () =>
      onEvent<JobEvent>("job_event", (e) => {
        if (e.type !== "job_completed" || !pending.current.delete(e.job_id)) return;
        ListGenerated(projectId)
          .then((rows) => {
            const take = (rows ?? []).find((g) => g.JobID?.String === e.job_id);
            if (take) play(`/generated/${encodeURIComponent(take.ID)}`);
          })
          .catch((err) => console.error("find preview take:", err));
      }),
    [projectId],
  );

  return useCallback(
    async (speaker: string, voice: CastChoice) => {
      const line = script?.lines?.find((l) => l.speaker === speaker);
      if (!script || !line) return;
      const job = generationOf(voice, audio);
      const request = { projectId, title: `${script.name} preview ${speaker}`, text: line.text, settings: job.settings };
      const id = await queueGeneration(job.voice, request, { queued: `Previewing ${speaker}`, failed: String });
      if (id) pending.current.add(id);
    },
    [projectId, script, audio],
  );
}
