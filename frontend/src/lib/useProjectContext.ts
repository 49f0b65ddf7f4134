import { useEffect, useState } from "react";
import { GetProject, ListPlugins, type ProjectData } from "../bridge";
import { pluginState, type PluginState } from "./services";

const none: PluginState = { installed: false, enabled: false };

// The project named by the route and the plugin map, loaded together when the id changes.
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
    Promise.allSettled([ListPlugins(), GetProject(projectId)]).then(([plugins, proj]) => {
      if (!live) return;
      if (plugins.status === "fulfilled") {
        setQwen(pluginState(plugins.value, "qwen"));
        setWhisper(pluginState(plugins.value, "whisper"));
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
