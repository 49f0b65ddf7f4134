import { useCallback, useEffect, useState } from "react";
import { Outlet, useLocation } from "react-router";
import { ListProjects, onEvent, type ProjectData } from "../bridge";
import { ActiveProjectContext, projectsUpdatedEvent } from "../lib/project";
import { servicesReady, type ServiceStatus } from "../lib/services";
import { InstallOverlay, useInstaller } from "./InstallOverlay";
import { ServiceGate } from "./ServiceGate";
import { Sidebar } from "./Sidebar";
import { Toaster } from "./ui/toaster";
import { TooltipProvider } from "./ui/tooltip";
import { UpdateNotice } from "./UpdateNotice";

// The page frame: sidebar, the current view, and the layers that cover both while the AI
// runtime installs and its services start.
export function Layout() {
  const [active, setActive] = useState<ProjectData | null>(null);
  const [projects, setProjects] = useState<ProjectData[] | null>(null);
  const [collapsed, setCollapsed] = useState(false);
  const [status, setStatus] = useState<ServiceStatus>({});
  const installer = useInstaller("ai_install_event");
  const location = useLocation();

  const loadProjects = useCallback(() => {
    ListProjects().then(
      (list) => {
        const all = list ?? [];
        setProjects(all);
        // A deleted project stops being the active one, so no link leads to it any more.
        setActive((a) => (a && !all.some((p) => p.id === a.id) ? null : a));
      },
      (e) => console.error("load projects:", e),
    );
  }, []);

  useEffect(() => {
    loadProjects();
    window.addEventListener(projectsUpdatedEvent, loadProjects);
    return () => window.removeEventListener(projectsUpdatedEvent, loadProjects);
  }, [loadProjects]);

  useEffect(() => onEvent<ServiceStatus>("ai_service_status", (s) => setStatus(s ?? {})), []);

  // The address names the project whose views are open.
  useEffect(() => {
    const m = location.pathname.match(/^\/projects\/([^/]+)/);
    if (!m || !projects) return;
    const id = decodeURIComponent(m[1]);
    const found = projects.find((p) => p.id === id);
    if (found && found.id !== active?.id) setActive(found);
  }, [location.pathname, projects, active]);

  useEffect(() => {
    document.getElementById("splash")?.remove();
  }, []);

  const gate = installer.initialized && !installer.visible && installer.overlayReady && !servicesReady(status);

  return (
    <ActiveProjectContext.Provider value={{ active, setActive }}>
      <TooltipProvider delayDuration={300}>
        <div className="flex h-screen bg-surface text-slate-200" data-testid="app-frame">
          <Sidebar projects={projects ?? []} collapsed={collapsed} onToggle={() => setCollapsed((c) => !c)} />
          <main className="min-w-0 flex-1 overflow-auto p-6 lg:p-8">
            <Outlet />
          </main>
        </div>
        <InstallOverlay state={installer} />
        {gate && <ServiceGate status={status} />}
        <UpdateNotice status={status} />
        <Toaster />
      </TooltipProvider>
    </ActiveProjectContext.Provider>
  );
}
