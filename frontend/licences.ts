// The about page's list of libraries: rendered from tools/licenses.txt and the
// lock file into the shell documents as the bundle takes them in, so that the
// page and the core show one list and the checkout holds none to fall behind.
import { execFileSync } from "node:child_process";
import { fileURLToPath } from "node:url";
import type { Plugin } from "vite";

const script = fileURLToPath(new URL("../tools/licenses.py", import.meta.url));
const shellDocument = /[\\/]i18n[\\/](en|de)[\\/]shell\.json$/;

export function licences(): Plugin {
  let list: string | null = null;
  return {
    name: "dovar-licences",
    enforce: "pre",
    transform(code, id) {
      if (!shellDocument.test(id.split("?")[0])) return null;
      list ??= execFileSync("python3", [script, "render"], { encoding: "utf8" }).replace(/\n$/, "");
      const document = JSON.parse(code);
      document.licenses = { ...document.licenses, libraries: list };
      return { code: JSON.stringify(document), map: null };
    },
  };
}
