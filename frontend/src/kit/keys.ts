import { isMacPlatform } from '../platform';
import { t } from './text';

export { isMacPlatform };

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
  Super: 'Super',
  Cmd: 'Super',
  Alt: 'Alt',
  Opt: 'Alt',
  OptRight: 'AltGr',
  Shift: 'Shift',
  CapsLock: 'Caps Lock',
}));

// The right-hand keys by the name of their left-hand twin.
const OTHER_RIGHT = new Map<string, string>(Object.entries({
  CmdRight: 'Super',
  CtrlRight: 'Ctrl',
  ShiftRight: 'Shift',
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
  // The shortcut listener reads the right Ctrl key as Fn.
  if (name === 'Fn') return t('linux.key_fn');
  const right = OTHER_RIGHT.get(name);
  if (right !== undefined) return t('linux.key_right', { key: right === 'Ctrl' ? t('keys.ctrl') : right });
  return OTHER_NAMES.get(name) ?? name;
}

/** The keys of a shortcut text such as "Cmd+Shift+K", empty parts dropped. */
export function comboKeys(combo: string): string[] {
  return combo.split('+').filter((part) => part !== '');
}
