/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import { licences } from "./licences.ts";
import { readFileSync } from "node:fs";

export default defineConfig(({ command }) => {
  // The program's build names the output folder; build output never lands
  // in the checkout.
  const outDir = process.env.DOVAR_FRONTEND_DIST;
  if (command === "build" && !outDir) throw new Error("DOVAR_FRONTEND_DIST must name the output folder");
  // The dispatcher's table (names and argument keys) for the command-table tests.
  const commandListFile = process.env.DOVAR_COMMAND_LIST;
  const commandList = commandListFile ? JSON.parse(readFileSync(commandListFile, "utf8")) : null;
  return {
    base: "/",
    plugins: [react(), licences()],
    build: {
      outDir,
      emptyOutDir: true,
      cssCodeSplit: false,
      sourcemap: false,
      // The polyfill would be an inline script, which the page policy refuses.
      modulePreload: { polyfill: false },
      reportCompressedSize: false,
      chunkSizeWarningLimit: 2048,
    },
    server: {
      host: "127.0.0.1",
      port: 1430,
      strictPort: true,
    },
    test: {
      environment: "happy-dom",
      include: ["src/**/*.test.{ts,tsx}"],
      // One module graph per worker: each file's own environment and imports
      // cost more than its tests. The setup puts back what a file changed.
      isolate: false,
      setupFiles: ["src/fileSetup.test-support.ts"],
      // The suite runs beside the C++ tests; a loaded machine is slow, not wrong.
      testTimeout: 30000,
      provide: { commandList },
    },
  };
});
