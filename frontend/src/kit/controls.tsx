import {
  useEffect,
  useId,
  useLayoutEffect,
  useRef,
  useState,
  type ButtonHTMLAttributes,
  type MouseEvent,
  type ReactNode,
  type Ref,
} from 'react';
import { Icon, type IconName } from './icons';
import { cx } from './layout';

export type ButtonVariant = 'primary' | 'secondary' | 'danger' | 'ghost';

export type ButtonProps = Omit<ButtonHTMLAttributes<HTMLButtonElement>, 'onClick'> & {
  variant?: ButtonVariant;
  busy?: boolean;
  icon?: IconName;
  children?: ReactNode;
  // A returned promise keeps the button busy until it settles.
  onClick?: (event: MouseEvent<HTMLButtonElement>) => unknown;
  ref?: Ref<HTMLButtonElement>;
};

function isPromiseLike(value: unknown): value is PromiseLike<unknown> {
  return typeof value === 'object' && value !== null && typeof (value as PromiseLike<unknown>).then === 'function';
}

export function Button({
  variant = 'secondary',
  busy = false,
  icon,
  children,
  onClick,
  className,
  disabled,
  type = 'button',
  ref,
  ...rest
}: ButtonProps) {
  const [ownBusy, setOwnBusy] = useState(false);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const isBusy = busy || ownBusy;
  const handleClick = (event: MouseEvent<HTMLButtonElement>) => {
    if (isBusy || !onClick) return;
    const result = onClick(event);
    if (!isPromiseLike(result)) return;
    setOwnBusy(true);
    const settle = () => {
      // A button that left the screen keeps no state to reset.
      if (mounted.current) setOwnBusy(false);
    };
    result.then(settle, settle);
  };

  return (
    <button
      ref={ref}
      type={type}
      className={cx('kit-button', `kit-button-${variant}`, className)}
      disabled={disabled || isBusy}
      aria-busy={isBusy || undefined}
      onClick={handleClick}
      {...rest}
    >
      {isBusy ? <span className="kit-spinner" aria-hidden="true" /> : icon && <Icon name={icon} size={15} />}
      {children}
    </button>
  );
}

export type ToggleProps = {
  checked: boolean;
  onChange: (next: boolean) => void;
  label?: ReactNode;
  description?: ReactNode;
  disabled?: boolean;
};

export function Toggle({ checked, onChange, label, description, disabled = false }: ToggleProps) {
  const id = useId();
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-labelledby={label != null ? `${id}-label` : undefined}
      aria-describedby={description != null ? `${id}-description` : undefined}
      disabled={disabled}
      className={cx('kit-toggle', checked && 'kit-toggle-on')}
      onClick={() => onChange(!checked)}
    >
      {(label != null || description != null) && (
        <span className="kit-toggle-text">
          {label != null && (
            <span id={`${id}-label`} className="kit-toggle-label">
              {label}
            </span>
          )}
          {description != null && (
            <span id={`${id}-description`} className="kit-toggle-description">
              {description}
            </span>
          )}
        </span>
      )}
      <span className="kit-toggle-track" aria-hidden="true">
        <span className="kit-toggle-knob" />
      </span>
    </button>
  );
}

export type ChoiceOption<V extends string> = {
  value: V;
  label: ReactNode;
  icon?: IconName;
  disabled?: boolean;
};

export type SegmentedProps<V extends string> = {
  value: V;
  options: ReadonlyArray<ChoiceOption<V>>;
  onChange: (value: V) => void;
  label?: string;
};

export function Segmented<V extends string>({ value, options, onChange, label }: SegmentedProps<V>) {
  return (
    <div className="kit-segmented no-scrollbar" role="radiogroup" aria-label={label}>
      {options.map((option) => {
        const selected = option.value === value;
        return (
          <button
            key={option.value}
            type="button"
            role="radio"
            aria-checked={selected}
            disabled={option.disabled}
            className={cx('kit-segment', selected && 'kit-segment-selected')}
            onClick={() => {
              if (!selected) onChange(option.value);
            }}
          >
            {option.icon && <Icon name={option.icon} size={14} />}
            {option.label}
          </button>
        );
      })}
    </div>
  );
}

export type SelectOption<V extends string> = { value: V; label: string };

export type SelectProps<V extends string> = {
  value: V;
  options: ReadonlyArray<SelectOption<V>>;
  onChange: (value: V) => void;
  label: string;
  disabled?: boolean;
};

export function Select<V extends string>({ value, options, onChange, label, disabled }: SelectProps<V>) {
  return (
    <span className="kit-select">
      <select
        aria-label={label}
        value={value}
        disabled={disabled}
        onChange={(event) => onChange(event.target.value as V)}
      >
        {options.map((option) => (
          <option key={option.value} value={option.value}>
            {option.label}
          </option>
        ))}
      </select>
      <Icon name="chevron-down" size={14} className="kit-select-chevron" />
    </span>
  );
}

export type Tab<V extends string> = { value: V; label: ReactNode; icon?: IconName; count?: number };

export type TabBarProps<V extends string> = {
  value: V;
  tabs: ReadonlyArray<Tab<V>>;
  onChange: (value: V) => void;
  label?: string;
};

export function TabBar<V extends string>({ value, tabs, onChange, label }: TabBarProps<V>) {
  const listRef = useRef<HTMLDivElement>(null);
  const [indicator, setIndicator] = useState<{ left: number; width: number } | null>(null);

  // Measured again whenever the selection or the number of tabs changes.
  useLayoutEffect(() => {
    const selected = listRef.current?.querySelector<HTMLElement>('[aria-selected="true"]');
    setIndicator(selected ? { left: selected.offsetLeft, width: selected.offsetWidth } : null);
  }, [value, tabs.length]);

  return (
    <div className="kit-tabbar no-scrollbar" role="tablist" aria-label={label} ref={listRef}>
      {tabs.map((tab) => {
        const selected = tab.value === value;
        return (
          <button
            key={tab.value}
            type="button"
            role="tab"
            aria-selected={selected}
            className={cx('kit-tab', selected && 'kit-tab-selected')}
            onClick={() => {
              if (!selected) onChange(tab.value);
            }}
          >
            {tab.icon && <Icon name={tab.icon} size={16} />}
            <span>{tab.label}</span>
            {tab.count != null && <span className="kit-tab-count tabular">{tab.count}</span>}
          </button>
        );
      })}
      {indicator && (
        <span
          className="kit-tab-indicator"
          aria-hidden="true"
          style={{ transform: `translateX(${indicator.left}px)`, width: indicator.width }}
        />
      )}
    </div>
  );
}
