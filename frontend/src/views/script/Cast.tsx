import type { AudioRecord, ScriptData, ScriptVoice } from "../../bridge";
import { Card, CardContent, CardHeader, CardTitle } from "../../components/ui/card";
import { VoiceChooser } from "./VoiceChooser";

// The script's speakers, each with the voice that speaks its lines.
export function Cast({
  script,
  audio,
  onSave,
  onPreview,
}: {
  script: ScriptData;
  audio: AudioRecord[];
  onSave: (speaker: string, voice: ScriptVoice) => void;
  onPreview: (speaker: string, voice: ScriptVoice) => void;
}) {
  return (
    <Card>
      <CardHeader>
        <CardTitle>Cast</CardTitle>
      </CardHeader>
      <CardContent className="grid grid-cols-1 gap-3 lg:grid-cols-2">
        {script.speakers.map((s) => (
          <VoiceChooser
            key={`${script.id}/${s}`}
            speaker={s}
            voice={script.voices[s] ?? null}
            audio={audio}
            onSave={(v) => onSave(s, v)}
            onPreview={(v) => onPreview(s, v)}
          />
        ))}
      </CardContent>
    </Card>
  );
}
