import type { AudioRecord, ScriptData, Voice } from "../../bridge";
import { Card, CardContent, CardHeader, CardTitle } from "../../components/ui/card";
import { type CastChoice, VoiceChooser } from "./VoiceChooser";

// The script's speakers, each with the voice that speaks its lines.
export function Cast({
  script,
  audio,
  library,
  onSave,
  onPreview,
}: {
  script: ScriptData;
  audio: AudioRecord[];
  library: Voice[];
  onSave: (speaker: string, voice: CastChoice) => void;
  onPreview: (speaker: string, voice: CastChoice) => void;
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
            library={library}
            onSave={(v) => onSave(s, v)}
            onPreview={(v) => onPreview(s, v)}
          />
        ))}
      </CardContent>
    </Card>
  );
}
