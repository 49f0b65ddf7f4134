import { useEffect, useState } from "react";
import { GetProject, GetSettings, ListPlugins, type ProjectData } from "../bridge";
import { servedState, type PluginState } from "./services";

const none: PluginState = { installed: false, enabled: false };

// The project named by the route and the plugin map, loaded together when the id changes. A
// plugin whose work goes to remote servers counts as enabled.
// Failures are written to the console and leave the plugins disabled.
export function useProjectAndPlugins(projectId: string | undefined) {
  const [project, setProject] = useState<ProjectData | null>(null);
  const [qwen, setQwen] = useState<PluginState>(none);
  const [whisper, setWhisper] = useState<PluginState>(none);
  const [loaded, setLoaded] = useState(false);

  useEffect(() => {
    if (!projectId) return;
    let live = true;
    setLoaded(false);
    Promise.allSettled([ListPlugins(), GetProject(projectId), GetSettings()]).then(([plugins, proj, settings]) => {
      if (!live) return;
      if (plugins.status === "fulfilled") {
        // Without the settings, only the local plugins count.
        const stored = settings.status === "fulfilled" ? settings.value : null;
        setQwen(servedState(plugins.value, stored, "qwen"));
        setWhisper(servedState(plugins.value, stored, "whisper"));
      } else {
        console.error("load plugins:", plugins.reason);
      }
      if (proj.status === "fulfilled") setProject(proj.value);
      else console.error("load project:", proj.reason);
      setLoaded(true);
    });
    return () => {
      live = false;
    };
  }, [projectId]);

  return { project, qwen, whisper, loaded };
}
