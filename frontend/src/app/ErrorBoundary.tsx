import { Component, type ErrorInfo, type ReactNode } from 'react';
import { Button } from '../kit';
import { textInstance, useTranslation } from '../i18n';

// Before the texts exist (a failed start) the page speaks German.
const FALLBACK: Record<string, string> = {
  'app.ui_error_title': 'Dovar Ziror konnte die Ansicht nicht zeigen.',
  'app.ui_error_body': 'Bitte lade die Ansicht neu. Wenn es wieder passiert, schick uns die Angaben unten.',
  'app.ui_error_reload': 'Neu laden',
};

export interface ErrorViewProps {
  message: string;
  stack?: string | null;
}

export function ErrorView({ message, stack }: ErrorViewProps) {
  const { t } = useTranslation();
  const text = (key: string) => (textInstance() ? t(key) : FALLBACK[key]);
  const details = [message, (stack ?? '').split('\n').slice(0, 8).join('\n')].join('\n');
  return (
    <div className="error-view" role="alert">
      <div className="error-view-box">
        <h1 className="error-view-title">{text('app.ui_error_title')}</h1>
        <p className="error-view-body">{text('app.ui_error_body')}</p>
        <Button variant="primary" onClick={() => window.location.reload()}>
          {text('app.ui_error_reload')}
        </Button>
        <pre className="error-view-details selectable">{details}</pre>
      </div>
    </div>
  );
}

interface BoundaryState {
  error: { message: string; stack: string | null } | null;
}

export function errorParts(error: unknown): { message: string; stack: string | null } {
  if (error instanceof Error) return { message: error.message, stack: error.stack ?? null };
  return { message: String(error), stack: null };
}

/** Replaces the whole tree with `ErrorView` when anything below fails to render. */
export class ErrorBoundary extends Component<{ children: ReactNode }, BoundaryState> {
  state: BoundaryState = { error: null };

  static getDerivedStateFromError(error: unknown): BoundaryState {
    return { error: errorParts(error) };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error('Dovar Ziror: Fehler in der Oberfläche', error, info.componentStack);
  }

  render(): ReactNode {
    const { error } = this.state;
    return error ? <ErrorView message={error.message} stack={error.stack} /> : this.props.children;
  }
}
