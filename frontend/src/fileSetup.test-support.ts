import { cleanup } from '@testing-library/react';
import { afterAll, afterEach, vi } from 'vitest';

// The test files of one worker share their modules (the suite runs without
// isolation: a fresh environment per file cost more than the tests). What a
// test left mounted and what a file changed globally goes before the next.
afterEach(() => {
  cleanup();
});

afterAll(() => {
  vi.useRealTimers();
  vi.unstubAllEnvs();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  document.body.innerHTML = '';
  window.localStorage.clear();
  window.sessionStorage.clear();
});
