import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installFakeHost, removeHost, type FakeHost } from '../bridge/fakeHost.test-support';
import { bundledSources, initTexts } from '../i18n';
import { dismissToast, toastSnapshot } from '../toast';
import { revealFile } from './saveFile';

let host: FakeHost;

beforeEach(() => {
  host = installFakeHost('main');
});

afterEach(() => {
  removeHost();
  for (const toast of toastSnapshot()) dismissToast(toast.id);
  initTexts('en');
});

describe('revealFile', () => {
  it.each([
    ['en', 'No file manager answered. The file is at /home/u/Music/memo.wav'],
    ['de', 'Kein Dateimanager hat geantwortet. Die Datei liegt unter /home/u/Music/memo.wav'],
  ] as const)('in %s says where the file is when no file manager answers', async (language, text) => {
    initTexts(language, bundledSources(), 'Linux x86_64');
    host.answer = () => Promise.reject({ code: 'E-EXPORT-01', message: 'The file could not be exported.' });
    await revealFile('/home/u/Music/memo.wav');
    expect(host.calls.map((c) => [c.name, c.args])).toEqual([['reveal_file', { path: '/home/u/Music/memo.wav' }]]);
    expect(toastSnapshot().map((toast) => [toast.tone, toast.text])).toEqual([['bad', text]]);
  });

  it('says nothing when the file manager shows the file', async () => {
    await revealFile('/home/u/Music/memo.wav');
    expect(toastSnapshot()).toEqual([]);
  });
});
