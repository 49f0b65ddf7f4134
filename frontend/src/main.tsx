import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import App from "./App";
import * as bridge from "./bridge";
import "./index.css";

document.documentElement.classList.add("dark");
// The bridge stays reachable from the console and from browser tests.
(window as unknown as { orvane: typeof bridge }).orvane = bridge;

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
