import type { ComponentType } from "react";
import { createBrowserRouter, RouterProvider } from "react-router";
import { Layout } from "./components/Layout";
import { RouteError } from "./components/RouteError";
import Dashboard from "./views/Dashboard";

// The dashboard is the first page and comes with the main bundle; every other view is its own
// chunk, fetched from the embedded assets on first visit, so the window's first parse stays small.
type ViewModule = { default: ComponentType };
const view = (load: () => Promise<ViewModule>) => async () => ({ Component: (await load()).default });

const router = createBrowserRouter([
  {
    path: "/",
    element: <Layout />,
    errorElement: <RouteError />,
    children: [
      { index: true, element: <Dashboard /> },
      { path: "queue", lazy: view(() => import("./views/Queue")) },
      { path: "voices", lazy: view(() => import("./views/voices")) },
      { path: "projects/:id/audio", lazy: view(() => import("./views/ReferenceLibrary")) },
      { path: "projects/:id/generated", lazy: view(() => import("./views/GeneratedVoices")) },
      { path: "projects/:id/generation", lazy: view(() => import("./views/VoiceDesign")) },
      { path: "projects/:id/cloning", lazy: view(() => import("./views/VoiceClone")) },
      { path: "projects/:id/custom", lazy: view(() => import("./views/PresetVoices")) },
      { path: "projects/:id/storyline", lazy: view(() => import("./views/storyline")) },
      { path: "projects/:id/script", lazy: view(() => import("./views/script")) },
      { path: "projects/:id/books", lazy: view(() => import("./views/books")) },
      { path: "system/plugins", lazy: view(() => import("./views/Plugins")) },
      { path: "system/settings", lazy: view(() => import("./views/Settings")) },
      { path: "*", element: <Dashboard /> },
    ],
  },
]);

export default function App() {
  return <RouterProvider router={router} />;
}
