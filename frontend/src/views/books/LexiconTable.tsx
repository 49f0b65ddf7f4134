import { Plus, Trash2, Volume2 } from "lucide-react";
import { useEffect, useState } from "react";
import { Button } from "../../components/ui/button";
import { IconButton } from "../../components/ui/icon-button";
import { Input } from "../../components/ui/input";
import { toast } from "../../components/ui/toaster";
import { GetLexicon, type LexiconEntry, PreviewBookText, SetLexicon } from "./booksBridge";

// The project's pronunciation lexicon: what is written and what is said instead, each entry
// testable by speaking it with the book's narrator (a short job in the queue).
export function LexiconTable({ projectId, bookId, onSaved }: { projectId: string; bookId: string | null; onSaved: () => void }) {
  const [entries, setEntries] = useState<LexiconEntry[]>([]);
  const [dirty, setDirty] = useState(false);

  useEffect(() => {
    GetLexicon(projectId).then(
      (l) => {
        setEntries(l ?? []);
        setDirty(false);
      },
      (e) => toast.error(String(e)),
    );
  }, [projectId]);

  const change = (i: number, patch: Partial<LexiconEntry>) => {
    setEntries((list) => list.map((e, j) => (j === i ? { ...e, ...patch } : e)));
    setDirty(true);
  };
  const save = async () => {
    try {
      await SetLexicon(projectId, entries);
      setDirty(false);
      onSaved();
      toast.success("Lexicon saved");
    } catch (e) {
      toast.error(String(e));
    }
  };
  const test = async (e: LexiconEntry) => {
    if (!bookId) return;
    try {
      await PreviewBookText(bookId, e.match);
      toast.success(`"${e.match}" queued; the take appears under Generated Voices`);
    } catch (err) {
      toast.error(String(err));
    }
  };

  return (
    <div className="space-y-2" data-testid="lexicon">
      <table className="w-full text-sm">
        <thead className="text-left text-xs text-slate-500">
          <tr>
            <th className="py-1">Written</th>
            <th>Said</th>
            <th>Whole word</th>
            <th>Match case</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {entries.map((e, i) => (
            <tr key={i}>
              <td className="pr-2">
                <Input aria-label={`Written ${i + 1}`} value={e.match} onChange={(ev) => change(i, { match: ev.target.value })} />
              </td>
              <td className="pr-2">
                <Input aria-label={`Said ${i + 1}`} value={e.say} onChange={(ev) => change(i, { say: ev.target.value })} />
              </td>
              <td>
                <input type="checkbox" aria-label={`Whole word ${i + 1}`} checked={e.whole_word} onChange={(ev) => change(i, { whole_word: ev.target.checked })} />
              </td>
              <td>
                <input
                  type="checkbox"
                  aria-label={`Match case ${i + 1}`}
                  checked={e.case_sensitive}
                  onChange={(ev) => change(i, { case_sensitive: ev.target.checked })}
                />
              </td>
              <td className="whitespace-nowrap">
                <IconButton label={`Speak ${e.match}`} variant="ghost" disabled={!bookId || dirty || !e.match.trim()} onClick={() => void test(e)}>
                  <Volume2 className="h-4 w-4" />
                </IconButton>
                <IconButton
                  label={`Delete ${e.match}`}
                  variant="ghost"
                  onClick={() => {
                    setEntries((list) => list.filter((_, j) => j !== i));
                    setDirty(true);
                  }}
                >
                  <Trash2 className="h-4 w-4" />
                </IconButton>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      <div className="flex gap-2">
        <Button
          size="sm"
          variant="outline"
          onClick={() => {
            setEntries((l) => [...l, { match: "", say: "", whole_word: true, case_sensitive: false }]);
            setDirty(true);
          }}
        >
          <Plus className="h-4 w-4" /> Add entry
        </Button>
        <Button size="sm" disabled={!dirty} onClick={() => void save()}>
          Save lexicon
        </Button>
      </div>
    </div>
  );
}
