import { createBrowserRouter, RouterProvider } from "react-router";
import { Layout } from "./components/Layout";
import { RouteError } from "./components/RouteError";
import Dashboard from "./views/Dashboard";
import GeneratedVoices from "./views/GeneratedVoices";
import PluginsView from "./views/Plugins";
import PresetVoices from "./views/PresetVoices";
import QueueView from "./views/Queue";
import ReferenceLibrary from "./views/ReferenceLibrary";
import ScriptView from "./views/script/ScriptView";
import SettingsView from "./views/Settings";
import StorylineView from "./views/storyline";
import VoiceClone from "./views/VoiceClone";
import VoiceDesign from "./views/VoiceDesign";

const router = createBrowserRouter([
  {
    path: "/",
    element: <Layout />,
    errorElement: <RouteError />,
    children: [
      { index: true, element: <Dashboard /> },
      { path: "queue", element: <QueueView /> },
      { path: "projects/:id/audio", element: <ReferenceLibrary /> },
      { path: "projects/:id/generated", element: <GeneratedVoices /> },
      { path: "projects/:id/generation", element: <VoiceDesign /> },
      { path: "projects/:id/cloning", element: <VoiceClone /> },
      { path: "projects/:id/custom", element: <PresetVoices /> },
      { path: "projects/:id/storyline", element: <StorylineView /> },
      { path: "projects/:id/script", element: <ScriptView /> },
      { path: "system/plugins", element: <PluginsView /> },
      { path: "system/settings", element: <SettingsView /> },
      { path: "*", element: <Dashboard /> },
    ],
  },
]);

export default function App() {
  return <RouterProvider router={router} />;
}
