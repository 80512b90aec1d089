import { describe, expect, it } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { fakeHostEachTest, settle, type FakeHost } from '../bridge/fakeHost.test-support';
import { ToastHost } from '../kit';
import { SPEAKER_COLORS } from '../recording/speakerColors';
import { PeopleCard } from './PeopleCard';

let host: FakeHost;
fakeHostEachTest((h) => {
  host = h;
});

const called = (name: string) => host.calls.filter((c) => c.name === name);

const anna = { id: 'a', firstName: 'Anna', lastName: 'Berger', initials: 'AB', isMe: true, recordings: 1, color: 9 };
const bo = { id: 'b', firstName: 'Bo', lastName: '', initials: 'B', isMe: false, recordings: 3, color: 2 };
const cem = { id: 'c', firstName: 'Cem', lastName: 'Yıldız', initials: 'CY', isMe: false, recordings: 0, color: 0 };

function scriptCore(people: unknown[], voices: unknown[] = [], fail: string[] = []) {
  host.answer = (name) => {
    if (fail.includes(name)) return Promise.reject({ code: 'E-PEOPLE-01', message: 'No' });
    if (name === 'people_list') return Promise.resolve(people);
    if (name === 'voices_list') return Promise.resolve(voices);
    return Promise.resolve({ id: 'new' });
  };
}

async function mountCard() {
  render(
    <>
      <ToastHost />
      <PeopleCard />
    </>,
  );
  await act(async () => {
    await settle();
  });
}

const row = (id: string) => document.querySelector(`[data-person="${id}"]`) as HTMLElement;
const inRow = (id: string, name: string) =>
  Array.from(row(id).querySelectorAll('button')).find((b) => b.textContent === name || b.getAttribute('aria-label') === name) as HTMLButtonElement | undefined;

describe('people list', () => {
  it('rows show the badge colour mod 8, (Me), the plural count and the saved voice', async () => {
    scriptCore([anna, bo], [{ personId: 'b' }]);
    await mountCard();
    expect(row('a').textContent).toContain('Anna Berger (Me)');
    expect(row('a').textContent).toContain('In 1 recording');
    expect(row('a').textContent).not.toContain('Voice saved');
    expect(row('b').textContent).toContain('In 3 recordings · Voice saved');
    expect((row('a').querySelector('.person-badge') as HTMLElement).style.background).toBe(SPEAKER_COLORS[1]);
    expect(inRow('a', 'Delete voice …')).toBeUndefined();
    expect(inRow('b', 'Delete voice …')).toBeDefined();
  });

  it.each<[string, unknown[], boolean]>([
    ['one person has no merge', [anna], false],
    ['two people can merge', [anna, bo], true],
  ])('%s', async (_, people, merge) => {
    scriptCore(people);
    await mountCard();
    expect(inRow('a', 'Merge …') !== undefined).toBe(merge);
  });

  it('failing lists show the empty state', async () => {
    scriptCore([], [], ['people_list', 'voices_list']);
    await mountCard();
    expect(screen.getByText('No people yet')).toBeTruthy();
  });

  it('reloads on "vorgang-updated"', async () => {
    scriptCore([anna]);
    await mountCard();
    await act(async () => {
      host.emit('vorgang-updated', { id: 'x' });
      await settle();
    });
    expect(called('people_list')).toHaveLength(2);
    expect(called('voices_list')).toHaveLength(2);
  });
});

describe('name form', () => {
  it('save is disabled for blanks, enabled with an empty last name, and Enter creates the person', async () => {
    scriptCore([]);
    await mountCard();
    fireEvent.click(screen.getByRole('button', { name: 'Add person' }));
    expect(screen.queryByRole('button', { name: 'Add person' })).toBeNull();
    const save = screen.getByRole('button', { name: 'Save' }) as HTMLButtonElement;
    const first = screen.getByPlaceholderText('First name');
    fireEvent.change(first, { target: { value: '   ' } });
    expect(save.disabled).toBe(true);
    fireEvent.change(first, { target: { value: ' Dana ' } });
    expect(save.disabled).toBe(false);
    await act(async () => {
      fireEvent.keyDown(first, { key: 'Enter' });
      await settle();
    });
    expect(called('person_create')[0].args).toEqual({ firstName: 'Dana', lastName: '' });
    expect(screen.queryByPlaceholderText('First name')).toBeNull();
    expect(called('people_list')).toHaveLength(2);
  });

  it('a failed rename keeps the form and its input', async () => {
    scriptCore([anna, bo], [], ['person_rename']);
    await mountCard();
    fireEvent.click(inRow('b', 'Rename') as HTMLButtonElement);
    const first = screen.getByPlaceholderText('First name') as HTMLInputElement;
    expect(first.value).toBe('Bo');
    fireEvent.change(first, { target: { value: 'Bodo' } });
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Save' }));
      await settle();
    });
    expect(called('person_rename')[0].args).toEqual({ id: 'b', firstName: 'Bodo', lastName: '' });
    expect((screen.getByPlaceholderText('First name') as HTMLInputElement).value).toBe('Bodo');
    expect(screen.getByText(/E-PEOPLE-01/)).toBeTruthy();
  });
});

describe('confirmations', () => {
  const openDialog = () => document.querySelector('dialog[open]') as HTMLDialogElement;
  const run = async (label: string) =>
    act(async () => {
      fireEvent.click(Array.from(openDialog().querySelectorAll('button')).find((b) => b.textContent === label) as HTMLButtonElement);
      await settle();
    });

  it('merge preselects the first other person, sends keep and remove, and Cancel has the focus', async () => {
    scriptCore([anna, bo, cem]);
    await mountCard();
    fireEvent.click(inRow('b', 'Merge …') as HTMLButtonElement);
    await act(async () => void (await settle()));
    expect(openDialog().textContent).toContain('Merge Bo');
    expect(document.activeElement?.textContent).toBe('Cancel');
    const select = openDialog().querySelector('select') as HTMLSelectElement;
    expect(Array.from(select.options).map((o) => o.value)).toEqual(['a', 'c']);
    expect(select.value).toBe('a');
    fireEvent.change(select, { target: { value: 'c' } });
    await run('Merge');
    expect(called('person_merge')[0].args).toEqual({ keep: 'c', remove: 'b' });
    expect(screen.getByText('People merged')).toBeTruthy();
  });

  it.each<[string, string, string, string, Record<string, unknown>]>([
    ['delete', 'Delete person', 'Delete permanently', 'person_delete', { id: 'b' }],
    ['voice delete', 'Delete voice …', 'Delete voice', 'dediv_delete', { personId: 'b' }],
    ['a failed merge', 'Merge …', 'Merge', 'person_merge', { keep: 'a', remove: 'b' }],
  ])('%s closes and reloads, success or not', async (_, open, action, command, args) => {
    scriptCore([anna, bo], [{ personId: 'b' }], ['person_merge']);
    await mountCard();
    fireEvent.click(inRow('b', open) as HTMLButtonElement);
    await run(action);
    expect(called(command)[0].args).toEqual(args);
    expect(document.querySelector('dialog[open]')).toBeNull();
    expect(called('people_list')).toHaveLength(2);
  });

  it('cancel sends nothing', async () => {
    scriptCore([anna, bo]);
    await mountCard();
    fireEvent.click(inRow('b', 'Delete person') as HTMLButtonElement);
    await run('Cancel');
    expect(called('person_delete')).toHaveLength(0);
  });
});
