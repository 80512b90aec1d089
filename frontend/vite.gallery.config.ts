// The kit gallery for the browser tests: a page of its own, built into the
// build folder and never into the program's assets.
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import { licences } from "./licences.ts";
import { fileURLToPath } from "node:url";

export default defineConfig(() => {
  const outDir = process.env.DOVAR_GALLERY_DIST;
  if (!outDir) throw new Error("DOVAR_GALLERY_DIST must name the output folder");
  return {
    root: fileURLToPath(new URL("./gallery", import.meta.url)),
    base: "./",
    plugins: [react(), licences()],
    build: {
      outDir,
      emptyOutDir: true,
      sourcemap: false,
      reportCompressedSize: false,
      // The kit gallery and the graph renderers' benchmark page.
      rollupOptions: {
        input: {
          index: fileURLToPath(new URL("./gallery/index.html", import.meta.url)),
          graph: fileURLToPath(new URL("./gallery/graph.html", import.meta.url)),
        },
      },
    },
  };
});
