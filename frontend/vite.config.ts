import { defineConfig } from "vite";

// JSX goes through esbuild's automatic runtime; no React plugin is needed for a production build.
export default defineConfig({
  esbuild: { jsx: "automatic" },
  build: { target: "es2020", assetsInlineLimit: 0, chunkSizeWarningLimit: 2000 },
});
