import { Send } from "lucide-react";
import type { ReactNode } from "react";
import { Button } from "./ui/button";
import { Card, CardContent } from "./ui/card";
import { Input } from "./ui/input";
import { Textarea } from "./ui/textarea";

// The title and text every generation view starts with, its row of controls and the send button.
export function GenerationForm({
  heading,
  title,
  onTitle,
  text,
  onText,
  controls,
  canSend,
  onSend,
  children,
}: {
  heading: string;
  title: string;
  onTitle: (s: string) => void;
  text: string;
  onText: (s: string) => void;
  controls: ReactNode;
  canSend: boolean;
  onSend: () => void;
  children?: ReactNode;
}) {
  const id = heading.toLowerCase().replace(/\s+/g, "-");
  return (
    <section aria-labelledby={`${id}-title`} className="mx-auto max-w-5xl space-y-4">
      <h1 id={`${id}-title`} className="text-2xl font-semibold">
        {heading}
      </h1>
      <Card>
        <CardContent className="space-y-4 pt-5">
          <Input aria-label="Title" placeholder="Enter title here..." value={title} onChange={(e) => onTitle(e.target.value)} />
          <Textarea
            aria-label="Text"
            placeholder="Enter the text you want your voice to say here..."
            className="min-h-[220px] text-base"
            value={text}
            onChange={(e) => onText(e.target.value)}
          />
          <div className="flex flex-wrap items-center gap-2">
            {controls}
            <Button className="ml-auto" disabled={!canSend} onClick={onSend}>
              <Send className="h-4 w-4" aria-hidden />
              Send
            </Button>
          </div>
        </CardContent>
      </Card>
      {children}
    </section>
  );
}
