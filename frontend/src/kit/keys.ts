import { t } from './text';

/** The web view counts as a Mac when its platform name contains "mac" in any case ("MacIntel"). */
export function isMacPlatform(platform: string = typeof navigator !== 'undefined' ? navigator.platform : ''): boolean {
  return platform.toLowerCase().includes('mac');
}

const MAC_SIGNS = new Map<string, string>(Object.entries({
  Fn: 'fn',
  Ctrl: '⌃',
  Opt: '⌥',
  Alt: '⌥',
  Cmd: '⌘',
  Super: '⌘',
  Shift: '⇧',
  CapsLock: '⇪',
  Escape: 'esc',
  Enter: '↩',
  Tab: '⇥',
}));

const MAC_RIGHT = new Map<string, string>(Object.entries({
  CmdRight: '⌘',
  OptRight: '⌥',
  CtrlRight: '⌃',
  ShiftRight: '⇧',
}));

const OTHER_NAMES = new Map<string, string>(Object.entries({
  Super: 'Win',
  Cmd: 'Win',
  Alt: 'Alt',
  Opt: 'Alt',
  Shift: 'Shift',
  CapsLock: 'Caps Lock',
}));

/** The label of one key of a shortcut in the platform's manner; unknown names stay as they are. */
export function keyLabel(name: string, platform?: string): string {
  if (name === 'Space') return t('keys.space');
  if (isMacPlatform(platform)) {
    const sign = MAC_SIGNS.get(name);
    if (sign !== undefined) return sign;
    const right = MAC_RIGHT.get(name);
    return right !== undefined ? `${t('keys.right')} ${right}` : name;
  }
  if (name === 'Ctrl') return t('keys.ctrl');
  return OTHER_NAMES.get(name) ?? name;
}

/** The keys of a shortcut text such as "Cmd+Shift+K", empty parts dropped. */
export function comboKeys(combo: string): string[] {
  return combo.split('+').filter((part) => part !== '');
}
