import { useEffect, useState } from "react";
import { CheckForUpdate, OpenURL, type VersionInfo } from "../bridge";
import type { ServiceStatus } from "../lib/services";
import { Button } from "./ui/button";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "./ui/dialog";

// The check runs once per page load, however often the frame mounts.
let checked = false;

export function UpdateNotice({ status }: { status: ServiceStatus }) {
  const [info, setInfo] = useState<VersionInfo | null>(null);

  useEffect(() => {
    if (checked || status.qwen !== "running") return;
    checked = true;
    CheckForUpdate().then(
      (v) => v && v.version && setInfo(v),
      (e) => console.error("update check:", e),
    );
  }, [status]);

  return (
    <Dialog open={info !== null} onOpenChange={(open) => !open && setInfo(null)}>
      <DialogContent className="max-w-md">
        <DialogHeader>
          <DialogTitle>Update Available</DialogTitle>
          <DialogDescription>A new version of Orvane is available.</DialogDescription>
        </DialogHeader>
        <p className="text-sm">
          Latest Version: <strong>{info?.version}</strong>
        </p>
        <DialogFooter>
          <Button variant="outline" onClick={() => setInfo(null)}>
            Later
          </Button>
          <Button
            onClick={() => {
              if (info) OpenURL(info.download_url).catch((e) => console.error("open download page:", e));
            }}
          >
            Download
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
