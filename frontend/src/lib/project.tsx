import { createContext, useContext } from "react";
import type { ProjectData } from "../bridge";

export interface ActiveProject {
  active: ProjectData | null;
  setActive: (p: ProjectData | null) => void;
}

export const ActiveProjectContext = createContext<ActiveProject>({ active: null, setActive: () => {} });

export const useActiveProject = () => useContext(ActiveProjectContext);

// Tells every project list in the page (the sidebar's) to load again.
export const projectsUpdatedEvent = "projects-updated";
export function announceProjectsUpdated() {
  window.dispatchEvent(new Event(projectsUpdatedEvent));
}
