import { useLayoutEffect, useState, type ReactNode } from 'react';
import { Icon, type IconName } from './icons';
import { cx } from './layout';
import { prefersReducedMotion, useReducedMotion } from './theme';

/** The tones of badges, notices and toasts; "mint" marks generated content. */
export type Tone = 'neutral' | 'ok' | 'warn' | 'bad' | 'brand' | 'mint';

export type BadgeProps = { tone?: Tone; icon?: IconName; children?: ReactNode };

export function Badge({ tone = 'neutral', icon, children }: BadgeProps) {
  return (
    <span className={cx('kit-badge', `tone-${tone}`)}>
      {icon && <Icon name={icon} size={12} />}
      {children}
    </span>
  );
}

export type NoticeProps = { tone?: Tone; title?: ReactNode; children?: ReactNode; action?: ReactNode };

export function noticeIcon(tone: Tone): IconName {
  if (tone === 'bad' || tone === 'warn') return 'alert';
  return tone === 'ok' ? 'check' : 'info';
}

export function Notice({ tone = 'neutral', title, children, action }: NoticeProps) {
  return (
    <div className={cx('kit-notice', `tone-${tone}`)} role={tone === 'bad' ? 'alert' : 'status'}>
      <Icon name={noticeIcon(tone)} size={16} className="kit-notice-icon" />
      <div className="kit-notice-content">
        {title != null && <p className="kit-notice-title">{title}</p>}
        {children != null && <div className="kit-notice-body">{children}</div>}
      </div>
      {action != null && <div className="kit-notice-action">{action}</div>}
    </div>
  );
}

export type SkeletonProps = { className?: string };

export function Skeleton({ className }: SkeletonProps) {
  return <span className={cx('kit-skeleton', className ?? 'kit-skeleton-bar')} aria-hidden="true" />;
}

/** Fixed pseudo-random place of sparkle mark i: left and top in percent, delay in seconds. */
export function sparklePlace(i: number): { left: number; top: number; delay: number } {
  return {
    left: (i * 37 + 11) % 92,
    top: (i * 53 + 17) % 80,
    delay: Math.round(((i * 0.31) % 1.8) * 100) / 100,
  };
}

export function Sparkles({ count = 6 }: { count?: number }) {
  const reduced = useReducedMotion();
  if (reduced) return null;
  return (
    <span className="kit-sparkles" aria-hidden="true">
      {Array.from({ length: count }, (_, i) => {
        const place = sparklePlace(i);
        return (
          <span
            key={i}
            className="kit-sparkle"
            style={{ left: `${place.left}%`, top: `${place.top}%`, animationDelay: `${place.delay}s` }}
          />
        );
      })}
    </span>
  );
}

export type AiTextProps = { working: boolean; text?: string; placeholder?: ReactNode };

export function AiText({ working, text = '', placeholder }: AiTextProps) {
  if (working) {
    return (
      <div className="kit-ai kit-ai-working" aria-busy="true">
        <Sparkles />
        <div className="kit-ai-text selectable">
          {text ? text : <span className="kit-muted">{placeholder}</span>}
          <span className="kit-ai-caret" aria-hidden="true" />
        </div>
      </div>
    );
  }
  if (!text) return <div className="kit-ai-text kit-muted">{placeholder}</div>;
  return <div className="kit-ai-text selectable">{text}</div>;
}

export function AiPlaceholder({ label }: { label: ReactNode }) {
  return (
    <div className="kit-ai kit-ai-working" role="status" aria-live="polite">
      <Sparkles />
      <p className="kit-ai-label">
        <Icon name="sparkle" size={14} />
        <span>{label}</span>
      </p>
      <Skeleton className="kit-skeleton-bar kit-w-92" />
      <Skeleton className="kit-skeleton-bar kit-w-75" />
      <Skeleton className="kit-skeleton-bar kit-w-83" />
    </div>
  );
}

export type ProgressBarProps = { value: number; tone?: 'brand' | 'mint'; label?: string };

export function ProgressBar({ value, tone = 'brand', label }: ProgressBarProps) {
  const fraction = Number.isFinite(value) ? Math.min(1, Math.max(0, value)) : 0;
  const width = Math.min(100, Math.max(2, fraction * 100));
  return (
    <div
      className="kit-progress"
      role="progressbar"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={Math.round(fraction * 100)}
    >
      <span className={cx('kit-progress-bar', `kit-progress-${tone}`)} style={{ width: `${width}%` }} />
    </div>
  );
}

export const LEVEL_SEGMENTS = 24;

/** The colour class of a level zone: "green" ok, "orange" warning, anything else bad. */
export function zoneTone(zone: string | undefined): 'ok' | 'warn' | 'bad' {
  if (zone === 'green') return 'ok';
  return zone === 'orange' ? 'warn' : 'bad';
}

export type LevelMeterProps = { meter: number; zone?: string; hint?: ReactNode };

export function LevelMeter({ meter, zone, hint }: LevelMeterProps) {
  const tone = zoneTone(zone);
  return (
    <div className="kit-level">
      <div className="kit-level-row" aria-hidden="true">
        {Array.from({ length: LEVEL_SEGMENTS }, (_, i) => (
          <span key={i} className={cx('kit-level-segment', i / LEVEL_SEGMENTS < meter && `kit-lit-${tone}`)} />
        ))}
      </div>
      {hint != null && (
        <p className="kit-level-hint">
          <span className={cx('kit-dot', `kit-dot-${tone}`)} aria-hidden="true" />
          {hint}
        </p>
      )}
    </div>
  );
}

export type TrafficLightProps = { light: string; label?: ReactNode };

export function TrafficLight({ light, label }: TrafficLightProps) {
  const tone = light === 'green' ? 'ok' : light === 'yellow' ? 'warn' : 'bad';
  return (
    <span className="kit-traffic">
      <span className={cx('kit-traffic-dot', `kit-dot-${tone}`)} aria-hidden="true" />
      {label}
    </span>
  );
}

const COUNT_MS = 900;

export type CountUpProps = { value: number; format?: (value: number) => string };

const plainCount = (value: number) => String(Math.round(value));

export function CountUp({ value, format = plainCount }: CountUpProps) {
  const [shown, setShown] = useState(() => (prefersReducedMotion() ? value : 0));
  // Before paint, so a new value never flashes the old one.
  useLayoutEffect(() => {
    if (prefersReducedMotion() || typeof requestAnimationFrame !== 'function') {
      setShown(value);
      return;
    }
    let frame = 0;
    let start: number | null = null;
    setShown(0);
    const step = (now: number) => {
      if (start === null) start = now;
      const p = Math.min(1, (now - start) / COUNT_MS);
      setShown(value * (1 - (1 - p) ** 3));
      if (p < 1) frame = requestAnimationFrame(step);
    };
    frame = requestAnimationFrame(step);
    return () => cancelAnimationFrame(frame);
  }, [value]);
  return <span className="tabular">{format(shown)}</span>;
}
