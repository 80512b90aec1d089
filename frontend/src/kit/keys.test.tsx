import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { cleanup, render } from '@testing-library/react';
import { initTexts } from '../i18n';
import { KeyCombo } from './KeyCombo';
import { comboKeys, isMacPlatform, keyLabel } from './keys';

beforeAll(() => {
  initTexts('en');
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

function onPlatform(platform: string) {
  vi.spyOn(navigator, 'platform', 'get').mockReturnValue(platform);
}

describe('keyLabel', () => {
  it.each([
    ['MacIntel', true],
    ['macOS', true],
    ['Linux x86_64', false],
    ['Win32', false],
    ['', false],
  ])('platform %j counts as Mac: %s', (platform, mac) => {
    expect(isMacPlatform(platform)).toBe(mac);
  });

  // [key, on "MacIntel", on "Linux x86_64"] in English.
  it.each([
    ['Fn', 'fn', 'Right Ctrl'],
    ['Ctrl', '⌃', 'Ctrl'],
    ['Opt', '⌥', 'Alt'],
    ['Alt', '⌥', 'Alt'],
    ['Cmd', '⌘', 'Super'],
    ['Super', '⌘', 'Super'],
    ['Shift', '⇧', 'Shift'],
    ['Space', 'Space', 'Space'],
    ['CmdRight', 'right ⌘', 'Right Super'],
    ['OptRight', 'right ⌥', 'AltGr'],
    ['CtrlRight', 'right ⌃', 'Right Ctrl'],
    ['ShiftRight', 'right ⇧', 'Right Shift'],
    ['CapsLock', '⇪', 'Caps Lock'],
    ['Escape', 'esc', 'Escape'],
    ['Enter', '↩', 'Enter'],
    ['Tab', '⇥', 'Tab'],
    ['K', 'K', 'K'],
    ['F5', 'F5', 'F5'],
    ['toString', 'toString', 'toString'],
  ])('%s reads %j on the Mac and %j on Linux', (key, mac, linux) => {
    expect(keyLabel(key, 'MacIntel')).toBe(mac);
    expect(keyLabel(key, 'Linux x86_64')).toBe(linux);
  });

  it.each([
    ['Ctrl', 'Linux x86_64', 'Strg'],
    ['Space', 'Linux x86_64', 'Leertaste'],
    ['CmdRight', 'MacIntel', 'rechts ⌘'],
    ['Fn', 'Linux x86_64', 'Strg rechts'],
    ['CtrlRight', 'Linux x86_64', 'Strg rechts'],
    ['ShiftRight', 'Linux x86_64', 'Shift rechts'],
  ])('%s on %s reads %j in German, from the interface texts', (key, platform, label) => {
    initTexts('de');
    expect(keyLabel(key, platform)).toBe(label);
    initTexts('en');
  });

  it('reads the web view platform when none is given', () => {
    onPlatform('MacIntel');
    expect(keyLabel('Cmd')).toBe('⌘');
    onPlatform('Linux x86_64');
    expect(keyLabel('Cmd')).toBe('Super');
  });

  it.each([
    ['Cmd+Shift+K', ['Cmd', 'Shift', 'K']],
    ['Fn', ['Fn']],
    ['Ctrl++K', ['Ctrl', 'K']],
    ['+Alt+', ['Alt']],
    ['', []],
  ])('splits %j into its keys', (combo, keys) => {
    expect(comboKeys(combo)).toEqual(keys);
  });
});

function caps(container: HTMLElement) {
  return [...container.querySelectorAll('kbd')].map((cap) => ({
    text: cap.textContent,
    globe: cap.querySelector('svg[data-icon="globe"]') !== null,
  }));
}

describe('KeyCombo', () => {
  it.each([
    ['MacIntel', 'Cmd+Shift+K', [['⌘', false], ['⇧', false], ['K', false]]],
    ['MacIntel', 'Fn+Space', [['fn', true], ['Space', false]]],
    ['Linux x86_64', 'Fn+Space', [['Right Ctrl', false], ['Space', false]]],
    ['Linux x86_64', 'Cmd+Shift+K', [['Super', false], ['Shift', false], ['K', false]]],
    ['Linux x86_64', 'OptRight', [['AltGr', false]]],
    ['Linux x86_64', 'Ctrl+Alt+', [['Ctrl', false], ['Alt', false]]],
  ] as const)('on %s draws %j as key caps', (platform, combo, expected) => {
    onPlatform(platform);
    const { container } = render(<KeyCombo combo={combo} />);
    expect(caps(container)).toEqual(expected.map(([text, globe]) => ({ text, globe })));
  });

  it('draws the large caps on request', () => {
    const { container } = render(<KeyCombo combo="Fn" large />);
    expect(container.firstElementChild!.classList.contains('kit-keys-large')).toBe(true);
  });
});
