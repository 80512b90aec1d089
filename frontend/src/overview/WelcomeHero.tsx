import { useTranslation } from '../i18n';
import { KeyCombo, isMacPlatform } from '../kit';

const KEY = 16;
const PITCH = 20;
const ROWS = [12, 12, 11, 10];

/** A keyboard with the talk key lit: "fn" first on the Mac, Right Ctrl last elsewhere. */
export function KeyboardIllustration({ platform }: { platform?: string }) {
  const { t } = useTranslation();
  const mac = isMacPlatform(platform);
  const bottomY = 12 + ROWS.length * PITCH;
  // The bottom row: a key, three keys, the space bar, two keys.
  const bottom: { x: number; w: number }[] = [];
  let x = 12;
  for (let i = 0; i < 4; i++, x += PITCH) bottom.push({ x, w: KEY });
  bottom.push({ x, w: 96 });
  x += 96 + (PITCH - KEY);
  for (let i = 0; i < 2; i++, x += PITCH) bottom.push({ x, w: KEY });
  const lit = mac ? 0 : bottom.length - 1;
  const litKey = bottom[lit];
  return (
    <svg className="keyboard-art" viewBox="0 0 260 120" aria-hidden="true" focusable="false">
      {ROWS.map((count, row) =>
        Array.from({ length: count }, (_, i) => (
          <rect
            key={`${row}-${i}`}
            className="keyboard-key"
            x={12 + row * 5 + i * PITCH}
            y={12 + row * PITCH}
            width={KEY}
            height={KEY}
            rx={3}
          />
        )),
      )}
      {bottom.map((k, i) => (
        <rect
          key={`b-${i}`}
          className={i === lit ? 'keyboard-key keyboard-key-lit' : 'keyboard-key'}
          x={k.x}
          y={bottomY}
          width={k.w}
          height={KEY}
          rx={3}
        />
      ))}
      <text className="keyboard-label" x={litKey.x + KEY / 2} y={bottomY + 11} textAnchor="middle">
        {mac ? 'fn' : t('keys.ctrl').toLowerCase()}
      </text>
    </svg>
  );
}

export function WelcomeHero({ hotkey }: { hotkey: string }) {
  const { t } = useTranslation();
  return (
    <section className="welcome-hero">
      <div className="welcome-text">
        <h2 className="welcome-title">{t('welcome.title')}</h2>
        <p className="welcome-body">{t('welcome.body')}</p>
        <KeyCombo combo={hotkey} large />
      </div>
      {hotkey === 'Fn' && <KeyboardIllustration />}
    </section>
  );
}
