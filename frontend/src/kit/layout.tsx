import { useId, useState, type ReactNode } from 'react';
import { Icon, type IconName } from './icons';

export type CardProps = {
  title?: ReactNode;
  description?: ReactNode;
  actions?: ReactNode;
  children?: ReactNode;
  className?: string;
  ticks?: boolean;
  id?: string;
};

export function Card({ title, description, actions, children, className, ticks = false, id }: CardProps) {
  const hasHeader = title != null || actions != null;
  return (
    <section id={id} className={cx('kit-card', className)}>
      {ticks && (
        <>
          <span className="kit-card-tick kit-card-tick-tl" aria-hidden="true" />
          <span className="kit-card-tick kit-card-tick-br" aria-hidden="true" />
        </>
      )}
      {hasHeader && (
        <header className="kit-card-header">
          <div className="kit-card-heading">
            {title != null && <h2 className="kit-card-title">{title}</h2>}
            {description != null && <p className="kit-card-description">{description}</p>}
          </div>
          {actions != null && <div className="kit-card-actions">{actions}</div>}
        </header>
      )}
      {children}
    </section>
  );
}

export type PageHeaderProps = { title: ReactNode; description?: ReactNode; actions?: ReactNode };

export function PageHeader({ title, description, actions }: PageHeaderProps) {
  return (
    <header className="kit-page-header">
      <div>
        <h1 className="kit-page-title">{title}</h1>
        {description != null && <p className="kit-page-description">{description}</p>}
      </div>
      {actions != null && <div className="kit-page-actions">{actions}</div>}
    </header>
  );
}

export type FieldProps = { label: ReactNode; hint?: ReactNode; children?: ReactNode };

export function Field({ label, hint, children }: FieldProps) {
  return (
    <label className="kit-field">
      <span className="kit-field-label">{label}</span>
      {children}
      {hint != null && <span className="kit-field-hint">{hint}</span>}
    </label>
  );
}

export type EmptyStateProps = {
  icon?: IconName;
  title: ReactNode;
  children?: ReactNode;
  action?: ReactNode;
};

export function EmptyState({ icon, title, children, action }: EmptyStateProps) {
  return (
    <div className="kit-empty">
      {icon && (
        <span className="kit-empty-icon">
          <Icon name={icon} size={20} />
        </span>
      )}
      <p className="kit-empty-title">{title}</p>
      {children != null && <div className="kit-empty-text">{children}</div>}
      {action != null && <div className="kit-empty-action">{action}</div>}
    </div>
  );
}

export type DisclosureProps = { label: ReactNode; children?: ReactNode };

export function Disclosure({ label, children }: DisclosureProps) {
  const [open, setOpen] = useState(false);
  const panelId = useId();
  return (
    <div className="kit-disclosure">
      <button
        type="button"
        className="kit-disclosure-toggle"
        aria-expanded={open}
        aria-controls={panelId}
        onClick={() => setOpen((was) => !was)}
      >
        <Icon name="info" size={14} />
        <span>{label}</span>
        <span className="kit-disclosure-caret" aria-hidden="true">
          ›
        </span>
      </button>
      {open && (
        <div id={panelId} className="kit-disclosure-panel fade-in">
          {children}
        </div>
      )}
    </div>
  );
}

export function cx(...names: Array<string | false | null | undefined>): string {
  return names.filter(Boolean).join(' ');
}
