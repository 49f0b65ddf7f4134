import { clipMediaUrl } from "../../lib/media";
import { type Track, orphanedClipIds, playbackSchedule } from "./timeline";

// One preloaded audio element per clip with media, so that playback starts at once.
export class Players {
  private byClip = new Map<string, { url: string; audio: HTMLAudioElement }>();
  private timers: ReturnType<typeof setTimeout>[] = [];
  private synced: Track[] = [];

  // Follows the tracks as they are now: elements of clips that left every track are stopped and
  // released, and clips seen for the first time (or pointing at other media) get one.
  sync(tracks: Track[]) {
    this.release(orphanedClipIds(this.synced, tracks));
    this.synced = tracks;
    for (const t of tracks) {
      for (const c of t.clips) {
        const url = clipMediaUrl(c);
        if (!url) continue;
        const have = this.byClip.get(c.id);
        if (have?.url === url) continue;
        if (have) this.release([c.id]);
        const audio = new Audio();
        audio.preload = "auto";
        audio.src = url;
        this.byClip.set(c.id, { url, audio });
      }
    }
  }

  release(clipIds: string[]) {
    for (const id of clipIds) {
      const p = this.byClip.get(id);
      if (!p) continue;
      p.audio.pause();
      p.audio.removeAttribute("src");
      p.audio.load();
      this.byClip.delete(id);
    }
  }

  releaseAll() {
    this.stop();
    this.release([...this.byClip.keys()]);
    this.synced = [];
  }

  stop() {
    for (const t of this.timers) clearTimeout(t);
    this.timers = [];
    for (const p of this.byClip.values()) p.audio.pause();
  }

  play(tracks: Track[], playhead: number) {
    this.stop();
    for (const s of playbackSchedule(tracks, playhead)) {
      const p = this.byClip.get(s.clip.id);
      if (!p) continue;
      const start = () => {
        p.audio.currentTime = s.offset;
        p.audio.play().catch((e) => console.error("play clip:", e));
      };
      if (s.delay <= 0) start();
      else this.timers.push(setTimeout(start, s.delay * 1000));
    }
  }

  // The clips whose audio is playing right now.
  sounding(): string[] {
    return [...this.byClip.entries()].filter(([, p]) => !p.audio.paused).map(([id]) => id);
  }
}
