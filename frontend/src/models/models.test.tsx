import { afterEach, describe, expect, it } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { fakeHostEachTest, settle, type FakeHost } from '../bridge/fakeHost.test-support';
import { ModelsView } from '../app/views/ModelsView';
import { menuPlace, rolesToOffer } from './ModelCard';
import { resetModelFailures } from './failures';
import {
  cappedLevel,
  comparisonText,
  sizeGb,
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
afterEach(() => resetModelFailures());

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

  it('a download that begins while the view subscribes shows from the overview read once the subscriptions stand', async () => {
    const asr = row('asr-1', 'asr', 2, rating(600, true));
    let begun = false;
    let stand!: () => void;
    const standing = new Promise<void>((resolve) => (stand = resolve));
    host.listenResult = () => standing;
    host.answer = (name) => {
      if (name === 'models_overview') {
        return Promise.resolve(overview([{ ...asr, downloading: begun }], begun ? [{ id: 'asr-1', phase: 'download', received: 400, total: 1000 }] : []));
      }
      return Promise.reject({ code: 'E-APP-02', message: 'no' });
    };
    render(<ModelsView onChanged={() => undefined} />);
    await act(settle);
    // Its progress went out before the subscriptions stood, and then it stalls.
    begun = true;
    act(() => host.emit('model-progress', { id: 'asr-1', phase: 'download', received: 400, total: 1000 }));
    await act(async () => {
      stand();
      await settle();
    });
    expect(screen.getByText('Downloading … 40 %')).toBeTruthy();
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

describe('sizes', () => {
  it.each([
    [0, '0'],
    [643_854, '< 0.1'],
    [107_374_183, '0.1'],
    [1_073_741_824, '1'],
    [5_198_911_904, '4.8'],
  ])('%d bytes read %s GB', (bytes, text) => {
    expect(sizeGb(bytes)).toBe(text);
  });
});

describe('roles a card offers', () => {
  it.each([
    ['an installed recogniser not in use', 'asr', true, [], ['asr']],
    ['the recogniser in use', 'asr', true, ['asr'], []],
    ['a language model fast but not for quality', 'llm', true, ['llm-fast'], ['llm-quality']],
    ['a model not installed', 'asr', false, [], []],
    ['a task without roles to choose', 'embed', true, [], []],
  ])('%s', (_, task, installed, activeRoles, want) => {
    expect(rolesToOffer(row('m', task, 2, null, { installed, activeRoles }))).toEqual(want);
  });
});

describe('ModelsView failures, roles and import', () => {
  const overview = (rows: ModelRow[]) => ({
    models: rows,
    downloads: [],
    hardware: { cpu: 'Test CPU', ramGb: 16, freeDiskGb: 100, acceleration: 'cpu' },
    estimates: [],
    ready: false,
    missing: [],
  });

  it('a failed install shows its reason on the card and above, and Retry installs again; a cancel shows nothing', async () => {
    const asr = row('asr-1', 'asr', 2, rating(600, true));
    host.answer = (name) => (name === 'models_overview' ? Promise.resolve(overview([asr])) : Promise.reject({ code: 'E-APP-02', message: 'no' }));
    render(<ModelsView onChanged={() => undefined} />);
    await act(settle);
    act(() => host.emit('model-installed', { id: 'asr-1', ok: false, code: 'E-MODEL-03', message: 'The download failed (cancelled).' }));
    await act(settle);
    expect(document.querySelector('.model-card-failure')).toBeNull();
    act(() => host.emit('model-installed', { id: 'asr-1', ok: false, code: 'E-MODEL-03', message: 'The download failed (network).' }));
    await act(settle);
    const card = document.querySelector('[data-model-id="asr-1"] .model-card-failure');
    expect(card?.textContent).toContain('The download failed (network). (E-MODEL-03)');
    expect(document.querySelector('.models-failure')?.textContent).toContain('Name asr-1: The download failed (network). (E-MODEL-03)');
    const before = host.calls.length;
    fireEvent.click(screen.getAllByRole('button', { name: 'Try again' })[0]);
    await act(settle);
    expect(host.calls.slice(before).map((c) => c.name)).toContain('model_install');
    expect(document.querySelector('.model-card-failure')).toBeNull();
    expect(document.querySelector('.models-failure')).toBeNull();
  });

  it('"Use for" runs model_activate with the role; the import lists each file left with its reason', async () => {
    const asr = row('asr-2', 'asr', 2, rating(600), { installed: true });
    host.answer = (name) => {
      if (name === 'models_overview') return Promise.resolve(overview([asr]));
      if (name === 'models_import') {
        return Promise.resolve({
          imported: [],
          skipped: [
            { file: 'notes.txt', reason: 'unknown', model: null, size: 12, expected: 0 },
            { file: 'model.onnx', reason: 'digest', model: 'asr-2', size: 1000, expected: 0 },
            { file: 'asr-2.bin', reason: 'size', model: 'asr-2', size: 1000, expected: 2048 },
          ],
        });
      }
      return Promise.resolve(null);
    };
    host.shell = () => Promise.resolve('/home/me/drop');
    render(<ModelsView onChanged={() => undefined} />);
    await act(settle);
    fireEvent.contextMenu(document.querySelector('[data-model-id="asr-2"]')!, { clientX: 40, clientY: 50 });
    await act(settle);
    expect(screen.getAllByRole('menuitem').map((b) => b.textContent)).toEqual(['Details', 'Use for speech recognition', 'Remove …']);
    fireEvent.click(screen.getByRole('menuitem', { name: 'Use for speech recognition' }));
    await act(settle);
    expect(host.calls.find((c) => c.name === 'model_activate')?.args).toEqual({ role: 'asr', id: 'asr-2' });

    fireEvent.click(document.querySelector('.kit-disclosure-toggle')!);
    fireEvent.click(screen.getByRole('button', { name: 'Import from folder' }));
    await act(settle);
    const lines = Array.from(document.querySelectorAll('.models-import-skipped li')).map((li) => li.textContent);
    expect(lines).toEqual([
      'notes.txtNot a model file of the list.',
      'model.onnxAs large as the file of Name asr-2, but its checksum differs: damaged or another file.',
      'asr-2.binNamed like the file of Name asr-2, but 1,000 bytes instead of 2,048 bytes.',
    ]);
    expect(document.querySelector('.models-import-summary')?.textContent).toBe('No model was taken from this folder.');
  });
});
