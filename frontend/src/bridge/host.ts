// The object the shell puts on the page before any script runs. Everything
// the page learns or changes goes through it.

export interface HostEvent<T = unknown> {
  event: string;
  payload: T;
}

export interface DovarHost {
  // The label of the window the page runs in: "main" or "pill".
  readonly label: string;
  // A named command of the core; rejects with {code, message} or a text.
  // Byte answers arrive as ArrayBuffers.
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  // Resolves to the function that ends the subscription.
  listen(name: string, handler: (event: HostEvent) => void): Promise<() => void>;
  // One of the shell's own operations the page is granted (dialogs, menus, open_url …).
  shell(op: string, args?: Record<string, unknown>): Promise<unknown>;
  // "didad-arori://localhost/": the stored-audio scheme's base address.
  readonly audioBase: string;
  // Tells the shell that the page's first frame is on the screen, or with
  // "content" the first frame that shows the window's content.
  painted?(what?: string): void;
}

declare global {
  interface Window {
    __dovarHost?: DovarHost;
  }
}

export const NO_HOST = "Dovar Ziror: no shell bridge on this page";

export function host(): DovarHost | undefined {
  return typeof window === "undefined" ? undefined : window.__dovarHost;
}

// The window label, "main" when the page runs without a shell.
export function windowLabel(): string {
  return host()?.label ?? "main";
}
