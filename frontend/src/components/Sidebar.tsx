import * as Menu from "@radix-ui/react-dropdown-menu";
import {
  AudioLines,
  BookOpen,
  BookUser,
  ChevronsUpDown,
  FolderOpen,
  LibraryBig,
  ListTodo,
  Mic,
  PanelLeft,
  ScrollText,
  Puzzle,
  Settings,
  Sparkles,
  UsersRound,
  Workflow,
  type LucideIcon,
} from "lucide-react";
import { Link, useLocation, useNavigate } from "react-router";
import type { ProjectData } from "../bridge";
import logo from "../assets/logo.svg";
import { useActiveProject } from "../lib/project";
import { cn } from "../lib/utils";
import { DropdownMenuContent, DropdownMenuItem, DropdownMenuLabel } from "./ui/dropdown-menu";
import { IconButton } from "./ui/icon-button";
import { Tooltip } from "./ui/tooltip";

interface NavItem {
  label: string;
  to: string;
  icon: LucideIcon;
}

export function workspaceLinks(id: string): NavItem[] {
  const base = `/projects/${encodeURIComponent(id)}`;
  return [
    { label: "Storyline", to: `${base}/storyline`, icon: Workflow },
    { label: "Voice Design", to: `${base}/generation`, icon: Sparkles },
    { label: "Voice Clone", to: `${base}/cloning`, icon: Mic },
    { label: "Preset Voices", to: `${base}/custom`, icon: UsersRound },
    { label: "Reference Library", to: `${base}/audio`, icon: LibraryBig },
    { label: "Generated Voices", to: `${base}/generated`, icon: AudioLines },
    { label: "Script", to: `${base}/script`, icon: ScrollText },
    { label: "Books", to: `${base}/books`, icon: BookOpen },
  ];
}

const mainLinks: NavItem[] = [
  { label: "Voices", to: "/voices", icon: BookUser },
  { label: "Tasks", to: "/queue", icon: ListTodo },
  { label: "Plugins", to: "/system/plugins", icon: Puzzle },
  { label: "Settings", to: "/system/settings", icon: Settings },
];

function NavLinkItem({ item, collapsed, active }: { item: NavItem; collapsed: boolean; active: boolean }) {
  const link = (
    <Link
      to={item.to}
      aria-current={active ? "page" : undefined}
      aria-label={collapsed ? item.label : undefined}
      className={cn(
        "flex items-center gap-3 rounded-md px-2 py-1.5 text-sm transition-colors",
        "focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-accent",
        active ? "bg-slate-800 font-medium text-slate-100" : "text-slate-400 hover:bg-slate-800/60 hover:text-slate-200",
        collapsed && "justify-center px-0",
      )}
    >
      <item.icon className="h-4 w-4 shrink-0" aria-hidden />
      {!collapsed && <span>{item.label}</span>}
    </Link>
  );
  return collapsed ? (
    <li>
      <Tooltip label={item.label} side="right">
        {link}
      </Tooltip>
    </li>
  ) : (
    <li>{link}</li>
  );
}

export function Sidebar({
  projects,
  collapsed,
  onToggle,
}: {
  projects: ProjectData[];
  collapsed: boolean;
  onToggle: () => void;
}) {
  const { active, setActive } = useActiveProject();
  const navigate = useNavigate();
  const location = useLocation();
  const initial = (active?.name?.[0] ?? "D").toUpperCase();

  return (
    <aside
      aria-label="Sidebar"
      className={cn(
        "flex shrink-0 flex-col gap-4 border-r border-slate-800 bg-panel p-3 transition-[width]",
        collapsed ? "w-16" : "w-64",
      )}
    >
      <div className={cn("flex items-center gap-2", collapsed && "flex-col")}>
        <Menu.Root>
          <Menu.Trigger
            aria-label="Switch project"
            className={cn(
              "flex min-w-0 flex-1 items-center gap-2 rounded-md p-1.5 text-left hover:bg-slate-800",
              "focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-accent",
            )}
          >
            <span className="flex h-8 w-8 shrink-0 items-center justify-center rounded-md bg-accent text-sm font-semibold text-surface">
              {initial}
            </span>
            {!collapsed && (
              <>
                <span className="min-w-0 flex-1">
                  <span className="block truncate text-sm font-medium" data-testid="switcher-name">
                    {active?.name ?? "Dashboard"}
                  </span>
                  <span className="block text-xs text-slate-400">{active ? "Project" : "Overview"}</span>
                </span>
                <ChevronsUpDown className="h-4 w-4 shrink-0 text-slate-500" aria-hidden />
              </>
            )}
          </Menu.Trigger>
          <DropdownMenuContent align="start" className="w-56">
            <DropdownMenuLabel>Projects</DropdownMenuLabel>
            {projects.length === 0 && <div className="px-2 py-1.5 text-sm text-slate-500">No projects</div>}
            {projects.map((p) => (
              <DropdownMenuItem
                key={p.id}
                onSelect={() => {
                  setActive(p);
                  navigate(`/projects/${encodeURIComponent(p.id)}/generation`);
                }}
              >
                <FolderOpen className="h-4 w-4 text-slate-400" aria-hidden />
                <span className="truncate">{p.name}</span>
              </DropdownMenuItem>
            ))}
          </DropdownMenuContent>
        </Menu.Root>
        <IconButton label={collapsed ? "Expand sidebar" : "Collapse sidebar"} onClick={onToggle}>
          <PanelLeft className="h-4 w-4" />
        </IconButton>
      </div>

      <nav aria-label="Workspace" className="flex flex-col gap-1">
        {!collapsed && <h2 className="px-2 text-xs font-semibold uppercase tracking-wide text-slate-500">Workspace</h2>}
        {active ? (
          <ul className="flex flex-col gap-0.5">
            {workspaceLinks(active.id).map((item) => (
              <NavLinkItem key={item.to} item={item} collapsed={collapsed} active={location.pathname === item.to} />
            ))}
          </ul>
        ) : (
          !collapsed && <p className="px-2 text-sm text-slate-500">No project selected</p>
        )}
      </nav>

      <nav aria-label="Main" className="flex flex-col gap-1">
        <ul className="flex flex-col gap-0.5">
          {mainLinks.map((item) => (
            <NavLinkItem key={item.to} item={item} collapsed={collapsed} active={location.pathname === item.to} />
          ))}
        </ul>
      </nav>

      <div className={cn("mt-auto flex justify-center", collapsed ? "py-2" : "p-2")}>
        <Link to="/" aria-label="Dashboard" className="rounded focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-accent">
          <img
            src={logo}
            alt="Orvane"
            className={cn("h-8 object-cover object-left", collapsed ? "w-8" : "w-auto")}
          />
        </Link>
      </div>
    </aside>
  );
}
