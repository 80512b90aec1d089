import { afterEach, describe, expect, it, vi } from 'vitest';
import { installTheme } from './theme';

afterEach(() => vi.restoreAllMocks());

/** A controllable colour-scheme query. */
function fakeScheme(dark: boolean) {
  const listeners = new Set<() => void>();
  const list = {
    matches: dark,
    addEventListener: (_: string, listener: () => void) => listeners.add(listener),
    removeEventListener: (_: string, listener: () => void) => listeners.delete(listener),
  };
  vi.spyOn(window, 'matchMedia').mockImplementation((query: string) => {
    expect(query).toBe('(prefers-color-scheme: dark)');
    return list as unknown as MediaQueryList;
  });
  return {
    set(next: boolean) {
      list.matches = next;
      for (const listener of [...listeners]) listener();
    },
    listening: () => listeners.size,
  };
}

describe('installTheme', () => {
  it('puts "dark" on the root while the system prefers dark, follows changes and stops when told', () => {
    const root = document.createElement('html');
    const scheme = fakeScheme(true);
    const stop = installTheme(root);
    expect(root.classList.contains('dark')).toBe(true);
    scheme.set(false);
    expect(root.classList.contains('dark')).toBe(false);
    scheme.set(true);
    expect(root.classList.contains('dark')).toBe(true);
    stop();
    expect(scheme.listening()).toBe(0);
    scheme.set(false);
    expect(root.classList.contains('dark')).toBe(true);
  });
});
