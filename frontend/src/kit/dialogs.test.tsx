import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { initTexts } from '../i18n';
import {
  ConfirmHost,
  PromptHost,
  askName,
  checkPrompt,
  confirmAction,
  confirmDelete,
  promptDialog,
  type PromptRequest,
} from './dialogs';

beforeAll(() => {
  initTexts('en');
});

// A failed case must not leave its request open for the next one.
afterEach(() => {
  for (const open of document.querySelectorAll('dialog[open]')) act(() => (open as HTMLDialogElement).close());
  cleanup();
});

function dialog(): HTMLDialogElement {
  return document.querySelector('dialog')!;
}

/** What the browser does on Escape: the dialog closes without an answer. */
function pressEscape() {
  act(() => dialog().close());
}

function button(name: string): HTMLButtonElement {
  return screen.getByRole('button', { name }) as HTMLButtonElement;
}

/** Makes a request inside act without waiting for its answer. */
function ask<T>(request: () => Promise<T>): Promise<T> {
  let pending!: Promise<T>;
  act(() => {
    pending = request();
  });
  return pending;
}

async function settle<T>(promise: Promise<T>): Promise<T> {
  let value!: T;
  await act(async () => {
    value = await promise;
  });
  return value;
}

describe('confirmAction', () => {
  beforeEach(() => render(<ConfirmHost />));

  it('answers true only for the confirm button; cancel and Escape answer false', async () => {
    const first = ask(() => confirmAction({ title: 'Drop it?', body: 'Gone for good.', confirmLabel: 'Drop' }));
    expect(dialog().open).toBe(true);
    expect(screen.getByText('Drop it?')).toBeTruthy();
    expect(document.activeElement).toBe(button('Cancel'));
    fireEvent.click(button('Drop'));
    expect(await settle(first)).toBe(true);
    expect(dialog().open).toBe(false);

    const second = ask(() => confirmAction({ title: 'Again?', body: '', confirmLabel: 'Yes' }));
    fireEvent.click(button('Cancel'));
    expect(await settle(second)).toBe(false);

    const third = ask(() => confirmAction({ title: 'Once more?', body: '', confirmLabel: 'Yes' }));
    pressEscape();
    expect(await settle(third)).toBe(false);
    expect(screen.queryByText('Once more?')).toBeNull();
  });

  it('answers an open request false when a second arrives, and shows the second', async () => {
    const same = { title: 'First?', body: '', confirmLabel: 'One' };
    const first = ask(() => confirmAction(same));
    const second = ask(() => confirmAction({ ...same, title: 'Second?', confirmLabel: 'Two', danger: true }));
    expect(await settle(first)).toBe(false);
    expect(dialog().open).toBe(true);
    expect(screen.queryByText('First?')).toBeNull();
    expect(button('Two').className).toContain('kit-button-danger');
    fireEvent.click(button('Two'));
    expect(await settle(second)).toBe(true);
  });

  it('keeps two requests with the same object apart', async () => {
    const request = { title: 'Same?', body: '', confirmLabel: 'Go' };
    const first = ask(() => confirmAction(request));
    const second = ask(() => confirmAction(request));
    expect(await settle(first)).toBe(false);
    fireEvent.click(button('Go'));
    expect(await settle(second)).toBe(true);
  });

  it('fills the delete confirmation, with the untitled name for a blank title', async () => {
    const answer = ask(() => confirmDelete('  '));
    expect(screen.getByText('Delete “Untitled”?')).toBeTruthy();
    expect(button('Delete permanently').className).toContain('kit-button-danger');
    pressEscape();
    expect(await settle(answer)).toBe(false);
  });
});

describe('ConfirmHost mounted late', () => {
  it('shows a request made before it appeared', async () => {
    const answer = confirmAction({ title: 'Early?', body: '', confirmLabel: 'Yes' });
    render(<ConfirmHost />);
    expect(dialog().open).toBe(true);
    fireEvent.click(button('Yes'));
    expect(await settle(answer)).toBe(true);
  });
});

const passwords: PromptRequest = {
  title: 'Lock folder',
  fields: [
    { key: 'password', label: 'Password', type: 'password' },
    { key: 'repeat', label: 'Repeat', type: 'password' },
  ],
  actions: [
    { id: 'later', label: 'Later' },
    { id: 'lock', label: 'Lock', variant: 'primary', needsInput: true },
  ],
  matching: ['password', 'repeat'],
};

describe('checkPrompt', () => {
  it.each([
    [{ password: '', repeat: '' }, { valid: false, matching: true, mismatch: false }],
    [{ password: 'abc', repeat: '' }, { valid: false, matching: false, mismatch: false }],
    [{ password: 'abc', repeat: 'abd' }, { valid: true, matching: false, mismatch: true }],
    [{ password: 'abc', repeat: 'abc' }, { valid: true, matching: true, mismatch: false }],
    [{ password: ' ', repeat: ' ' }, { valid: false, matching: true, mismatch: false }],
    [{ password: 'abc ', repeat: 'abc' }, { valid: true, matching: false, mismatch: true }],
  ])('%j gives %j', (values, expected) => {
    expect(checkPrompt(passwords, values)).toEqual(expected);
  });
});

describe('promptDialog', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    render(<PromptHost />);
  });
  afterEach(() => vi.useRealTimers());

  function input(label: string): HTMLInputElement {
    return screen.getByLabelText(label) as HTMLInputElement;
  }
  function type(label: string, text: string) {
    fireEvent.change(input(label), { target: { value: text } });
  }
  const mismatch = () => screen.queryByText('The passwords do not match.');

  it('keeps the primary button off while the pair differs and names the mismatch only once both are filled', async () => {
    const answer = ask(() => promptDialog(passwords));
    expect(input('Password').type).toBe('password');
    expect(input('Password').maxLength).toBe(128);
    expect(button('Lock').disabled).toBe(true);
    expect(button('Later').disabled).toBe(false);

    type('Password', 'hunter2');
    expect(button('Lock').disabled).toBe(true);
    expect(mismatch()).toBeNull();

    type('Repeat', 'hunter3');
    expect(button('Lock').disabled).toBe(true);
    expect(mismatch()).not.toBeNull();
    fireEvent.keyDown(input('Repeat'), { key: 'Enter' });
    expect(dialog().open).toBe(true);

    type('Repeat', 'hunter2');
    expect(mismatch()).toBeNull();
    expect(button('Lock').disabled).toBe(false);
    fireEvent.keyDown(input('Repeat'), { key: 'Enter' });
    expect(await settle(answer)).toEqual({ action: 'lock', values: { password: 'hunter2', repeat: 'hunter2' } });
    expect(dialog().open).toBe(false);
  });

  it('answers a secondary action without input, and none on cancel or Escape', async () => {
    const later = ask(() => promptDialog(passwords));
    fireEvent.click(button('Later'));
    expect(await settle(later)).toEqual({ action: 'later', values: { password: '', repeat: '' } });

    const cancelled = ask(() => promptDialog(passwords));
    fireEvent.click(button('Cancel'));
    expect(await settle(cancelled)).toBeNull();

    const escaped = ask(() => promptDialog(passwords));
    pressEscape();
    expect(await settle(escaped)).toBeNull();
  });

  it('starts each request from its initial values and selects the first input after 30 ms', async () => {
    const first = ask(() =>
      promptDialog({
        title: 'Rename',
        fields: [{ key: 'name', label: 'Name', initial: 'Old name' }],
        actions: [{ id: 'ok', label: 'Save', variant: 'primary', needsInput: true }],
      }),
    );
    expect(input('Name').value).toBe('Old name');
    expect(input('Name').maxLength).toBe(60);
    const select = vi.spyOn(input('Name'), 'select');
    act(() => vi.advanceTimersByTime(29));
    expect(select).not.toHaveBeenCalled();
    act(() => vi.advanceTimersByTime(1));
    expect(select).toHaveBeenCalledOnce();
    type('Name', 'Typed');

    const second = ask(() => promptDialog({ ...passwords, fields: [{ key: 'name', label: 'Name' }] }));
    expect(await settle(first)).toBeNull();
    expect(input('Name').value).toBe('');
    pressEscape();
    expect(await settle(second)).toBeNull();
  });

  it('answers the open prompt with none when a new one arrives', async () => {
    const first = ask(() => promptDialog(passwords));
    const second = ask(() => promptDialog({ ...passwords, title: 'Second' }));
    expect(await settle(first)).toBeNull();
    expect(screen.getByText('Second')).toBeTruthy();
    pressEscape();
    expect(await settle(second)).toBeNull();
  });
});

describe('askName', () => {
  beforeEach(() => render(<PromptHost />));

  function nameInput(): HTMLInputElement {
    return screen.getByLabelText('Folder name') as HTMLInputElement;
  }

  it('cannot be submitted with spaces only; cancelling answers none', async () => {
    const answer = ask(() => askName('New folder', 'Folder name', 'Create', '  '));
    expect(nameInput().value).toBe('  ');
    expect(button('Create').disabled).toBe(true);
    fireEvent.keyDown(nameInput(), { key: 'Enter' });
    fireEvent.click(button('Create'));
    expect(dialog().open).toBe(true);
    fireEvent.click(button('Cancel'));
    expect(await settle(answer)).toBeNull();
  });

  it('answers the trimmed name, starting empty by default', async () => {
    const answer = ask(() => askName('New folder', 'Folder name', 'Create'));
    expect(nameInput().value).toBe('');
    fireEvent.change(nameInput(), { target: { value: '  Clients 2026 ' } });
    fireEvent.keyDown(nameInput(), { key: 'Enter' });
    expect(await settle(answer)).toBe('Clients 2026');
  });
});
