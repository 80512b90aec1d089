import { afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { installFakeHost, removeHost, settle, type FakeHost } from '../bridge/fakeHost.test-support';
import { initTexts } from '../i18n';
import { ConfirmHost, PromptHost, ToastHost } from '../kit';
import { dismissToast, toastSnapshot } from '../toast';
import { AccountCard } from './AccountCard';
import { DevicesCard } from './DevicesCard';
import { deviceDetails, readDevices } from './devices';

type Handler = (args: Record<string, unknown> | undefined) => unknown;

let host: FakeHost;
let commands: Record<string, Handler>;

beforeAll(() => {
  // The page on Linux: the overlay's words for this computer.
  initTexts('en', undefined, 'Linux x86_64');
});

beforeEach(() => {
  commands = {};
  host = installFakeHost('main');
  host.answer = async (name, args) => {
    const handler = commands[name];
    return handler ? handler(args) : null;
  };
});

afterEach(() => {
  for (const open of document.querySelectorAll('dialog[open]')) act(() => (open as HTMLDialogElement).close());
  cleanup();
  removeHost();
  for (const toast of toastSnapshot()) dismissToast(toast.id);
});

const calls = (name: string) => host.calls.filter((c) => c.name === name).map((c) => c.args);
const toasts = () => toastSnapshot().map((toast) => [toast.tone, toast.text]);
const flush = () =>
  act(async () => {
    for (let i = 0; i < 4; i++) await settle();
  });
const click = async (el: Element) => {
  fireEvent.click(el);
  await flush();
};

const HOUR = 3_600_000;
// Noon today: an hour before it is today at any time of the run, also just after midnight.
const NOW = new Date().setHours(12, 0, 0, 0);

function device(over: Record<string, unknown>): Record<string, unknown> {
  return {
    id: 'd-other',
    kind: 'desktop',
    name: 'Workshop',
    platform: 'linux',
    model: 'ThinkPad T14',
    osVersion: 'Debian 12',
    appVersion: '0.3.2',
    lastSeenMs: NOW - HOUR,
    lastLocation: null,
    createdMs: NOW - 40 * 24 * HOUR,
    fingerprint: 'AB12-CD34',
    blocked: false,
    wipeRequested: false,
    current: false,
    ...over,
  };
}

const signedIn = {
  signedIn: true,
  pending: false,
  user: { name: 'Ada Lovelace', email: 'ada@example.org' },
  device: { name: 'Desk', model: 'Framework 13', fingerprint: 'FF00-1122' },
  cloud: 'https://cloud.example.org',
  customCloud: false,
  blocked: false,
  wiped: false,
  newDevices: [],
};
const signedOut = { ...signedIn, signedIn: false, user: null };

const DEVICES = [
  device({ id: 'd-here', name: 'Desk', current: true }),
  device({
    id: 'd-browser',
    kind: 'browser',
    name: 'Firefox',
    model: null,
    osVersion: null,
    appVersion: null,
    fingerprint: null,
    createdMs: NOW - 50 * HOUR,
  }),
  device({ id: 'd-blocked', name: 'Old laptop', blocked: true, wipeRequested: true }),
  device({ id: 'd-mac', name: 'Studio', platform: 'macos', model: 'MacBook Air', osVersion: '14.5', lastLocation: 'Berlin' }),
];

function script(status: Record<string, unknown>, list: unknown[] = DEVICES, members: string[] = ['d-here', 'd-mac']) {
  commands.account_status = () => status;
  commands.account_devices = () => list;
  commands.sync_status = () => ({ enabled: members.length > 0 });
  commands.sync_members = () => members.map((id) => ({ kind: 'device', id, name: id, lastSeenMs: null, current: false, trusted: true }));
}

async function mount(card: 'account' | 'devices') {
  render(
    <>
      <ToastHost />
      <ConfirmHost />
      <PromptHost />
      {card === 'account' ? <AccountCard /> : <DevicesCard />}
    </>,
  );
  await flush();
}

const row = (id: string) => document.querySelector(`[data-device="${id}"]`) as HTMLElement;
const buttonsOf = (id: string) => within(row(id)).queryAllByRole('button').map((b) => b.textContent);
const badgesOf = (id: string) => [...row(id).querySelectorAll('.kit-badge')].map((b) => b.textContent);

describe('DeviceRow', () => {
  beforeEach(async () => {
    script(signedIn);
    await mount('devices');
  });

  it.each([
    // id, name line, badges, actions
    ['d-here', 'Desk', ['This computer', 'Sync'], ['Rename']],
    ['d-browser', 'Browser · Firefox', [], []],
    ['d-blocked', 'Old laptop', ['Blocked'], ['Rename', 'Lift block']],
    ['d-mac', 'Studio', ['Sync'], ['Rename', 'Block …']],
  ])('%s reads %j with badges %j and offers %j', (id, title, badges, actions) => {
    expect(row(id).querySelector('.device-title')!.textContent).toBe(title);
    expect(badgesOf(id)).toEqual(badges);
    expect(buttonsOf(id)).toEqual(actions);
  });

  it('writes "macOS " only for a Mac, and the place beside the last activity', () => {
    expect(row('d-mac').textContent).toContain('MacBook Air · macOS 14.5 · Dovar Ziror 0.3.2');
    expect(row('d-mac').textContent).toContain('Last active Today');
    expect(row('d-mac').textContent).toContain(' · Berlin');
    expect(row('d-here').textContent).toContain('ThinkPad T14 · Debian 12 · Dovar Ziror 0.3.2');
    expect(row('d-here').textContent).not.toContain('macOS');
    expect(row('d-blocked').querySelector('.device-wipe')!.textContent).toBe('Cloud data will be erased on next contact.');
    expect(row('d-here').textContent).toContain('AB12-CD34');
    // The first sign-in is a date, even within the last week.
    const date = new Intl.DateTimeFormat('en', { day: '2-digit', month: '2-digit', year: 'numeric' }).format(NOW - 50 * HOUR);
    expect(row('d-browser').textContent).toContain(`First sign-in ${date}`);
  });
});

describe('device details', () => {
  it.each([
    [{ platform: 'macos', osVersion: '14.5' }, 'ThinkPad T14 · macOS 14.5 · Dovar Ziror 0.3.2'],
    [{ platform: 'linux', osVersion: 'Debian 12' }, 'ThinkPad T14 · Debian 12 · Dovar Ziror 0.3.2'],
    [{ platform: null, osVersion: '14.5' }, 'ThinkPad T14 · 14.5 · Dovar Ziror 0.3.2'],
    [{ platform: 'macos', osVersion: null, model: null }, 'Dovar Ziror 0.3.2'],
    [{ model: '  ', osVersion: null, appVersion: null }, ''],
  ])('%j gives %j', (over, want) => {
    expect(deviceDetails(readDevices([device(over)])[0])).toBe(want);
  });
});

describe('DevicesCard', () => {
  async function rename(id: string, typed: string) {
    await click(within(row(id)).getByRole('button', { name: 'Rename' }));
    const input = screen.getByLabelText('Device name') as HTMLInputElement;
    expect(input.value).toBe(row(id).querySelector('.device-title')!.textContent);
    fireEvent.change(input, { target: { value: typed } });
    const save = screen.getByRole('button', { name: 'Save' }) as HTMLButtonElement;
    if (!save.disabled) await click(save);
    else await click(screen.getByRole('button', { name: 'Cancel' }));
  }

  it.each([
    ['the same name', 'Studio', []],
    ['the same name padded', '  Studio ', []],
    ['blanks', '   ', []],
    ['a new name, trimmed', '  Studio 2 ', [{ id: 'd-mac', name: 'Studio 2' }]],
  ])('a rename to %s sends %j', async (_, typed, sent) => {
    script(signedIn);
    commands.account_device_rename = (args) => device({ id: 'd-mac', name: args!.name });
    await mount('devices');
    const loads = calls('account_devices').length;
    await rename('d-mac', typed);
    expect(calls('account_device_rename')).toEqual(sent);
    expect(calls('account_devices').length).toBe(loads + sent.length);
    if (sent.length) expect(toasts()).toContainEqual(['ok', 'Device renamed']);
  });

  it('lifts a block only after the question, then reloads', async () => {
    script(signedIn);
    commands.account_device_unblock = () => device({ id: 'd-blocked' });
    await mount('devices');
    await click(within(row('d-blocked')).getByRole('button', { name: 'Lift block' }));
    expect(screen.getByText('“Old laptop” can sign in to your account again.')).toBeTruthy();
    expect(calls('account_device_unblock')).toEqual([]);
    const dialog = document.querySelector('dialog[open]') as HTMLElement;
    await click(within(dialog).getByRole('button', { name: 'Lift block' }));
    expect(calls('account_device_unblock')).toEqual([{ id: 'd-blocked' }]);
    expect(calls('account_devices')).toHaveLength(2);
    expect(toasts()).toContainEqual(['ok', 'Block lifted']);
  });

  it('shows a failed list inside the card, and a later success replaces it', async () => {
    script(signedIn);
    commands.account_devices = () => Promise.reject({ code: 'E-ACCOUNT-01', message: 'No connection to Dovar Cloud.' });
    await mount('devices');
    expect(screen.getByRole('alert').textContent).toBe('No connection to Dovar Cloud. (E-ACCOUNT-01)');
    expect(document.querySelector('.device-row')).toBeNull();
    expect(toasts()).toEqual([]);

    commands.account_devices = () => DEVICES;
    await click(screen.getByRole('button', { name: 'Refresh' }));
    expect(screen.queryByRole('alert')).toBeNull();
    expect(document.querySelectorAll('.device-row')).toHaveLength(4);
  });

  it('marks no vault member when sync is off or the member list fails', async () => {
    script(signedIn, DEVICES, []);
    await mount('devices');
    expect(calls('sync_members')).toEqual([]);
    expect(badgesOf('d-mac')).toEqual([]);

    commands.sync_status = () => ({ enabled: true });
    commands.sync_members = () => Promise.reject('offline');
    await click(screen.getByRole('button', { name: 'Refresh' }));
    expect(badgesOf('d-here')).toEqual(['This computer']);
  });

  it('forgets its list on sign-out and loads again, logged, on sign-in', async () => {
    script(signedIn);
    await mount('devices');
    expect(calls('log_ui')).toEqual([{ action: 'account.devices' }]);
    expect(document.querySelectorAll('.device-row')).toHaveLength(4);

    commands.account_status = () => signedOut;
    await act(async () => host.emit('account-changed', signedOut));
    await flush();
    expect(document.querySelectorAll('.device-row')).toHaveLength(0);
    expect(screen.getByText('Sign in to see your devices.')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Refresh' })).toBeNull();

    // Signed in again: skeletons until the new list, never the old one.
    let answer: (list: unknown) => void = () => undefined;
    commands.account_status = () => signedIn;
    commands.account_devices = () => new Promise((resolve) => (answer = resolve));
    await act(async () => host.emit('account-changed', signedIn));
    await flush();
    expect(document.querySelectorAll('.device-skeleton')).toHaveLength(2);
    expect(document.querySelectorAll('.device-row')).toHaveLength(0);
    await act(async () => answer([device({ id: 'd-new', name: 'New one' })]));
    await flush();
    expect(document.querySelectorAll('.device-row')).toHaveLength(1);
    expect(calls('log_ui')).toHaveLength(2);
  });

  it('drops a list that arrives after sign-out', async () => {
    const answers: Array<(list: unknown) => void> = [];
    script(signedIn);
    commands.account_devices = () => new Promise((resolve) => answers.push(resolve));
    await mount('devices');
    commands.account_status = () => signedOut;
    await act(async () => host.emit('account-changed', signedOut));
    await flush();
    await act(async () => answers[0](DEVICES));
    await flush();
    expect(screen.getByText('Sign in to see your devices.')).toBeTruthy();

    // The next sign-in waits for its own list.
    commands.account_status = () => signedIn;
    await act(async () => host.emit('account-changed', signedIn));
    await flush();
    expect(answers).toHaveLength(2);
    expect(document.querySelectorAll('.device-row')).toHaveLength(0);
    expect(document.querySelectorAll('.device-skeleton')).toHaveLength(2);
  });

  it('keeps only the newest of two overlapping loads', async () => {
    const answers: Array<(list: unknown) => void> = [];
    script(signedIn);
    commands.account_devices = () => new Promise((resolve) => answers.push(resolve));
    await mount('devices');
    await click(screen.getByRole('button', { name: 'Refresh' }));
    await act(async () => answers[1]([device({ id: 'd-new', name: 'New one' })]));
    await flush();
    await act(async () => answers[0](DEVICES));
    await flush();
    expect([...document.querySelectorAll('.device-row')].map((r) => r.getAttribute('data-device'))).toEqual(['d-new']);
  });

  it('says so for an empty list', async () => {
    script(signedIn, []);
    await mount('devices');
    expect(screen.getByText('No devices yet.')).toBeTruthy();
  });
});

describe('AccountCard', () => {
  it('signed out: the Linux text, both sign-in buttons and this computer', async () => {
    script(signedOut);
    commands.account_sign_in = () => new Promise(() => undefined);
    await mount('account');
    const card = document.getElementById('account')!;
    expect(within(card).getByText('Not signed in. Your recordings stay on this computer either way.')).toBeTruthy();
    expect(card.querySelector('.this-device .device-name')!.textContent).toBe('This computer · Desk');
    expect(card.querySelector('.this-device')!.textContent).toContain('Framework 13');
    expect(card.querySelector('.this-device-id')!.getAttribute('title')).toBe(
      'The identifier of this device. Compare it when you check your devices.',
    );
    await click(screen.getByRole('button', { name: 'Create account' }));
    expect(calls('account_sign_in')).toEqual([{ register: true }]);
    expect(screen.getByText('Continue in your browser')).toBeTruthy();
    await click(screen.getByRole('button', { name: 'Cancel sign-in' }));
    expect(calls('account_sign_in_cancel')).toHaveLength(1);
  });

  it('shows the waiting panel while the core reports a sign-in under way', async () => {
    script({ ...signedOut, pending: true });
    await mount('account');
    expect(screen.getByText('Continue in your browser')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Sign in' })).toBeNull();
  });

  it('signed in: the user, the web app and a sign-out that asks first', async () => {
    script({ ...signedIn, customCloud: true });
    commands.account_sign_out = () => null;
    await mount('account');
    const card = document.getElementById('account')!;
    expect(card.querySelector('.account-user-name')!.textContent).toBe('Ada Lovelace');
    expect(card.querySelector('.account-user-email')!.textContent).toBe('ada@example.org');
    expect(within(card).getByText('Connected to https://cloud.example.org')).toBeTruthy();

    await click(screen.getByRole('button', { name: 'Open web app' }));
    expect(calls('log_ui')).toEqual([{ action: 'account.open_web' }]);
    expect(calls('account_open_web')).toEqual([{ page: 'profile' }]);

    await click(within(card).getByRole('button', { name: 'Sign out' }));
    expect(screen.getByText('Sync stops on this computer. Your recordings here are kept.')).toBeTruthy();
    expect(calls('account_sign_out')).toEqual([]);
    const dialog = document.querySelector('dialog[open]') as HTMLElement;
    await click(within(dialog).getByRole('button', { name: 'Sign out' }));
    expect(calls('account_sign_out')).toHaveLength(1);
    expect(toasts()).toContainEqual(['ok', 'Signed out.']);
  });

  it('a failed sign-out toasts the error and keeps the user', async () => {
    script(signedIn);
    commands.account_sign_out = () => Promise.reject({ code: 'E-ACCOUNT-01', message: 'No connection to Dovar Cloud.' });
    await mount('account');
    await click(within(document.getElementById('account')!).getByRole('button', { name: 'Sign out' }));
    await click(within(document.querySelector('dialog[open]') as HTMLElement).getByRole('button', { name: 'Sign out' }));
    expect(toasts()).toEqual([['bad', 'No connection to Dovar Cloud. (E-ACCOUNT-01)']]);
    expect(document.querySelector('.account-user-name')!.textContent).toBe('Ada Lovelace');
  });
});
