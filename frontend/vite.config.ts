import { defineConfig } from "vitest/config";

// JSX goes through esbuild's automatic runtime; no React plugin is needed for a production build.
export default defineConfig({
  esbuild: { jsx: "automatic" },
  build: {
    target: "es2020",
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 2000,
    rollupOptions: {
      // Radix marks its modules "use client" for server-rendering frameworks; a plain bundle ignores it.
      onwarn(warning, warn) {
        if (warning.code === "MODULE_LEVEL_DIRECTIVE") return;
        warn(warning);
      },
    },
  },
  test: { include: ["src/**/*.test.ts"], environment: "node" },
});
