import { AlertTriangle, Archive, FolderPlus, Import, ShieldAlert, Trash2 } from "lucide-react";
import { useCallback, useEffect, useState } from "react";
import { useNavigate } from "react-router";
import {
  CreateProject,
  DeleteProject,
  ExportProjectBackup,
  GetSettings,
  ImportProjectBackup,
  ListPlugins,
  ListProjects,
  type PluginRow,
  type ProjectData,
  type SettingsData,
} from "../bridge";
import { ConfirmDialog, type ConfirmRequest } from "../components/ConfirmDialog";
import { Button } from "../components/ui/button";
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from "../components/ui/card";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "../components/ui/dialog";
import { IconButton } from "../components/ui/icon-button";
import { Input } from "../components/ui/input";
import { toast } from "../components/ui/toaster";
import { announceProjectsUpdated, useActiveProject } from "../lib/project";
import { servedRemotely, servedState, type PluginState } from "../lib/services";
import { cn } from "../lib/utils";

const pluginInfo = {
  whisper: {
    title: "Whisper Required",
    about: "Whisper turns speech into text: it transcribes reference recordings so they can be used for voice cloning.",
  },
  qwen: {
    title: "Qwen Required",
    about: "Qwen generates speech: it designs voices from a description, clones voices from a reference and speaks with preset speakers.",
  },
} as const;

function PluginRequiredCard({ name, state }: { name: keyof typeof pluginInfo; state: PluginState }) {
  const navigate = useNavigate();
  const info = pluginInfo[name];
  return (
    <Card className={cn(state.installed ? "border-amber-700/60 bg-amber-950/30" : "border-slate-700 bg-slate-900/60")}>
      <CardHeader>
        <CardTitle className="flex items-center gap-2">
          <AlertTriangle className={cn("h-5 w-5", state.installed ? "text-amber-400" : "text-slate-400")} aria-hidden />
          {info.title}
        </CardTitle>
        <CardDescription>
          {state.installed
            ? `The ${name === "qwen" ? "Qwen" : "Whisper"} plugin is installed but not enabled. Enable it to continue.`
            : info.about}
        </CardDescription>
      </CardHeader>
      <CardContent>
        <Button onClick={() => navigate("/system/plugins")}>Setup</Button>
      </CardContent>
    </Card>
  );
}

function ModelsMissing() {
  const navigate = useNavigate();
  const windows = /windows/i.test(navigator.userAgent);
  return (
    <div className="grid max-w-3xl gap-4">
      {windows && (
        <Card className="border-red-700/60 bg-red-950/30">
          <CardHeader>
            <CardTitle className="flex items-center gap-2">
              <ShieldAlert className="h-5 w-5 text-red-400" aria-hidden />
              Administrator required (Windows)
            </CardTitle>
            <CardDescription>
              Windows needs elevated rights to download the AI models. Restart Orvane as Administrator, or start the
              download if it already runs elevated.
            </CardDescription>
          </CardHeader>
        </Card>
      )}
      <Card>
        <CardHeader>
          <CardTitle>Models missing</CardTitle>
          <CardDescription>The voice models are not available on this computer yet. Download them to start generating speech.</CardDescription>
        </CardHeader>
        <CardContent>
          <Button onClick={() => navigate("/system/settings")}>Download</Button>
        </CardContent>
      </Card>
    </div>
  );
}

function NewProjectDialog({ open, onOpenChange, onCreate }: { open: boolean; onOpenChange: (o: boolean) => void; onCreate: (name: string) => void }) {
  const [name, setName] = useState("");
  const submit = () => {
    if (!name.trim()) return;
    onCreate(name);
    setName("");
    onOpenChange(false);
  };
  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent className="max-w-md">
        <DialogHeader>
          <DialogTitle>New Project</DialogTitle>
          <DialogDescription>Enter a name for your new voice project.</DialogDescription>
        </DialogHeader>
        <form
          onSubmit={(e) => {
            e.preventDefault();
            submit();
          }}
          className="grid gap-4"
        >
          <Input aria-label="Project name" placeholder="Project name" value={name} onChange={(e) => setName(e.target.value)} autoFocus />
          <DialogFooter>
            <Button variant="outline" onClick={() => onOpenChange(false)}>
              Cancel
            </Button>
            <Button type="submit">Create</Button>
          </DialogFooter>
        </form>
      </DialogContent>
    </Dialog>
  );
}

function Projects() {
  const navigate = useNavigate();
  const { setActive } = useActiveProject();
  const [projects, setProjects] = useState<ProjectData[]>([]);
  const [creating, setCreating] = useState(false);
  const [confirm, setConfirm] = useState<ConfirmRequest | null>(null);

  const load = useCallback(() => {
    ListProjects().then(
      (list) => setProjects(list ?? []),
      (e) => {
        console.error("load projects:", e);
        setProjects([]);
      },
    );
  }, []);
  useEffect(load, [load]);

  const open = (p: ProjectData) => {
    setActive(p);
    navigate(`/projects/${encodeURIComponent(p.id)}/generation`);
  };

  const create = async (name: string) => {
    try {
      const p = await CreateProject(name, "");
      setActive(p);
      load();
      announceProjectsUpdated();
      navigate(`/projects/${encodeURIComponent(p.id)}/generation`);
    } catch (e) {
      console.error("create project:", e);
      toast.error("Create failed");
    }
  };

  const importBackup = async () => {
    try {
      if (await ImportProjectBackup()) {
        load();
        announceProjectsUpdated();
        toast.success("Project imported");
      }
    } catch (e) {
      console.error("import backup:", e);
      toast.error("Import failed");
    }
  };

  const backup = async (p: ProjectData) => {
    try {
      // A cancelled save dialog made no backup and is no failure either.
      if (await ExportProjectBackup(p.id)) toast.success("Backup created");
    } catch (e) {
      console.error("back up project:", e);
      toast.error("Backup failed");
    }
  };

  const remove = (p: ProjectData) =>
    setConfirm({
      title: `Delete project "${p.name}"?`,
      description: "This project and all associated data will be permanently deleted. This action cannot be undone.",
      action: async () => {
        try {
          await DeleteProject(p.id);
          setProjects((list) => list.filter((x) => x.id !== p.id));
          announceProjectsUpdated();
          toast.success("Project deleted");
        } catch (e) {
          console.error("delete project:", e);
          toast.error("Delete failed");
        }
      },
    });

  return (
    <Card>
      <CardHeader className="flex-row items-center justify-between">
        <div className="space-y-1.5">
          <CardTitle>Projects</CardTitle>
          <CardDescription>Your voice projects</CardDescription>
        </div>
        <div className="flex gap-2">
          <IconButton label="Import backup" variant="outline" onClick={importBackup}>
            <Import className="h-4 w-4" />
          </IconButton>
          <IconButton label="New project" variant="default" onClick={() => setCreating(true)}>
            <FolderPlus className="h-4 w-4" />
          </IconButton>
        </div>
      </CardHeader>
      <CardContent>
        {projects.length === 0 ? (
          <p className="py-8 text-center text-sm text-slate-400">No projects created yet</p>
        ) : (
          <ul className="grid grid-cols-1 gap-3 md:grid-cols-2 xl:grid-cols-3" aria-label="Projects">
            {projects.map((p) => (
              <li
                key={p.id}
                className="group flex cursor-pointer items-start justify-between gap-2 rounded-lg border border-slate-800 bg-surface p-4 transition-colors hover:border-accent/60"
                onClick={() => open(p)}
              >
                <div className="min-w-0">
                  <button
                    type="button"
                    className="block max-w-full truncate text-left font-medium focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-accent"
                    onClick={(e) => {
                      e.stopPropagation();
                      open(p);
                    }}
                  >
                    {p.name}
                  </button>
                  <p className="mt-1 truncate text-xs text-slate-500" title={p.id}>
                    ID: {p.id}
                  </p>
                </div>
                <div className="flex shrink-0 gap-1" onClick={(e) => e.stopPropagation()}>
                  <IconButton label="Back up" onClick={() => backup(p)}>
                    <Archive className="h-4 w-4" />
                  </IconButton>
                  <IconButton label="Delete" className="hover:text-red-400" onClick={() => remove(p)}>
                    <Trash2 className="h-4 w-4" />
                  </IconButton>
                </div>
              </li>
            ))}
          </ul>
        )}
      </CardContent>
      <NewProjectDialog open={creating} onOpenChange={setCreating} onCreate={create} />
      <ConfirmDialog request={confirm} onClose={() => setConfirm(null)} />
    </Card>
  );
}

export default function Dashboard() {
  const [plugins, setPlugins] = useState<PluginRow[] | null>(null);
  const [settings, setSettings] = useState<SettingsData | null>(null);
  const [loaded, setLoaded] = useState(false);

  useEffect(() => {
    (async () => {
      try {
        setPlugins((await ListPlugins()) ?? []);
        setSettings(await GetSettings());
      } catch (e) {
        console.error("load plugins and settings:", e);
      } finally {
        setLoaded(true);
      }
    })();
  }, []);

  let face;
  if (!loaded) {
    face = <p className="text-sm text-slate-400">Loading...</p>;
  } else {
    const whisper = servedState(plugins, settings, "whisper");
    const qwen = servedState(plugins, settings, "qwen");
    // Remote servers hold their own models.
    const modelsDownloaded = settings?.qwen_models_downloaded === "1" || servedRemotely(settings, "qwen");
    if (!whisper.enabled || !qwen.enabled) {
      face = (
        <div className="grid max-w-3xl gap-4">
          {!whisper.enabled && <PluginRequiredCard name="whisper" state={whisper} />}
          {!qwen.enabled && <PluginRequiredCard name="qwen" state={qwen} />}
        </div>
      );
    } else if (!modelsDownloaded) {
      face = <ModelsMissing />;
    } else {
      face = <Projects />;
    }
  }

  return (
    <section aria-labelledby="dashboard-title" className="space-y-6">
      <h1 id="dashboard-title" className="text-2xl font-semibold">
        Dashboard
      </h1>
      {face}
    </section>
  );
}
