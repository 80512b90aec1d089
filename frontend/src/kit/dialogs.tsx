import { useEffect, useId, useRef, useState, useSyncExternalStore, type KeyboardEvent } from 'react';
import { Button, type ButtonVariant } from './controls';
import { useModalDialog } from './Modal';
import { t, useTranslation } from './text';

/**
 * One page-wide open request with its pending answer. A new request answers
 * the one it replaces with `dismissed`, so only one dialog of a kind shows.
 */
class RequestSlot<Request, Answer> {
  private current: { request: Request; resolve: (answer: Answer) => void } | null = null;
  private readonly listeners = new Set<() => void>();

  constructor(private readonly dismissed: Answer) {}

  open(request: Request): Promise<Answer> {
    return new Promise<Answer>((resolve) => {
      const previous = this.current;
      this.current = { request, resolve };
      previous?.resolve(this.dismissed);
      this.notify();
    });
  }

  /** Answers `request` if it is still the open one; a stale answer does nothing. */
  answer(request: Request, answer: Answer): void {
    const open = this.current;
    if (!open || open.request !== request) return;
    this.current = null;
    open.resolve(answer);
    this.notify();
  }

  readonly subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  readonly snapshot = (): Request | null => this.current?.request ?? null;

  private notify(): void {
    for (const listener of [...this.listeners]) listener();
  }
}

// ---- confirmation ----

export type ConfirmRequest = {
  title: string;
  body: string;
  confirmLabel: string;
  danger?: boolean;
};

const confirmSlot = new RequestSlot<ConfirmRequest, boolean>(false);

/** True when confirmed; false when cancelled, closed or replaced by a newer request. */
export function confirmAction(request: ConfirmRequest): Promise<boolean> {
  // A copy, so that one request object passed twice still counts as two.
  return confirmSlot.open({ ...request });
}

export function confirmDelete(title: string): Promise<boolean> {
  const name = title.trim() === '' ? t('library.untitled') : title;
  return confirmAction({
    title: t('confirm.delete_title', { title: name }),
    body: t('confirm.delete_body'),
    confirmLabel: t('confirm.delete_button'),
    danger: true,
  });
}

export function ConfirmHost() {
  const { t } = useTranslation();
  const request = useSyncExternalStore(confirmSlot.subscribe, confirmSlot.snapshot, confirmSlot.snapshot);
  const shown = useRef<ConfirmRequest | null>(null);
  shown.current = request;
  const dialogRef = useModalDialog(request !== null, () => {
    if (shown.current) confirmSlot.answer(shown.current, false);
  });
  const cancelRef = useRef<HTMLButtonElement>(null);
  const titleId = useId();

  // Cancel holds the focus, so Enter or Space on opening answers no.
  useEffect(() => {
    if (request) cancelRef.current?.focus();
  }, [request]);

  return (
    <dialog ref={dialogRef} className="kit-modal kit-confirm" aria-labelledby={titleId}>
      {request && (
        <>
          <h2 id={titleId} className="kit-modal-title">
            {request.title}
          </h2>
          <div className="kit-modal-body">{request.body}</div>
          <div className="kit-modal-footer">
            <Button ref={cancelRef} onClick={() => confirmSlot.answer(request, false)}>
              {t('common.cancel')}
            </Button>
            <Button
              variant={request.danger ? 'danger' : 'primary'}
              onClick={() => confirmSlot.answer(request, true)}
            >
              {request.confirmLabel}
            </Button>
          </div>
        </>
      )}
    </dialog>
  );
}

// ---- prompt ----

export type PromptField = { key: string; label: string; initial?: string; type?: string };
export type PromptAction = { id: string; label: string; variant?: ButtonVariant; needsInput?: boolean };

export type PromptRequest = {
  title: string;
  body?: string;
  fields: ReadonlyArray<PromptField>;
  actions: ReadonlyArray<PromptAction>;
  matching?: readonly [string, string];
};

export type PromptAnswer = { action: string; values: Record<string, string> };

const promptSlot = new RequestSlot<PromptRequest, PromptAnswer | null>(null);

/** The chosen action and the field values, or null when cancelled, closed or replaced. */
export function promptDialog(request: PromptRequest): Promise<PromptAnswer | null> {
  return promptSlot.open({ ...request });
}

/** A one-field prompt; the trimmed name, or null when cancelled or blank. */
export async function askName(
  title: string,
  label: string,
  confirmLabel: string,
  initial = '',
): Promise<string | null> {
  const answer = await promptDialog({
    title,
    fields: [{ key: 'name', label, initial }],
    actions: [{ id: 'ok', label: confirmLabel, variant: 'primary', needsInput: true }],
  });
  const name = answer?.action === 'ok' ? (answer.values.name ?? '').trim() : '';
  return name === '' ? null : name;
}

export type PromptCheck = { valid: boolean; matching: boolean; mismatch: boolean };

/** Every field filled after trimming, and the `matching` pair equal when there is one. */
export function checkPrompt(request: PromptRequest, values: Record<string, string>): PromptCheck {
  const valid = request.fields.every((field) => (values[field.key] ?? '').trim() !== '');
  const pair = request.matching;
  const matching = !pair || (values[pair[0]] ?? '') === (values[pair[1]] ?? '');
  return { valid, matching, mismatch: valid && !matching };
}

const PASSWORD_MAX = 128;
const TEXT_MAX = 60;
const SELECT_DELAY_MS = 30;

function initialValues(request: PromptRequest): Record<string, string> {
  return Object.fromEntries(request.fields.map((field) => [field.key, field.initial ?? '']));
}

export function PromptHost() {
  const { t } = useTranslation();
  const request = useSyncExternalStore(promptSlot.subscribe, promptSlot.snapshot, promptSlot.snapshot);
  const [values, setValues] = useState<Record<string, string>>({});
  const [valuesFor, setValuesFor] = useState<PromptRequest | null>(null);
  const shown = useRef<PromptRequest | null>(null);
  shown.current = request;
  const dialogRef = useModalDialog(request !== null, () => {
    if (shown.current) promptSlot.answer(shown.current, null);
  });
  const formRef = useRef<HTMLFormElement>(null);
  const titleId = useId();

  // Fresh values for every new request, set during render so the first frame already holds them.
  if (request !== valuesFor) {
    setValuesFor(request);
    setValues(request ? initialValues(request) : {});
  }

  useEffect(() => {
    if (!request) return;
    const timer = setTimeout(() => {
      const form = formRef.current;
      const first = form?.querySelector('input');
      if (!form || !first) return;
      // Someone already typing in another field keeps their place.
      const active = document.activeElement;
      if (active instanceof HTMLInputElement && active !== first && form.contains(active)) return;
      first.select();
    }, SELECT_DELAY_MS);
    return () => clearTimeout(timer);
  }, [request]);

  const current = request && valuesFor === request ? values : request ? initialValues(request) : {};
  const check = request ? checkPrompt(request, current) : { valid: false, matching: false, mismatch: false };
  const allowed = (action: PromptAction) => !action.needsInput || (check.valid && check.matching);
  const choose = (action: PromptAction) => {
    if (request && allowed(action)) promptSlot.answer(request, { action: action.id, values: { ...current } });
  };

  const onKeyDown = (event: KeyboardEvent<HTMLFormElement>) => {
    if (event.key !== 'Enter' || !request) return;
    if (!(event.target instanceof HTMLInputElement)) return;
    event.preventDefault();
    const primary = request.actions.find((action) => action.variant === 'primary');
    if (primary) choose(primary);
  };

  return (
    <dialog ref={dialogRef} className="kit-modal kit-prompt" aria-labelledby={titleId}>
      {request && (
        <form
          ref={formRef}
          autoComplete="off"
          onKeyDown={onKeyDown}
          onSubmit={(event) => event.preventDefault()}
        >
          <h2 id={titleId} className="kit-modal-title">
            {request.title}
          </h2>
          <div className="kit-modal-body">
            {request.body != null && <p className="kit-prompt-text">{request.body}</p>}
            {request.fields.map((field) => (
              <label key={field.key} className="kit-field">
                <span className="kit-field-label">{field.label}</span>
                <input
                  className="kit-input"
                  type={field.type ?? 'text'}
                  name={field.key}
                  autoComplete="off"
                  maxLength={field.type === 'password' ? PASSWORD_MAX : TEXT_MAX}
                  value={current[field.key] ?? ''}
                  onChange={(event) => {
                    const text = event.target.value;
                    setValues((old) => ({ ...old, [field.key]: text }));
                  }}
                />
              </label>
            ))}
            {check.mismatch && (
              <p className="kit-prompt-mismatch" role="alert">
                {t('folders.password_mismatch')}
              </p>
            )}
          </div>
          <div className="kit-modal-footer">
            <Button onClick={() => promptSlot.answer(request, null)}>{t('common.cancel')}</Button>
            {request.actions.map((action) => (
              <Button
                key={action.id}
                variant={action.variant ?? 'secondary'}
                disabled={!allowed(action)}
                onClick={() => choose(action)}
              >
                {action.label}
              </Button>
            ))}
          </div>
        </form>
      )}
    </dialog>
  );
}
