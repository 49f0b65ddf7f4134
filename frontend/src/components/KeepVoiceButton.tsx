import { BookmarkPlus } from "lucide-react";
import { useState } from "react";
import { SaveVoiceFromGenerated, UpdateVoice } from "../bridge";
import { Button } from "./ui/button";
import { toast } from "./ui/toaster";
import { VoiceNameDialog } from "./VoiceNameDialog";

// "Keep this voice" on a voice-design take: the take becomes the reference of a clone voice, so
// the speaker found by the description stays the same speaker from then on.
export function KeepVoiceButton({ generatedId, suggestedName, onKept }: { generatedId: string; suggestedName: string; onKept?: () => void }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <Button variant="outline" size="sm" onClick={() => setOpen(true)} aria-label={`Keep this voice: ${suggestedName}`}>
        <BookmarkPlus className="h-4 w-4" aria-hidden />
        Keep this voice
      </Button>
      <VoiceNameDialog
        open={open}
        title="Keep this voice"
        description="This take becomes the voice's reference, so every later line is spoken by this same speaker. The voice is kept in the library for every project."
        initialName={suggestedName}
        confirm="Keep"
        onClose={() => setOpen(false)}
        onSubmit={async (name, tags) => {
          const v = await SaveVoiceFromGenerated(generatedId, name);
          if (tags.length) {
            // The voice exists either way; tags that could not be stored are only a console note.
            await UpdateVoice(v.id, { tags }).catch((e) => console.error("tag voice:", e));
          }
          toast.success(`Voice "${v.name}" kept in the library`);
          onKept?.();
        }}
      />
    </>
  );
}
