import { host, NO_HOST } from "./host";

// A named command of the core. Commands without arguments send no object.
export function invokeCommand<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T> {
  const h = host();
  if (!h) return Promise.reject(NO_HOST);
  try {
    return (args === undefined ? h.invoke(name) : h.invoke(name, args)) as Promise<T>;
  } catch (error) {
    return Promise.reject(error);
  }
}

// The shell's own operations (dialogs, menus, open_url, window dragging).
export function invokeShell<T = unknown>(op: string, args?: Record<string, unknown>): Promise<T> {
  const h = host();
  if (!h) return Promise.reject(NO_HOST);
  try {
    return h.shell(op, args) as Promise<T>;
  } catch (error) {
    return Promise.reject(error);
  }
}
