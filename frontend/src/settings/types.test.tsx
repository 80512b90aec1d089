import { describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { fakeHostEachTest, settle, type FakeHost } from '../bridge/fakeHost.test-support';
import { templatesCache, typesCache } from '../bridge';
import { ConfirmHost, ToastHost } from '../kit';
import { RecordingTypeEditor, RecordingTypesCard, folderOptions, readType, statusKey, triggersAtSave } from './RecordingTypesCard';

let host: FakeHost;
fakeHostEachTest((h) => {
  host = h;
});

const called = (name: string) => host.calls.filter((c) => c.name === name);

const meeting = {
  id: 'meeting',
  name: 'Meeting',
  color: 'blue',
  description: 'Talks',
  base: 'meeting',
  triggers: ['agenda'],
  instruction: '',
  labelId: null,
  folderId: 'gone',
  autoTemplateId: null,
  learned: 2,
  builtin: true,
};
const client = { ...meeting, id: 'client', name: 'Client meeting', builtin: false, learned: 0, folderId: 'f2', color: 'nonsense' };

const folders = [
  { id: 'f1', name: 'Work', parentId: null },
  { id: 'f2', name: 'Clients', parentId: 'f1' },
  { id: 'f3', name: 'Acme', parentId: 'f2' },
];

function scriptCore(fail: string[] = []) {
  host.answer = (name, args) => {
    if (fail.includes(name)) return Promise.reject({ code: 'E-TYPE-01', message: 'No' });
    if (name === 'folders_list') return Promise.resolve({ folders, labels: [{ id: 'l1', name: 'Urgent' }] });
    if (name === 'types_list') return Promise.resolve([meeting, client]);
    if (name === 'templates_list') return Promise.resolve([{ id: 't1', name: 'E-mail' }]);
    if (name === 'types_status') return Promise.resolve({ llm: true, embedder: false });
    if (name === 'type_save') return Promise.resolve({ ...(args?.input as object), id: 'x' });
    if (name === 'type_learning_reset') return Promise.resolve({ ...meeting, learned: 0 });
    return Promise.resolve(null);
  };
}

async function mountEditor(type: Record<string, unknown> | null, onClose = vi.fn()) {
  render(
    <>
      <ToastHost />
      <ConfirmHost />
      <RecordingTypeEditor type={type ? readType(type) : null} onClose={onClose} />
    </>,
  );
  await act(async () => {
    await settle();
  });
  return onClose;
}

const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const saved = () => called('type_save').map((c) => c.args?.input as Record<string, unknown>);

describe('type rules', () => {
  it('folder options follow the tree and indent with two non-breaking spaces per level', () => {
    expect(folderOptions(folders).map((o) => o.label)).toEqual(['Work', '\u00a0\u00a0Clients', '\u00a0\u00a0\u00a0\u00a0Acme']);
  });

  it.each<[string, string[], string, string[]]>([
    ['exact spelling already present adds nothing', ['Standup'], 'Standup', ['Standup']],
    ['another spelling is added at save', ['Standup'], ' STANDUP ', ['Standup', 'STANDUP']],
    ['blank adds nothing', ['a'], '  ', ['a']],
  ])('%s', (_, chips, typed, want) => {
    expect(triggersAtSave(chips, typed)).toEqual(want);
  });

  it.each([
    [{ llm: true, embedder: true }, 'types.status_ready'],
    [{ llm: true, embedder: false }, 'types.status_embed_missing'],
    [{ llm: false, embedder: true }, 'types.status_llm_missing'],
  ])('status %j', (status, key) => {
    expect(statusKey(status)).toBe(key);
  });
});

describe('type editor', () => {
  it('a built-in type has a fixed name and base, no delete, save enabled, and sends the ten input keys', async () => {
    scriptCore();
    typesCache.set([meeting, client]);
    const onClose = await mountEditor(meeting);
    expect((screen.getByPlaceholderText('e.g. Client meeting') as HTMLInputElement).disabled).toBe(true);
    const bases = screen.getAllByRole('radio') as HTMLButtonElement[];
    expect(bases.map((b) => b.disabled)).toEqual([true, true, false]);
    expect(screen.queryByRole('button', { name: 'Delete type' })).toBeNull();
    expect(called('log_ui')[0].args).toEqual({ action: 'types.edit' });
    // The deleted folder selects none.
    expect((screen.getByRole('combobox', { name: 'Folder' }) as HTMLSelectElement).value).toBe('');
    fireEvent.change(screen.getByPlaceholderText('What makes this kind of recording?'), { target: { value: 'Meetings with many' } });
    fireEvent.click(button('green'));
    await act(async () => {
      fireEvent.click(button('Save'));
      await settle();
      await settle();
    });
    expect(saved()).toEqual([
      {
        id: 'meeting',
        name: 'Meeting',
        color: 'green',
        description: 'Meetings with many',
        base: 'meeting',
        triggers: ['agenda'],
        instruction: '',
        labelId: null,
        folderId: 'gone',
        autoTemplateId: null,
      },
    ]);
    expect(called('types_list').length).toBeGreaterThan(0);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('a new type with a blank name cannot be saved; with a name it sends triggers, label, folder and template', async () => {
    scriptCore();
    templatesCache.set([{ id: 't1', name: 'E-mail' }]);
    await mountEditor(null);
    expect(button('Save').disabled).toBe(true);
    const name = screen.getByPlaceholderText('e.g. Client meeting');
    fireEvent.change(name, { target: { value: '   ' } });
    expect(button('Save').disabled).toBe(true);
    fireEvent.change(name, { target: { value: 'Client' } });
    const triggers = screen.getByPlaceholderText('e.g. client, file, deadline');
    fireEvent.change(triggers, { target: { value: 'Standup' } });
    fireEvent.keyDown(triggers, { key: 'Enter' });
    fireEvent.change(triggers, { target: { value: 'standup' } });
    fireEvent.keyDown(triggers, { key: ',' });
    expect(document.querySelectorAll('.chip')).toHaveLength(1);
    fireEvent.change(triggers, { target: { value: 'STANDUP' } });
    fireEvent.blur(triggers);
    expect((triggers as HTMLInputElement).value).toBe('STANDUP');
    fireEvent.change(screen.getByRole('combobox', { name: 'Label' }), { target: { value: 'l1' } });
    fireEvent.change(screen.getByRole('combobox', { name: 'Folder' }), { target: { value: 'f3' } });
    fireEvent.change(screen.getByRole('combobox', { name: 'Rewrite automatically as' }), { target: { value: 't1' } });
    await act(async () => {
      fireEvent.click(button('Save'));
      await settle();
    });
    expect(saved()[0]).toMatchObject({ id: null, name: 'Client', color: 'teal', base: 'note', triggers: ['Standup', 'STANDUP'], labelId: 'l1', folderId: 'f3', autoTemplateId: 't1' });
    expect(Object.keys(saved()[0])).toHaveLength(10);
  });

  it('a failed save keeps the editor and its input', async () => {
    scriptCore(['type_save']);
    const onClose = await mountEditor(client);
    fireEvent.change(screen.getByPlaceholderText('e.g. Client meeting'), { target: { value: 'Clients' } });
    await act(async () => {
      fireEvent.click(button('Save'));
      await settle();
    });
    expect(onClose).not.toHaveBeenCalled();
    expect((screen.getByPlaceholderText('e.g. Client meeting') as HTMLInputElement).value).toBe('Clients');
    expect(screen.getByText(/E-TYPE-01/)).toBeTruthy();
  });

  it('delete asks first and then closes; an unknown colour rings slate', async () => {
    scriptCore();
    const onClose = await mountEditor(client);
    expect(button('slate').getAttribute('aria-pressed')).toBe('true');
    await act(async () => {
      fireEvent.click(button('Delete type'));
      await settle();
    });
    expect(called('type_delete')).toHaveLength(0);
    await act(async () => {
      fireEvent.click(document.querySelector('.kit-confirm .kit-button-danger') as HTMLButtonElement);
      await settle();
      await settle();
    });
    expect(called('type_delete')[0].args).toEqual({ id: 'client' });
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('resetting what was learned takes the new count', async () => {
    scriptCore();
    await mountEditor(meeting);
    expect(screen.getByText('learned from 2 recordings')).toBeTruthy();
    await act(async () => {
      fireEvent.click(button('Forget what was learned'));
      await settle();
    });
    expect(called('type_learning_reset')[0].args).toEqual({ id: 'meeting' });
    expect(screen.getByText('Nothing learned yet')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Forget what was learned' })).toBeNull();
  });
});

describe('types card', () => {
  it.each<[boolean, string | null]>([
    [true, 'types.status_embed_missing'],
    [false, null],
  ])('detection %s shows status %s', async (enabled, key) => {
    scriptCore();
    typesCache.set([meeting, client]);
    const onToggle = vi.fn();
    render(<RecordingTypesCard enabled={enabled} onToggle={onToggle} />);
    await act(async () => void (await settle()));
    expect(document.querySelector('.types-status')?.getAttribute('data-status') ?? null).toBe(key);
    fireEvent.click(screen.getByRole('switch'));
    expect(onToggle).toHaveBeenCalledWith(!enabled);
    expect(called('log_ui').map((c) => c.args)).toContainEqual({ action: 'types.toggle' });
    const rows = Array.from(document.querySelectorAll('.type-row'));
    expect(rows.map((r) => r.getAttribute('data-type'))).toEqual(['meeting', 'client']);
    expect(rows[0].textContent).toContain('Based on Meeting · learned from 2 recordings');
    expect(rows[0].textContent).toContain('Built in');
    expect(rows[1].textContent).not.toContain('Built in');
    fireEvent.click(rows[1]);
    expect(screen.getByText('Edit recording type')).toBeTruthy();
  });
});
