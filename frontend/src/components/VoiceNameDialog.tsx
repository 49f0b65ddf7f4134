import { type FormEvent, useEffect, useState } from "react";
import { parseTags } from "../views/voices/voiceForm";
import { Button } from "./ui/button";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "./ui/dialog";
import { Input } from "./ui/input";

// Asks for the name (and the tags) a voice is kept under. The dialog stays open on a refusal
// and shows the back-end's reason ("a voice named … exists") under the name.
export function VoiceNameDialog({
  open,
  title,
  description,
  initialName,
  confirm = "Save",
  onSubmit,
  onClose,
}: {
  open: boolean;
  title: string;
  description: string;
  initialName: string;
  confirm?: string;
  onSubmit: (name: string, tags: string[]) => Promise<void>;
  onClose: () => void;
}) {
  const [name, setName] = useState(initialName);
  const [tags, setTags] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    if (!open) return;
    setName(initialName);
    setTags("");
    setError(null);
  }, [open, initialName]);

  const submit = async (e?: FormEvent) => {
    e?.preventDefault();
    if (busy) return;
    if (!name.trim()) {
      setError("name is required");
      return;
    }
    setBusy(true);
    try {
      await onSubmit(name.trim(), parseTags(tags));
      onClose();
    } catch (err) {
      setError(typeof err === "string" ? err : err instanceof Error ? err.message : String(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Dialog open={open} onOpenChange={(o) => !o && onClose()}>
      <DialogContent className="max-w-md">
        <DialogHeader>
          <DialogTitle>{title}</DialogTitle>
          <DialogDescription>{description}</DialogDescription>
        </DialogHeader>
        <form className="grid gap-3" onSubmit={(e) => void submit(e)}>
          <label className="grid gap-1 text-sm">
            <span className="text-slate-300">Name</span>
            <Input aria-label="Voice name" autoFocus value={name} onChange={(e) => setName(e.target.value)} aria-invalid={error !== null} />
          </label>
          <label className="grid gap-1 text-sm">
            <span className="text-slate-300">Tags</span>
            <Input aria-label="Voice tags" placeholder="Optional, separated by commas: narrator, warm" value={tags} onChange={(e) => setTags(e.target.value)} />
          </label>
          {error && (
            <p role="alert" className="text-sm text-red-400">
              {error}
            </p>
          )}
          <DialogFooter>
            <Button variant="outline" onClick={onClose}>
              Cancel
            </Button>
            <Button type="submit" disabled={busy}>
              {confirm}
            </Button>
          </DialogFooter>
        </form>
      </DialogContent>
    </Dialog>
  );
}
