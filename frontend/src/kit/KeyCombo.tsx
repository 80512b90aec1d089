import { Icon } from './icons';
import { comboKeys, isMacPlatform, keyLabel } from './keys';
import { cx } from './layout';

export type KeyComboProps = { combo: string; large?: boolean };

/** One key cap per key of a shortcut text such as "Cmd+Shift+K". */
export function KeyCombo({ combo, large = false }: KeyComboProps) {
  const mac = isMacPlatform();
  return (
    <span className={cx('kit-keys', large && 'kit-keys-large')}>
      {comboKeys(combo).map((key, index) => (
        <kbd key={`${index}-${key}`} className="kit-key">
          {mac && key === 'Fn' && <Icon name="globe" size={large ? 14 : 11} className="kit-key-globe" />}
          {keyLabel(key)}
        </kbd>
      ))}
    </span>
  );
}
