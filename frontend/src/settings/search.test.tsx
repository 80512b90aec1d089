import { describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { fakeHostEachTest, settle, type FakeHost } from '../bridge/fakeHost.test-support';
import { ToastHost } from '../kit';
import type { AppSettings } from '../app/types';
import { SearchSettingsCard, embedRow, withEmbedModel, type ModelChoice } from './SearchSettingsCard';

let host: FakeHost;
fakeHostEachTest((h) => {
  host = h;
});

const called = (name: string) => host.calls.filter((c) => c.name === name);

const GIB = 1_073_741_824;
const row = (id: string, task: string, installed: boolean, extra: Record<string, unknown> = {}) => ({
  model: { id, name: `Model ${id}`, task, sizeBytes: 1.5 * GIB },
  installed,
  activeRoles: [],
  downloading: false,
  rating: null,
  ...extra,
});

function scriptCore(rows: unknown[], status: Record<string, unknown>) {
  host.answer = (name) => {
    if (name === 'models_overview') return Promise.resolve({ models: rows });
    if (name === 'search_status') return Promise.resolve(status);
    return Promise.resolve(null);
  };
}

const ready = { enabled: true, ready: true, pending: 0, sources: 3, modelId: 'e1' };

async function mountCard(props: { draft?: AppSettings; saveKey?: (k: string, v: unknown) => Promise<boolean>; setDraft?: (k: string, v: unknown) => void } = {}) {
  const saveKey = props.saveKey ?? vi.fn(() => Promise.resolve(true));
  const setDraft = props.setDraft ?? vi.fn();
  render(
    <>
      <ToastHost />
      <SearchSettingsCard draft={props.draft ?? { activeModels: { asr: 'whisper', embed: 'e1' }, searchRerank: 'auto' }} setDraft={setDraft} saveKey={saveKey} />
    </>,
  );
  await act(async () => {
    await settle();
  });
  return { saveKey, setDraft };
}

const embedCell = () => document.querySelector('[data-row="embed"]') as HTMLElement;

describe('embedding model row', () => {
  const m = (id: string, installed: boolean, extra: Partial<ModelChoice> = {}): ModelChoice => ({
    id,
    name: id,
    task: 'embed',
    sizeBytes: 0,
    installed,
    downloading: false,
    recommended: false,
    ...extra,
  });
  it.each<[string, ModelChoice[], string | null, string, string | undefined]>([
    ['two installed give the selection', [m('a', true), m('b', true)], 'a', 'select', undefined],
    ['two installed without a modelId fall through to loading', [m('a', true), m('b', true)], null, 'load', 'a'],
    ['one installed gives its name', [m('a', false), m('b', true)], 'b', 'name', 'b'],
    ['none in the catalog', [], null, 'none', undefined],
    ['the recommended one is offered', [m('a', false), m('b', false, { recommended: true })], null, 'load', 'b'],
    ['else the first one', [m('a', false), m('b', false)], null, 'load', 'a'],
  ])('%s', (_, models, modelId, kind, id) => {
    const got = embedRow(models, modelId);
    expect(got.kind).toBe(kind);
    if (id !== undefined) expect((got as { model: ModelChoice }).model.id).toBe(id);
  });

  it('the model map keeps every other role', () => {
    expect(withEmbedModel({ asr: 'w', 'llm-fast': 'q', embed: 'old' }, 'new')).toEqual({ asr: 'w', 'llm-fast': 'q', embed: 'new' });
    expect(withEmbedModel(undefined, 'new')).toEqual({ embed: 'new' });
  });
});

describe('search card', () => {
  it('a selection change hands over activeModels, sends no model_activate, logs and refreshes', async () => {
    scriptCore([row('e1', 'embed', true), row('e2', 'embed', true)], ready);
    const { saveKey } = await mountCard();
    const select = embedCell().querySelector('select') as HTMLSelectElement;
    expect(select.value).toBe('e1');
    const before = called('search_status').length;
    await act(async () => {
      fireEvent.change(select, { target: { value: 'e2' } });
      await settle();
      await settle();
    });
    expect(saveKey).toHaveBeenCalledTimes(1);
    expect(saveKey).toHaveBeenCalledWith('activeModels', { asr: 'whisper', embed: 'e2' });
    expect(called('model_activate')).toHaveLength(0);
    expect(called('log_ui').map((c) => c.args)).toContainEqual({ action: 'search.model' });
    expect(called('search_status').length).toBe(before + 1);
    expect(screen.getByText('AI building block changed – search is rebuilt')).toBeTruthy();
  });

  it('a failed save returns the selection to modelId', async () => {
    scriptCore([row('e1', 'embed', true), row('e2', 'embed', true)], ready);
    await mountCard({ saveKey: () => Promise.resolve(false) });
    const select = embedCell().querySelector('select') as HTMLSelectElement;
    await act(async () => {
      fireEvent.change(select, { target: { value: 'e2' } });
      await settle();
    });
    expect((embedCell().querySelector('select') as HTMLSelectElement).value).toBe('e1');
    expect(called('log_ui')).toHaveLength(0);
  });

  it.each<[string, unknown[], string]>([
    ['one installed shows its name', [row('e1', 'embed', true), row('e2', 'embed', false)], 'Model e1'],
    ['none in the catalog', [], 'Not loaded yet'],
    ['a model to load', [row('e3', 'embed', false)], 'Load AI building block (1.5 GB)'],
  ])('%s', async (_, rows, text) => {
    scriptCore(rows, ready);
    await mountCard();
    expect(embedCell().textContent).toContain(text);
  });

  it('the load button is disabled while it downloads, else installs and logs', async () => {
    scriptCore([row('e3', 'embed', false, { downloading: true })], ready);
    await mountCard();
    expect((embedCell().querySelector('button') as HTMLButtonElement).disabled).toBe(true);
    cleanup();
    scriptCore([row('e3', 'embed', false)], ready);
    await mountCard();
    await act(async () => {
      fireEvent.click(embedCell().querySelector('button') as HTMLButtonElement);
      await settle();
    });
    expect(called('model_install')[0].args).toEqual({ id: 'e3' });
    expect(called('log_ui').map((c) => c.args)).toContainEqual({ action: 'search.load_model' });
  });

  it.each<[string, Record<string, unknown>, boolean, string]>([
    ['ready', ready, true, 'Search by meaning is ready for 3 recordings.'],
    ['working', { ...ready, pending: 7 }, true, 'Dovar is making your recordings searchable: 7 sections to go.'],
    ['keywords only: no re-rank row even with it installed', { ...ready, enabled: false, modelId: null }, false, 'Search by words is on.'],
  ])('status %s', async (_, status, rerankRow, text) => {
    scriptCore([row('e1', 'embed', true), row('r1', 'rerank', true)], status);
    await mountCard();
    expect(document.querySelector('.search-status')?.textContent).toContain(text);
    expect(document.querySelector('[data-row="rerank"]') !== null).toBe(rerankRow);
  });

  it('the installed re-ranker is a choice saved as searchRerank; a missing one offers its download', async () => {
    scriptCore([row('e1', 'embed', true), row('r1', 'rerank', true)], ready);
    const { setDraft } = await mountCard();
    fireEvent.click(screen.getByRole('radio', { name: 'Off' }));
    expect(setDraft).toHaveBeenCalledWith('searchRerank', 'off');
    expect(called('log_ui').map((c) => c.args)).toContainEqual({ action: 'search.rerank' });
    cleanup();

    scriptCore([row('e1', 'embed', true), row('r1', 'rerank', false)], ready);
    await mountCard();
    const rerank = document.querySelector('[data-row="rerank"]') as HTMLElement;
    expect(rerank.textContent).toContain('This needs another AI building block (1.5 GB).');
    expect((rerank.querySelector('button') as HTMLButtonElement).textContent).toBe('Load (1.5 GB)');
    await act(async () => {
      fireEvent.click(rerank.querySelector('button') as HTMLButtonElement);
      await settle();
    });
    expect(called('model_install')[0].args).toEqual({ id: 'r1' });
  });

  it('progress shows the bar until it ends; rebuild refreshes', async () => {
    scriptCore([row('e1', 'embed', true)], ready);
    await mountCard();
    await act(async () => {
      host.emit('search-progress', { phase: 'indexing', done: 2, total: 8 });
      await settle();
    });
    expect(document.querySelector('.search-progress')?.textContent).toContain('2 of 8');
    await act(async () => {
      host.emit('search-progress', { phase: 'idle', done: 8, total: 8 });
      await settle();
    });
    expect(document.querySelector('.search-progress')).toBeNull();
    const before = called('search_status').length;
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Rebuild' }));
      await settle();
    });
    expect(called('search_rebuild')).toHaveLength(1);
    expect(called('search_status').length).toBe(before + 1);
  });
});

describe('search card in the settings page', () => {
  it('the choice is stored as the whole settings with activeModels; a failure restores the draft and the selection', async () => {
    const { SettingsView } = await import('../app/views/SettingsView');
    scriptCore([row('e1', 'embed', true), row('e2', 'embed', true)], ready);
    const settings = { strictOffline: false, activeModels: { asr: 'whisper', embed: 'e1' } };
    const onSave = vi.fn((next: AppSettings) => (onSave.mock.calls.length === 1 ? Promise.reject({ code: 'E-APP-03', message: 'x' }) : Promise.resolve(next)));
    render(
      <SettingsView info={{ version: '1', settings }} focus={null} onSave={onSave} onReload={() => Promise.resolve()} onOpen={() => undefined} ready onNavigate={() => undefined} />,
    );
    await act(async () => {
      await settle();
      await settle();
    });
    for (const id of ['profile', 'people', 'types', 'voices', 'search', 'knowledge', 'selftest']) expect(document.querySelector(`[data-card="${id}"]`)).not.toBeNull();
    const select = () => embedCell().querySelector('select') as HTMLSelectElement;
    await act(async () => {
      fireEvent.change(select(), { target: { value: 'e2' } });
      await settle();
      await settle();
    });
    expect(onSave.mock.calls[0][0]).toEqual({ ...settings, activeModels: { asr: 'whisper', embed: 'e2' } });
    expect(select().value).toBe('e1');
    expect(called('model_activate')).toHaveLength(0);
    // The next unrelated save carries the restored map, not the refused one.
    await act(async () => {
      fireEvent.click(screen.getByRole('switch', { name: 'Strictly offline' }));
      await settle();
    });
    expect(onSave.mock.calls[1][0]).toEqual({ ...settings, strictOffline: true });
  });
});
