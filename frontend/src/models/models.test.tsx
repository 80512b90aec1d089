import { describe, expect, it } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { fakeHostEachTest, settle, type FakeHost } from '../bridge/fakeHost.test-support';
import { ModelsView } from '../app/views/ModelsView';
import { menuPlace } from './ModelCard';
import {
  cappedLevel,
  comparisonText,
  durationText,
  friendlyModelName,
  languageSuggestions,
  phaseText,
  type ModelRow,
  type Rating,
} from './modelText';

let host: FakeHost;
fakeHostEachTest((h) => {
  host = h;
});

const rating = (hourSeconds: number, recommended = false): Rating => ({
  quality: 'green',
  speed: 'green',
  fit: 'green',
  hourSeconds,
  recommended,
  reason: null,
});

function row(id: string, task: string, quality: number, r: Rating | null, extra: Partial<ModelRow> = {}): ModelRow {
  return {
    model: { id, name: `Name ${id}`, task, version: '1', sizeBytes: 1_073_741_824, license: 'MIT', attribution: `by ${id}`, quality },
    installed: false,
    activeRoles: [],
    downloading: false,
    rating: r,
    ...extra,
  };
}

describe('comparison with the recommended model', () => {
  const best = row('best', 'llm', 2, rating(140, true));
  it.each([
    ['1.4 times as fast, same quality', row('a', 'llm', 2, rating(100)), best, '1.4 times as fast, similarly accurate.'],
    ['ratio 0.7 reads as slower', row('b', 'llm', 3, rating(200)), best, '1.4 times slower, more accurate.'],
    ['ratio 1.0 reads as similar', row('c', 'llm', 1, rating(140)), best, 'Similar speed, less accurate.'],
    ['no text for recognition models', row('d', 'asr', 2, rating(100)), { ...best, model: { ...best.model, task: 'asr' } }, null],
    ['no text without a rating', row('e', 'llm', 2, null), best, null],
    ['no text when the recommended one has no rating', row('f', 'llm', 2, rating(100)), { ...best, rating: null }, null],
    ['no text for the recommended model itself', best, best, null],
    ['no text without a recommended model', row('g', 'llm', 2, rating(100)), undefined, null],
  ] as const)('%s', (_, model, recommended, want) => {
    expect(comparisonText(model as ModelRow, recommended as ModelRow | undefined)).toBe(want);
  });
});

describe('model helpers', () => {
  it.each([
    ['whisper-large-v3-turbo', 'asr', 'Whisper turbo'],
    ['ministral-3-8b-q4', 'llm', 'Ministral 8B'],
    ['pyannote-seg', 'diarization', 'Speaker recognition'],
    ['voxlingua', 'lid', 'Language detection'],
    ['something-else', 'embed', 'Name something-else'],
  ])('friendlyModelName(%s)', (id, task, want) => {
    expect(friendlyModelName({ id, task, name: `Name ${id}` })).toBe(want);
  });

  it.each([
    [89, '89 seconds'],
    [90, '2 minutes'],
    [0.2, '1 second'],
    [3600, '60 minutes'],
  ])('durationText(%s)', (seconds, want) => {
    expect(durationText(seconds)).toBe(want);
  });

  it('caps quality levels at 3 and floors them at 0', () => {
    expect([cappedLevel(7), cappedLevel(2), cappedLevel(-1), cappedLevel(null)]).toEqual([3, 2, 0, 0]);
  });

  it.each([
    [{ id: 'm', phase: 'download', received: 999, total: 1000 }, 'Downloading … 99 %'],
    [{ id: 'm', received: 0, total: 0 }, 'Downloading … 0 %'],
    [{ id: 'm', phase: 'extract', received: 1, total: 1 }, 'Unpacking …'],
    [{ id: 'm', phase: 'import', received: 1, total: 2 }, 'Checking …'],
  ])('phase text %#', (progress, want) => {
    expect(phaseText(progress)).toBe(want);
  });

  it.each([
    ['a right click opens at the pointer', { kind: 'pointer', x: 300, y: 120 }, { left: 300, top: 120 }],
    ['the button opens it under its right end', { kind: 'button', right: 500, bottom: 90 }, { left: 300, top: 94 }],
    ['never closer than 8 px to the left edge', { kind: 'button', right: 120, bottom: 10 }, { left: 8, top: 14 }],
  ] as const)('menu place: %s', (_, at, want) => {
    expect(menuPlace(at)).toEqual(want);
  });
});

describe('language suggestions', () => {
  const available = ['de', 'en', 'fr', 'es', 'it', 'nl', 'pl', 'pt', 'sv', 'da', 'fi', 'qaa'];
  it.each([
    ['an exact code', 'fr', ['fr']],
    ['a part of the name, any case', 'SPAN', ['es']],
    ['a code without a name is found by it', 'qaa', ['qaa']],
    ['spoken languages are not offered', 'german', []],
  ])('%s', (_, query, want) => {
    expect(languageSuggestions(available, ['de'], query).map((s) => s.code)).toEqual(want);
  });

  it('offers at most eight, sorted by name, a nameless code under the code', () => {
    const all = languageSuggestions(available, ['de'], '  ');
    expect(all).toHaveLength(8);
    const names = all.map((s) => s.name);
    expect(names).toEqual([...names].sort((a, b) => a.localeCompare(b, 'en')));
    expect(languageSuggestions(['qaa'], [], '')).toEqual([{ code: 'qaa', name: 'qaa' }]);
  });
});

describe('ModelsView', () => {
  const overview = (rows: ModelRow[], downloads: unknown[] = []) => ({
    models: rows,
    downloads,
    hardware: { cpu: 'Test CPU', ramGb: 16, freeDiskGb: 100, acceleration: 'cpu' },
    estimates: [],
    ready: false,
    missing: ['asr-1'],
  });

  it('follows progress events, cancels with model_cancel alone and leaves progress on "model-installed"', async () => {
    const asr = row('asr-1', 'asr', 2, rating(600, true));
    host.answer = (name) => {
      if (name === 'models_overview') return Promise.resolve(overview([asr]));
      return Promise.reject({ code: 'E-APP-02', message: 'no' });
    };
    render(<ModelsView onChanged={() => undefined} />);
    await act(settle);
    // Without the language answer the task sections show.
    expect(document.querySelector('[data-task="asr"]')).not.toBeNull();
    act(() => host.emit('model-progress', { id: 'asr-1', phase: 'download', received: 250, total: 1000 }));
    expect(screen.getByText('Downloading … 25 %')).toBeTruthy();
    const before = host.calls.length;
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await act(settle);
    expect(host.calls.slice(before).map((c) => c.name)).toEqual(['model_cancel']);
    act(() => host.emit('model-installed', { id: 'asr-1', ok: false, code: 'E-MODEL-01', message: 'cancelled' }));
    await act(settle);
    expect(screen.queryByText(/Downloading/)).toBeNull();
  });

  it('a red-fit card cannot load while the recommendation can, and the menu offers only details before installing', async () => {
    const big = row('asr-1', 'asr', 2, { ...rating(600, true), fit: 'red' });
    host.answer = (name) => (name === 'models_overview' ? Promise.resolve(overview([big])) : Promise.reject('no'));
    render(<ModelsView onChanged={() => undefined} />);
    await act(settle);
    expect((screen.getByRole('button', { name: 'Load (1 GB)' }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole('button', { name: 'Install' }) as HTMLButtonElement).disabled).toBe(false);
    fireEvent.contextMenu(document.querySelector('[data-model-id="asr-1"]')!, { clientX: 40, clientY: 50 });
    await act(settle);
    const items = screen.getAllByRole('menuitem').map((b) => b.textContent);
    expect(items).toEqual(['Details']);
    expect(host.calls.filter((c) => c.name === 'log_ui').map((c) => c.args)).toContainEqual({ action: 'model.menu' });
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(screen.queryByRole('menu')).toBeNull();
  });
});
